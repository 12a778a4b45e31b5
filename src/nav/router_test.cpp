/*
 * Checks fuel estimates and refuel routing against a real migrated database. RouterTest cases seed
 * waypoints through world_, whose Seed goes through the write queue, then ask router_, which reads
 * them back through the cache of the same world. Several cases go on to change rows with raw SQL,
 * to see whether later answers follow the table. Errors are checked by cause with core::Is and by
 * the start of their text, since the tail comes from the layers below.
 */
#include "nav/router.h"

#include <gtest/gtest.h>

#include "nav/fuel.h"
#include "nav/testing/world_db.h"

namespace nav {
namespace {

using testing::Wp;

TEST(FuelTest, CostIsRoundedDistancePlusOne) {
  struct Case {
    int X1, Y1, X2, Y2, Cost;
  };
  // The cost is the straight-line distance rounded to the nearest whole number, plus 1: (0,0) to
  // (5,5) is 7.07, so 7 + 1 = 8. A hop of no length still costs 1, and (3,4) to (-3,-4) takes the
  // distance across both axes, 10 + 1 = 11.
  const Case cases[] = {
      {0, 0, 3, 4, 6},   {0, 0, 0, 0, 1},    {0, 0, 1, 1, 2},  // 1.414 rounds down
      {0, 0, 3, 3, 5},                                         // 4.243 rounds down
      {0, 0, 5, 5, 8},                                         // 7.07
      {0, 0, 10, 0, 11}, {3, 4, -3, -4, 11}, {0, 0, 1, 2, 3},  // 2.236
      {0, 0, 2, 3, 5},                                         // 3.606 rounds up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateFuelCostXY(c.X1, c.Y1, c.X2, c.Y2), c.Cost)
        << c.X1 << "," << c.Y1 << " -> " << c.X2 << "," << c.Y2;
  }
}

// The system is what stands before the second dash; a symbol with fewer than two dashes is
// returned whole.
TEST(FuelTest, SystemSymbolIsFirstTwoParts) {
  EXPECT_EQ(SystemSymbolOf("X1-AB12-C3"), "X1-AB12");
  EXPECT_EQ(SystemSymbolOf("X1-AB12"), "X1-AB12");
  EXPECT_EQ(SystemSymbolOf("X1-AB12-C3-D4"), "X1-AB12");
  EXPECT_EQ(SystemSymbolOf("LONE"), "LONE");
}

class RouterTest : public ::testing::Test {
 protected:
  testing::WorldDB world_{core::RealClock()};
  // Declared after world_ because it is built from that world's cache and must be destroyed before
  // it.
  DijkstraRouter router_{world_.Cache()};
};

TEST_F(RouterTest, EstimateFuelCostBetweenCachedWaypoints) {
  world_.Seed({Wp("X1-A-A1", 0, 0), Wp("X1-A-B1", 5, 5)});
  EXPECT_EQ(router_.EstimateFuelCost("X1-A-A1", "X1-A-B1"), 8);

  // The error names the waypoint that could not be loaded, the source first.
  struct Case {
    std::string From, To, Prefix;
  };
  const Case cases[] = {
      {"X1-A-A1", "X1-A-ZZ", "estimate fuel cost: get X1-A-ZZ: "},
      {"X1-A-YY", "X1-A-A1", "estimate fuel cost: get X1-A-YY: "},
      {"X1-A-YY", "X1-A-ZZ", "estimate fuel cost: get X1-A-YY: "},
  };
  for (const Case& c : cases) {
    // A new batch for each case, so nothing kept from an earlier case can answer. The router and
    // the batch must then fail in the same way.
    auto batch = router_.Batch();
    for (auto r : {router_.EstimateFuelCost(c.From, c.To), batch.EstimateFuelCost(c.From, c.To)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(core::Is(r.error(), db::kErrNoRows));
      // rfind with position 0 can match only at the very start, which makes this a starts-with
      // test.
      EXPECT_EQ(r.error().Message().rfind(c.Prefix, 0), 0u) << r.error().Message();
    }
  }
}

TEST_F(RouterTest, BatchReadsEachWaypointOnce) {
  world_.Seed({Wp("X1-A-A1", 0, 0), Wp("X1-A-B1", 3, 4)});
  auto batch = router_.Batch();
  // This call loads both waypoints into the batch: distance 5, cost 6.
  EXPECT_EQ(batch.EstimateFuelCost("X1-A-A1", "X1-A-B1"), 6);
  // The failed lookup of X1-A-C1 is kept too, which is why the batch still fails on it after the
  // row has been seeded.
  EXPECT_FALSE(batch.EstimateFuelCost("X1-A-A1", "X1-A-C1"));
  // Changes after the first read are not seen by the batch, but are by the router.
  world_.Exec("DELETE FROM waypoints WHERE symbol = 'X1-A-B1'");
  world_.Seed({Wp("X1-A-C1", 0, 10)});
  // The row of X1-A-B1 is gone by now, so 6 can come only from what the batch kept, here asked in
  // the other direction.
  EXPECT_EQ(batch.EstimateFuelCost("X1-A-B1", "X1-A-A1"), 6);
  EXPECT_FALSE(batch.EstimateFuelCost("X1-A-A1", "X1-A-C1"));
  EXPECT_FALSE(router_.EstimateFuelCost("X1-A-A1", "X1-A-B1"));
  EXPECT_EQ(router_.EstimateFuelCost("X1-A-A1", "X1-A-C1"), 11);
}

TEST_F(RouterTest, BufferIsSmallerWhereFuelIsSold) {
  world_.Seed({Wp("X1-A-M", 0, 0, true), Wp("X1-A-F", 0, 0, false, true), Wp("X1-A-N", 0, 0)});
  EXPECT_EQ(router_.BufferPct("X1-A-M"), 0.1);
  EXPECT_EQ(router_.BufferPct("X1-A-F"), 0.1);
  EXPECT_EQ(router_.BufferPct("X1-A-N"), 0.2);
  // A waypoint that cannot be found gets the larger buffer, as if it sold no fuel.
  EXPECT_EQ(router_.BufferPct("X1-A-MISSING"), 0.2);
}

TEST_F(RouterTest, OnlyAKnownWaypointWithoutMarketOrStationSellsNoFuel) {
  world_.Seed({Wp("X1-A-M", 0, 0, true), Wp("X1-A-F", 0, 0, false, true), Wp("X1-A-N", 0, 0)});
  EXPECT_FALSE(router_.KnownToSellNoFuel("X1-A-M"));
  EXPECT_FALSE(router_.KnownToSellNoFuel("X1-A-F"));
  EXPECT_TRUE(router_.KnownToSellNoFuel("X1-A-N"));
  // Unlike BufferPct, a missing waypoint is not counted as one without fuel here: false means
  // "sells fuel or not known".
  EXPECT_FALSE(router_.KnownToSellNoFuel("X1-A-MISSING"));
}

// Two closer waypoints must be passed over: X1-A-NOFUEL sells nothing and X1-B-NEAR lies in
// another system. Both cost 2 and would win if the router considered them.
TEST_F(RouterTest, NearestRefuelPointKeepsTheReserve) {
  // From X1-A-S at the origin: refuel points at costs 60 (distance 59) and 61.
  world_.Seed({Wp("X1-A-S", 0, 0), Wp("X1-A-P60", 59, 0, true), Wp("X1-A-Q61", 0, 60, false, true),
               Wp("X1-A-NOFUEL", 1, 0), Wp("X1-B-NEAR", 1, 1, true, true, "X1-B")});
  struct Case {
    int Fuel, Capacity;
    std::string Want;  // empty: unreachable
    int Cost;
  };
  // A hop is allowed when cost plus reserve fits in the fuel. The reserve is a tenth of the
  // capacity, the share for a destination that sells fuel; the start sells none, and its fifth
  // would make 60 + 80 > 100 in the first case.
  const Case cases[] = {
      {100, 400, "X1-A-P60", 60},  // 60 + 40 <= 100
      {100, 410, "", 0},           // reserve 41: 60 + 41 > 100
      {101, 410, "X1-A-P60", 60},
      {60, 0, "X1-A-P60", 60},  // no tank, no reserve
      {59, 0, "", 0},
      {100, 1, "X1-A-P60", 60},  // the reserve is rounded up to 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fuel " << c.Fuel << " capacity " << c.Capacity);
    auto hop = router_.NearestRefuelPoint("X1-A-S", c.Fuel, c.Capacity);
    if (c.Want.empty()) {
      ASSERT_FALSE(hop);
      EXPECT_TRUE(core::Is(hop.error(), kErrUnreachable));
      EXPECT_EQ(hop.error().Message(), "destination unreachable: no fuel-feasible path");
    } else {
      ASSERT_TRUE(hop) << hop.error().Message();
      EXPECT_EQ(*hop, (Hop{c.Want, c.Cost, true}));
    }
  }
  // Only the cost-61 point left: out of reach with 100 units and a 40-unit reserve.
  world_.Exec("DELETE FROM waypoints WHERE symbol = 'X1-A-P60'");
  EXPECT_TRUE(core::Is(router_.NearestRefuelPoint("X1-A-S", 100, 400).error(), kErrUnreachable));
  // One more unit is just enough: 61 + 40 = 101.
  EXPECT_EQ(router_.NearestRefuelPoint("X1-A-S", 101, 400), (Hop{"X1-A-Q61", 61, true}));
}

TEST_F(RouterTest, NearestRefuelPointPicksCheapestThenSmallestSymbol) {
  // Seeded out of order; C and B are both at cost 6, D further away.
  world_.Seed({Wp("X1-A-D", 0, 8, true), Wp("X1-A-C", 3, 4, true), Wp("X1-A-S", 0, 0, true),
               Wp("X1-A-B", -4, -3, false, true)});
  // X1-A-S sells fuel itself and would cost only 1, so the start has to be left out of the
  // candidates.
  EXPECT_EQ(router_.NearestRefuelPoint("X1-A-S", 100, 100), (Hop{"X1-A-B", 6, true}));
  // Standing on a refuel point never yields that same point.
  EXPECT_EQ(router_.NearestRefuelPoint("X1-A-B", 100, 100), (Hop{"X1-A-S", 6, true}));
  world_.Exec("DELETE FROM waypoints WHERE symbol <> 'X1-A-S'");
  EXPECT_TRUE(core::Is(router_.NearestRefuelPoint("X1-A-S", 100, 100).error(), kErrUnreachable));
}

TEST_F(RouterTest, SymbolWithoutDashIsItsOwnSystem) {
  world_.Seed({Wp("HUB", 0, 0, false, false, "HUB"), Wp("HUBFUEL", 0, 2, false, true, "HUB"),
               Wp("X1-A-NEAR", 0, 1, true)});
  // X1-A-NEAR would be cheaper, 2 against 3, but its system is X1-A and not HUB.
  EXPECT_EQ(router_.NearestRefuelPoint("HUB", 10, 0), (Hop{"HUBFUEL", 3, true}));
}

TEST_F(RouterTest, NearestRefuelPointErrors) {
  world_.Seed({Wp("X1-A-S", 0, 0), Wp("X1-A-F", 1, 1, true)});
  auto missing = router_.NearestRefuelPoint("X1-A-NOPE", 100, 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), db::kErrNoRows));
  // The router's prefix comes first and then the one added by the cache's GetWaypoint, so the
  // symbol appears twice.
  EXPECT_EQ(
      missing.error().Message().rfind("nearest refuel: get X1-A-NOPE: get waypoint X1-A-NOPE: ", 0),
      0u)
      << missing.error().Message();

  // A refuel row that cannot be read fails the listing, not the lookup of the start.
  world_.Exec("UPDATE waypoints SET updated_at = 'soon' WHERE symbol = 'X1-A-F'");
  auto list = router_.NearestRefuelPoint("X1-A-S", 100, 100);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message().rfind(
                "nearest refuel: list refuel points: get refuel waypoints for system X1-A: ", 0),
            0u)
      << list.error().Message();
}

}  // namespace
}  // namespace nav
