/*
 * Decides each scout's next flight or market scan from tables shared by all scouts. NextAction
 * takes the lock and hands over to Warmup until one scout finds nothing to claim, then to Rescan
 * for good. Both work by claims: a market is reserved, the scout is told to fly there on every
 * request until a notice reports it arrived, and the claim is then traded for a scan. Scans from
 * both phases are timed in scanned_at_, which the rota uses to pick the stalest market.
 */
#include "strategy/scout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace strategy {
namespace {

ship::Action NavigateTo(const std::string& waypoint) {
  return {.Type = ship::ActionType::kNavigate, .Destination = waypoint};
}

// The action names no market, so callers return it only when the scout's reported location is the
// market to be scanned.
ship::Action ScanMarket() { return {.Type = ship::ActionType::kGetMarket}; }

// The fuel a scout must carry to claim a market `distance` away: a cruise burns at most
// the rounded distance plus one, and a fifth on top keeps it clear of running dry on
// arrival. Rounding is half away from zero; the product is truncated. Worked in whole
// numbers (times 6/5), so the truncation never depends on how 1.2 is stored.
int64_t FuelToClaim(double distance) { return (std::llround(distance) + 1) * 6 / 5; }

// Options run in list order, so a later one overrides an earlier one. Empty ones are skipped
// because calling an empty std::function throws.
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

ScoutOption WithMarketWatch(MarketWatch* watch) {
  return [watch](ScoutSettings& s) { s.Watch = watch; };
}

std::function<bool()> EnoughProbesDeployed(const ProbeStrategy& probes) {
  return [&probes] { return probes.DeployedCount() >= kProbesToStandDown; };
}

ScoutStrategy::ScoutStrategy(WaypointLister& lister, std::string system_symbol, core::Clock& clock,
                             obs::Logger log, core::Duration rescan_interval,
                             const std::vector<ScoutOption>& options)
    : ScoutStrategy(lister, std::move(system_symbol), clock, std::move(log), rescan_interval,
                    Apply(options)) {}

ScoutStrategy::ScoutStrategy(WaypointLister& lister, std::string system_symbol, core::Clock& clock,
                             obs::Logger log, core::Duration rescan_interval,
                             ScoutSettings settings)
    : lister_(lister),
      clock_(clock),
      log_(std::move(log)),
      rescan_interval_(rescan_interval),
      probe_checker_(std::move(settings.ProbeChecker)),
      watch_(settings.Watch),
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

// An unknown ship yields an empty string, which matches no named market, so such a scout is sent
// to its claim rather than told to scan.
std::string ScoutStrategy::LocationOf(const std::string& ship) const {
  auto it = ship_locations_.find(ship);
  return it == ship_locations_.end() ? std::string() : it->second;
}

std::optional<ship::Action> ScoutStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  // Asked anew on each call and before any table changes: scouts that stood down resume with their
  // claims and phase intact once it returns false.
  if (probe_checker_ && probe_checker_()) return std::nullopt;
  if (!warmup_complete_) return Warmup(ship);
  return Rescan(ship);
}

