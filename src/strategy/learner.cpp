#include "strategy/learner.h"

#include <algorithm>
#include <string_view>

#include "db/queries.h"

namespace strategy {

const char* MarginTier(int margin_per_unit) {
  if (margin_per_unit < 100) return "low";
  if (margin_per_unit <= 500) return "mid";
  return "high";
}

// Keys are built on every route choice, so by plain appends rather than formatting.
std::string StateKey(const market::TradeRoute& route) {
  const std::string_view tier = MarginTier(route.MarginPerUnit);
  std::string key;
  key.reserve(route.BuyWaypoint.size() + route.SellWaypoint.size() + route.Good.size() +
              tier.size() + 3);
  key.append(route.BuyWaypoint).append("|").append(route.SellWaypoint).append("|");
  key.append(route.Good).append("|").append(tier);
  return key;
}

std::string RouteKey(const market::TradeRoute& route) {
  std::string key;
  key.reserve(route.BuyWaypoint.size() + route.SellWaypoint.size() + route.Good.size() + 3);
  key.append(route.BuyWaypoint).append("->").append(route.SellWaypoint).append(":");
  key.append(route.Good);
  return key;
}

QLearner::QLearner(db::DBTX& database, db::DBWriter* writer, events::EventBus* bus,
                   std::string reset_date, obs::Logger log, uint64_t seed, Tuning tuning)
    : database_(database),
      writer_(writer),
      event_bus_(bus),
      reset_date_(std::move(reset_date)),
      log_(std::move(log)),
      tuning_(tuning),
      epsilon_(tuning.Epsilon),
      rng_(seed) {}

int QLearner::ChooseRoute(const std::string& ship, const std::vector<market::TradeRoute>& routes) {
  if (routes.empty()) return -1;
  // The situation is judged by the best-ranked route.
  const std::string state = StateKey(routes.front());
  bool known = false;
  double epsilon = 0;
  {
    core::ReaderLock lock(mu_);
    auto it = qtable_.find(state);
    known = it != qtable_.end() && !it->second.empty();
    epsilon = epsilon_;
  }
  if (!known) return fallback_.ChooseRoute(ship, routes);

  struct Candidate {
    int Index;
    double Value;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    const std::string key = RouteKey(routes[i]);
    core::ReaderLock lock(mu_);
    // Looked up afresh each time: a reload may have replaced the table meanwhile.
    auto state_it = qtable_.find(state);
    if (state_it == qtable_.end()) continue;
    auto it = state_it->second.find(key);
    if (it != state_it->second.end()) {
      candidates.push_back({static_cast<int>(i), it->second});
    }
  }
  if (candidates.empty()) return 0;

  {
    core::MutexLock lock(rng_mu_);
    // 53 random bits make a draw in [0, 1) exactly; the standard distribution may
    // round up to 1.
    const double draw = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    if (epsilon > draw) {
      std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
      return candidates[pick(rng_)].Index;
    }
  }
  // max_element keeps the first of equal values: the better-ranked route wins a tie.
  auto best =
      std::max_element(candidates.begin(), candidates.end(),
                       [](const Candidate& a, const Candidate& b) { return a.Value < b.Value; });
  return best->Index;
}

void QLearner::StartEpisode(const std::string& ship, const market::TradeRoute& route,
                            bool exploit) {
  InFlightEpisode episode{StateKey(route), RouteKey(route), 0, exploit};
  core::WriterLock lock(mu_);
  in_flight_.insert_or_assign(ship, std::move(episode));
}

void QLearner::RecordBuyCost(const std::string& ship, int64_t cost) {
  core::WriterLock lock(mu_);
  auto it = in_flight_.find(ship);
  if (it != in_flight_.end()) it->second.TotalBuyCost += cost;
}

std::pair<double, bool> QLearner::CompleteEpisode(const std::string& ship, int64_t revenue) {
  InFlightEpisode episode;
  double epsilon = 0;  // as it was while the episode ran, before this episode's decay
  double reward = 0;
  {
    core::WriterLock lock(mu_);
    auto it = in_flight_.find(ship);
    if (it == in_flight_.end()) return {0, false};
    episode = std::move(it->second);
    in_flight_.erase(it);
    epsilon = epsilon_;
    reward =
        std::clamp(static_cast<double>(revenue - episode.TotalBuyCost), -kMaxReward, kMaxReward);
    ++episodes_;
    last_reward_ = reward;
  }

  const double delta = UpdateValue(episode.StateKey, episode.RouteKey, reward);
  DecayExploration();

  if (event_bus_ != nullptr) {
    event_bus_->NotifyRLEpisode(episode.RouteKey, reward, epsilon, episode.WasExploit, delta);
  }

  if (writer_ != nullptr) {
    db::InsertRLEpisodeParams row{
        ship,   episode.StateKey, episode.RouteKey,           episode.TotalBuyCost, revenue,
        reward, epsilon,          episode.WasExploit ? 1 : 0, reset_date_};
    writer_->TrySubmit(
        "insert rl episode",
        [row = std::move(row)](std::stop_token stop, db::Database& db) {
          return db::Queries(db).InsertRLEpisode(std::move(stop), row);
        },
        kWriteLimit, log_);
  }
  return {reward, true};
}

double QLearner::UpdateValue(const std::string& state_key, const std::string& route_key,
                             double reward) {
  // A round trip is a single-step episode: no discount, no look-ahead.
  core::WriterLock lock(mu_);
  double& value = qtable_[state_key][route_key];  // 0 when new
  const double delta = tuning_.Alpha * (reward - value);
  value += delta;
  // Queued while the lock is still held, so the stored values of one pair are written
  // in the order they were learned. TrySubmit never waits; a dropped write costs one
  // warning line.
  if (writer_ != nullptr) {
    writer_->TrySubmit(
        "upsert q-value",
        [params = db::UpsertQValueParams{state_key, route_key, value}](std::stop_token stop,
                                                                       db::Database& db) {
          return db::Queries(db).UpsertQValue(std::move(stop), params);
        },
        kWriteLimit, log_);
  }
  return delta;
}

void QLearner::DecayExploration() {
  core::WriterLock lock(mu_);
  epsilon_ = std::max(tuning_.EpsilonMin, epsilon_ * tuning_.EpsilonDecay);
}

core::Result<void> QLearner::LoadQTable(std::stop_token stop) {
  auto rows = db::Queries(database_).GetAllQValues(std::move(stop));
  if (!rows) return core::Fail(core::Wrap(rows.error(), "load q-table"));
  Table table;
  for (const auto& row : *rows) table[row.StateKey][row.RouteKey] = row.QValue;
  core::WriterLock lock(mu_);
  qtable_.swap(table);
  return core::Ok();
}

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

LearnerStats QLearner::Stats() const {
  core::ReaderLock lock(mu_);
  return LearnerStats{episodes_, epsilon_, last_reward_};
}

std::optional<double> QLearner::Value(const std::string& state_key,
                                      const std::string& route_key) const {
  core::ReaderLock lock(mu_);
  auto state_it = qtable_.find(state_key);
  if (state_it == qtable_.end()) return std::nullopt;
  auto it = state_it->second.find(route_key);
  if (it == state_it->second.end()) return std::nullopt;
  return it->second;
}

}  // namespace strategy
