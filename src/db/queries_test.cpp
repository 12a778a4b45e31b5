/*
 * Runs the named statements against a freshly migrated temporary database and checks what comes
 * back, so the SQL text, the schema and the binding of parameters and rows are tested together.
 * Each test starts from an empty set of tables, writes through the typed calls, then reads back
 * through them or through a raw one-number query where no typed read exists. The database and the
 * tests share one manual clock, so stamps and expiries can be compared exactly and time passes
 * only when a test advances it. The empty braces passed as the first argument are a stop token
 * that never fires.
 */
#include "db/queries.h"

#include <gtest/gtest.h>

#include "core/time_text.h"
#include "db/testing/temp_db.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::MigratedDB;
using testing::QueryInt;
using testing::TempDir;

class QueriesTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps a null database from being dereferenced on the next line, and
  // GoogleTest then skips the test body.
  void SetUp() override {
    db_ = MigratedDB(dir_, clock_);
    ASSERT_TRUE(db_);
    q_ = std::make_unique<Queries>(*db_);
  }

  // The database's datetime('now') reads this clock too: a whole second, since SQLite's
  // own stamps have no fraction.
  core::ManualClock clock_{*core::ParseRFC3339("2026-03-01T12:00:00Z")};
  // Declaration order matters here, because members are destroyed in reverse: the queries go
  // before the database they refer to, the database before the directory holding its file, and the
  // clock last of all.
  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Queries> q_;
};

TEST_F(QueriesTest, EveryStatementCompilesAgainstTheSchema) {
  auto r = q_->PrepareAll({});
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(QueriesTest, AgentTokenIsOneRow) {
  auto none = q_->GetLatestAgentToken({});
  ASSERT_FALSE(none);
  // A one-row query reports an empty table as an error of its own, not as an empty string.
  EXPECT_TRUE(core::Is(none.error(), kErrNoRows));

  ASSERT_TRUE(q_->UpsertAgentToken({}, "first"));
  ASSERT_TRUE(q_->UpsertAgentToken({}, "second"));
  EXPECT_EQ(*q_->GetLatestAgentToken({}), "second");
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM agent_tokens"), 1);
}

TEST_F(QueriesTest, ShipsRoundTripWithAbsentAndPresentTimes) {
  EXPECT_TRUE(q_->ListShips({})->empty());

  // The half second shows that a bound time keeps its fraction through storage, unlike the
  // whole-second stamps SQLite makes.
  core::TimePoint arrival = *core::ParseRFC3339("2026-03-01T12:00:05.5Z");
  // S-2 is stored before S-1, so the checks below also prove that the list is ordered by symbol
  // and not by insertion.
  ASSERT_TRUE(q_->UpsertShip({}, {"S-2", "TRADER", "IN_TRANSIT", "X1-A-B2", 50, 100, 3, 40, arrival,
                                  std::nullopt, 1, "stranded"}));
  ASSERT_TRUE(q_->UpsertShip({}, {"S-1", "COMMAND", "DOCKED", "X1-A-A1", 0, 0, 0, 0, std::nullopt,
                                  std::nullopt, 0, std::nullopt}));
  auto ships = q_->ListShips({});
  ASSERT_TRUE(ships) << ships.error().Message();
  ASSERT_EQ(ships->size(), 2u);
  const Ship& s1 = (*ships)[0];
  const Ship& s2 = (*ships)[1];
  EXPECT_EQ(s1.Symbol, "S-1");
  EXPECT_EQ(s1.ArrivalTime, std::nullopt);
  EXPECT_EQ(s1.PauseReason, std::nullopt);
  EXPECT_EQ(s2.Symbol, "S-2");
  EXPECT_EQ(s2.Role, "TRADER");
  EXPECT_EQ(s2.FuelCurrent, 50);
  EXPECT_EQ(s2.CargoCapacity, 40);
  EXPECT_EQ(s2.ArrivalTime, arrival);
  EXPECT_EQ(s2.CooldownExpiry, std::nullopt);
  EXPECT_EQ(s2.Paused, 1);
  EXPECT_EQ(s2.PauseReason, "stranded");
  EXPECT_EQ(s2.UpdatedAt, clock_.Now());  // stamped by SQLite, in its own form

  // A stored time that is no time fails the whole list.
  ASSERT_TRUE(db_->Exec({}, "UPDATE ships SET updated_at = 'soon' WHERE symbol = 'S-2'"));
  // S-1 is still readable at this point, yet no partial list is returned.
  auto bad = q_->ListShips({});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"soon\" is not a point in time"), std::string::npos)
      << bad.error().Message();
}

