// Flight modes. (Placeholder until the flight-mode work lands.)
#pragma once

#include <optional>
#include <string_view>

#include "core/enum_text.h"

namespace nav {

enum class FlightMode { kCruise, kBurn, kDrift };

constexpr std::string_view ToText(FlightMode mode) {
  switch (mode) {
    case FlightMode::kCruise:
      return "CRUISE";
    case FlightMode::kBurn:
      return "BURN";
    case FlightMode::kDrift:
      return "DRIFT";
  }
  return "CRUISE";
}

inline std::optional<FlightMode> FlightModeFromText(std::string_view text) {
  return core::FromText(text, FlightMode::kDrift);
}

}  // namespace nav
