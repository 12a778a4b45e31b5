/*
 * Checks the collector end to end: fake sources supply known readings, a scrape produces the text,
 * and the text is parsed back into samples, types and help to compare. The cases cover a full set
 * of readings, totals that fall and later rise again, and sources or values that are absent.
 * Readings are changed between scrapes through the fixture's f_, which the collector reads through
 * pointers. A last test exercises TradeTally by itself, without a collector.
 */
#include "metrics/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/testing/exposition.h"
#include "metrics/trade_tally.h"

namespace metrics {
namespace {

using testing::Exposition;
using testing::ParseExposition;

// Sources whose readings the test sets between scrapes.
struct FakeSources final : CallSource, FleetSource, ActivitySource, LearnerSource, PlumbingSource {
  CallReading Calls;
  FleetReading Fleet;
  ActivityReading Activity;
  LearnerReading Learner;
  PlumbingReading Plumbing;
  ProcessReading Process;

  // Each call returns the field as it stands at that moment, so a test changes the next scrape
  // simply by assigning to the field.
  CallReading ReadCalls() const override { return Calls; }
  FleetReading ReadFleet() const override { return Fleet; }
  ActivityReading ReadActivity() const override { return Activity; }
  LearnerReading ReadLearner() const override { return Learner; }
  PlumbingReading ReadPlumbing() const override { return Plumbing; }

  // The result points back at this object, and the process function captures `this`, so the fake
  // must outlive any collector built from it.
  Sources All() {
    return Sources{this, this, this,
                   this, this, [this] { return core::Result<ProcessReading>(Process); }};
  }
};

// On unparsable text the test is marked failed with the text shown, and an empty Exposition comes
// back, so the caller's lookups find nothing instead of using a bad result.
Exposition Scrape(Collector& c) {
  std::string text = c.Scrape();
  auto parsed = ParseExposition(text);
  EXPECT_TRUE(parsed) << parsed.error().Message() << "\n" << text;
  return parsed ? *parsed : Exposition{};
}

// The tests create their collector as a local variable, so it is destroyed before f_, which it
// points into.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // After the list of calls come queue depth, limiter wait, rate-limit pauses, retries and
    // connections opened. These five values all differ, so a reading wired to the wrong one of
    // these series fails the comparison.
    f_.Calls = {{{"navigate_ship", "200", 3},
                 {"navigate_ship", "transport_error", 1},
                 {"get_market", "429", 2}},
                4,
                12.5,
                2,
                7,
                11};
    f_.Fleet = {123456,
                {{"TRADER", 2}, {"SCOUT", 1}},
                {{"IDLE", 1}, {"NAVIGATING", 2}},
                {{"IDLE", 40}, {"NAVIGATING", 310}}};
    // In order: purchases, sales, purchase credits, sale credits, contracts accepted and
    // fulfilled. The final 0 checks that a counter still at zero has a series.
    f_.Activity = {5, 4, 1500, 2600, 1, 0};
    f_.Learner = {9, 0.42, -120.5};
    f_.Plumbing = {3, 6, 2, 40};
    f_.Process = {52428800, 1.75};
  }
  FakeSources f_;
};