TEST_F(QueriesTest, WaypointsBySystemAndRefuelStops) {
  struct W {
    const char* Symbol;
    const char* System;
    int Market, Fuel;
  } rows[] = {
      {"X1-A-C3", "X1-A", 0, 0}, {"X1-A-B2", "X1-A", 1, 0}, {"X1-A-A1", "X1-A", 0, 1},
      {"X1-A-D4", "X1-A", 1, 1}, {"X1-B-A1", "X1-B", 1, 1},
  };
  // The rows go in out of order to test sorting. X1-A-C3 has neither a market nor fuel, so the
  // refuel query must leave it out; X1-B-A1 has both but lies in another system.
  for (const W& w : rows) {
    ASSERT_TRUE(q_->UpsertWaypoint(
        {}, {w.Symbol, w.System, "PLANET", 3, -4, R"(["MARKETPLACE"])", w.Market, w.Fuel, "r1"}));
  }
  auto names = [](const core::Result<std::vector<Waypoint>>& ws) {
    std::vector<std::string> out;
    for (const Waypoint& w : *ws) out.push_back(w.Symbol);
    return out;
  };
  EXPECT_EQ(names(q_->ListWaypointsBySystem({}, "X1-A")),
            (std::vector<std::string>{"X1-A-A1", "X1-A-B2", "X1-A-C3", "X1-A-D4"}));
  EXPECT_EQ(names(q_->GetRefuelWaypoints({}, "X1-A")),
            (std::vector<std::string>{"X1-A-A1", "X1-A-B2", "X1-A-D4"}));

  auto one = q_->GetWaypoint({}, "X1-A-B2");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->X, 3);
  EXPECT_EQ(one->Y, -4);
  EXPECT_EQ(one->Traits, R"(["MARKETPLACE"])");
  EXPECT_EQ(one->ResetID, "r1");
  EXPECT_TRUE(core::Is(q_->GetWaypoint({}, "X9").error(), kErrNoRows));
}

TEST_F(QueriesTest, MarketPricesAndScanCounts) {
  core::TimePoint t0 = *core::ParseRFC3339("2026-03-01T12:00:00Z");
  struct P {
    const char* Waypoint;
    const char* Good;
    const char* Type;
    core::TimePoint Scanned;
  } rows[] = {
      {"X1-A-A1", "FUEL", "EXPORT", t0},
      {"X1-A-A1", "ORE", "IMPORT", t0 + 10s},
      {"X1-A-B2", "FUEL", "IMPORT", t0 - 1h},
  };
  for (const P& p : rows) {
    ASSERT_TRUE(q_->UpsertMarketPrice(
        {}, {p.Waypoint, p.Good, p.Type, 10, 8, "HIGH", std::nullopt, 60, p.Scanned}));
    ASSERT_TRUE(q_->InsertPriceHistory({}, {p.Waypoint, p.Good, 10, 8, "HIGH", 60}));
  }
  // Replacing a row keeps one row per good and market.
  ASSERT_TRUE(q_->UpsertMarketPrice(
      {}, {"X1-A-A1", "FUEL", "EXPORT", 12, 9, "LOW", "STRONG", 40, t0 + 20s}));

  auto at = q_->GetMarketPricesAtWaypoint({}, "X1-A-A1");
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 2u);
  // Three, not four: the replacement above wrote only the latest price, and history grows only
  // through its own insert.
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM price_history"), 3);
  auto exports = q_->GetExportPrices({});
  ASSERT_EQ(exports->size(), 1u);
  EXPECT_EQ((*exports)[0].PurchasePrice, 12);
  EXPECT_EQ((*exports)[0].Activity, "STRONG");
  EXPECT_EQ((*exports)[0].ScannedAt, t0 + 20s);
  EXPECT_EQ(q_->GetImportPrices({})->size(), 2u);

  // The newest scans are t0 + 20s at X1-A-A1 and t0 - 1h at X1-A-B2. Three price rows match here
  // but the answer is 2, since markets are counted and not rows.
  EXPECT_EQ(*q_->CountScannedWaypoints({}, t0 - 2h), 2);
  EXPECT_EQ(*q_->CountScannedWaypoints({}, t0 - 1h), 1);  // strictly after
  EXPECT_EQ(*q_->CountScannedWaypoints({}, t0 + 1min), 0);
}

