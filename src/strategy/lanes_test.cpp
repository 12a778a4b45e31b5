#include "strategy/lanes.h"

#include <gtest/gtest.h>

namespace strategy {
namespace {

// Each row prices the same market in both directions. For 25 units the purchases go at 100, 110
// and 120 (1000 + 1100 + 600 = 2700) and the sales at 100, 90 and 80 (1000 + 900 + 400 = 2300).
TEST(LaneTradingTest, PricesMoveByImpactPerTradeVolume) {
  struct Case {
    const char* Name;
    LaneMarket Market;
    int Ahead, Units;
    // In the row with impact 0.5, sales go at 100, 50, 0 and 0, giving 1500; without the floor the
    // fourth would be priced at -50.
    double Cost, Revenue;
  } cases[] = {
      {"one transaction at the quoted price", {100, 10, 0.1}, 0, 10, 1000, 1000},
      {"each further transaction moves the price", {100, 10, 0.1}, 0, 25, 2700, 2300},
      {"units ahead start the price moved", {100, 10, 0.1}, 10, 10, 1100, 900},
      {"part of a trade volume ahead moves it in part", {100, 10, 0.1}, 5, 10, 1050, 950},
      {"no impact, no move", {100, 10, 0}, 30, 25, 2500, 2500},
      {"an unknown volume trades at once", {100, 0, 0.1}, 0, 25, 2500, 2500},
      {"a sale never brings less than nothing", {100, 10, 0.5}, 0, 40, 7000, 1500},
      {"no units", {100, 10, 0.1}, 20, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_DOUBLE_EQ(PurchaseCost(c.Market, c.Ahead, c.Units), c.Cost);
    EXPECT_DOUBLE_EQ(SaleRevenue(c.Market, c.Ahead, c.Units), c.Revenue);
  }
}

TEST(LaneTradingTest, BestTripBuysTheUnitsThatPayMostPerHour) {
  const TripLegs long_flight{400, 600, 0, 0};
  const TripLegs short_flight{5, 5, 0, 0};
  struct Case {
    const char* Name;
    LaneEconomy Lane;
    TripLegs Legs;
    int Capacity;
    int Units;
  } cases[] = {
      {"no impact, long flight: the full hold", {{100, 10, 0}, {150, 10, 0}}, long_flight, 40, 40},
      {"the full hold past the last whole transaction",
       {{100, 10, 0}, {150, 10, 0}},
       long_flight,
       25,
       25},
      // A transaction's margin: 50, 25, 0, -25 per unit; the third adds nothing but time.
      {"heavy impact: fewer units", {{100, 10, 0.1}, {150, 10, 0.1}}, long_flight, 40, 20},
      // Each unit sold moves the price 0.75 down for the 20 units sold after it: 15 off
      // every unit's margin of 50, 37.5, 25 and 12.5 a transaction leaves the fourth at a loss.
      {"the fleet's later trades pay for the moves",
       {{100, 10, 0.05}, {150, 10, 0.05, 20}},
       long_flight,
       40,
       30},
      {"impact bites on the smaller trade volume",
       {{100, 5, 0.1}, {150, 20, 0.1}},
       long_flight,
       40,
       20},
      // Listed at 110 the sale pays, but 20 units sold ahead leave 99 for this trader.
      {"a margin that impact eats: nothing",
       {{100, 10, 0.05}, {110, 10, 0.05}, 0, 20},
       long_flight,
       40,
       0},
      {"2 % below the least return: nothing", {{100, 10, 0}, {102, 10, 0}}, short_flight, 40, 0},
      {"4 % above it: the full hold", {{100, 10, 0}, {104, 10, 0}}, short_flight, 40, 40},
      // 10 units of 4 % margin less 20 of fuel return 2 %; 40 units return 3.5 %.
      {"fuel counts against the return", {{100, 10, 0}, {104, 10, 0}}, {5, 5, 20, 1}, 10, 0},
      {"fuel spread over a full hold", {{100, 10, 0}, {104, 10, 0}}, {5, 5, 20, 1}, 40, 40},
      {"no hold", {{100, 10, 0}, {150, 10, 0}}, long_flight, 0, 0},
      {"no known price", {{0, 10, 0}, {150, 10, 0}}, long_flight, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TripPlan trip = BestTrip(c.Lane, c.Legs, c.Capacity);
    EXPECT_EQ(trip.Units, c.Units);
    if (trip.Units == 0) continue;
    EXPECT_DOUBLE_EQ(trip.Cost, PurchaseCost(c.Lane.Buy, c.Lane.UnitsAheadBuy, c.Units));
    EXPECT_DOUBLE_EQ(trip.Revenue, SaleRevenue(c.Lane.Sell, c.Lane.UnitsAheadSell, c.Units));
    EXPECT_DOUBLE_EQ(trip.FuelCost, c.Legs.Fuel * c.Legs.FuelPrice);
    EXPECT_GE(trip.Profit(), kMinReturn * trip.Cost);
  }
}

TEST(LaneTradingTest, TripTimeCountsBothLegsAndEveryCall) {
  // 30 units: three purchases and, at a trade volume of 20, two sales.
  TripPlan trip = BestTrip({{100, 10, 0}, {150, 20, 0}}, {400, 600, 0, 0}, 30);
  ASSERT_EQ(trip.Units, 30);
  EXPECT_DOUBLE_EQ(trip.Seconds, 1000 + (2 * kCallsPerLeg + 3 + 2) * kSecondsPerCall);
  EXPECT_DOUBLE_EQ(trip.PerHour(), 1500 * 3600.0 / trip.Seconds);
  // From the buy market itself there is no leg out to fly, nor its calls.
  TripPlan here = BestTrip({{100, 10, 0}, {150, 20, 0}}, {0, 600, 0, 0}, 30);
  EXPECT_DOUBLE_EQ(here.Seconds,
                   600 + (kCallsAtBuyMarket + kCallsPerLeg + 3 + 2) * kSecondsPerCall);
}

// The extra fuel costs 10 * 10 = 100 in the first row, where 50 s at 36000 per hour are worth 500.
// At 7200 per hour they are worth exactly 100, and a tie goes to CRUISE.
TEST(LaneTradingTest, BurnWhenTheTimeSavedIsWorthTheFuel) {
  // BURN saves 50 s for 10 more units of fuel.
  struct Case {
    const char* Name;
    double BurnSeconds;
    double FuelPrice, PerHour;
    nav::FlightMode Mode;
  } cases[] = {
      {"a high rate pays for the fuel", 50, 10, 36000, nav::FlightMode::kBurn},
      {"a low rate does not", 50, 10, 3600, nav::FlightMode::kCruise},
      {"dear fuel does not pay", 50, 100, 36000, nav::FlightMode::kCruise},
      {"saved exactly what it costs", 50, 10, 7200, nav::FlightMode::kCruise},
      {"free fuel, some rate", 50, 0, 100, nav::FlightMode::kBurn},
      {"nothing earned, nothing saved", 50, 0, 0, nav::FlightMode::kCruise},
      {"no faster", 100, 0, 36000, nav::FlightMode::kCruise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // CRUISE stays fixed at 100 s and 10 units of fuel, BURN at 20 units; the rows vary the rest.
    EXPECT_EQ(PickMode(100, c.BurnSeconds, 10, 20, c.FuelPrice, c.PerHour), c.Mode);
  }
}

}  // namespace
}  // namespace strategy