// Serves the scout's own claim first, then an unscanned market where it stands, then the nearest
// one it can claim. A failed listing changes no state, so the next request simply tries again.
std::optional<ship::Action> ScoutStrategy::Warmup(const std::string& ship) {
  auto listed = lister_.ListBySystem(std::stop_token(), system_symbol_);
  if (!listed) {
    log_.Debug("scout: ListBySystem error",
               {{"system", system_symbol_}, {"error", listed.error()}});
    return std::nullopt;
  }
  const std::vector<nav::WaypointData>& waypoints = *listed;
  // These pointers lead into `listed`, which must stay alive and unmodified until the function
  // returns.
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
    // Marked visited before the claim is dropped, because erasing it destroys the string being
    // read. From here visited_ keeps other scouts away instead of the claim.
    visited_.insert(claim->second);
    assigned_.erase(claim);
    return Scan(location, clock_.Now());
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
  // This ship has no claim at this point, so all of these belong to other scouts.
  for (const auto& [scout, market] : assigned_) claimed.insert(market);

  // A market under the scout's feet that nobody has scanned costs no flight.
  if (!location.empty() && on_market && !visited_.contains(location)) {
    visited_.insert(location);
    return Scan(location, clock_.Now());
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
    // A market 10.4 away needs (10 + 1) * 6 / 5 = 13 units: a tank of 12 skips it, 13 may claim
    // it, and an unknown 0 is not held back.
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
  // someone's, or is out of its reach. Warm-up ends for every scout at once; a scout
  // still flying to a claim keeps it in the rota, so no flight is wasted.
  warmup_complete_ = true;
  // Must come before Rescan, which picks from the markets and positions kept here.
  KeepMarkets(waypoints);
  rescan_claims_.insert(assigned_.begin(), assigned_.end());
  assigned_.clear();
  log_.Info("scout: warmup complete, rescanning",
            {{"ship", ship}, {"markets", all_marketplaces_.size()}, {"visited", visited_.size()}});
  // The scout that ends warm-up joins the rota within the same request instead of leaving with
  // nothing.
  return Rescan(ship);
}

std::optional<ship::Action> ScoutStrategy::Rescan(const std::string& ship) {
  // An empty market list is fetched again on each request until it holds something; a filled one
  // is not fetched again.
  if (all_marketplaces_.empty()) {
    auto listed = lister_.ListBySystem(std::stop_token(), system_symbol_);
    if (!listed) {
      log_.Debug("scout: ListBySystem error",
                 {{"system", system_symbol_}, {"error", listed.error()}});
      return std::nullopt;
    }
    KeepMarkets(*listed);
    if (all_marketplaces_.empty()) return std::nullopt;
  }

  const core::TimePoint now = clock_.Now();
  // With an interval of 300 s, a scout that rescanned at 1000 s gets nothing at 1299 s and may go
  // on at 1300 s. Warm-up scans do not set this time, so the first rescan needs no rest.
  if (auto last = last_rescan_time_.find(ship); last != last_rescan_time_.end() &&
                                                rescan_interval_ > core::Duration::zero() &&
                                                now - last->second < rescan_interval_) {
    return std::nullopt;
  }

  auto claim = rescan_claims_.find(ship);
  // A claim once made is kept until its scan, so the target does not change in flight even if
  // another market becomes staler.
  if (claim == rescan_claims_.end()) {
    std::optional<std::string> oldest = OldestUnclaimed(ship, now);
    if (!oldest) return std::nullopt;
    claim = rescan_claims_.emplace(ship, std::move(*oldest)).first;
  }
  if (LocationOf(ship) != claim->second) return NavigateTo(claim->second);
  // The name is moved out first because the erase destroys the claim that holds it.
  const std::string target = std::move(claim->second);
  rescan_claims_.erase(claim);
  last_rescan_time_[ship] = now;
  return Scan(target, now);
}

ship::Action ScoutStrategy::Scan(const std::string& market, core::TimePoint now) {
  // Once the claim is gone, this time is what makes the market look fresh to the next scout
  // choosing.
  scanned_at_[market] = now;
  return ScanMarket();
}

void ScoutStrategy::KeepMarkets(const std::vector<nav::WaypointData>& waypoints) {
  all_marketplaces_.clear();
  positions_.clear();
  for (const auto& w : waypoints) {
    if (w.HasMarketplace) all_marketplaces_.push_back(w.Symbol);
    // Waypoints without a market are kept too, since a scout may set out from one.
    positions_[w.Symbol] = {w.X, w.Y};
  }
}

std::optional<std::string> ScoutStrategy::OldestUnclaimed(const std::string& ship,
                                                          core::TimePoint now) {
  std::unordered_set<std::string> claimed;
  for (const auto& [scout, market] : rescan_claims_) claimed.insert(market);
  // A scout whose position is not among the listed waypoints measures from the origin.
  std::pair<double, double> here{0, 0};
  if (auto it = positions_.find(LocationOf(ship)); it != positions_.end()) here = it->second;
  auto fuel = ship_fuel_.find(ship);
  const int fuel_units = fuel == ship_fuel_.end() ? 0 : fuel->second;
  const std::string* oldest = nullptr;
  std::optional<core::TimePoint> oldest_known;  // nothing: never scanned
  for (const std::string& market : all_marketplaces_) {
    if (claimed.contains(market)) continue;
    // Markets and positions are filled together by KeepMarkets, so the lookup finds an existing
    // entry.
    const auto& [x, y] = positions_[market];
    if (fuel_units > 0 && fuel_units < FuelToClaim(std::hypot(x - here.first, y - here.second))) {
      continue;
    }
    std::optional<core::TimePoint> known;
    if (auto it = scanned_at_.find(market); it != scanned_at_.end()) known = it->second;
    if (watch_ != nullptr) {
      if (std::optional<core::Duration> age = watch_->PriceAge(market)) {
        // The newer knowledge wins: at 1000 s, an own scan at 400 s and stored prices 200 s old
        // give 800 s. Without an own scan the stored age alone counts.
        known = std::max(known.value_or(now - *age), now - *age);
      }
    }
    // An empty oldest_known with a market chosen means never scanned, which nothing can beat. With
    // scans at 500 s, 300 s, never and never, the choice moves to the second, then the third, and
    // stays there.
    const bool older = oldest == nullptr || (oldest_known && (!known || *known < *oldest_known));
    if (older) {
      oldest = &market;
      oldest_known = known;
    }
  }
  // A market never scanned passes the age check below; otherwise, at 1000 s with a 300 s interval,
  // prices from 700 s qualify and those from 701 s do not.
  if (oldest == nullptr) return std::nullopt;
  // Prices scanned less than a rest ago are not worth a flight yet.
  if (oldest_known && now - *oldest_known < rescan_interval_) return std::nullopt;
  return *oldest;
}

}  // namespace strategy
