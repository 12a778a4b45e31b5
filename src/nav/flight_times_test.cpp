// Flight modes and the flight times and fuel learned from the fleet's flights.
#include "nav/flight_times.h"

#include <gtest/gtest.h>

#include <vector>

#include "nav/flight.h"

namespace nav {
namespace {

// Checks the mode names in both directions and the fuel each mode takes for a hop of 10 cruise
// units.
TEST(FlightModeTest, TextsRoundTripAndFuelFollowsTheMode) {
  const struct {
    FlightMode Mode;
    std::string_view Text;
    int FuelFor10;
  } kModes[] = {{FlightMode::kCruise, "CRUISE", 10},
                {FlightMode::kBurn, "BURN", 20},
                {FlightMode::kDrift, "DRIFT", 1}};
  for (const auto& c : kModes) {
    EXPECT_EQ(ToText(c.Mode), c.Text);
    EXPECT_EQ(FlightModeFromText(c.Text), c.Mode) << c.Text;
    EXPECT_EQ(FuelForMode(10, c.Mode), c.FuelFor10) << c.Text;
  }
  // Matching is exact, so lower case names nothing.
  for (std::string_view unknown : {"", "STEALTH", "cruise"}) {
    EXPECT_EQ(FlightModeFromText(unknown), std::nullopt) << unknown;
  }
}

// Builds a notice with a fixed route, since FlightTimes does not look at the endpoints. The
// default fuel of 0 is still learned as a reading, which does not disturb the cases that ask only
// for seconds.
notice::FlightStarted Flight(const std::string& ship, const std::string& mode, int distance,
                             double seconds, int fuel = 0) {
  return {.Ship = ship,
          .From = "X1-AB12-A1",
          .To = "X1-AB12-B2",
          .Mode = mode,
          .Distance = distance,
          .Seconds = seconds,
          .Fuel = fuel};
}

// Each case plays its notices into a new FlightTimes and asks for one hop. Together the cases walk
// down the order of choice: the mode's own fit, another mode's fit scaled, the fleet's fit, the
// default line.
TEST(FlightTimesTest, SecondsComeFromTheBestFitAtHand) {
  struct Case {
    const char* Name;
    // Holds any kind of notice, not just flights, so that a case can also feed one that must be
    // ignored.
    std::vector<notice::Notice> Seen;
    std::string Ship;
    int Distance;
    FlightMode Mode;
    double Seconds;
  };
  const auto kCruise = FlightMode::kCruise;
  const auto kBurn = FlightMode::kBurn;
  const auto kDrift = FlightMode::kDrift;
  // Some expected figures, worked out. The scattered times average 42 s at 10 and 82 s at 30, so
  // the line is 22 + 2 * distance and gives 62 at 20. The falling pair averages 45 s at 20, which
  // with the default intercept of 15 makes the slope 1.5 and gives 75 at 40. The burn pair gives
  // 10 + distance, so 30 s at 20, and twice that in cruise. In the last case the flight of -3
  // seconds adds no time, so the default 15 + 20 stands.
  const std::vector<Case> cases = {
      // 20 s to leave and arrive, 2 s per unit.
      {"two distances",
       {Flight("A", "CRUISE", 10, 40), Flight("A", "CRUISE", 30, 80)},
       "A",
       50,
       kCruise,
       120},
      {"least squares over scattered times",
       {Flight("A", "CRUISE", 10, 40), Flight("A", "CRUISE", 10, 44), Flight("A", "CRUISE", 30, 80),
        Flight("A", "CRUISE", 30, 84)},
       "A",
       20,
       kCruise,
       62},
      // One distance: the default intercept, and the slope through what was seen.
      {"one distance, at it", {Flight("A", "CRUISE", 20, 55)}, "A", 20, kCruise, 55},
      {"one distance, beyond it", {Flight("A", "CRUISE", 20, 55)}, "A", 40, kCruise, 95},
      {"one distance, faster than the intercept",
       {Flight("A", "CRUISE", 20, 10)},
       "A",
       40,
       kCruise,
       20},
      {"a falling line is read as one distance",
       {Flight("A", "CRUISE", 10, 50), Flight("A", "CRUISE", 30, 40)},
       "A",
       40,
       kCruise,
       75},
      // A mode the ship has not flown: its cruise scaled by the default ratio, and back.
      {"burn from cruise",
       {Flight("A", "CRUISE", 10, 40), Flight("A", "CRUISE", 30, 80)},
       "A",
       20,
       kBurn,
       30},
      {"drift from cruise",
       {Flight("A", "CRUISE", 10, 40), Flight("A", "CRUISE", 30, 80)},
       "A",
       20,
       kDrift,
       600},
      {"cruise from burn",
       {Flight("A", "BURN", 10, 20), Flight("A", "BURN", 30, 40)},
       "A",
       20,
       kCruise,
       60},
      {"the mode's own fit first",
       {Flight("A", "CRUISE", 10, 40), Flight("A", "CRUISE", 30, 80), Flight("A", "BURN", 10, 30),
        Flight("A", "BURN", 30, 50)},
       "A",
       20,
       kBurn,
       40},
      // A ship never seen flies as the fleet does; a ship seen flies as itself.
      {"unseen ship: the fleet's fit",
       {Flight("A", "CRUISE", 10, 40), Flight("B", "CRUISE", 30, 80)},
       "C",
       20,
       kCruise,
       60},
      {"seen ship: its own fit",
       {Flight("A", "CRUISE", 10, 40), Flight("A", "CRUISE", 30, 80), Flight("B", "CRUISE", 10, 20),
        Flight("B", "CRUISE", 30, 40)},
       "B",
       20,
       kCruise,
       30},
      {"unseen ship, unseen mode: the fleet's scaled",
       {Flight("A", "CRUISE", 10, 40), Flight("B", "CRUISE", 30, 80)},
       "C",
       20,
       kBurn,
       30},
      // Nothing seen: 15 s and 1 s per unit in cruise.
      {"nothing seen", {}, "A", 20, kCruise, 35},
      {"nothing seen, burn", {}, "A", 20, kBurn, 17.5},
      {"nothing seen, drift", {}, "A", 20, kDrift, 350},
      {"what cannot be learned from",
       {Flight("A", "CRUISE", 0, 40), Flight("A", "STEALTH", 10, 40), Flight("A", "CRUISE", 10, -3),
        notice::MarketRead{"A", "X1-AB12-B2"}},
       "A",
       20,
       kCruise,
       35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Made anew for each case, so nothing learned in one leaks into the next.
    FlightTimes times;
    for (const auto& n : c.Seen) times.Notify(n);
    // The fit is floating-point arithmetic, so the result is compared with a small tolerance.
    EXPECT_NEAR(times.Seconds(c.Ship, c.Distance, c.Mode), c.Seconds, 1e-6);
  }
}

// Checks that fuel follows the ratio of units burned to units expected, taken for the ship and
// mode, then for the fleet in that mode, then as 1.
TEST(FlightTimesTest, FuelIsLearnedAsAShareOfTheModesOwn) {
  struct Case {
    const char* Name;
    std::vector<notice::FlightStarted> Seen;
    std::string Ship;
    int Distance;
    FlightMode Mode;
    int Fuel;
  };
  // Burning 12 for 10 and 24 for 20 makes 36 / 30 = 1.2, so a hop of 15 takes 18, and one of 11
  // takes 13.2, rounded up to 14. The cruise ratio does not pass to burn: that case expects the
  // plain 2 * 10.
  const std::vector<Case> cases = {
      {"nothing seen, cruise", {}, "A", 10, FlightMode::kCruise, 10},
      {"nothing seen, burn", {}, "A", 10, FlightMode::kBurn, 20},
      {"nothing seen, drift", {}, "A", 10, FlightMode::kDrift, 1},
      {"a fifth more than cruise's estimate",
       {Flight("A", "CRUISE", 10, 40, 12), Flight("A", "CRUISE", 20, 60, 24)},
       "A",
       15,
       FlightMode::kCruise,
       18},
      {"rounded up", {Flight("A", "CRUISE", 10, 40, 12)}, "A", 11, FlightMode::kCruise, 14},
      {"a drift stays one unit",
       {Flight("A", "DRIFT", 10, 400, 1)},
       "A",
       100,
       FlightMode::kDrift,
       1},
      {"unseen ship: the fleet's",
       {Flight("A", "CRUISE", 10, 40, 12)},
       "B",
       15,
       FlightMode::kCruise,
       18},
      {"unseen mode: its default",
       {Flight("A", "CRUISE", 10, 40, 12)},
       "A",
       10,
       FlightMode::kBurn,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FlightTimes times;
    for (const auto& f : c.Seen) times.Notify(f);
    // Compared exactly, since Fuel returns whole units; this also catches a result pushed one unit
    // up by a rounding error.
    EXPECT_EQ(times.Fuel(c.Ship, c.Distance, c.Mode), c.Fuel);
  }
}

// The fuel price is what the refuels paid over what they bought: a market selling fuel
// by a measure of 100 tank units charges a 3-unit top-up as much as 100 units, and that
// top-up must not make fuel look 33 times dearer than it is.
TEST(FlightTimesTest, FuelPriceWeighsEachRefuelByItsUnits) {
  FlightTimes times;
  EXPECT_DOUBLE_EQ(times.FuelPrice(), FlightTimes::kDefaultFuelPrice);
  times.Notify(notice::Refueled{"S-1", "X1-A-1", 300, 270});  // 3 measures of 90
  EXPECT_DOUBLE_EQ(times.FuelPrice(), 0.9);
  times.Notify(notice::Refueled{"S-1", "X1-A-1", 3, 90});  // one measure for 3 units
  // (0.8 * 270 + 90) / (0.8 * 300 + 3)
  EXPECT_NEAR(times.FuelPrice(), 306.0 / 243.0, 1e-9);
  EXPECT_LT(times.FuelPrice(), 1.3);
  // Refuels that bought nothing, or report no price, teach nothing.
  times.Notify(notice::Refueled{"S-1", "X1-A-1", 0, 90});
  times.Notify(notice::Refueled{"S-1", "X1-A-1", 10, -1});
  EXPECT_NEAR(times.FuelPrice(), 306.0 / 243.0, 1e-9);
}

}  // namespace
}  // namespace nav
