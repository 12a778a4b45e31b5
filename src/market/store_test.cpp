/*
 * Checks the price store and the warm-up monitor built on it against a real database schema and a
 * hand-driven clock. Tests write scans through the store, move the clock, then look at the result
 * through the store's reads or through direct SQL. Failures are provoked by dropping a table,
 * after which the error text must name the operation that failed. The warm-up tests reuse the
 * store's fixture, since coverage is computed from the scans the store holds.
 */
#include "market/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/time_text.h"
#include "market/warmup.h"
#include "nav/testing/world_db.h"

namespace market {
namespace {

using namespace std::chrono_literals;
using nav::testing::Wp;

// Supply and trade volume are fixed at MODERATE and 20, as these tests do not vary them. The scan
// time stays unset because the store puts in its own.
MarketPrice Price(const std::string& waypoint, const std::string& good, const std::string& type,
                  int buy, int sell, const std::string& activity = "") {
  return MarketPrice{waypoint, good, type, buy, sell, "MODERATE", activity, 20, {}};
}

// Searching backwards from position 0 can match only at the very start, so this is a prefix test
// that leaves the database's own wording open.
bool StartsWith(const core::Error& err, std::string_view prefix) {
  return err.Message().rfind(prefix, 0) == 0;
}

TEST(MarketPricesFromTest, OnePricePerTradeGood) {
  api::Market m;
  m.Symbol = "X1-A-M1";
  EXPECT_TRUE(MarketPricesFrom("X1-A-M1", m).empty());  // no ship present: no goods

  // The field order differs from MarketPrice: here the volume (60) comes third and the two prices
  // (40, 35) last, while MarketPrice has the prices before the supply and the volume after the
  // activity.
  m.TradeGoods = std::vector<api::MarketTradeGood>{
      {"IRON_ORE", "EXPORT", 60, "HIGH", "GROWING", 40, 35},
      {"FUEL", "EXCHANGE", 100, "ABUNDANT", std::nullopt, 72, 68},
  };
  auto prices = MarketPricesFrom("X1-A-M1", m);
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_EQ(prices[0],
            (MarketPrice{"X1-A-M1", "IRON_ORE", "EXPORT", 40, 35, "HIGH", "GROWING", 60, {}}));
  EXPECT_EQ(prices[1],
            (MarketPrice{"X1-A-M1", "FUEL", "EXCHANGE", 72, 68, "ABUNDANT", "", 100, {}}));
}

// The members' order matters: the world and the store take references to the clock, and the store
// also to the world's database and writer. Each is therefore built after what it uses and
// destroyed before it.
class MarketStoreTest : public ::testing::Test {
 protected:
  // Scan times are bound parameters, so the test's own clock decides them.
  core::ManualClock clock_{*core::ParseRFC3339("2026-03-01T12:00:05Z")};
  nav::testing::WorldDB world_{clock_};
  MarketStore store_{world_.DB(), world_.Writer(), clock_};

  // A failed ASSERT in a helper leaves only the helper; the calling test carries on, with the
  // failure recorded.
  void Upsert(const std::vector<MarketPrice>& prices) {
    auto r = store_.UpsertMarketPrices({}, prices);
    ASSERT_TRUE(r) << r.error().Message();
  }
};

// Two goods are scanned twice at one market: two current rows remain, while the history holds two
// rows for each good.
TEST_F(MarketStoreTest, RescanReplacesPricesAndAppendsHistory) {
  Upsert({Price("X1-A-M1", "IRON_ORE", "EXPORT", 40, 35, "GROWING"),
          Price("X1-A-M1", "FUEL", "IMPORT", 70, 66)});
  core::TimePoint first = clock_.Now();
  // Moves 12:00:05 to 12:00:06.25, a time with a fraction, so that the stored text below also
  // shows how fractions are written.
  clock_.Advance(1250ms);
  Upsert(
      {Price("X1-A-M1", "IRON_ORE", "EXPORT", 44, 39), Price("X1-A-M1", "FUEL", "IMPORT", 71, 67)});

  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM market_prices"), 2);
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM price_history WHERE trade_symbol = 'IRON_ORE'"),
            2);
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM price_history WHERE trade_symbol = 'FUEL'"), 2);
  // No activity is stored as NULL, not as empty text.
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM market_prices WHERE activity IS NULL"), 2);
  // Stored in the long UTC form, fraction included.
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM market_prices WHERE scanned_at = "
                            "'2026-03-01 12:00:06.25 +0000 UTC'"),
            2);

  auto prices = store_.GetPricesAtWaypoint({}, "X1-A-M1");
  ASSERT_TRUE(prices) << prices.error().Message();
  ASSERT_EQ(prices->size(), 2u);
  // The row is looked up by good because the read promises no order.
  auto iron = std::find_if(prices->begin(), prices->end(),
                           [](const MarketPrice& p) { return p.TradeSymbol == "IRON_ORE"; });
  ASSERT_NE(iron, prices->end());
  // The activity must be empty: the second scan gave none, and that has to clear the GROWING of
  // the first.
  EXPECT_EQ(*iron, (MarketPrice{"X1-A-M1", "IRON_ORE", "EXPORT", 44, 39, "MODERATE", "", 20,
                                first + 1250ms}));
  EXPECT_TRUE(store_.GetPricesAtWaypoint({}, "X1-A-ELSEWHERE")->empty());
}

