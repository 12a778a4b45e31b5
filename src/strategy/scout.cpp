#include "strategy/scout.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace strategy {
namespace {

ship::Action NavigateTo(const std::string& waypoint) {
  return {.Type = ship::ActionType::kNavigate, .Destination = waypoint};
}

ship::Action ScanMarket() { return {.Type = ship::ActionType::kGetMarket}; }

// The fuel a scout must carry to claim a market `distance` away: a cruise burns at most
// the rounded distance plus one, and a fifth on top keeps it clear of running dry on
// arrival. Rounding is half away from zero; the product is truncated. Worked in whole
// numbers (times 6/5), so the truncation never depends on how 1.2 is stored.
int64_t FuelToClaim(double distance) { return (std::llround(distance) + 1) * 6 / 5; }

ScoutSettings Apply(const std::vector<ScoutOption>& options) {
  ScoutSettings settings;
  for (const auto& option : options) {
    if (option) option(settings);
  }
  return settings;
}

}  // namespace

ScoutOption WithProbeChecker(std::function<bool()> stand_down) {
  return [stand_down = std::move(stand_down)](ScoutSettings& s) { s.ProbeChecker = stand_down; };
}

std::function<bool()> EnoughProbesDeployed(const ProbeStrategy& probes) {
  return [&probes] { return probes.DeployedCount() >= kProbesToStandDown; };
}

ScoutStrategy::ScoutStrategy(WaypointLister& lister, std::string system_symbol, core::Clock& clock,
                             obs::Logger log, core::Duration rescan_interval,
                             const std::vector<ScoutOption>& options)
    : lister_(lister),
      clock_(clock),
      log_(std::move(log)),
      rescan_interval_(rescan_interval),
      probe_checker_(Apply(options).ProbeChecker),
      system_symbol_(std::move(system_symbol)) {}

void ScoutStrategy::SetSystemSymbol(const std::string& system_symbol) {
  core::MutexLock lock(mu_);
  system_symbol_ = system_symbol;
}

void ScoutStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  ship_locations_[ship] = waypoint;
}

void ScoutStrategy::SetShipFuel(const std::string& ship, int fuel) {
  core::MutexLock lock(mu_);
  ship_fuel_[ship] = fuel;
}

void ScoutStrategy::Notify(const notice::Notice& n) {
  if (const auto* moved = std::get_if<notice::ShipMoved>(&n)) {
    SetShipLocation(moved->Ship, moved->Waypoint);
    SetShipFuel(moved->Ship, moved->Fuel);
  }
}

std::string ScoutStrategy::LocationOf(const std::string& ship) const {
  auto it = ship_locations_.find(ship);
  return it == ship_locations_.end() ? std::string() : it->second;
}

std::optional<ship::Action> ScoutStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  if (probe_checker_ && probe_checker_()) return std::nullopt;
  if (!warmup_complete_) return Warmup(ship);
  return Rescan(ship);
}

std::optional<ship::Action> ScoutStrategy::Warmup(const std::string& ship) {
  auto listed = lister_.ListBySystem(std::stop_token(), system_symbol_);
  if (!listed) {
    log_.Debug("scout: ListBySystem error",
               {{"system", system_symbol_}, {"error", listed.error()}});
    return std::nullopt;
  }
  const std::vector<nav::WaypointData>& waypoints = *listed;
  std::vector<const nav::WaypointData*> markets;
  for (const auto& w : waypoints) {
    if (w.HasMarketplace) markets.push_back(&w);
  }
  if (log_.Enabled(obs::Level::kDebug)) {
    log_.Debug("scout: warmup tick", {{"ship", ship},
                                      {"system", system_symbol_},
                                      {"waypoints", waypoints.size()},
                                      {"markets", markets.size()},
                                      {"visited", visited_.size()}});
  }

  const std::string location = LocationOf(ship);
  if (auto claim = assigned_.find(ship); claim != assigned_.end()) {
    if (claim->second != location) return NavigateTo(claim->second);
    visited_.insert(claim->second);
    assigned_.erase(claim);
    return ScanMarket();
  }

  // A scout whose position is not among the listed waypoints measures from the origin.
  double x = 0, y = 0;
  bool on_market = false;
  for (const auto& w : waypoints) {
    if (w.Symbol != location) continue;
    x = w.X;
    y = w.Y;
    on_market = w.HasMarketplace;
    break;
  }
  std::unordered_set<std::string> claimed;
  for (const auto& [scout, market] : assigned_) claimed.insert(market);

  // A market under the scout's feet that nobody has scanned costs no flight.
  if (!location.empty() && on_market && !visited_.contains(location)) {
    visited_.insert(location);
    return ScanMarket();
  }

  auto fuel = ship_fuel_.find(ship);
  const int fuel_units = fuel == ship_fuel_.end() ? 0 : fuel->second;
  const nav::WaypointData* nearest = nullptr;
  double nearest_distance = 0;
  for (const nav::WaypointData* m : markets) {
    if (m->Symbol == location || visited_.contains(m->Symbol) || claimed.contains(m->Symbol)) {
      continue;
    }
    const double d = std::hypot(m->X - x, m->Y - y);
    if (fuel_units > 0 && fuel_units < FuelToClaim(d)) continue;
    // Of equally near markets the one listed first wins.
    if (nearest == nullptr || d < nearest_distance) {
      nearest = m;
      nearest_distance = d;
    }
  }
  if (nearest != nullptr) {
    assigned_[ship] = nearest->Symbol;
    return NavigateTo(nearest->Symbol);
  }

  // Nothing left that this scout could claim: every market has been scanned or is
  // someone's, or is out of its reach. Warm-up ends for every scout at once, including
  // those still flying to a claim.
  warmup_complete_ = true;
  all_marketplaces_.clear();
  for (const nav::WaypointData* m : markets) all_marketplaces_.push_back(m->Symbol);
  log_.Info("scout: warmup complete, rescanning",
            {{"ship", ship}, {"markets", all_marketplaces_.size()}, {"visited", visited_.size()}});
  return Rescan(ship);
}

std::optional<ship::Action> ScoutStrategy::Rescan(const std::string& ship) {
  if (all_marketplaces_.empty()) {
    auto listed = lister_.ListBySystem(std::stop_token(), system_symbol_);
    if (!listed) {
      log_.Debug("scout: ListBySystem error",
                 {{"system", system_symbol_}, {"error", listed.error()}});
      return std::nullopt;
    }
    for (const auto& w : *listed) {
      if (w.HasMarketplace) all_marketplaces_.push_back(w.Symbol);
    }
    if (all_marketplaces_.empty()) return std::nullopt;
  }

  const core::TimePoint now = clock_.Now();
  if (auto last = last_rescan_time_.find(ship); last != last_rescan_time_.end() &&
                                                rescan_interval_ > core::Duration::zero() &&
                                                now - last->second < rescan_interval_) {
    return std::nullopt;
  }

  const size_t position = rescan_index_[ship] % all_marketplaces_.size();
  const std::string& target = all_marketplaces_[position];
  if (LocationOf(ship) != target) return NavigateTo(target);
  rescan_index_[ship] = (position + 1) % all_marketplaces_.size();
  last_rescan_time_[ship] = now;
  return ScanMarket();
}

}  // namespace strategy
