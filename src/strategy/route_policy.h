// How a trader picks one of the ranked trade routes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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

// A policy that also learns from each trader's round trips ("episodes"): what the
// chosen route's purchases cost and what its sales earned. Called by the trading
// strategy while it holds its own lock, so an implementation must never call back
// into the trading strategy and must never wait on anything slow.
class RouteLearner : public RoutePolicy {
 public:
  // Opens an episode for `ship` on `route`, dropping one still open for that ship.
  virtual void StartEpisode(const std::string& ship, const market::TradeRoute& route,
                            bool exploit) = 0;
  // Adds one purchase's total cost to the ship's open episode, if any.
  virtual void RecordBuyCost(const std::string& ship, int64_t cost) = 0;
  // Closes the ship's episode with the round trip's sales: the reward learned from it,
  // and whether an episode was open (false: nothing was learned).
  virtual std::pair<double, bool> CompleteEpisode(const std::string& ship, int64_t revenue) = 0;
};

}  // namespace strategy