TEST_F(MarketStoreTest, ActivityRoundTrips) {
  Upsert({Price("X1-A-M1", "IRON_ORE", "EXPORT", 40, 35, "STRONG")});
  EXPECT_EQ(store_.GetPricesAtWaypoint({}, "X1-A-M1")->at(0).Activity, "STRONG");
}

// EXCHANGE is neither an export nor an import, so that row may appear only in the list for its
// waypoint.
TEST_F(MarketStoreTest, ExportAndImportListsHoldOnlyTheirType) {
  Upsert({Price("X1-A-M1", "IRON_ORE", "EXPORT", 40, 35),
          Price("X1-A-M1", "FUEL", "EXCHANGE", 70, 66),
          Price("X1-A-M2", "IRON_ORE", "IMPORT", 50, 48)});
  auto exports = store_.GetAllExportPrices({});
  auto imports = store_.GetAllImportPrices({});
  ASSERT_TRUE(exports && imports);
  ASSERT_EQ(exports->size(), 1u);
  EXPECT_EQ(exports->at(0).WaypointSymbol, "X1-A-M1");
  ASSERT_EQ(imports->size(), 1u);
  EXPECT_EQ(imports->at(0).WaypointSymbol, "X1-A-M2");
  EXPECT_EQ(store_.GetPricesAtWaypoint({}, "X1-A-M1")->size(), 2u);  // the exchange row too
}

TEST_F(MarketStoreTest, BestBuyPriceIsCheapestExport) {
  // M4's import at 1 and M3's copper at 5 are both cheaper than 100, so a search that ignored the
  // type or the good would pick the wrong row. M1 and M2 tie on purpose.
  Upsert({Price("X1-A-M1", "IRON_ORE", "EXPORT", 100, 90),
          Price("X1-A-M2", "IRON_ORE", "EXPORT", 100, 90),
          Price("X1-A-M3", "COPPER", "EXPORT", 5, 4), Price("X1-A-M4", "IRON_ORE", "IMPORT", 1, 1),
          Price("X1-A-M5", "FUEL", "IMPORT", 70, 66),
          Price("X1-A-M5", "GOLD", "EXCHANGE", 70, 66)});
  // On equal prices, whichever the database lists first.
  auto exports = *store_.GetAllExportPrices({});
  // The expected winner is taken from the list itself, so the test does not depend on the order in
  // which the database returns the two tied rows.
  auto first = std::find_if(exports.begin(), exports.end(),
                            [](const MarketPrice& p) { return p.TradeSymbol == "IRON_ORE"; });
  auto tie = store_.GetBestBuyPrice({}, "IRON_ORE");
  ASSERT_TRUE(tie) << tie.error().Message();
  EXPECT_EQ(*tie, *first);

  // The tie is broken in both directions, first M2 at 99, then M1 at 98. Whichever market the tie
  // favoured, at least one of these steps must change the answer.
  Upsert({Price("X1-A-M2", "IRON_ORE", "EXPORT", 99, 90)});
  EXPECT_EQ(store_.GetBestBuyPrice({}, "IRON_ORE")->WaypointSymbol, "X1-A-M2");
  Upsert({Price("X1-A-M1", "IRON_ORE", "EXPORT", 98, 90)});
  EXPECT_EQ(store_.GetBestBuyPrice({}, "IRON_ORE")->WaypointSymbol, "X1-A-M1");

  // Fuel is only imported here, gold only exchanged, and the last good was never stored; all three
  // count as having no export.
  for (const char* good : {"FUEL", "GOLD", "NOTHING"}) {
    auto none = store_.GetBestBuyPrice({}, good);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), std::string("no export prices found for ") + good);
  }
}

