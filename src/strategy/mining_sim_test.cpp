// A miner played by the real runner against kosmara-sim on loopback, on a timeline at a
// hundred times real time: it founds its group, flies out, extracts until its hold is
// full (waiting out each cooldown), flies to its market and sells. The checks read what
// the game itself reports (ship, ledger, market transactions, call counts) next to what
// the agent stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "strategy/testing/mining_sim_rig.h"

namespace strategy::testing {
namespace {

using namespace std::chrono_literals;

const api::Waypoint* Find(const MiningSim& sim, const std::string& symbol) {
  for (const auto& w : sim.Waypoints()) {
    if (w.Symbol == symbol) return &w;
  }
  return nullptr;
}

double Distance(const api::Waypoint& a, const api::Waypoint& b) {
  return std::hypot(double(a.X - b.X), double(a.Y - b.Y));
}

TEST(MiningSimTest, MinerFoundsItsGroupMinesUntilFullAndSells) {
  // Seed 2's nearest market buys some of what its asteroid yields and not the rest, so
  // the trip both sells and throws away.
  auto started = MiningSim::Start({.Seed = 2, .Rate = 100});
  ASSERT_TRUE(started) << started.error().Message();
  MiningSim& sim = **started;
  const std::string ship = sim.ShipSymbol();
  auto before = sim.Ship();
  ASSERT_TRUE(before) << before.error().Message();
  const int capacity = before->Cargo.Capacity;
  ASSERT_EQ(before->Cargo.Units, 0);
  ASSERT_GT(capacity, 0);

  auto run = sim.RunTrips(1, 60s);
  ASSERT_TRUE(run) << run.error().Message();

  // The group: the ship works an asteroid and sells at a market, each one flight away,
  // as the founding record says.
  auto groups = sim.Registry().ListGroups();
  ASSERT_EQ(groups.size(), 1u);
  const taskgroup::ExtractionGroup& group = groups[0];
  EXPECT_EQ(group.ExtractorShipID, ship);
  EXPECT_EQ(group.HaulerShipID, "");
  const api::Waypoint* rock = Find(sim, group.LocationSymbol);
  const api::Waypoint* market = Find(sim, group.SellWaypoint);
  const api::Waypoint* home = Find(sim, sim.Headquarters());
  ASSERT_TRUE(rock && market && home);
  EXPECT_TRUE(IsAsteroidType(rock->Type)) << rock->Type;
  EXPECT_TRUE(std::any_of(market->Traits.begin(), market->Traits.end(),
                          [](const api::WaypointTrait& t) { return t.Symbol == "MARKETPLACE"; }));
  EXPECT_LE(Distance(*home, *rock), MiningStrategy::kMaxOneWayDistance);
  EXPECT_LE(Distance(*rock, *market), MiningStrategy::kMaxOneWayDistance);
  auto founded = sim.Records("mining: auto-created solo group");
  ASSERT_EQ(founded.size(), 1u);
  EXPECT_EQ(founded[0]["asteroid"], rock->Symbol);
  EXPECT_EQ(founded[0]["sell"], market->Symbol);
  EXPECT_EQ(founded[0]["total_distance"],
            int64_t(Distance(*home, *rock) + Distance(*rock, *market)));

  // The game has the ship docked at the market with an empty hold.
  auto after = sim.Ship();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Nav.WaypointSymbol, market->Symbol);
  EXPECT_EQ(after->Nav.Status, "DOCKED");
  EXPECT_EQ(after->Cargo.Units, 0);

  // It extracted until the hold was full: every unit that came aboard was sold or
  // thrown away.
  auto trips = sim.Trips();
  ASSERT_TRUE(trips) << trips.error().Message();
  ASSERT_EQ(trips->size(), 1u);
  const TripFigures& trip = (*trips)[0];
  EXPECT_EQ(trip.Mined, capacity);
  EXPECT_EQ(trip.Sold + sim.UnitsJettisoned(), capacity);
  EXPECT_GT(trip.Sold, 0);
  const auto extractions = sim.Records("extractResources: extracted");
  EXPECT_GE(extractions.size(), size_t(capacity / 10));
  for (const auto& e : extractions) EXPECT_GT(e.value("units", 0), 0) << e.dump();

  // The ledger shows the sales the runner was told of, and the agent's trade history
  // records the same ones, at the market.
  auto ledger = sim.Ledger();
  ASSERT_TRUE(ledger) << ledger.error().Message();
  int ledger_sold = 0;
  int64_t ledger_sales = 0, ledger_refuels = 0;
  for (const auto& e : (*ledger)["entries"]) {
    if (e["kind"] == "sale") {
      EXPECT_EQ(e["ship"], ship);
      ledger_sold += e.value("units", 0);
      ledger_sales += e.value("amount", int64_t{0});
    } else if (e["kind"] == "refuel") {
      ledger_refuels += e.value("amount", int64_t{0});
    } else {
      ADD_FAILURE() << "unexpected money movement: " << e.dump();
    }
  }
  EXPECT_EQ(ledger_sold, trip.Sold);
  EXPECT_GT(ledger_sales, 0);
  EXPECT_EQ(trip.Credits, ledger_sales + ledger_refuels);

  int stored_units = 0;
  int64_t stored_total = 0;
  int rows = 0;
  auto read =
      sim.Database().Query({},
                           "SELECT waypoint_symbol, type, units, total_price FROM trade_history "
                           "WHERE ship_symbol = ?",
                           {ship}, [&](const db::Row& r) {
                             ++rows;
                             EXPECT_EQ(r.Text(0), market->Symbol);
                             EXPECT_EQ(r.Text(1), "SELL");
                             stored_units += int(r.Int(2));
                             stored_total += r.Int(3);
                             return core::Ok();
                           });
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(stored_units, ledger_sold);
  EXPECT_EQ(stored_total, ledger_sales);

  // The market's own record of the ship's sales agrees.
  auto seen = sim.API().GetMarketWithResponse({}, sim.SystemSymbol(), market->Symbol);
  ASSERT_TRUE(seen && seen->JSON200 && seen->JSON200->Data.Transactions);
  int market_units = 0, market_rows = 0;
  for (const auto& t : *seen->JSON200->Data.Transactions) {
    if (t.ShipSymbol != ship || t.TradeSymbol == "FUEL") continue;
    EXPECT_EQ(t.Type, "SELL");
    market_units += t.Units;
    ++market_rows;
  }
  EXPECT_EQ(market_units, ledger_sold);
  EXPECT_EQ(market_rows, rows);

  // Nothing failed on the way.
  for (const auto& l : sim.LogOutput().Lines()) {
    EXPECT_EQ(l.find("\"level\":\"ERROR\""), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace strategy::testing
