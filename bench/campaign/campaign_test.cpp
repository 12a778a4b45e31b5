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

TEST(RecoveriesTest, EachShipFromWhenItHadWorkToItsFirstStateChangeOrLedgerEntry) {
  // Log times are wall-clock; the timeline maps them to game time at rate 10.
  const auto real0 = *core::ParseRFC3339("2026-06-01T00:00:00Z");
  const auto game0 = *core::ParseRFC3339("2026-01-01T00:00:00Z");
  const core::Timeline timeline(game0, real0, 10);
  auto at = [&](int game_seconds) { return game0 + std::chrono::seconds(game_seconds); };
  auto wall = [&](int game_seconds) {
    return core::FormatRFC3339(timeline.ToReal(at(game_seconds)));
  };
  const std::string wait = "nothing to do, waiting", wake = "wait over, acting",
                    change = "state transition";
  // The moment is game +20 s. S-1 changes state before and after it. S-2 only docks, and
  // the ledger has it at +40 s. S-3 changes at +90 s; the ledger has it earlier. S-4 waits
  // by choice from +10 s, wakes at +50 s and changes at +60 s. S-5 waits from +10 s to
  // the end. S-6 waited once, went back to work before the moment and is late.
  const std::string log =
      Line(wall(10), "INFO", change, "S-1") + Line(wall(30), "INFO", change, "S-1") +
      Line(wall(50), "INFO", "ship docked", "S-2") + Line(wall(90), "INFO", change, "S-3") +
      Line(wall(10), "INFO", wait, "S-4") + Line(wall(50), "INFO", wake, "S-4") +
      Line(wall(60), "INFO", change, "S-4") + Line(wall(10), "INFO", wait, "S-5") +
      Line(wall(5), "INFO", wait, "S-6") + Line(wall(8), "INFO", wake, "S-6") +
      Line(wall(8), "INFO", change, "S-6") + Line(wall(400), "INFO", change, "S-6");
  const nlohmann::json ledger = {{"entries",
                                  {{{"time", "2026-01-01T00:00:40Z"}, {"ship", "S-2"}},
                                   {{"time", "2026-01-01T00:01:00Z"}, {"ship", "S-3"}},
                                   {{"time", "2026-01-01T00:02:00Z"}, {"ship", nullptr}}}}};
  auto back = campaign::Recoveries(log, ledger, timeline, at(20));

  struct Want {
    std::string Ship;
    std::optional<core::TimePoint> Due, Acted;
  };
  const Want want[] = {{"S-1", at(20), at(30)},
                       {"S-2", at(20), at(40)},
                       {"S-3", at(20), at(60)},
                       {"S-4", at(50), at(60)},
                       {"S-5", std::nullopt, std::nullopt},
                       {"S-6", at(20), at(400)}};
  ASSERT_EQ(back.size(), 6u);
  for (const Want& w : want) {
    SCOPED_TRACE(w.Ship);
    ASSERT_TRUE(back.contains(w.Ship));
    EXPECT_EQ(back[w.Ship].Due, w.Due);
    EXPECT_EQ(back[w.Ship].Acted, w.Acted);
  }
}

}  // namespace
