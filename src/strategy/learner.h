// QLearner: the route learner. It keeps one learned value per (market situation,
// route) pair, chooses among a trader's ranked routes epsilon-greedily, and learns
// from each trader's round trip ("episode"): the reward is what the sales brought
// minus what the purchases cost. Values and a record of every episode are stored, so
// learning survives restarts; a universe reset scales the stored values down and turns
// exploration back up instead of forgetting.
//
// Thread-safe. One reader/writer lock guards the table, the exploration rate and the
// open episodes; it is taken around each access, never for a whole operation, and
// nothing slow happens under it. Trader runners call in while holding the trading
// strategy's lock, so the learner never calls back into its caller and never waits on
// the write queue: values and episodes are handed to it with DBWriter::TrySubmit and
// are dropped (with a warning) rather than waited for when it is full. A dropped or
// failed write leaves the learned value in memory; the next update of that pair stores
// it again.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "db/database.h"
#include "db/writer.h"
#include "events/bus.h"
#include "market/routes.h"
#include "obs/log.h"
#include "strategy/route_policy.h"

namespace strategy {

// "low" below a margin of 100 per unit, "mid" from 100 to 500, "high" above 500.
const char* MarginTier(int margin_per_unit);

// The market situation a route stands for: "buy|sell|good|tier".
std::string StateKey(const market::TradeRoute& route);

// The route itself: "buy->sell:good".
std::string RouteKey(const market::TradeRoute& route);

// How fast the route learner learns and how much it explores.
struct LearnerTuning {
  double Alpha = 0.1;           // learning rate
  double Epsilon = 0.8;         // exploration probability at start and after a reset
  double EpsilonMin = 0.05;     // exploration never decays below this
  double EpsilonDecay = 0.995;  // applied to epsilon after each episode
};

// What the learner has done since it was built.
struct LearnerStats {
  uint64_t Episodes = 0;             // completed; only grows
  double Epsilon = 0;                // the exploration rate now
  std::optional<double> LastReward;  // of the latest completed episode, after clipping
};

class QLearner final : public RouteLearner {
 public:
  using Tuning = LearnerTuning;

  // Rewards are clipped to this size before they reach the table, the event and the
  // episode record, so one freak sale cannot swamp what was learned.
  static constexpr double kMaxReward = 50000;
  // An unattended write that has not started within this time is dropped: by then
  // the value it carries may already be stale.
  static constexpr core::Duration kWriteLimit = std::chrono::seconds(5);

  // Loads from `database` (read only); stores through `writer`, or nowhere when it is
  // null. Episode events go to `bus`, or nowhere when it is null; the bus must outlive
  // the learner. `reset_date` is the universe's reset date, stored with each episode
  // (empty when unknown). `seed` seeds the learner's own random source: production
  // passes a random seed, tests a fixed one.
  QLearner(db::DBTX& database, db::DBWriter* writer, events::EventBus* bus, std::string reset_date,
           obs::Logger log, uint64_t seed, Tuning tuning = {});
  QLearner(const QLearner&) = delete;
  QLearner& operator=(const QLearner&) = delete;

  // The index of the chosen route, or -1 for an empty list. The situation is that of
  // the top route; unknown situations take the top route. Among the offered routes
  // that have a learned value, explores a random one with probability epsilon and
  // otherwise takes the best (the earlier one on a tie); none learned: the top route.
  int ChooseRoute(const std::string& ship, const std::vector<market::TradeRoute>& routes) override
      EXCLUDES(mu_, rng_mu_);

  // Files the episode under the chosen route's own situation.
  void StartEpisode(const std::string& ship, const market::TradeRoute& route, bool exploit) override
      EXCLUDES(mu_);
  void RecordBuyCost(const std::string& ship, int64_t cost) override EXCLUDES(mu_);
  // Learns from the episode, decays exploration, publishes the episode and stores the
  // new value and the episode record.
  std::pair<double, bool> CompleteEpisode(const std::string& ship, int64_t revenue) override
      EXCLUDES(mu_);

  // Replaces the table by the stored values; on failure the table is left as it was.
  core::Result<void> LoadQTable(std::stop_token stop) EXCLUDES(mu_);

  // After a universe reset: multiplies every stored value by `factor` (waiting for the
  // write queue), reloads the table and sets exploration back to its initial rate.
  // Without a write queue only the reload and the exploration reset happen. It waits for
  // the database, so it belongs to start-up, never under a trading strategy's lock.
  core::Result<void> ApplyDecay(std::stop_token stop, double factor) EXCLUDES(mu_);

  // The current exploration probability.
  double Epsilon() const EXCLUDES(mu_);
  LearnerStats Stats() const EXCLUDES(mu_);
  // The learned value of a pair, if there is one.
  std::optional<double> Value(const std::string& state_key, const std::string& route_key) const
      EXCLUDES(mu_);

 private:
  struct InFlightEpisode {
    std::string StateKey;
    std::string RouteKey;
    int64_t TotalBuyCost = 0;
    bool WasExploit = false;
  };

  using RouteValues = std::unordered_map<std::string, double>;
  using Table = std::unordered_map<std::string, RouteValues>;

  // Moves the pair's value towards `reward` and queues the new value's write; returns
  // the change made.
  double UpdateValue(const std::string& state_key, const std::string& route_key, double reward)
      EXCLUDES(mu_);
  void DecayExploration() EXCLUDES(mu_);

  // Constant after construction.
  db::DBTX& database_;
  db::DBWriter* const writer_;
  events::EventBus* const event_bus_;
  const std::string reset_date_;
  const obs::Logger log_;
  const Tuning tuning_;
  HeuristicPolicy fallback_;

  // State below is protected by mu_.
  mutable core::SharedMutex mu_;
  Table qtable_ GUARDED_BY(mu_);
  double epsilon_ GUARDED_BY(mu_);
  std::unordered_map<std::string, InFlightEpisode> in_flight_ GUARDED_BY(mu_);
  uint64_t episodes_ GUARDED_BY(mu_) = 0;
  std::optional<double> last_reward_ GUARDED_BY(mu_);

  // The random source has a lock of its own, so that choosing routes, which only reads
  // the table, never needs mu_ exclusively. Never held together with mu_.
  core::Mutex rng_mu_;
  std::mt19937_64 rng_ GUARDED_BY(rng_mu_);
};

}  // namespace strategy
