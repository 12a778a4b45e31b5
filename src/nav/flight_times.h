// How long a hop takes and how much fuel it burns, learned from the flights the fleet
// makes: a notice sink that hears every FlightStarted and answers, per ship and flight
// mode, the expected seconds and fuel of a hop of a given length (the hop's cruise fuel
// estimate, as the runners report it).
//
// Time is a line per ship and mode, seconds = a + b * distance, fitted by least squares
// over what was seen. Where a ship has not flown a mode yet, its fit in another mode is
// scaled by the usual ratio between the two; a ship that has not flown at all borrows
// the fleet's fit, and with nothing seen anywhere a default line stands. Fuel is the
// ratio of what the tanks lost to what FuelForMode expects, per ship and mode, else the
// fleet's, else 1. Nothing is stored: a few flights learn it again after a restart.
//
// Safe from any thread: every member takes the one lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/mutex.h"
#include "nav/flight.h"
#include "notice/notice.h"

namespace nav {

class FlightTimes final : public notice::NoticeSink {
 public:
  // The cruise line before any flight was seen: a quarter minute for leaving orbit and
  // arriving, and a second per unit of distance.
  static constexpr double kDefaultInterceptSeconds = 15.0;
  static constexpr double kDefaultSecondsPerDistance = 1.0;
  // A mode's flight time as a share of cruise's, until flights in both were seen: a
  // burn takes about half the time, a drift about ten times as long.
  static constexpr double kBurnTimeRatio = 0.5;
  static constexpr double kDriftTimeRatio = 10.0;
  // A unit of fuel's price before any refuel was seen, and how much of what was paid and
  // bought before each refuel counts after it.
  static constexpr double kDefaultFuelPrice = 1.0;
  static constexpr double kFuelPriceWeight = 0.2;

  // The expected flight time in seconds of a hop of `distance` (never below 0).
  double Seconds(const std::string& ship, int distance, FlightMode mode) const EXCLUDES(mu_);
  // The expected fuel units of a hop of `distance`.
  int Fuel(const std::string& ship, int distance, FlightMode mode) const EXCLUDES(mu_);
  // What a unit of fuel costs, as the fleet's refuels paid it: what they paid over the
  // units they bought, recent refuels weighing more. Weighing each refuel by its units,
  // not averaging its price per unit, keeps a small top-up from counting as much as a
  // full tank: a market that charges by a larger measure than the tank's unit makes a
  // top-up of a few units look dear. kDefaultFuelPrice before any refuel was seen.
  double FuelPrice() const EXCLUDES(mu_);

  // Learns from FlightStarted and Refueled; other notices, flights of unknown length or
  // mode, and figures that cannot be true (negative seconds or fuel) are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // A mode's time as a share of cruise's (1 for cruise).
  static double TimeRatio(FlightMode mode);

 private:
  // Running sums of one ship's (or the fleet's) flights in one mode.
  struct Sums {
    // Time: x is the distance, y the seconds.
    int TimeCount = 0;
    double X = 0, Y = 0, XX = 0, XY = 0;
    int MinX = 0, MaxX = 0;
    // Fuel: what the tanks lost, and what FuelForMode expected for the same hops.
    int FuelCount = 0;
    double Fuel = 0, ExpectedFuel = 0;

    void Add(int distance, double seconds, int fuel, FlightMode mode, bool with_time,
             bool with_fuel);
  };
  using ModeSums = std::array<Sums, 3>;  // by FlightMode
  struct Line {
    double A = 0;
    double B = 0;
  };

  // The line of one set of flights in `mode`; nothing when it holds no flight.
  static std::optional<Line> Fit(const Sums& s, FlightMode mode);
  // The seconds from `sums`, in `mode` or scaled from another mode (cruise first).
  static std::optional<double> Estimate(const ModeSums& sums, int distance, FlightMode mode);

  mutable core::Mutex mu_;
  std::unordered_map<std::string, ModeSums> ships_ GUARDED_BY(mu_);
  ModeSums fleet_ GUARDED_BY(mu_);
  // Credits paid and fuel units bought, each refuel before the last one weighed down.
  double fuel_paid_ GUARDED_BY(mu_) = 0;
  double fuel_bought_ GUARDED_BY(mu_) = 0;
};

}  // namespace nav
