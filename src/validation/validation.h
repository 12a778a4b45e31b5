// Ship response validation: checks the fuel, cargo and cooldown figures the game
// reports for a ship against plain physical limits, so the fleet never acts on
// impossible data. A known harmless quirk (more fuel than the tank holds) is only
// logged; a real anomaly pauses the ship through a ShipPauser.
//
// Stateless: every function is safe to call from any thread at once, provided the
// pauser is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "notice/notice.h"
#include "obs/log.h"

namespace validation {

using notice::CargoItem;

struct FuelData {
  int Current = 0;
  int Capacity = 0;
};

struct CargoData {
  int Capacity = 0;
  int Units = 0;  // as reported; not checked, the item sum is what counts
  std::vector<CargoItem> Inventory;
};

struct ShipData {
  std::string Symbol;
  FuelData Fuel;
  CargoData Cargo;
  std::optional<core::TimePoint> CooldownExpiration;
};

// One failed check: which ship, which field ("fuel.current", "cargo.inventory",
// "cooldown.expiration"), the offending value and why it is wrong.
struct ValidationError {
  std::string ShipID;
  std::string Field;
  std::variant<int64_t, core::TimePoint> Value;
  std::string Reason;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Reasons a check gives. Only kReasonFuelExceedsCapacity is a harmless quirk.
inline constexpr char kReasonNegativeFuel[] = "negative fuel";
inline constexpr char kReasonFuelExceedsCapacity[] = "fuel exceeds capacity";
inline constexpr char kReasonCargoExceedsCapacity[] = "cargo units exceed capacity";
inline constexpr char kReasonCooldownPast[] = "cooldown in past beyond tolerance";
inline constexpr char kReasonCooldownFuture[] = "cooldown impossibly far in future";

// How far a cooldown expiry may lie in the past (the game's clock and ours drift and
// answers arrive late) and in the future (no cooldown lasts this long).
inline constexpr core::Duration kCooldownPastTolerance = std::chrono::minutes(5);
inline constexpr core::Duration kCooldownFutureLimit = std::chrono::hours(24);

// What stops a ship whose data cannot be trusted.
class ShipPauser {
 public:
  virtual ~ShipPauser() = default;
  virtual void PauseShip(const std::string& ship_symbol, const std::string& reason) = 0;
};

// Runs every check in a fixed order (fuel, cargo, cooldown) against one reading of
// the clock; returns one error per failed check, empty when all is well.
std::vector<ValidationError> ValidateShipResponse(const ShipData& ship, core::Clock& clock);

// Validates, logs each error (the fuel quirk as a warning, everything else as an
// error), pauses the ship once when there are hard errors with their reasons joined
// by ", ", and returns the full list, quirks included.
std::vector<ValidationError> CheckAndPauseShip(const ShipData& ship, ShipPauser& pauser,
                                               core::Clock& clock,
                                               const obs::Logger& log = obs::Default());

}  // namespace validation
