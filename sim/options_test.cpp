#include "src/options.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(SimOptions, DefaultsAndEveryOption) {
  auto d = ParseOptions({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->host, "127.0.0.1");
  EXPECT_EQ(d->port, 8080);
  EXPECT_EQ(d->seed, 1u);
  EXPECT_EQ(d->time_scale, 1.0);
  EXPECT_EQ(d->rate, 2.0);
  EXPECT_EQ(d->burst, 10);
  EXPECT_EQ(d->account_token, "sim-account-token");
  EXPECT_EQ(d->credits, 175000);
  EXPECT_EQ(d->reset_date, TodayUTC());

  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--seed=42", "--time-scale", "0.01", "--rate", "5",
                         "--burst=20", "--account-token", "tok", "--credits", "9", "--reset-date",
                         "2031-02-28"});
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->seed, 42u);
  EXPECT_EQ(o->time_scale, 0.01);
  EXPECT_EQ(o->rate, 5.0);
  EXPECT_EQ(o->burst, 20);
  EXPECT_EQ(o->account_token, "tok");
  EXPECT_EQ(o->credits, 9);
  EXPECT_EQ(o->reset_date, "2031-02-28");
}

TEST(SimOptions, RejectsBadValues) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:70000"},
      {"--seed", "-1"},
      {"--time-scale", "0"},
      {"--time-scale", "fast"},
      {"--rate", "-2"},
      {"--burst", "0"},
      {"--credits", "1e3"},
      {"--reset-date", "2031-02-30"},
      {"--reset-date", "31-02-2031"},
      {"--account-token", ""},
      {"--seed"},
      {"--colour", "blue"},
      {"--timeline", "rate=30"},
      {"--timeline"},
      {"--timeline", "virtual=2026-01-01T00:00:00Z,real=2026-12-14T12:00:00Z,rate=0"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseOptions(args).has_value()) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

TEST(SimOptions, TimelineReplacesTheTimeScale) {
  const std::string text = "virtual=2040-02-29T23:00:00Z,real=2026-12-14T12:00:00Z,rate=30";
  auto o = ParseOptions({"--timeline", text, "--reset-date", "2040-02-01"});
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  ASSERT_TRUE(o->timeline.has_value());
  EXPECT_EQ(o->timeline->Format(), text);
  EXPECT_EQ(o->time_scale, 1.0);
  EXPECT_EQ(o->reset_date, "2040-02-01");

  // Without a reset date it is today on the virtual clock, not on the wall clock.
  auto d =
      ParseOptions({"--timeline=virtual=2040-02-29T23:00:00Z,real=2026-12-14T12:00:00Z,rate=1e-9"});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->reset_date.substr(0, 7), "2040-02");

  for (const std::vector<std::string>& both :
       {std::vector<std::string>{"--timeline", text, "--time-scale", "0.01"},
        std::vector<std::string>{"--time-scale=1", "--timeline=" + text}}) {
    auto r = ParseOptions(both);
    ASSERT_FALSE(r.has_value()) << both[0];
    EXPECT_NE(r.error().Message().find("--timeline and --time-scale cannot be used together"),
              std::string::npos)
        << r.error().Message();
  }
  auto malformed =
      ParseOptions({"--timeline", "virtual=2040-02-29T23:00:00Z,real=yesterday,rate=30"});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().Message().find("real: parse time"), std::string::npos)
      << malformed.error().Message();
}

}  // namespace
}  // namespace sim
