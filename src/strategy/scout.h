// ScoutStrategy: serves the SCOUT role. Right after start-up the scouts share out the
// markets of the home system so that every one is scanned once, as early as possible:
// each scout claims the nearest market that nobody has scanned or claimed and that its
// fuel reaches. The first time a scout finds nothing left to claim, warm-up is over
// for all of them, and each scout walks the list of markets in order, scanning one and
// then resting for the rescan interval. Once enough probes watch the markets the scouts
// stand down altogether.
//
// Thread-safe: scout runners call in concurrently and the router's location notices
// arrive from every runner; one mutex guards all the tables, and the waypoint listing
// is read under it. Lock order: this lock, then the probe strategy's (the probe checker
// runs under this lock and asks the probe strategy for its count); nothing called under
// this lock may call back into the scout strategy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
};
using ScoutOption = std::function<void(ScoutSettings&)>;

// Scouts stand down whenever `stand_down` returns true. It is called with the scout
// lock held, so it may take only locks that come after it (the probe strategy's).
ScoutOption WithProbeChecker(std::function<bool()> stand_down);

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

  // Nothing while the scouts stand down, when the waypoints cannot be listed, or while
  // the scout rests between two rescans; otherwise a flight to a market or a scan of
  // the market the scout stands on.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

 private:
  std::optional<ship::Action> Warmup(const std::string& ship) REQUIRES(mu_);
  std::optional<ship::Action> Rescan(const std::string& ship) REQUIRES(mu_);
  std::string LocationOf(const std::string& ship) const REQUIRES(mu_);

  // Constant after construction.
  WaypointLister& lister_;
  core::Clock& clock_;
  const obs::Logger log_;
  const core::Duration rescan_interval_;
  const std::function<bool()> probe_checker_;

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
  // Rescanning: the markets in listing order, each scout's next position in it and
  // when it last asked for a rescan.
  std::vector<std::string> all_marketplaces_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> rescan_index_ GUARDED_BY(mu_);
  std::unordered_map<std::string, core::TimePoint> last_rescan_time_ GUARDED_BY(mu_);
};

}  // namespace strategy
