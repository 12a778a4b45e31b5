/*
 * Keeps running sums of observed flights per ship and for the whole fleet, and answers time and
 * fuel questions from them on demand. Notify adds each usable flight to both sets under one lock.
 * Seconds fits a line to the sums at query time, trying the ship, then the fleet, then the
 * defaults, while Fuel applies a learned ratio. Refuels feed a separate pair of decaying sums
 * behind FuelPrice.
 */
#include "nav/flight_times.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace nav {

namespace {

constexpr FlightMode kModes[] = {FlightMode::kCruise, FlightMode::kBurn, FlightMode::kDrift};

// The enum's values double as positions in ModeSums, so they must stay 0 to 2 unless that array
// grows.
size_t Index(FlightMode mode) { return static_cast<size_t>(mode); }

}  // namespace

double FlightTimes::TimeRatio(FlightMode mode) {
  switch (mode) {
    case FlightMode::kCruise:
      return 1.0;
    case FlightMode::kBurn:
      return kBurnTimeRatio;
    case FlightMode::kDrift:
      return kDriftTimeRatio;
  }
  return 1.0;  // not reached: every value is handled above
}

void FlightTimes::Sums::Add(int distance, double seconds, int fuel, FlightMode mode, bool with_time,
                            bool with_fuel) {
  if (with_time) {
    const double x = distance;
    MinX = TimeCount == 0 ? distance : std::min(MinX, distance);
    MaxX = TimeCount == 0 ? distance : std::max(MaxX, distance);
    ++TimeCount;
    X += x;
    Y += seconds;
    XX += x * x;
    XY += x * seconds;
  }
  if (with_fuel) {
    ++FuelCount;
    Fuel += fuel;
    // Distance stands for cruise fuel here, so a burn of 10 adds 20 and a drift adds 1.
    ExpectedFuel += FuelForMode(distance, mode);
  }
}

std::optional<FlightTimes::Line> FlightTimes::Fit(const Sums& s, FlightMode mode) {
  if (s.TimeCount == 0) return std::nullopt;
  const double n = s.TimeCount;
  const double mean_x = s.X / n;
  const double mean_y = s.Y / n;
  if (s.MaxX > s.MinX) {
    // Positive once two distances differ. Flights of 10 in 40 s and 30 in 80 s give 2 * 1000 - 40
    // * 40 = 400, then b = (2 * 2800 - 40 * 120) / 400 = 2 and a = 60 - 2 * 20 = 20.
    const double spread = n * s.XX - s.X * s.X;
    const double b = (n * s.XY - s.X * s.Y) / spread;
    // A falling line is noise over too narrow a spread: it is read as one distance.
    if (b > 0) return Line{mean_y - b * mean_x, b};
  }
  // One distance gives no slope: the line keeps the default intercept and passes through
  // what was seen; a hop seen faster than the intercept alone is taken as proportional.
  const double intercept = kDefaultInterceptSeconds * TimeRatio(mode);
  // The division relies on Notify dropping distances of 0 or less, which keeps mean_x above 0.
  if (mean_y > intercept) return Line{intercept, (mean_y - intercept) / mean_x};
  return Line{0, mean_y / mean_x};
}

std::optional<double> FlightTimes::Estimate(const ModeSums& sums, int distance, FlightMode mode) {
  auto at = [distance](const Line& l) { return std::max(0.0, l.A + l.B * distance); };
  if (auto line = Fit(sums[Index(mode)], mode)) return at(*line);
  for (FlightMode other : kModes) {
    if (other == mode) continue;
    if (auto line = Fit(sums[Index(other)], other)) {
      // Dividing by the other mode's ratio turns its time into cruise time first: 60 s in cruise
      // becomes 30 s in burn.
      return at(*line) * TimeRatio(mode) / TimeRatio(other);
    }
  }
  return std::nullopt;
}

double FlightTimes::Seconds(const std::string& ship, int distance, FlightMode mode) const {
  core::MutexLock lock(mu_);
  if (auto own = ships_.find(ship); own != ships_.end()) {
    if (auto s = Estimate(own->second, distance, mode)) return *s;
  }
  if (auto s = Estimate(fleet_, distance, mode)) return *s;
  return std::max(0.0, kDefaultInterceptSeconds + kDefaultSecondsPerDistance * distance) *
         TimeRatio(mode);
}

int FlightTimes::Fuel(const std::string& ship, int distance, FlightMode mode) const {
  double ratio = 1.0;
  {
    core::MutexLock lock(mu_);
    const Sums* seen = nullptr;
    if (auto own = ships_.find(ship); own != ships_.end()) seen = &own->second[Index(mode)];
    if (seen == nullptr || seen->FuelCount == 0) seen = &fleet_[Index(mode)];
    // The ratio is copied out under the lock because seen points into guarded sums.
    if (seen->FuelCount > 0 && seen->ExpectedFuel > 0) ratio = seen->Fuel / seen->ExpectedFuel;
  }
  // Rounded up: a unit short strands a ship, a unit over costs little.
  const double expected = ratio * FuelForMode(std::max(0, distance), mode);
  // The small subtraction stops floating-point error just above a whole number from adding a unit;
  // 13.2 still becomes 14.
  return std::max(0, static_cast<int>(std::ceil(expected - 1e-9)));
}

double FlightTimes::FuelPrice() const {
  core::MutexLock lock(mu_);
  return fuel_bought_ > 0 ? fuel_paid_ / fuel_bought_ : kDefaultFuelPrice;
}

void FlightTimes::Notify(const notice::Notice& n) {
  if (const auto* refuel = std::get_if<notice::Refueled>(&n)) {
    if (refuel->Fuel <= 0 || refuel->TotalPrice < 0) return;
    core::MutexLock lock(mu_);
    // Both sums shrink by the same factor, so the old price holds but weighs less against the new
    // refuel.
    fuel_paid_ = (1 - kFuelPriceWeight) * fuel_paid_ + static_cast<double>(refuel->TotalPrice);
    fuel_bought_ = (1 - kFuelPriceWeight) * fuel_bought_ + refuel->Fuel;
    return;
  }
  const auto* flight = std::get_if<notice::FlightStarted>(&n);
  if (flight == nullptr || flight->Distance <= 0) return;
  const std::optional<FlightMode> mode = FlightModeFromText(flight->Mode);
  if (!mode) return;
  const bool with_time = flight->Seconds > 0;
  const bool with_fuel = flight->Fuel >= 0;
  if (!with_time && !with_fuel) return;
  core::MutexLock lock(mu_);
  // Indexing creates zeroed sums on a ship's first usable flight.
  ships_[flight->Ship][Index(*mode)].Add(flight->Distance, flight->Seconds, flight->Fuel, *mode,
                                         with_time, with_fuel);
  fleet_[Index(*mode)].Add(flight->Distance, flight->Seconds, flight->Fuel, *mode, with_time,
                           with_fuel);
}

}  // namespace nav
