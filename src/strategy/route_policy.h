// How a trader picks one of the ranked trade routes.
#pragma once

#include <string>
#include <vector>

#include "market/routes.h"

namespace strategy {

class RoutePolicy {
 public:
  virtual ~RoutePolicy() = default;
  // The index of the chosen route in `routes` (best first), or -1 for an empty list.
  virtual int ChooseRoute(const std::string& ship,
                          const std::vector<market::TradeRoute>& routes) = 0;
};

// Always the top-ranked route. Stateless, so safe from any thread.
class HeuristicPolicy final : public RoutePolicy {
 public:
  int ChooseRoute(const std::string&, const std::vector<market::TradeRoute>& routes) override {
    return routes.empty() ? -1 : 0;
  }
};

}  // namespace strategy