TEST_F(QueriesTest, ActiveSurveysLeaveOutExpiredAndUsedOnes) {
  core::TimePoint now = clock_.Now();
  // Each of the other three surveys breaks just one condition (unused, unexpired, same waypoint),
  // so a lost condition would let exactly one extra row through.
  ASSERT_TRUE(q_->UpsertSurvey({}, {"live", "X1-A-A1", "[]", "SMALL", now + 1h}));
  ASSERT_TRUE(q_->UpsertSurvey({}, {"used", "X1-A-A1", "[]", "SMALL", now + 1h}));
  ASSERT_TRUE(q_->UpsertSurvey({}, {"old", "X1-A-A1", "[]", "SMALL", now - 1min}));
  ASSERT_TRUE(q_->UpsertSurvey({}, {"elsewhere", "X1-A-B2", "[]", "SMALL", now + 1h}));
  ASSERT_TRUE(q_->MarkSurveyUsed({}, "used"));

  auto active = q_->GetActiveSurveys({}, "X1-A-A1");
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].Signature, "live");
  EXPECT_EQ((*active)[0].ExpiresAt, now + 1h);

  // Storing a survey again makes it unused.
  ASSERT_TRUE(q_->UpsertSurvey({}, {"used", "X1-A-A1", "[]", "SMALL", now + 1h}));
  EXPECT_EQ(q_->GetActiveSurveys({}, "X1-A-A1")->size(), 2u);

  // Expiry is judged by the database's 'now', which is the clock's.
  clock_.Advance(59min);
  // At 12:59 both surveys, which expire at 13:00, still have a minute left.
  EXPECT_EQ(q_->GetActiveSurveys({}, "X1-A-A1")->size(), 2u);
  // Moves to 13:00:01, a whole second past expiry, so the result does not depend on how the exact
  // boundary is treated.
  clock_.Advance(1min + 1s);
  EXPECT_TRUE(q_->GetActiveSurveys({}, "X1-A-A1")->empty());
}

TEST_F(QueriesTest, QValuesCountUpdatesAndDecay) {
  ASSERT_TRUE(q_->UpsertQValue({}, {"s", "r", 10}));
  ASSERT_TRUE(q_->UpsertQValue({}, {"s", "r", 20}));
  ASSERT_TRUE(q_->UpsertQValue({}, {"s", "r2", 5}));
  // The second write of the same pair replaces the value 10 with 20 and raises the count from 1 to
  // 2.
  EXPECT_EQ(QueryInt(*db_, "SELECT update_count FROM q_values WHERE route_key = 'r'"), 2);
  ASSERT_TRUE(q_->DecayAllQValues({}, 0.5));
  auto all = q_->GetAllQValues({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Halving gives 20 to 10 and 5 to 2.5, all exact in binary, so plain equality is enough.
  for (const auto& row : *all) EXPECT_EQ(row.QValue, row.RouteKey == "r" ? 10 : 2.5);
}

TEST_F(QueriesTest, AppendOnlyRecordsAndTradeTotals) {
  ASSERT_TRUE(q_->InsertSyncLog({}, 4));
  ASSERT_TRUE(q_->InsertRescueRequest({}, {"S-1", "X1-A-A1"}));
  ASSERT_TRUE(q_->InsertRLEpisode({}, {"S-1", "st", "rt", 100, 150, 50.0, 0.1, 1, "2026-03-01"}));
  ASSERT_TRUE(q_->InsertTradeRecord({}, {"S-1", "X1-A-A1", "ORE", "PURCHASE", 10, 5, 50}));
  ASSERT_TRUE(q_->InsertTradeRecord({}, {"S-1", "X1-A-B2", "ORE", "SELL", 10, 8, 80}));
  EXPECT_EQ(QueryInt(*db_, "SELECT ship_count FROM sync_log"), 4);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM rescue_queue WHERE resolved_at IS NULL"), 1);
  EXPECT_EQ(QueryInt(*db_, "SELECT was_exploit FROM rl_episodes"), 1);

  auto recent = ListTradeTotalsSince(*db_, {}, clock_.Now() - 1h);
  ASSERT_TRUE(recent) << recent.error().Message();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[1].Type, "SELL");
  EXPECT_EQ((*recent)[1].TotalPrice, 80);
  EXPECT_EQ((*recent)[1].ShipSymbol, "S-1");
  EXPECT_TRUE(ListTradeTotalsSince(*db_, {}, clock_.Now() + 1h)->empty());

  // Trades are stamped with the clock's time: two hours on, only the new one is recent.
  clock_.Advance(2h);
  ASSERT_TRUE(q_->InsertTradeRecord({}, {"S-1", "X1-A-B2", "ORE", "SELL", 1, 9, 9}));
  // The clock now reads 14:00 and the cutoff is 13:00, so the two trades stamped 12:00 fall out.
  recent = ListTradeTotalsSince(*db_, {}, clock_.Now() - 1h);
  ASSERT_TRUE(recent) << recent.error().Message();
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].TotalPrice, 9);
}

TEST_F(QueriesTest, RunInsideATransaction) {
  {
    auto tx = *db_->Begin({});
    Queries in_tx(*tx);
    ASSERT_TRUE(in_tx.InsertSyncLog({}, 1));
    // The transaction sees its own uncommitted row; the count after the block shows that
    // destroying it without a commit discards the row.
    EXPECT_EQ(QueryInt(*tx, "SELECT COUNT(*) FROM sync_log"), 1);
  }  // rolled back
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sync_log"), 0);
}

}  // namespace
}  // namespace db
