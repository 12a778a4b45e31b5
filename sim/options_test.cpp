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
      {"--listen", "127.0.0.1"},     {"--listen", "127.0.0.1:70000"}, {"--seed", "-1"},
      {"--time-scale", "0"},         {"--time-scale", "fast"},        {"--rate", "-2"},
      {"--burst", "0"},              {"--credits", "1e3"},            {"--reset-date", "2031-02-30"},
      {"--reset-date", "31-02-2031"}, {"--account-token", ""},         {"--seed"},
      {"--colour", "blue"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseOptions(args).has_value()) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

}  // namespace
}  // namespace sim
