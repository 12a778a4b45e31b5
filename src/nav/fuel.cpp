#include "nav/fuel.h"

#include <cmath>

namespace nav {

int EstimateFuelCostXY(int x1, int y1, int x2, int y2) {
  // In double precision throughout, so far-apart coordinates cannot overflow.
  double dx = static_cast<double>(x2) - static_cast<double>(x1);
  double dy = static_cast<double>(y2) - static_cast<double>(y1);
  double d = std::sqrt(dx * dx + dy * dy);
  // With integer coordinates d is never exactly halfway between two integers.
  return static_cast<int>(std::lround(d)) + 1;
}

std::string SystemSymbolOf(std::string_view waypoint_symbol) {
  size_t first = waypoint_symbol.find('-');
  if (first == std::string_view::npos) return std::string(waypoint_symbol);
  size_t second = waypoint_symbol.find('-', first + 1);
  return std::string(waypoint_symbol.substr(0, second));
}

}  // namespace nav
