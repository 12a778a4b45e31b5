#include "strategy/probe.h"

namespace strategy {

ProbeStrategy::ProbeStrategy(core::Clock& clock, core::Duration refresh_interval,
                             MarketWatch* watch)
    : clock_(clock), refresh_interval_(refresh_interval), watch_(watch) {}

void ProbeStrategy::SetTargetWaypoint(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  target_waypoints_[ship] = waypoint;
}

void ProbeStrategy::Notify(const notice::Notice& n) {
  if (const auto* moved = std::get_if<notice::ShipMoved>(&n)) {
    SetShipLocation(moved->Ship, moved->Waypoint);
  }
}

void ProbeStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  ship_locations_[ship] = waypoint;
}

std::optional<ship::Action> ProbeStrategy::NextAction(const std::string& ship) {
  std::string here;
  {
    core::MutexLock lock(mu_);
    if (auto target = target_waypoints_.find(ship);
        target != target_waypoints_.end() && !target->second.empty()) {
      auto at = ship_locations_.find(ship);
      if (at == ship_locations_.end() || at->second != target->second) {
        return ship::Action{.Type = ship::ActionType::kNavigate, .Destination = target->second};
      }
      // On its post: from now on it only watches this market.
      target_waypoints_.erase(target);
    }
    const core::TimePoint now = clock_.Now();
    auto last = last_scan_.find(ship);
    if (last != last_scan_.end() && now - last->second < refresh_interval_) return std::nullopt;
    if (last == last_scan_.end() || watch_ == nullptr) {
      // Counted as the request is made, not when the market answers: a scan that fails
      // is not asked for again before the interval is up.
      last_scan_[ship] = now;
      return ship::Action{.Type = ship::ActionType::kGetMarket};
    }
    auto at = ship_locations_.find(ship);
    if (at != ship_locations_.end()) here = at->second;
  }
  // The market's age is read with no lock of ours held: the store and the plan answer.
  if (!here.empty()) {
    const std::optional<core::Duration> age = watch_->PriceAge(here);
    const core::Duration max_age = watch_->InUse(here) ? kInUseMaxAge : kIdleMaxAge;
    if (age && *age < max_age) return std::nullopt;
  }
  core::MutexLock lock(mu_);
  last_scan_[ship] = clock_.Now();
  return ship::Action{.Type = ship::ActionType::kGetMarket};
}

size_t ProbeStrategy::DeployedCount() const {
  core::MutexLock lock(mu_);
  return last_scan_.size();
}

}  // namespace strategy