// The scans land at 12:00:05 (M1), 12:00:05.5 (M2) and 12:00:15.5 (M3). M1 has two rows but must
// count as one market.
TEST_F(MarketStoreTest, RecentScansCompareAsStoredTimes) {
  core::TimePoint t0 = clock_.Now();
  Upsert({Price("X1-A-M1", "IRON_ORE", "EXPORT", 1, 1), Price("X1-A-M1", "FUEL", "IMPORT", 1, 1)});
  clock_.Advance(500ms);  // whole second and half-second forms side by side
  Upsert({Price("X1-A-M2", "IRON_ORE", "EXPORT", 1, 1)});
  clock_.Advance(10s);
  Upsert({Price("X1-Z-M3", "IRON_ORE", "IMPORT", 1, 1)});  // another system counts too
  core::TimePoint t3 = clock_.Now();

  struct Case {
    core::TimePoint Now;
    core::Duration Window;
    int Want;
  };
  // Each cut-off is Now minus Window: 20 s before t3 is 11:59:55.5, which all three scans follow.
  // In the t0 + 1s case the cut-off is 12:00:05, so M1 drops out, while M3 counts although its
  // scan lies after that Now.
  const Case cases[] = {
      {t3, 20s, 3},
      {t3, 10s + 500ms, 2},  // the cut-off equals M1's scan: strictly later
                             // only
      {t3, 10s + 501ms, 3},
      {t3, 10s + 499ms, 2},  // a cut-off of 12:00:05.001 is later than
                             // 12:00:05
      {t3, 10s, 1},          // the cut-off equals M2's scan, 12:00:05.5
      {t3, 0s, 0},
      {t0 + 1s, 1s, 2},
      {t3 + 365 * 24h, 365 * 24h, 0},
  };
  for (const Case& c : cases) {
    // The clock is set outright, backwards too, because the store takes "now" from it; the stored
    // scan times are unaffected.
    clock_.Set(c.Now);
    auto n = store_.CountRecentlyScanned({}, c.Window);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.Want) << core::FormatRFC3339(c.Now - c.Window);
  }
}

// Without the history table the first price still gets its current row, then fails on its history
// insert, which ends the loop before FUEL is reached.
TEST_F(MarketStoreTest, FirstFailureEndsTheScan) {
  world_.Exec("DROP TABLE price_history");
  auto r = store_.UpsertMarketPrices(
      {}, {Price("X1-A-M1", "IRON_ORE", "EXPORT", 1, 1), Price("X1-A-M1", "FUEL", "IMPORT", 1, 1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error(), "insert price history IRON_ORE@X1-A-M1: "))
      << r.error().Message();
  // Each statement commits on its own: the first price row stays, the second never came.
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM market_prices"), 1);
}

TEST_F(MarketStoreTest, DatabaseErrorsNameTheOperation) {
  world_.Exec("DROP TABLE market_prices");
  auto upsert = store_.UpsertMarketPrices({}, {Price("X1-A-M1", "IRON_ORE", "EXPORT", 1, 1)});
  ASSERT_FALSE(upsert);
  EXPECT_TRUE(StartsWith(upsert.error(), "upsert market price IRON_ORE@X1-A-M1: "))
      << upsert.error().Message();
  // The upsert comes before the history insert, so a failed upsert must leave no history behind.
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM price_history"), 0);

  auto at = store_.GetPricesAtWaypoint({}, "X1-A-M1");
  ASSERT_FALSE(at);
  EXPECT_TRUE(StartsWith(at.error(), "get prices at waypoint X1-A-M1: ")) << at.error().Message();
  auto exports = store_.GetAllExportPrices({});
  ASSERT_FALSE(exports);
  EXPECT_TRUE(StartsWith(exports.error(), "get all export prices: ")) << exports.error().Message();
  auto imports = store_.GetAllImportPrices({});
  ASSERT_FALSE(imports);
  EXPECT_TRUE(StartsWith(imports.error(), "get all import prices: ")) << imports.error().Message();
  // This read wraps the error itself instead of going through GetAllExportPrices, so its prefix is
  // "get export prices" without the "all".
  auto best = store_.GetBestBuyPrice({}, "IRON_ORE");
  ASSERT_FALSE(best);
  EXPECT_TRUE(StartsWith(best.error(), "get export prices: no such table"))
      << best.error().Message();
  auto count = store_.CountRecentlyScanned({}, 1h);
  ASSERT_FALSE(count);
  EXPECT_TRUE(StartsWith(count.error(), "count scanned waypoints: ")) << count.error().Message();
}

// Adds a monitor with a threshold of 0.8 to the store's fixture. It reads the same store and cache
// that the helpers fill, so it sees each scan and seed at once.
class WarmupTest : public MarketStoreTest {
 protected:
  WarmupMonitor monitor_{store_, world_.Cache(), 0.8};

  // Ten marketplaces and two other waypoints in X1-A.
  void SeedHomeSystem() {
    std::vector<nav::WaypointData> wps;
    for (int i = 0; i < 10; ++i) wps.push_back(Wp("X1-A-M" + std::to_string(i), i, 0, true));
    // These two are not marketplaces and must stay out of the divisor, which is 10 and not 12.
    wps.push_back(Wp("X1-A-F", 0, 1, false, true));
    wps.push_back(Wp("X1-A-N", 0, 2));
    world_.Seed(wps);
  }
  // Numbering starts at 0, so a later call with the same prefix rescans the earlier markets before
  // it adds new ones. Each market gets two goods, which would double the coverage if rows were
  // counted instead of markets.
  void ScanMarkets(const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      Upsert({Price(prefix + std::to_string(i), "IRON_ORE", "EXPORT", 1, 1),
              Price(prefix + std::to_string(i), "FUEL", "IMPORT", 1, 1)});
    }
  }
  // Asks for both answers at the same clock time, so the share and the verdict rest on the same
  // scans.
  void ExpectCoverage(double want, bool complete) {
    auto coverage = monitor_.CoveragePercent({}, "X1-A");
    ASSERT_TRUE(coverage) << coverage.error().Message();
    EXPECT_DOUBLE_EQ(*coverage, want);
    auto done = monitor_.IsWarmupComplete({}, "X1-A");
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(*done, complete);
  }
};

