/*
 * Checks which API roots pass as loopback and how the variable's text becomes no timeline, a
 * timeline or an error.
 */
#include "app/timeline.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(TimelineEnvTest, OnlyALoopbackAPIRootIsAccepted) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/v2", true},
      {"http://127.9.8.7/v2", true},
      {"http://localhost:3000/v2", true},
      {"http://[::1]:3000/v2", true},
      {"https://api.kosmara.example/v2", false},
      {"http://10.0.0.1/v2", false},
      {"http://128.0.0.1/v2", false},
      {"http://127.0.0.1.example.com/v2", false},
      {"http://localhost.example.com/v2", false},
      {"http://[::2]/v2", false},
      {"http://user@[::ffff:10.0.0.1]/v2", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    auto r = CheckLoopback(url);
    EXPECT_EQ(r.has_value(), ok);
    if (!r) {
      EXPECT_NE(r.error().Message().find("HALCYRA_TIMELINE"), std::string::npos);
    }
  }
}

TEST(TimelineEnvTest, UnsetMeansTheRealClockAndBadTextIsAnError) {
  auto unset = TimelineFromEnv("");
  ASSERT_TRUE(unset);
  // The result itself succeeded, so this looks at the optional inside it: empty, not failed.
  EXPECT_FALSE(*unset);

  auto set = TimelineFromEnv("virtual=2026-01-01T00:00:00Z,real=2026-12-14T12:00:00Z,rate=30");
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE(*set);
  EXPECT_EQ((*set)->Rate(), 30);

  auto bad = TimelineFromEnv("rate=30");
  ASSERT_FALSE(bad);
  // rfind from position 0 tests for a prefix, which leaves the rest of the parser's message free
  // to change.
  EXPECT_EQ(bad.error().Message().rfind("HALCYRA_TIMELINE: timeline ", 0), 0u)
      << bad.error().Message();
}

}  // namespace
}  // namespace app
