// How a trader picks one of the lanes the trade plan offers it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace strategy {

// A lane offered to a trader, with what the lane scorer expects it to earn.
struct LaneOption {
  std::string Key;  // "buy->sell:good"
  double EstimatePerHour = 0;
};

class RoutePolicy {
 public:
  virtual ~RoutePolicy() = default;
  // The index of the chosen lane in `options` (best estimate first), or -1 for an
  // empty list.
  virtual int ChooseLane(const std::string& ship, const std::vector<LaneOption>& options) = 0;
};

// Always the lane with the best estimate. Stateless, so safe from any thread.
class HeuristicPolicy final : public RoutePolicy {
 public:
  int ChooseLane(const std::string&, const std::vector<LaneOption>& options) override {
    return options.empty() ? -1 : 0;
  }
};

// A policy that also learns from each trader's round trips ("episodes"): what the
// chosen lane's purchases cost, what its sales earned and how long the trip took.
// Called by the trade plan and the trading strategy while they hold their locks, so an
// implementation must never call back into either and must never wait on anything
// slow.
class RouteLearner : public RoutePolicy {
 public:
  // Opens an episode for `ship` on `lane` (the lane it was last offered and chose),
  // dropping one still open for that ship.
  virtual void StartEpisode(const std::string& ship, const LaneOption& lane) = 0;
  // Adds one purchase's total cost to the ship's open episode, if any.
  virtual void RecordBuyCost(const std::string& ship, int64_t cost) = 0;
  // Closes the ship's episode with the round trip's sales: the reward learned from it
  // (credits per hour of the trip), and whether an episode was open (false: nothing
  // was learned).
  virtual std::pair<double, bool> CompleteEpisode(const std::string& ship, int64_t revenue) = 0;
};

}  // namespace strategy