TEST_F(CollectorTest, EveryReadingAppearsUnderItsSeriesAndType) {
  Collector collector(f_.All());
  Exposition e = Scrape(collector);

  const std::vector<std::pair<std::string, double>> expected = {
      {R"(halcyra_game_calls_total{operation="navigate_ship",status="200"})", 3},
      {R"(halcyra_game_calls_total{operation="navigate_ship",status="transport_error"})", 1},
      {R"(halcyra_game_calls_total{operation="get_market",status="429"})", 2},
      {"halcyra_dispatcher_queue_depth", 4},
      {"halcyra_dispatcher_limiter_wait_seconds_total", 12.5},
      {"halcyra_dispatcher_rate_limit_pauses_total", 2},
      {"halcyra_dispatcher_retries_total", 7},
      {"halcyra_game_connections_opened_total", 11},
      {"halcyra_credits", 123456},
      {R"(halcyra_ships_by_role{role="TRADER"})", 2},
      {R"(halcyra_ships_by_role{role="SCOUT"})", 1},
      {R"(halcyra_ships_by_state{state="IDLE"})", 1},
      {R"(halcyra_ships_by_state{state="NAVIGATING"})", 2},
      {R"(halcyra_ship_state_longest_seconds{state="IDLE"})", 40},
      {R"(halcyra_ship_state_longest_seconds{state="NAVIGATING"})", 310},
      {R"(halcyra_trades_total{type="purchase"})", 5},
      {R"(halcyra_trades_total{type="sell"})", 4},
      {R"(halcyra_trade_credits_total{type="purchase"})", 1500},
      {R"(halcyra_trade_credits_total{type="sell"})", 2600},
      {"halcyra_contracts_accepted_total", 1},
      {"halcyra_contracts_fulfilled_total", 0},
      {"halcyra_learner_episodes_total", 9},
      {"halcyra_learner_epsilon", 0.42},
      {"halcyra_learner_last_reward", -120.5},
      {"halcyra_write_queue_depth", 3},
      {"halcyra_write_queue_dropped_total", 6},
      {"halcyra_event_bus_subscribers", 2},
      {"halcyra_event_bus_dropped_total", 40},
      {"halcyra_process_resident_memory_bytes", 52428800},
      {"halcyra_process_cpu_seconds_total", 1.75},
  };
  for (const auto& [series, value] : expected) {
    SCOPED_TRACE(series);
    // Stops the test when the series is missing, because at() on the next line would throw.
    ASSERT_EQ(e.Samples.count(series), 1u);
    EXPECT_DOUBLE_EQ(e.Samples.at(series), value);
  }
  // Every expected series was found above, so equal counts mean the two sets are the same.
  EXPECT_EQ(e.Samples.size(), expected.size()) << "no series beyond the readings";

  // Counters end in _total and gauges do not; every family explains itself.
  for (const auto& [family, type] : e.Types) {
    SCOPED_TRACE(family);
    // The length check comes first because size() - 6 would wrap around for a shorter name and
    // substr would throw.
    const bool total = family.size() > 6 && family.substr(family.size() - 6) == "_total";
    EXPECT_EQ(type, total ? "counter" : "gauge");
    EXPECT_EQ(family.rfind("halcyra_", 0), 0u);
    // Looking up a family without help text yields an empty string, so missing help fails here
    // too.
    EXPECT_FALSE(e.Help[family].empty());
  }
}

TEST_F(CollectorTest, CountersNeverGoBackwardsWhileGaugesFollowTheReadings) {
  Collector collector(f_.All());
  // Run for its effect: the counters now stand at the SetUp values, which the lower readings below
  // must not pull down.
  Scrape(collector);

  // Every total read lower than before (a source replaced, say); the gauges move.
  f_.Calls = {{{"navigate_ship", "200", 1}}, 0, 2.0, 0, 1};
  // SCOUT and NAVIGATING are gone from this reading, so their gauges must drop to 0 and still be
  // listed.
  f_.Fleet = {99, {{"TRADER", 3}}, {{"IDLE", 3}}, {{"IDLE", 5}}};
  f_.Activity = {1, 1, 10, 10, 0, 0};
  // The reward is absent this time, while the episode total falls from 9 to 2.
  f_.Learner = {2, 0.4, std::nullopt};
  f_.Plumbing = {0, 1, 1, 2};
  f_.Process = {1000, 0.5};
  Exposition e = Scrape(collector);

  const std::vector<std::pair<std::string, double>> expected = {
      // counters: unchanged
      {R"(halcyra_game_calls_total{operation="navigate_ship",status="200"})", 3},
      {R"(halcyra_game_calls_total{operation="get_market",status="429"})", 2},
      {"halcyra_dispatcher_limiter_wait_seconds_total", 12.5},
      {"halcyra_dispatcher_retries_total", 7},
      {R"(halcyra_trades_total{type="purchase"})", 5},
      {R"(halcyra_trade_credits_total{type="sell"})", 2600},
      {"halcyra_learner_episodes_total", 9},
      {"halcyra_write_queue_dropped_total", 6},
      {"halcyra_event_bus_dropped_total", 40},
      {"halcyra_process_cpu_seconds_total", 1.75},
      // gauges: as read; a role or state no longer seen reads 0, an absent reward
      // keeps the last one seen
      {"halcyra_dispatcher_queue_depth", 0},
      {"halcyra_credits", 99},
      {R"(halcyra_ships_by_role{role="TRADER"})", 3},
      {R"(halcyra_ships_by_role{role="SCOUT"})", 0},
      {R"(halcyra_ships_by_state{state="NAVIGATING"})", 0},
      {R"(halcyra_ship_state_longest_seconds{state="IDLE"})", 5},
      {R"(halcyra_ship_state_longest_seconds{state="NAVIGATING"})", 0},
      {"halcyra_learner_epsilon", 0.4},
      {"halcyra_learner_last_reward", -120.5},
      {"halcyra_process_resident_memory_bytes", 1000},
  };
  for (const auto& [series, value] : expected) {
    SCOPED_TRACE(series);
    ASSERT_EQ(e.Samples.count(series), 1u);
    EXPECT_DOUBLE_EQ(e.Samples.at(series), value);
  }

  // And they move on from where they stood once the readings pass it.
  f_.Calls.Calls = {{"navigate_ship", "200", 8}};
  // Growth is measured from the value shown, not from the last reading: the call counter stands at
  // 3 after a reading of 1, so a reading of 8 adds 5 and shows 8, not 10.
  f_.Learner.Episodes = 10;
  e = Scrape(collector);
  EXPECT_EQ(e.Samples[R"(halcyra_game_calls_total{operation="navigate_ship",status="200"})"], 8);
  EXPECT_EQ(e.Samples["halcyra_learner_episodes_total"], 10);
}

