// ScoutStrategy: serves the SCOUT role. Right after start-up the scouts share out the
// markets of the home system so that every one is scanned once, as early as possible:
// each scout claims the nearest market that nobody has scanned or claimed and that its
// fuel reaches. The first time a scout finds nothing left to claim, warm-up is over
// for all of them, and from then on the scouts share one rota: a scout that is free
// claims the market whose known prices are the oldest (one never scanned first) and
// that no other scout is heading to, scans it, and rests for the rescan interval;
// prices younger than that interval are left alone. A warm-up claim still being flown
// to when warm-up ends stays the scout's claim in the rota.
// What is known of a market's prices is the newest of the scans the scouts asked for
// and, with a market watch, the prices stored from anyone's scan or trade. Once enough
// probes watch the markets the scouts stand down altogether.
//
// Thread-safe: scout runners call in concurrently and the router's location notices
// arrive from every runner; one mutex guards all the tables, the rota included, and
// the waypoint listing and the market watch are read under it. Lock order: this lock,
// then the probe strategy's (the probe checker runs under this lock and asks the probe
// strategy for its count); nothing called under this lock may call back into the scout
// strategy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "nav/waypoint_cache.h"
#include "notice/notice.h"
#include "obs/log.h"
#include "ship/action.h"
#include "strategy/probe.h"
#include "strategy/waypoint_lister.h"

namespace strategy {

// Settings of a scout strategy beyond its collaborators, changed by ScoutOptions.
struct ScoutSettings {
  // Asked before every action; true: the scouts have nothing to do. Unset: never.
  std::function<bool()> ProbeChecker;
  // How old each market's stored prices are; unset: only the scouts' own scans count.
  MarketWatch* Watch = nullptr;
};
using ScoutOption = std::function<void(ScoutSettings&)>;

// Scouts stand down whenever `stand_down` returns true. It is called with the scout
// lock held, so it may take only locks that come after it (the probe strategy's).
ScoutOption WithProbeChecker(std::function<bool()> stand_down);

// The rota weighs each market by the age of its stored prices as `watch` tells it; it
// is asked with the scout lock held, and must outlive the strategy.
ScoutOption WithMarketWatch(MarketWatch* watch);

// With this many probes deployed the markets are watched closely enough without scouts.
inline constexpr size_t kProbesToStandDown = 20;

// The probe checker of the running system: true once `probes` has at least
// kProbesToStandDown deployed probes. `probes` must outlive the function.
std::function<bool()> EnoughProbesDeployed(const ProbeStrategy& probes);

class ScoutStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  static constexpr core::Duration kDefaultRescanInterval = std::chrono::seconds(300);

  // `lister` and `clock` must outlive the strategy. `system_symbol` is the home system,
  // which may be empty until SetSystemSymbol names it. `rescan_interval` is the least
  // time between two rescans by one scout; 0 lets a scout rescan without resting.
  ScoutStrategy(WaypointLister& lister, std::string system_symbol, core::Clock& clock,
                obs::Logger log, core::Duration rescan_interval = kDefaultRescanInterval,
                const std::vector<ScoutOption>& options = {});
  ScoutStrategy(const ScoutStrategy&) = delete;
  ScoutStrategy& operator=(const ScoutStrategy&) = delete;

  void SetSystemSymbol(const std::string& system_symbol) EXCLUDES(mu_);
  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  // Fuel units in the tank; 0 means unknown and holds no scout back.
  void SetShipFuel(const std::string& ship, int fuel) EXCLUDES(mu_);
  // Hears where a ship now is and its fuel; other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // Nothing while the scouts stand down, when the waypoints cannot be listed, while
  // the scout rests between two rescans, or when every market is another scout's;
  // otherwise a flight to a market or a scan of the market the scout stands on.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

 private:
  std::optional<ship::Action> Warmup(const std::string& ship) REQUIRES(mu_);
  std::optional<ship::Action> Rescan(const std::string& ship) REQUIRES(mu_);
  std::string LocationOf(const std::string& ship) const REQUIRES(mu_);
  // The scan of `market` asked for now, remembered for the rota.
  ship::Action Scan(const std::string& market, core::TimePoint now) REQUIRES(mu_);
  // Of the markets no other scout is heading to and that `ship`'s fuel reaches (as in
  // warm-up), the one whose known prices are the oldest: never scanned first, then the
  // oldest scan; ties go to the one listed first. Nothing when there is none, or when
  // the oldest prices are younger than the rescan interval.
  std::optional<std::string> OldestUnclaimed(const std::string& ship, core::TimePoint now)
      REQUIRES(mu_);
  // Keeps the listed markets, in listing order, and where every listed waypoint lies.
  void KeepMarkets(const std::vector<nav::WaypointData>& waypoints) REQUIRES(mu_);

  // The public constructor's options, applied once.
  ScoutStrategy(WaypointLister& lister, std::string system_symbol, core::Clock& clock,
                obs::Logger log, core::Duration rescan_interval, ScoutSettings settings);

  // Constant after construction.
  WaypointLister& lister_;
  core::Clock& clock_;
  const obs::Logger log_;
  const core::Duration rescan_interval_;
  const std::function<bool()> probe_checker_;
  MarketWatch* const watch_;  // optional

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::string system_symbol_ GUARDED_BY(mu_);
  // Warm-up: the market each scout is flying to, and the markets scanned or being
  // scanned (marked when the scan is asked for, not when it succeeds).
  std::unordered_map<std::string, std::string> assigned_ GUARDED_BY(mu_);
  std::unordered_set<std::string> visited_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> ship_locations_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> ship_fuel_ GUARDED_BY(mu_);
  bool warmup_complete_ GUARDED_BY(mu_) = false;
  // Rescanning: the markets in listing order, the market each scout is heading to, when
  // a scout last asked for a scan of each market, and when each scout last rescanned.
  std::vector<std::string> all_marketplaces_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::pair<double, double>> positions_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> rescan_claims_ GUARDED_BY(mu_);
  std::unordered_map<std::string, core::TimePoint> scanned_at_ GUARDED_BY(mu_);
  std::unordered_map<std::string, core::TimePoint> last_rescan_time_ GUARDED_BY(mu_);
};

}  // namespace strategy
