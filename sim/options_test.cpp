/*
 * Passes argument lists to ParseOptions, which gives back either the filled options or an error
 * with a message. An empty list yields the defaults, so a changed default shows up here. A
 * timeline and a time scale exclude each other, and the last test holds the parser to that.
 */
#include "src/options.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(SimOptions, DefaultsAndEveryOption) {
  auto d = ParseOptions({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Host, "127.0.0.1");
  EXPECT_EQ(d->Port, 8080);
  EXPECT_EQ(d->Seed, 1u);
  EXPECT_EQ(d->TimeScale, 1.0);
  EXPECT_EQ(d->Rate, 2.0);
  EXPECT_EQ(d->Burst, 10);
  EXPECT_EQ(d->AccountToken, "sim-account-token");
  EXPECT_EQ(d->Credits, 175000);
  EXPECT_EQ(d->ResetDate, TodayUTC());

  // Mixes both spellings, the value as the next argument and the value after an equals sign. Port
  // 0 has to pass as well.
  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--seed=42", "--time-scale", "0.01", "--rate",
                         "5", "--burst=20", "--account-token", "tok", "--credits", "9",
                         "--reset-date", "2031-02-28"});
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->Port, 0);
  EXPECT_EQ(o->Seed, 42u);
  EXPECT_EQ(o->TimeScale, 0.01);
  EXPECT_EQ(o->Rate, 5.0);
  EXPECT_EQ(o->Burst, 20);
  EXPECT_EQ(o->AccountToken, "tok");
  EXPECT_EQ(o->Credits, 9);
  EXPECT_EQ(o->ResetDate, "2031-02-28");
}

TEST(SimOptions, RejectsBadValues) {
  // The rows fail for different reasons: port 70000 is above 65535, 2031-02-30 has the right form
  // but is no calendar day, and the last timeline is complete but has a rate of zero.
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
    EXPECT_FALSE(ParseOptions(args).has_value())
        << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

TEST(SimOptions, TimelineReplacesTheTimeScale) {
  const std::string text = "virtual=2040-02-29T23:00:00Z,real=2026-12-14T12:00:00Z,rate=30";
  auto o = ParseOptions({"--timeline", text, "--reset-date", "2040-02-01"});
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  ASSERT_TRUE(o->Timeline.has_value());
  EXPECT_EQ(o->Timeline->Format(), text);
  EXPECT_EQ(o->TimeScale, 1.0);
  EXPECT_EQ(o->ResetDate, "2040-02-01");

  // Without a reset date it is today on the virtual clock, not on the wall clock.
  auto d =
      ParseOptions({"--timeline=virtual=2040-02-29T23:00:00Z,real=2026-12-14T12:00:00Z,rate=1e-9"});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // At a rate of 1e-9 the virtual clock all but stands still: a real year, about 3.2e7 seconds,
  // moves it 0.03 seconds. It stays in February whatever day the test runs, though March is only
  // an hour away.
  EXPECT_EQ(d->ResetDate.substr(0, 7), "2040-02");

  // Both orders are tried. A time scale of 1 equals the default, so the parser has to notice that
  // the option was given, not that its value differs.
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
