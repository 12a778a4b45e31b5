/*
 * Compares a ship's reported figures with fixed limits and turns each breach into an error record.
 * CheckAndPauseShip runs those checks, logs every record and gathers the reasons that warrant a
 * pause, so that the pauser is called at most once per ship report.
 */
#include "validation/validation.h"

namespace validation {
namespace {

core::Value LogValue(const std::variant<int64_t, core::TimePoint>& v) {
  return std::visit([](const auto& x) { return core::Value(x); }, v);
}

}  // namespace

std::vector<ValidationError> ValidateShipResponse(const ShipData& ship, core::Clock& clock) {
  const core::TimePoint now = clock.Now();
  std::vector<ValidationError> errors;
  auto add = [&](const char* field, std::variant<int64_t, core::TimePoint> value,
                 const char* reason) {
    errors.push_back({ship.Symbol, field, value, reason});
  };

  // Fuel equal to capacity passes. With a capacity of 400, a reading of 401 is reported.
  const int64_t fuel = ship.Fuel.Current;
  if (fuel < 0) add("fuel.current", fuel, kReasonNegativeFuel);
  if (ship.Fuel.Capacity < fuel) add("fuel.current", fuel, kReasonFuelExceedsCapacity);

  // 64 bits so that absurd item counts cannot wrap around below the hold size.
  int64_t cargo_units = 0;
  // An empty inventory sums to 0. With a capacity of 40, items of 30 and 15 units give 45, and
  // that sum is the value reported.
  for (const CargoItem& item : ship.Cargo.Inventory) cargo_units += item.Units;
  if (ship.Cargo.Capacity < cargo_units) {
    add("cargo.inventory", cargo_units, kReasonCargoExceedsCapacity);
  }

  // A ship without a cooldown skips this check. Both limits are inclusive: at 12:00, expiries from
  // 11:55 today to 12:00 tomorrow pass.
  if (ship.CooldownExpiration) {
    const core::TimePoint expiry = *ship.CooldownExpiration;
    if (expiry < now - kCooldownPastTolerance) {
      add("cooldown.expiration", expiry, kReasonCooldownPast);
    } else if (expiry > now + kCooldownFutureLimit) {
      add("cooldown.expiration", expiry, kReasonCooldownFuture);
    }
  }
  return errors;
}

std::vector<ValidationError> CheckAndPauseShip(const ShipData& ship, ShipPauser& pauser,
                                               core::Clock& clock, const obs::Logger& log) {
  std::vector<ValidationError> errors = ValidateShipResponse(ship, clock);
  std::string pause_reason;
  for (const ValidationError& e : errors) {
    // Compares the text, so this reason must stay distinct from the others or real anomalies would
    // skip the pause.
    if (e.Reason == kReasonFuelExceedsCapacity) {
      // The game sometimes reports a little more fuel than the tank holds; the ship
      // runner clamps it, so the ship keeps flying.
      log.Warn("validation anomaly (API quirk) — clamping, not pausing",
               {{"ship", e.ShipID},
                {"field", e.Field},
                {"value", LogValue(e.Value)},
                {"capacity", ship.Fuel.Capacity},
                {"reason", e.Reason}});
      continue;
    }
    log.Error("validation failed", {{"ship", e.ShipID},
                                    {"field", e.Field},
                                    {"value", LogValue(e.Value)},
                                    {"reason", e.Reason}});
    if (!pause_reason.empty()) pause_reason += ", ";
    pause_reason += e.Reason;
  }
  // Empty when the fuel quirk was the only finding, so a non-empty result does not mean the ship
  // was paused. If cargo is over the limit as well, the ship is paused and the reason names only
  // the cargo.
  if (!pause_reason.empty()) pauser.PauseShip(ship.Symbol, pause_reason);
  return errors;
}

}  // namespace validation
