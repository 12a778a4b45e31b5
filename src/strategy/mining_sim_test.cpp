// A miner played by the real runner against kosmara-sim on loopback, on a timeline at a
// hundred times real time: it founds its group, flies out, extracts until its hold is
// full (waiting out each cooldown), flies to the markets that buy what it carries and
// sells. The checks read what
// the game itself reports (ship, ledger, market transactions, call counts) next to what
// the agent stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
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

TEST(MiningSimTest, MinerFoundsItsGroupMinesUntilFullAndSellsWhatItMines) {
  // With every market of the system scanned first, as the agent's warm-up does.
  auto started = MiningSim::Start({.Seed = 1, .Rate = 100, .WarmUp = true});
  ASSERT_TRUE(started) << started.error().Message();
  MiningSim& sim = **started;
  const std::string ship = sim.ShipSymbol();
  auto before = sim.Ship();
  ASSERT_TRUE(before) << before.error().Message();
  const int capacity = before->Cargo.Capacity;
  ASSERT_EQ(before->Cargo.Units, 0);
  ASSERT_GT(capacity, 0);

  auto run = sim.RunTrips(2, 120s);
  ASSERT_TRUE(run) << run.error().Message();

  // The group: the ship works an asteroid, one flight away, as the founding record says.
  auto groups = sim.Registry().ListGroups();
  ASSERT_EQ(groups.size(), 1u);
  const taskgroup::ExtractionGroup& group = groups[0];
  EXPECT_EQ(group.ExtractorShipID, ship);
  EXPECT_EQ(group.HaulerShipID, "");
  const api::Waypoint* rock = Find(sim, group.LocationSymbol);
  const api::Waypoint* home = Find(sim, sim.Headquarters());
  ASSERT_TRUE(rock && home);
  EXPECT_TRUE(IsAsteroidType(rock->Type)) << rock->Type;
  EXPECT_LE(Distance(*home, *rock), MiningStrategy::kMaxOneWayDistance);
  auto founded = sim.Records("mining: auto-created solo group");
  ASSERT_EQ(founded.size(), 1u);
  EXPECT_EQ(founded[0]["asteroid"], rock->Symbol);

  // Every good it mined that some market buys was sold, and none of them was thrown
  // away; what is still aboard is what no market buys.
  const std::set<std::string> bought_somewhere = sim.GoodsSomeMarketBuys();
  ASSERT_FALSE(bought_somewhere.empty());
  std::set<std::string> mined;
  for (const auto& e : sim.Records("extractResources: extracted")) {
    EXPECT_GT(e.value("units", 0), 0) << e.dump();
    mined.insert(e.value("symbol", ""));
  }
  ASSERT_FALSE(mined.empty());
  for (const auto& [good, units] : sim.UnitsJettisonedByGood()) {
    EXPECT_FALSE(bought_somewhere.count(good)) << units << " of " << good << " thrown away";
  }
  auto after = sim.Ship();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Nav.Status, "DOCKED");
  for (const auto& item : after->Cargo.Inventory) {
    EXPECT_FALSE(bought_somewhere.count(item.Symbol)) << item.Units << " of " << item.Symbol;
  }

  // The ledger shows a sale of each of those goods; the agent's trade history records
  // the same sales.
  auto ledger = sim.Ledger();
  ASSERT_TRUE(ledger) << ledger.error().Message();
  std::set<std::string> sold_goods;
  int ledger_sold = 0;
  int64_t ledger_sales = 0;
  for (const auto& e : (*ledger)["entries"]) {
    if (e["kind"] == "sale") {
      EXPECT_EQ(e["ship"], ship);
      sold_goods.insert(e.value("good", ""));
      ledger_sold += e.value("units", 0);
      ledger_sales += e.value("amount", int64_t{0});
    } else if (e["kind"] != "refuel") {
      ADD_FAILURE() << "unexpected money movement: " << e.dump();
    }
  }
  for (const auto& good : mined) {
    if (bought_somewhere.count(good)) {
      EXPECT_TRUE(sold_goods.count(good)) << good;
    }
  }
  auto trips = sim.Trips();
  ASSERT_TRUE(trips) << trips.error().Message();
  ASSERT_EQ(trips->size(), 2u);
  int trip_sold = 0;
  for (const auto& t : *trips) trip_sold += t.Sold;
  EXPECT_EQ(ledger_sold, trip_sold);

  int stored_units = 0;
  int64_t stored_total = 0;
  auto read = sim.Database().Query(
      {}, "SELECT type, units, total_price FROM trade_history WHERE ship_symbol = ?", {ship},
      [&](const db::Row& r) {
        EXPECT_EQ(r.Text(0), "SELL");
        stored_units += int(r.Int(1));
        stored_total += r.Int(2);
        return core::Ok();
      });
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(stored_units, ledger_sold);
  EXPECT_EQ(stored_total, ledger_sales);

  // Nothing failed on the way.
  for (const auto& l : sim.LogOutput().Lines()) {
    EXPECT_EQ(l.find("\"level\":\"ERROR\""), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace strategy::testing
