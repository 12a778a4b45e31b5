// Resets: a new universe over the same layout on request, the switch that refuses
// the game while a reset is under way, and the announced date of the next one.
#include "src/game.h"
#include "src/game_helpers.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

namespace {
constexpr size_t kMaxRetiredTokens = 20000;
}

std::string Game::ResetDate() const {
  core::MutexLock lock(mu_);
  return reset_date_;
}

Answer Game::ResetUniverse(const Json& body) {
  std::optional<std::string> wanted = StringMember(body, "date");
  if (body.is_object() && body.contains("date") &&
      (!wanted || !core::ParseRFC3339(*wanted + "T00:00:00Z"))) {
    return BadRequest("date must be a YYYY-MM-DD text");
  }
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  std::string date;
  if (wanted) {
    if (*wanted == reset_date_)
      return BadRequest("the new reset date must differ from the current one");
    date = *wanted;
  } else {
    // Today, unless that is the current date; then the day after it, so that the
    // date always changes.
    date = TimeText(now).substr(0, 10);
    if (date == reset_date_)
      date = TimeText(DateStart(reset_date_) + std::chrono::hours(24)).substr(0, 10);
  }
  for (const auto& a : agents_) {
    retired_.insert(a->Token);
    retired_order_.push_back(a->Token);
  }
  while (retired_order_.size() > kMaxRetiredTokens) {
    retired_.erase(retired_order_.front());
    retired_order_.pop_front();
  }
  agents_.clear();
  agent_by_token_.clear();
  agent_by_symbol_.clear();
  for (size_t m = 0; m < markets_.size(); ++m) {
    MarketState fresh;
    for (const MarketGoodSpec& g : universe_.Markets[m].Goods) fresh.Deviation.push_back(g.Rest);
    fresh.Updated = now;
    markets_[m] = std::move(fresh);
  }
  surveys_.clear();
  sales_.clear();
  rng_ = Rng(universe_.Seed ^ 0xA5A5A5A5ULL ^ Fnv(date));
  reset_date_ = date;
  reset_time_ = DateStart(date);
  next_reset_.reset();
  return Ok({{"resetDate", date}});
}

void Game::SetResetting(bool on) {
  core::MutexLock lock(mu_);
  resetting_ = on;
}

bool Game::Resetting() const {
  core::MutexLock lock(mu_);
  return resetting_;
}

Answer Game::SetNextReset(const Json& body) {
  std::optional<std::string> at = StringMember(body, "at");
  std::optional<TimePoint> t;
  if (at) {
    if (auto parsed = core::ParseRFC3339(*at)) t = *parsed;
  }
  if (!t) return BadRequest("at must be an RFC 3339 time");
  core::MutexLock lock(mu_);
  next_reset_ = ToMillis(*t);
  return Ok({{"next", TimeText(*next_reset_)}});
}

bool Game::IsRetiredToken(std::string_view token) const {
  core::MutexLock lock(mu_);
  return retired_.count(std::string(token)) > 0;
}

}  // namespace sim
