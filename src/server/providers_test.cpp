/*
 * Checks the providers behind the dashboard's fleet state and home waypoints against a test
 * database. Each test builds a provider over the fixture's world and calls it with an empty stop
 * token, which never asks it to stop. Where a test changes ships or lanes between calls, it reuses
 * the same provider, so a result cached at construction or at the first call would fail.
 * Assertions keep three outcomes apart: an error, a success with nothing known, and a success with
 * an empty list.
 */
#include "server/providers.h"

#include <gtest/gtest.h>

#include "db/queries.h"
#include "nav/testing/world_db.h"

namespace server {
namespace {

using nav::testing::Wp;

class ProvidersTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE returns from this helper only: the calling test is marked failed but runs
  // on.
  void AddShip(const std::string& symbol, const std::string& waypoint, int64_t fuel = 50) {
    db::UpsertShipParams p;
    p.Symbol = symbol;
    p.Role = "TRADER";
    p.Status = "IDLE";
    p.WaypointSymbol = waypoint;
    p.FuelCurrent = fuel;
    p.FuelCapacity = 100;
    p.CargoUsed = 7;
    p.CargoCapacity = 40;
    ASSERT_TRUE(db::Queries(world_.DB()).UpsertShip({}, p));
  }

  // Must stay above world_, whose initializer uses it: members are constructed in declaration
  // order.
  core::ManualClock clock_{core::RealClock().Now()};
  nav::testing::WorldDB world_{clock_};
};

TEST_F(ProvidersTest, FleetStateListsEveryShipBySymbolWithoutRoutes) {
  auto provider = FleetStateProvider(world_.DB(), nullptr);
  auto empty = provider({});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Ships.empty());

  // Added in reverse, so insertion order would put S-2 at index 0 and fail the checks below.
  AddShip("S-2", "X1-A-2", 12);
  AddShip("S-1", "X1-A-1", 80);
  auto state = provider({});
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->Ships.size(), 2u);
  const ShipSnapshot& first = state->Ships[0];
  EXPECT_EQ(first.Symbol, "S-1");
  EXPECT_EQ(first.Role, "TRADER");
  EXPECT_EQ(first.Status, "IDLE");
  EXPECT_EQ(first.Waypoint, "X1-A-1");
  EXPECT_EQ(first.FuelCurrent, 80);
  EXPECT_EQ(first.FuelCapacity, 100);
  EXPECT_EQ(first.CargoUsed, 7);
  EXPECT_EQ(first.CargoCapacity, 40);
  EXPECT_EQ(state->Ships[1].Symbol, "S-2");
  // A null route source leaves the lanes absent, which differs from a present but empty list.
  EXPECT_FALSE(state->TradeRoutes.has_value());
}

TEST_F(ProvidersTest, FleetStateCarriesTheLanesAsTheyAreNowEvenWithoutShips) {
  std::vector<RouteSnapshot> lanes = {{"X1-A-1", "X1-A-2", "COPPER", 40, {"S-1", "S-2"}}};
  // Captured by reference, so clearing lanes later reaches this provider; a copy would keep
  // returning one lane.
  auto provider = FleetStateProvider(world_.DB(), [&] { return lanes; });
  auto state = provider({});
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_TRUE(state->Ships.empty());
  ASSERT_TRUE(state->TradeRoutes.has_value());
  ASSERT_EQ(state->TradeRoutes->size(), 1u);
  EXPECT_EQ(state->TradeRoutes->front().Ships, (std::vector<std::string>{"S-1", "S-2"}));

  lanes.clear();  // read at each request, not once
  state = provider({});
  ASSERT_TRUE(state && state->TradeRoutes.has_value());
  EXPECT_TRUE(state->TradeRoutes->empty());
}

TEST_F(ProvidersTest, WaypointsComeFromTheFirstShipsSystemAndAreAbsentWithoutShips) {
  auto market = Wp("X1-A-2", -4, 9, /*market=*/true);
  market.Type = "ASTEROID";
  world_.Seed({Wp("X1-A-1", 3, 5), market, Wp("X1-B-1", 0, 0, true, false, "X1-B")});
  auto provider = HomeWaypointsProvider(world_.DB(), world_.Cache());

  auto none = provider({});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // S-1 sorts first, so its system is the home system whatever S-2's is.
  AddShip("S-2", "X1-B-1");
  AddShip("S-1", "X1-A-1");
  auto list = provider({});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_TRUE(list->has_value());
  // Three waypoints were seeded; S-1 at X1-A-1 selects system X1-A, which leaves out X1-B-1.
  ASSERT_EQ((*list)->size(), 2u);
  const WaypointSnapshot& w = (**list)[1];
  EXPECT_EQ(w.Symbol, "X1-A-2");
  EXPECT_EQ(w.Type, "ASTEROID");
  EXPECT_EQ(w.X, -4);
  EXPECT_EQ(w.Y, 9);
  EXPECT_TRUE(w.HasMarketplace);
  EXPECT_EQ((**list)[0].Symbol, "X1-A-1");
  EXPECT_FALSE((**list)[0].HasMarketplace);
}

TEST_F(ProvidersTest, ReadFailuresAreReturned) {
  // The waypoint provider needs this table too, to find the first ship's system.
  world_.Exec("DROP TABLE ships");
  EXPECT_FALSE(FleetStateProvider(world_.DB(), nullptr)({}));
  EXPECT_FALSE(HomeWaypointsProvider(world_.DB(), world_.Cache())({}));
}

}  // namespace
}  // namespace server
