#include "api/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time_text.h"

namespace api {
namespace {

using ::testing::StartsWith;

// The game's cooldown refusal, with the given code and expiry.
std::string CooldownBody(int code, const std::string& expiration) {
  return R"({"error":{"code":)" + std::to_string(code) +
         R"(,"message":"cooling down","data":{"cooldown":{"shipSymbol":"HAL-1",)"
         R"("totalSeconds":70,"remainingSeconds":40,"expiration":")" +
         expiration + R"("}}}})";
}

TEST(ReadCooldownRefusalTest, ReadsOnlyTheGamesCooldownRefusal) {
  const std::string expiry = "2026-03-01T12:00:40Z";
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: read as a refusal expiring at `expiry` with 40 s left
  };
  const std::vector<Case> cases = {
      {409, CooldownBody(4000, expiry), ""},
      {400, CooldownBody(4000, expiry), "not a 409 response (status 400)"},
      {409, "not json", "parse cooldown error response: "},
      {409, R"({"error":{"code":"4000"}})", "parse cooldown error response: "},
      {409, CooldownBody(4000, "soon"), "parse cooldown error response: "},
      {409, CooldownBody(4001, expiry), "conflict error code 4001"},
      {409, R"({"error":{"code":4000,"data":{}}})", "conflict error code 4000"},
      {409, R"({"message":"conflict"})", "conflict error code 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ReadCooldownRefusal(c.status, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(core::FormatRFC3339(r->Expiration), expiry);
      EXPECT_EQ(r->RemainingSeconds, 40);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), StartsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace api
