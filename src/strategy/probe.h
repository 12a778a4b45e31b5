// ProbeStrategy: serves the PROBE role. A probe is posted at one waypoint by the fleet
// manager, flies there, and from then on asks for a market scan at most once per
// refresh interval, for as long as the process runs. Probes are how the market data
// stays fresh once the warm-up scouts have gone back to their own work.
//
// Thread-safe: probe runners, the fleet manager and the scout strategy call in
// concurrently; one mutex guards the tables. Lock order: the scout strategy calls
// DeployedCount while holding its own lock, so this class never calls the scout
// strategy (or anything else) while holding mu_.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/mutex.h"
#include "notice/notice.h"
#include "ship/action.h"

namespace strategy {

class ProbeStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  static constexpr core::Duration kDefaultRefreshInterval = std::chrono::seconds(180);

  // `clock` times the scans and must outlive the strategy. `refresh_interval` is the
  // least time between two scans of one probe.
  explicit ProbeStrategy(core::Clock& clock,
                         core::Duration refresh_interval = kDefaultRefreshInterval);
  ProbeStrategy(const ProbeStrategy&) = delete;
  ProbeStrategy& operator=(const ProbeStrategy&) = delete;

  // Posts the probe at `waypoint`; it flies there before it scans anything. The post
  // is forgotten once the probe has stood on it.
  void SetTargetWaypoint(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);

  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  // Hears where a ship now is; other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // To its post while it has one; then a scan when none was asked for yet or the
  // refresh interval has passed since the last; otherwise nothing.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // The number of probes that have asked for at least one scan.
  size_t DeployedCount() const EXCLUDES(mu_);

 private:
  // Constant after construction.
  core::Clock& clock_;
  const core::Duration refresh_interval_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::unordered_map<std::string, core::TimePoint> last_scan_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> target_waypoints_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> ship_locations_ GUARDED_BY(mu_);
};

}  // namespace strategy
