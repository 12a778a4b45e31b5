// A ship's flight mode and the fuel a hop takes in it. The game flies a hop in one of
// several modes: CRUISE is the usual one, BURN is faster and takes about twice the
// fuel, DRIFT is very slow and takes a single unit, whatever the distance.
//
// Header only, with nothing but constant expressions, so that the action vocabulary
// (ship/action.h) may carry a mode without linking the router. Safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/enum_text.h"

namespace nav {

enum class FlightMode { kCruise, kBurn, kDrift };

// The game's name of the mode ("CRUISE", "BURN", "DRIFT").
constexpr std::string_view ToText(FlightMode mode) {
  switch (mode) {
    case FlightMode::kCruise:
      return "CRUISE";
    case FlightMode::kBurn:
      return "BURN";
    case FlightMode::kDrift:
      return "DRIFT";
  }
  return "CRUISE";  // not reached: every value is handled above
}

// The mode a text names; nothing for a text that names none (STEALTH among them).
constexpr std::optional<FlightMode> FlightModeFromText(std::string_view text) {
  return core::FromText(text, FlightMode::kDrift);
}

// The fuel a hop takes in `mode`, given what it takes in cruise.
constexpr int FuelForMode(int cruise_fuel, FlightMode mode) {
  switch (mode) {
    case FlightMode::kCruise:
      return cruise_fuel;
    case FlightMode::kBurn:
      return 2 * cruise_fuel;
    case FlightMode::kDrift:
      return 1;
  }
  return cruise_fuel;  // not reached: every value is handled above
}

}  // namespace nav
