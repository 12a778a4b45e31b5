// QLearner: the route learner. For every lane a trader has worked it keeps two
// figures in credits per hour of the trip: what the lane scorer expected when the lane
// was chosen and what the trip really earned, each a running average. A lane is valued
// at the scorer's estimate now, corrected by how far its trips have beaten or missed
// their estimates; a lane never worked is valued at the estimate alone. It chooses the
// best-valued lane, or with probability epsilon explores one of the few best. Values
// and a record of every episode are stored, so learning survives restarts; a universe
// reset scales the stored values down and turns exploration back up instead of
// forgetting.
//
// Thread-safe. One reader/writer lock guards the table, the exploration rate and the
// open episodes; it is taken around each access, never for a whole operation, and
// nothing slow happens under it. Trader runners call in while holding the trading
// strategy's and the trade plan's locks, so the learner never calls back into its
// callers and never waits on the write queue: values and episodes are handed to it
// with DBWriter::TrySubmit and are dropped (with a warning) rather than waited for when
// it is full. A dropped or failed write leaves the learned value in memory; the next
// update of that lane stores it again.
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
#include "obs/log.h"
#include "strategy/route_policy.h"

namespace strategy {

// The situations of stored values: what trips on a lane earned per hour, and what the
// scorer expected of them. Rows stored under any other situation (the per-trip values
// of earlier versions) are left in the table and never loaded.
inline constexpr const char* kEarnedPerHour = "per_hour";
inline constexpr const char* kExpectedPerHour = "per_hour_expected";

// How fast the route learner learns and how much it explores.
struct LearnerTuning {
  double Alpha = 0.3;          // learning rate
  double Epsilon = 0.2;        // exploration probability at start and after a reset
  double EpsilonMin = 0.02;    // exploration never decays below this
  double EpsilonDecay = 0.98;  // applied to epsilon after each episode
  int ExploreAmong = 3;        // exploration picks one of this many best-valued lanes
};

// One completed episode as the learner published it.
struct LearnedEpisode {
  uint64_t Number = 0;  // the episode count once this one was counted
  std::string Lane;
  double Reward = 0;
  double Epsilon = 0;  // as it was while the episode ran
  bool WasExploit = false;
  double QDelta = 0;
};

// What the learner has done since it was built, read at one moment.
struct LearnerStats {
  uint64_t Episodes = 0;               // completed; only grows
  double Epsilon = 0;                  // the exploration rate now
  std::optional<double> LastReward;    // per hour, of the latest completed episode, clipped
  std::vector<LearnedEpisode> Recent;  // the latest QLearner::kRecentEpisodes, oldest first
};

class QLearner final : public RouteLearner {
 public:
  using Tuning = LearnerTuning;

  // Rewards are clipped to this size before they reach the table, the event and the
  // episode record, so one freak trip cannot swamp what was learned.
  static constexpr double kMaxReward = 5'000'000;
  // How far what a lane earned may correct its estimate, as a multiple of it.
  static constexpr double kMinCorrection = -1.0;
  static constexpr double kMaxCorrection = 3.0;
  // Trips shorter than this are timed as this long: a per-hour figure of a trip of a
  // few seconds means nothing.
  static constexpr core::Duration kShortestTrip = std::chrono::seconds(60);
  // An unattended write that has not started within this time is dropped: by then
  // the value it carries may already be stale.
  static constexpr core::Duration kWriteLimit = std::chrono::seconds(5);
  // The latest episodes kept in memory for the dashboard.
  static constexpr size_t kRecentEpisodes = 10;

  // Loads from `database` (read only); stores through `writer`, or nowhere when it is
  // null. Episode events go to `bus`, or nowhere when it is null; the bus must outlive
  // the learner. `clock` times each trip. `reset_date` is the universe's reset date,
  // stored with each episode (empty when unknown). `seed` seeds the learner's own random
  // source: production passes a random seed, tests a fixed one.
  QLearner(db::DBTX& database, db::DBWriter* writer, events::EventBus* bus, core::Clock& clock,
           std::string reset_date, obs::Logger log, uint64_t seed, Tuning tuning = {});
  QLearner(const QLearner&) = delete;
  QLearner& operator=(const QLearner&) = delete;

  // The index of the chosen lane, or -1 for an empty list. With probability epsilon one
  // of the ExploreAmong best-valued lanes at random, otherwise the best-valued (the
  // earlier one on a tie). Remembers whether the choice explored, for the episode.
  int ChooseLane(const std::string& ship, const std::vector<LaneOption>& options) override
      EXCLUDES(mu_, rng_mu_);
  // What the learner makes of a lane the scorer expects to earn `estimate` per hour.
  double ValueOf(const std::string& lane, double estimate) const EXCLUDES(mu_);

  void StartEpisode(const std::string& ship, const LaneOption& lane) override EXCLUDES(mu_);
  void RecordBuyCost(const std::string& ship, int64_t cost) override EXCLUDES(mu_);
  // Learns from the episode, decays exploration, publishes the episode and stores the
  // new values and the episode record.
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
  // A stored figure (situation kEarnedPerHour or kExpectedPerHour), if there is one.
  std::optional<double> Value(const std::string& state_key, const std::string& route_key) const
      EXCLUDES(mu_);

 private:
  struct InFlightEpisode {
    std::string Lane;
    double Estimate = 0;
    core::TimePoint Started{};
    int64_t TotalBuyCost = 0;
    bool WasExploit = false;
  };

  using RouteValues = std::unordered_map<std::string, double>;
  using Table = std::unordered_map<std::string, RouteValues>;

  // Moves the stored figure towards `sample` (a first sample is taken whole) and queues
  // the new figure's write; returns the change made.
  double UpdateValue(const std::string& state_key, const std::string& lane, double sample)
      EXCLUDES(mu_);
  void DecayExploration() EXCLUDES(mu_);

  // Constant after construction.
  db::DBTX& database_;
  db::DBWriter* const writer_;
  events::EventBus* const event_bus_;
  core::Clock& clock_;
  const std::string reset_date_;
  const obs::Logger log_;
  const Tuning tuning_;

  // State below is protected by mu_.
  mutable core::SharedMutex mu_;
  Table qtable_ GUARDED_BY(mu_);
  double epsilon_ GUARDED_BY(mu_);
  std::unordered_map<std::string, InFlightEpisode> in_flight_ GUARDED_BY(mu_);
  std::unordered_map<std::string, bool> explored_ GUARDED_BY(mu_);  // by ship: the last choice
  uint64_t episodes_ GUARDED_BY(mu_) = 0;
  std::optional<double> last_reward_ GUARDED_BY(mu_);
  std::vector<LearnedEpisode> recent_ GUARDED_BY(mu_);  // by number, at most kRecentEpisodes

  // The random source has a lock of its own, so that choosing routes, which only reads
  // the table, never needs mu_ exclusively. Never held together with mu_.
  core::Mutex rng_mu_;
  std::mt19937_64 rng_ GUARDED_BY(rng_mu_);
};

}  // namespace strategy
