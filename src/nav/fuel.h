// Fuel estimates on coordinates, and the system a waypoint lies in. Pure functions:
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nav {

// The fuel a cruise hop between two points takes: the straight-line distance rounded
// to the nearest integer, plus 1. Two points at the same place cost 1.
int EstimateFuelCostXY(int x1, int y1, int x2, int y2);

// The system of a waypoint: the first two dash-separated parts of its symbol
// ("X1-AB12-C3" lies in "X1-AB12"); a symbol without a dash is its own system.
std::string SystemSymbolOf(std::string_view waypoint_symbol);

}  // namespace nav
