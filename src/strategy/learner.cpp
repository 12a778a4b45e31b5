/*
 * Picks a trade lane for a ship, times the trip it makes and learns from what it earned. A trip
 * passes through ChooseLane, StartEpisode, RecordBuyCost for its purchases and CompleteEpisode,
 * tied together by the ship's name: the choice leaves an explored mark, the start turns it into an
 * open episode, and completion takes that episode out and feeds two running averages per lane.
 * ValueOf compares those averages to correct the next estimate. The methods take the table's lock
 * themselves, so none may be called with it held.
 */
#include "strategy/learner.h"

#include <algorithm>
#include <string_view>

#include "db/queries.h"

namespace strategy {

// The table starts empty, so until LoadQTable has run or a trip has completed, lanes are valued at
// their estimates.
QLearner::QLearner(db::DBTX& database, db::DBWriter* writer, events::EventBus* bus,
                   core::Clock& clock, std::string reset_date, obs::Logger log, uint64_t seed,
                   Tuning tuning)
    : database_(database),
      writer_(writer),
      event_bus_(bus),
      clock_(clock),
      reset_date_(std::move(reset_date)),
      log_(std::move(log)),
      tuning_(tuning),
      epsilon_(tuning.Epsilon),
      rng_(seed) {}

// Needs both figures of a lane; with either missing the estimate stands. Earned 2000 against 1000
// expected doubles an estimate of 500 to 1000.
double QLearner::ValueOf(const std::string& lane, double estimate) const {
  core::ReaderLock lock(mu_);
  auto earned_state = qtable_.find(kEarnedPerHour);
  auto expected_state = qtable_.find(kExpectedPerHour);
  if (earned_state == qtable_.end() || expected_state == qtable_.end()) return estimate;
  auto earned = earned_state->second.find(lane);
  auto expected = expected_state->second.find(lane);
  if (earned == earned_state->second.end() || expected == expected_state->second.end()) {
    return estimate;
  }
  // Trips that were expected to earn nothing say only what they earned.
  if (expected->second <= 0) return earned->second;
  // The divisor is above zero here. The clamp bounds the ratio, not the value: -5000 over 1000
  // gives -5, held at -1, so an estimate of 500 becomes -500.
  const double correction =
      std::clamp(earned->second / expected->second, kMinCorrection, kMaxCorrection);
  return estimate * correction;
}

// Each offer is valued under its own short lock, so another trader's update may fall between two
// of them. An empty list returns before the ship's explored mark is touched.
int QLearner::ChooseLane(const std::string& ship, const std::vector<LaneOption>& options) {
  if (options.empty()) return -1;
  struct Candidate {
    int Index;
    double Value;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    candidates.push_back(
        {static_cast<int>(i), ValueOf(options[i].Key, options[i].EstimatePerHour)});
  }
  // stable_sort keeps the better-estimated lane first among equal values.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.Value > b.Value; });
  const double epsilon = Epsilon();
  int chosen = candidates.front().Index;
  bool explored = false;
  // At least one candidate stays in play even if ExploreAmong is zero or negative. With just one
  // there is nothing to explore and no random number is drawn.
  const size_t among =
      std::min(candidates.size(), static_cast<size_t>(std::max(1, tuning_.ExploreAmong)));
  if (among > 1) {
    core::MutexLock lock(rng_mu_);
    // 53 random bits make a draw in [0, 1) exactly; the standard distribution may
    // round up to 1.
    const double draw = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    // The strict comparison makes the ends exact: a draw can be 0 but not 1, so a rate of 0 does
    // not explore and a rate of 1 does every time.
    if (epsilon > draw) {
      std::uniform_int_distribution<size_t> pick(0, among - 1);
      const size_t at = pick(rng_);
      chosen = candidates[at].Index;
      // A random pick that lands on the best-valued lane counts as exploiting.
      explored = at != 0;
    }
  }
  core::WriterLock lock(mu_);
  // Written for exploiting choices too; otherwise an earlier exploration would mark the ship's
  // next episode.
  explored_[ship] = explored;
  return chosen;
}

// A ship without a recorded choice counts as exploiting. An episode still open for the ship is
// replaced, and its costs go with it.
void QLearner::StartEpisode(const std::string& ship, const LaneOption& lane) {
  core::WriterLock lock(mu_);
  auto it = explored_.find(ship);
  const bool exploit = it == explored_.end() || !it->second;
  in_flight_.insert_or_assign(
      ship, InFlightEpisode{lane.Key, lane.EstimatePerHour, clock_.Now(), 0, exploit});
}

void QLearner::RecordBuyCost(const std::string& ship, int64_t cost) {
  core::WriterLock lock(mu_);
  auto it = in_flight_.find(ship);
  if (it != in_flight_.end()) it->second.TotalBuyCost += cost;
}

// Taking the episode out under the lock means a second call for the same trip finds nothing and
// returns false. The lock is then released, because UpdateValue and DecayExploration take it
// again.
std::pair<double, bool> QLearner::CompleteEpisode(const std::string& ship, int64_t revenue) {
  InFlightEpisode episode;
  double epsilon = 0;  // as it was while the episode ran, before this episode's decay
  double reward = 0;
  uint64_t number = 0;
  {
    core::WriterLock lock(mu_);
    auto it = in_flight_.find(ship);
    if (it == in_flight_.end()) return {0, false};
    episode = std::move(it->second);
    in_flight_.erase(it);
    epsilon = epsilon_;
    // The floor on the time also keeps the division from meeting zero hours. Revenue 5000 less
    // cost 4000 in half an hour gives 2000.
    const core::Duration took = std::max(clock_.Now() - episode.Started, kShortestTrip);
    const double hours = std::chrono::duration<double>(took).count() / 3600.0;
    reward = std::clamp(static_cast<double>(revenue - episode.TotalBuyCost) / hours, -kMaxReward,
                        kMaxReward);
    number = ++episodes_;
    last_reward_ = reward;
  }

  const double delta = UpdateValue(kEarnedPerHour, episode.Lane, reward);
  // The estimate is clipped like the reward, so that the two averages stay comparable. Its change
  // is not published; the episode reports that of the earned figure.
  UpdateValue(kExpectedPerHour, episode.Lane,
              std::clamp(episode.Estimate, -kMaxReward, kMaxReward));
  DecayExploration();
  {
    core::WriterLock lock(mu_);
    // Two traders may finish at once and arrive here out of order: keep the list by
    // number and drop the oldest.
    LearnedEpisode done{number, episode.Lane, reward, epsilon, episode.WasExploit, delta};
    // If 8 arrived before 7, 7 is inserted ahead of it. A number older than a full list goes in
    // first and is erased at once.
    auto at = std::upper_bound(recent_.begin(), recent_.end(), number,
                               [](uint64_t n, const LearnedEpisode& e) { return n < e.Number; });
    recent_.insert(at, std::move(done));
    if (recent_.size() > kRecentEpisodes) recent_.erase(recent_.begin());
  }

  if (event_bus_ != nullptr) {
    event_bus_->NotifyRLEpisode(episode.Lane, reward, epsilon, episode.WasExploit, delta);
  }

  if (writer_ != nullptr) {
    db::InsertRLEpisodeParams row{
        ship,       kEarnedPerHour, episode.Lane, episode.TotalBuyCost,
        revenue,    reward,         epsilon,      episode.WasExploit ? 1 : 0,
        reset_date_};
    writer_->TrySubmit(
        "insert rl episode",
        [row = std::move(row)](std::stop_token stop, db::Database& db) {
          return db::Queries(db).InsertRLEpisode(std::move(stop), row);
        },
        kWriteLimit, log_);
  }
  return {reward, true};
}

// With a rate of 0.3, a stored 2000 and a sample of 3000 give a change of 300 and a new figure of
// 2300.
double QLearner::UpdateValue(const std::string& state_key, const std::string& lane, double sample) {
  core::WriterLock lock(mu_);
  auto& values = qtable_[state_key];
  auto [it, fresh] = values.try_emplace(lane, sample);
  double& value = it->second;
  const double delta = fresh ? sample : tuning_.Alpha * (sample - value);
  if (!fresh) value += delta;
  // Queued while the lock is still held, so the stored values of one lane are written
  // in the order they were learned. TrySubmit never waits; a dropped write costs one
  // warning line.
  if (writer_ != nullptr) {
    writer_->TrySubmit(
        "upsert q-value",
        [params = db::UpsertQValueParams{state_key, lane, value}](std::stop_token stop,
                                                                  db::Database& db) {
          return db::Queries(db).UpsertQValue(std::move(stop), params);
        },
        kWriteLimit, log_);
  }
  return delta;
}

void QLearner::DecayExploration() {
  core::WriterLock lock(mu_);
  // The floor also lifts a rate that began below it: 0 becomes EpsilonMin after the first episode.
  epsilon_ = std::max(tuning_.EpsilonMin, epsilon_ * tuning_.EpsilonDecay);
}

core::Result<void> QLearner::LoadQTable(std::stop_token stop) {
  auto rows = db::Queries(database_).GetAllQValues(std::move(stop));
  if (!rows) return core::Fail(core::Wrap(rows.error(), "load q-table"));
  Table table;
  size_t skipped = 0;
  for (const auto& row : *rows) {
    if (row.StateKey == kEarnedPerHour || row.StateKey == kExpectedPerHour) {
      table[row.StateKey][row.RouteKey] = row.QValue;
    } else {
      ++skipped;
    }
  }
  if (skipped > 0) {
    log_.Info("q-table: rows of an older form left unused",
              {{"rows", static_cast<int64_t>(skipped)}});
  }
  core::WriterLock lock(mu_);
  // The new table is built without the lock and swapped in whole. Being declared before the lock,
  // the old one is freed after its release.
  qtable_.swap(table);
  return core::Ok();
}

// Scaling both figures alike keeps their ratio, and with it the correction. The order matters: the
// reload must read the scaled rows, and a failure in either step returns before exploration is
// reset.
core::Result<void> QLearner::ApplyDecay(std::stop_token stop, double factor) {
  if (writer_ != nullptr) {
    auto r = writer_->Exec(stop, [factor](std::stop_token op_stop, db::Database& db) {
      return db::Queries(db).DecayAllQValues(std::move(op_stop), factor);
    });
    if (!r) return core::Fail(core::Wrap(r.error(), "decay q-values"));
  }
  if (auto r = LoadQTable(std::move(stop)); !r) return r;
  core::WriterLock lock(mu_);
  epsilon_ = tuning_.Epsilon;
  return core::Ok();
}

double QLearner::Epsilon() const {
  core::ReaderLock lock(mu_);
  return epsilon_;
}

// One lock covers the whole copy, yet Episodes may briefly run ahead of Recent, since
// CompleteEpisode counts an episode before it lists it.
LearnerStats QLearner::Stats() const {
  core::ReaderLock lock(mu_);
  return LearnerStats{episodes_, epsilon_, last_reward_, recent_};
}

std::optional<double> QLearner::Value(const std::string& state_key,
                                      const std::string& route_key) const {
  core::ReaderLock lock(mu_);
  auto state_it = qtable_.find(state_key);
  // Looking up with find keeps a read from adding empty entries, and tells a missing figure from a
  // stored 0.
  if (state_it == qtable_.end()) return std::nullopt;
  auto it = state_it->second.find(route_key);
  if (it == state_it->second.end()) return std::nullopt;
  return it->second;
}

}  // namespace strategy
