// What the metrics collector reads at scrape time, as small read-only interfaces. Each
// is implemented by an adapter where the system is wired, over the component that
// knows the figures; the collector never reaches into a component itself and never
// causes a game call. Every reading is taken fresh at each scrape.
//
// Counts in a reading are totals since the process started and only grow; the
// collector keeps its own counters from never going backwards should a source's total
// ever fall.
//
// Implementations are called from the dashboard server's workers, possibly several at
// once, and must be thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace metrics {

// Game calls made under one operation with one outcome.
struct GameCallCount {
  std::string Operation;  // a fixed operation name, such as "navigate_ship"
  std::string Status;     // the HTTP status ("200"), or "transport_error" without an answer
  uint64_t Count = 0;
};

// The game-call path: the calls made and the dispatcher that paces them.
struct CallReading {
  std::vector<GameCallCount> Calls;
  uint64_t QueueDepth = 0;         // requests waiting for the dispatcher now
  double LimiterWaitSeconds = 0;   // total time spent waiting for the rate limiter
  uint64_t RateLimitPauses = 0;    // 429 answers that paused every request
  uint64_t Retries = 0;            // calls repeated after a failure or a 5xx answer
  uint64_t ConnectionsOpened = 0;  // by the game client; a call on a kept one opens none
};

struct FleetReading {
  std::optional<int64_t> Credits;              // the agent's, as last seen; absent until first seen
  std::map<std::string, int64_t> ShipsByRole;  // a ship without a role counts as "none"
  std::map<std::string, int64_t> ShipsByState;  // the ship runner's state
  // For each state a ship is in now, the longest any of them has been in it, in whole
  // seconds of game time: a ship stuck in a state shows as a number that keeps growing.
  std::map<std::string, int64_t> LongestInStateSeconds;
};

// What the fleet has earned and spent, and the contracts it has taken on.
struct ActivityReading {
  uint64_t Purchases = 0;
  uint64_t Sales = 0;
  int64_t PurchaseCredits = 0;  // spent on cargo
  int64_t SaleCredits = 0;      // taken in for cargo
  uint64_t ContractsAccepted = 0;
  uint64_t ContractsFulfilled = 0;
};

struct LearnerReading {
  uint64_t Episodes = 0;
  double Epsilon = 0;
  std::optional<double> LastReward;  // absent until an episode has completed
};

// The in-process queues between components.
struct PlumbingReading {
  uint64_t WriteQueueDepth = 0;
  uint64_t DroppedWrites = 0;
  uint64_t EventSubscribers = 0;
  uint64_t DroppedEvents = 0;
};

class CallSource {
 public:
  virtual ~CallSource() = default;
  virtual CallReading ReadCalls() const = 0;
};

class FleetSource {
 public:
  virtual ~FleetSource() = default;
  virtual FleetReading ReadFleet() const = 0;
};

class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  virtual ActivityReading ReadActivity() const = 0;
};

class LearnerSource {
 public:
  virtual ~LearnerSource() = default;
  virtual LearnerReading ReadLearner() const = 0;
};

class PlumbingSource {
 public:
  virtual ~PlumbingSource() = default;
  virtual PlumbingReading ReadPlumbing() const = 0;
};

}  // namespace metrics
