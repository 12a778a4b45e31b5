// Where a runner starts, from the game's record of its ship.
#include <gtest/gtest.h>

#include "ship/runner.h"

namespace ship {
namespace {

using namespace std::chrono_literals;

// Each row gives the ship both a current waypoint, X1-A-HERE, and a route ending at X1-A-THERE in
// 90 seconds, so the expected values show which of the two InitialShip read. An empty expected
// arrival proves that the route is ignored unless the ship is in transit.
TEST(InitialShipTest, StateAndWaypointFollowTheNavigationStatus) {
  // Starting well past the epoch keeps now - 30s distinct from the default time point, which
  // stands for "no time" in the expectations.
  const core::TimePoint now = core::TimePoint{} + 1000h;
  struct Case {
    const char* name;
    std::string nav_status;
    std::optional<core::TimePoint> cooldown;
    ShipState state;
    std::string waypoint;
    core::TimePoint arrival;
    core::TimePoint cooldown_expiry;
  };
  const core::TimePoint arrival = now + 90s;
  // The docked rows put the expiry on either side of now: 30 seconds ahead is kept, 30 seconds ago
  // is dropped. The orbit row has the same live cooldown and still starts idle.
  const std::vector<Case> cases = {
      {"docked, cooling down", "DOCKED", now + 30s, kStateCooldown, "X1-A-HERE", {}, now + 30s},
      {"docked, cooldown over", "DOCKED", now - 30s, kStateIdle, "X1-A-HERE", {}, {}},
      {"docked, no cooldown", "DOCKED", std::nullopt, kStateIdle, "X1-A-HERE", {}, {}},
      {"in orbit, cooling down", "IN_ORBIT", now + 30s, kStateIdle, "X1-A-HERE", {}, {}},
      {"in transit", "IN_TRANSIT", std::nullopt, kStateNavigating, "X1-A-THERE", arrival, {}},
      {"unknown status", "WARPING", now + 30s, kStateIdle, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Ship ship;
    ship.nav.status = c.nav_status;
    ship.nav.waypointSymbol = "X1-A-HERE";
    ship.nav.flightMode = "DRIFT";
    ship.nav.route.destination.symbol = "X1-A-THERE";
    ship.nav.route.arrival = arrival;
    ship.cooldown.expiration = c.cooldown;
    const ShipStatus s = InitialShip(ship, now);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Waypoint, c.waypoint);
    EXPECT_EQ(s.NavStatus, c.nav_status);
    EXPECT_EQ(s.FlightMode, "DRIFT");
    EXPECT_EQ(s.ArrivalTime, c.arrival);
    EXPECT_EQ(s.CooldownExpiry, c.cooldown_expiry);
  }
}

TEST(InitialShipTest, FuelIsClampedAndCargoFuelCounted) {
  api::Ship ship;
  ship.nav.status = "IN_ORBIT";
  ship.fuel = {.current = 130, .capacity = 100};
  ship.cargo.units = 17;
  ship.cargo.capacity = 40;
  ship.cargo.inventory = {{"IRON_ORE", "Iron ore", 5}, {"FUEL", "Fuel", 12}};
  ShipStatus s = InitialShip(ship, {});
  EXPECT_EQ(s.FuelCurrent, 100);
  EXPECT_EQ(s.FuelCapacity, 100);
  EXPECT_EQ(s.CargoFuelUnits, 12);
  EXPECT_EQ(s.CargoUnits, 17);
  EXPECT_EQ(s.CargoCapacity, 40);

  // A ship without a tank keeps whatever figure the game reports.
  ship.fuel = {.current = 3, .capacity = 0};
  // With a capacity of 0 the clamp must not run, or the reported 3 units would become 0.
  s = InitialShip(ship, {});
  EXPECT_EQ(s.FuelCurrent, 3);
  EXPECT_EQ(s.CargoFuelUnits, 12);
}

}  // namespace
}  // namespace ship