// 7 of 10 is 0.7, below the threshold; 8 of 10 is exactly 0.8 and already complete, so the limit
// is inclusive. The two clock steps add up to 366 days, one past the year.
TEST_F(WarmupTest, CoverageIsScannedMarketsOverMarketplaces) {
  SeedHomeSystem();
  ScanMarkets("X1-A-M", 7);
  ExpectCoverage(0.7, false);
  ScanMarkets("X1-A-M", 8);  // rescans do not count twice
  ExpectCoverage(0.8, true);
  clock_.Advance(364 * 24h);  // a scan stays counted for a year
  ExpectCoverage(0.8, true);
  clock_.Advance(2 * 24h);
  ExpectCoverage(0, false);
}

// Scans are counted across systems but divided by the marketplaces of X1-A alone: 9 / 10 gives
// 0.9, then 12 / 10 gives 1.2. The share is not capped at 1.
TEST_F(WarmupTest, ScansOfOtherSystemsCount) {
  SeedHomeSystem();
  ScanMarkets("X1-Z-M", 9);
  ExpectCoverage(0.9, true);
  ScanMarkets("X1-Y-M", 3);
  ExpectCoverage(1.2, true);
}

// With no marketplace there is nothing to divide by, and the answer must be 0 and not an error.
// Tried first with no waypoint known, then with one that is no marketplace.
TEST_F(WarmupTest, NoKnownMarketplaceIsNoCoverage) {
  ScanMarkets("X1-A-M", 3);
  ExpectCoverage(0, false);
  world_.Seed({Wp("X1-A-F", 0, 1, false, true)});
  ExpectCoverage(0, false);
}

TEST_F(WarmupTest, ErrorsComeBackWrapped) {
  SeedHomeSystem();
  world_.Exec("DROP TABLE market_prices");
  auto count = monitor_.IsWarmupComplete({}, "X1-A");
  ASSERT_FALSE(count);
  // The text appears twice because the store and the monitor each put the same words in front.
  EXPECT_TRUE(StartsWith(count.error(), "count scanned waypoints: count scanned waypoints: "))
      << count.error().Message();
  // Both tables are now gone and the waypoint error is the one returned, so the monitor lists
  // waypoints before it counts scans.
  world_.Exec("DROP TABLE waypoints");
  auto list = monitor_.IsWarmupComplete({}, "X1-A");
  ASSERT_FALSE(list);
  EXPECT_TRUE(
      StartsWith(list.error(), "list waypoints for system X1-A: list waypoints for system X1-A: "))
      << list.error().Message();
}

}  // namespace
}  // namespace market
