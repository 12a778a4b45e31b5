// What the campaign tools read out of a log and a ledger.
#include "bench/campaign/campaign.h"

#include <gtest/gtest.h>

#include "core/time_text.h"

namespace {

std::string Line(const std::string& time, const std::string& level, const std::string& msg,
                 const std::string& ship, const std::string& error = "") {
  nlohmann::json j = {{"time", time}, {"level", level}, {"msg", msg}, {"ship_id", ship}};
  if (!error.empty()) j["error"] = error;
  return j.dump() + "\n";
}

TEST(RepeatedFailuresTest, CountsOnlyUnbrokenRunsOfOneError) {
  const std::string full = "buy: not enough room";
  std::string log;
  // S-1: three alike, then progress, then four alike with warnings and state changes
  // between them. S-2: alternating errors never make a run. S-3: three, then another.
  for (int i = 0; i < 3; ++i) log += Line("t0", "ERROR", "acting failed", "S-1", full);
  log += Line("t1", "INFO", "buyGood: batch purchased", "S-1");
  for (int i = 0; i < 4; ++i) {
    log += Line("t2", "WARN", "buyGood: purchase rejected by API", "S-1");
    log += Line("t" + std::to_string(3 + i), "ERROR", "acting failed", "S-1", full);
    log += Line("t2", "INFO", "state transition", "S-1");
  }
  for (int i = 0; i < 6; ++i) {
    log += Line("t0", "ERROR", "acting failed", "S-2", i % 2 ? "a" : "b");
  }
  for (int i = 0; i < 3; ++i) log += Line("t0", "ERROR", "navigate failed", "S-3", "x");
  log += Line("t0", "ERROR", "navigate failed", "S-3", "y");
  log += "not a JSON line\n";

  auto runs = campaign::RepeatedFailures(log, 3);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Ship, "S-1");
  EXPECT_EQ(runs[0].Count, 4);
  EXPECT_EQ(runs[0].Error, "acting failed: " + full);
  EXPECT_EQ(runs[0].FirstTime, "t3");
  EXPECT_EQ(runs[0].LastTime, "t6");
  EXPECT_EQ(runs[1].Ship, "S-3");
  EXPECT_EQ(runs[1].Count, 3);
  EXPECT_TRUE(campaign::RepeatedFailures(log, 5).empty());
}

TEST(FirstActionsTest, EarliestStateChangeOrLedgerEntryAfterTheMoment) {
  // Log times are wall-clock; the timeline maps them to game time at rate 10.
  const auto real0 = *core::ParseRFC3339("2026-06-01T00:00:00Z");
  const auto game0 = *core::ParseRFC3339("2026-01-01T00:00:00Z");
  const core::Timeline timeline(game0, real0, 10);
  const std::string log = Line("2026-06-01T00:00:01Z", "INFO", "state transition", "S-1") +
                          Line("2026-06-01T00:00:03Z", "INFO", "state transition", "S-1") +
                          Line("2026-06-01T00:00:05Z", "INFO", "ship docked", "S-2") +
                          Line("2026-06-01T00:00:09Z", "INFO", "state transition", "S-3");
  const nlohmann::json ledger = {{"entries",
                                  {{{"time", "2026-01-01T00:00:40Z"}, {"ship", "S-2"}},
                                   {{"time", "2026-01-01T00:01:00Z"}, {"ship", "S-3"}},
                                   {{"time", "2026-01-01T00:02:00Z"}, {"ship", nullptr}}}}};
  const auto since = game0 + std::chrono::seconds(20);
  auto first = campaign::FirstActions(log, ledger, timeline, since);
  // S-1's first change (game +10 s) is before the moment; its second is at +30 s.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first["S-1"], game0 + std::chrono::seconds(30));
  EXPECT_EQ(first["S-2"], game0 + std::chrono::seconds(40));  // a docking is not a change
  EXPECT_EQ(first["S-3"], game0 + std::chrono::seconds(60));  // the ledger is earlier
}

}  // namespace