TEST_F(CollectorTest, WhatIsNotKnownIsLeftOut) {
  // Credits and a reward not seen yet, a failing process reading, and no learner,
  // activity or plumbing source at all.
  f_.Fleet.Credits.reset();
  // The three null pointers are activity, learner and plumbing; the process function is present
  // but fails on each call.
  Collector collector(Sources{&f_, &f_, nullptr, nullptr, nullptr,
                              [] { return core::Result<ProcessReading>(core::Fail("no /proc")); }});
  Exposition e = Scrape(collector);
  for (const auto& [series, value] : e.Samples) {
    SCOPED_TRACE(series);
    // rfind with position 0 tests for a prefix. halcyra_credits matches none of these, so a
    // credits series would fail although the fleet source is present.
    EXPECT_TRUE(series.rfind("halcyra_game_", 0) == 0 ||
                series.rfind("halcyra_dispatcher_", 0) == 0 ||
                series.rfind("halcyra_ships_by_", 0) == 0 ||
                series.rfind("halcyra_ship_state_longest_seconds", 0) == 0);
  }
  // Guards against the loop passing merely because there were no samples.
  EXPECT_EQ(e.Samples.count(R"(halcyra_ships_by_role{role="TRADER"})"), 1u);
}

TEST(TradeTallyTest, CountsTradesAndKeepsTheLatestCredits) {
  TradeTally tally;
  // Before any notice the credits are unknown, which is different from zero.
  EXPECT_FALSE(tally.Credits().has_value());
  tally.Notify(notice::BuyDone{"S-1", "IRON", 10, 500});
  tally.Notify(notice::BuyDone{"S-2", "COPPER", 5, 250});
  tally.Notify(notice::SellDone{"S-1", "IRON", 10, 900});
  // The sale itself still counts, so Sales ends at 2 while SaleCredits stays at 900.
  tally.Notify(notice::SellDone{"S-1", "IRON", 0, -5});  // a nonsense price adds nothing
  tally.Notify(notice::CreditsSeen{"S-1", 10900});
  tally.RecordCredits(0);  // zero credits are credits known
  TradeTotals t = tally.Totals();
  EXPECT_EQ(t.Purchases, 2u);
  // 500 + 250: the last field of a notice is the total for the trade and is not multiplied by the
  // units.
  EXPECT_EQ(t.PurchaseCredits, 750);
  EXPECT_EQ(t.Sales, 2u);
  EXPECT_EQ(t.SaleCredits, 900);
  // The recorded 0 replaces the 10900 seen earlier and is still a known value.
  EXPECT_EQ(tally.Credits(), 0);
}

}  // namespace
}  // namespace metrics
