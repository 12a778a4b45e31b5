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
  std::string operation;  // a fixed operation name, such as "navigate_ship"
  std::string status;     // the HTTP status ("200"), or "transport_error" without an answer
  uint64_t count = 0;
};

// The game-call path: the calls made and the dispatcher that paces them.
struct CallReading {
  std::vector<GameCallCount> calls;
  uint64_t queue_depth = 0;         // requests waiting for the dispatcher now
  double limiter_wait_seconds = 0;  // total time spent waiting for the rate limiter
  uint64_t rate_limit_pauses = 0;   // 429 answers that paused every request
  uint64_t retries = 0;             // calls repeated after a failure or a 5xx answer
};

struct FleetReading {
  std::optional<int64_t> credits;  // the agent's, as last seen; absent until first seen
  std::map<std::string, int64_t> ships_by_role;   // a ship without a role counts as "none"
  std::map<std::string, int64_t> ships_by_state;  // the ship runner's state
};

// What the fleet has earned and spent, and the contracts it has taken on.
struct ActivityReading {
  uint64_t purchases = 0;
  uint64_t sales = 0;
  int64_t purchase_credits = 0;  // spent on cargo
  int64_t sale_credits = 0;      // taken in for cargo
  uint64_t contracts_accepted = 0;
  uint64_t contracts_fulfilled = 0;
};

struct LearnerReading {
  uint64_t episodes = 0;
  double epsilon = 0;
  std::optional<double> last_reward;  // absent until an episode has completed
};

// The in-process queues between components.
struct PlumbingReading {
  uint64_t write_queue_depth = 0;
  uint64_t dropped_writes = 0;
  uint64_t event_subscribers = 0;
  uint64_t dropped_events = 0;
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
