// ProbeStrategy: serves the PROBE role. A probe is posted at one waypoint by the fleet
// manager, flies there, and from then on scans that market whenever its stored prices
// have grown older than the market deserves: a market a worked lane buys or sells at is
// kept fresh, one nobody trades at is looked at now and then (and a scan a trader made
// there counts too). Never more than once per refresh interval. Probes are how the
// market data stays fresh once the warm-up scouts have gone back to their own work.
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

// What a probe needs to know of its market: how old its stored prices are, and whether
// a lane being worked trades there.
class MarketWatch {
 public:
  virtual ~MarketWatch() = default;
  // Nothing: the market's prices were never stored.
  virtual std::optional<core::Duration> PriceAge(const std::string& waypoint) = 0;
  virtual bool InUse(const std::string& waypoint) = 0;
};

class ProbeStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  static constexpr core::Duration kDefaultRefreshInterval = std::chrono::seconds(180);
  // The oldest prices a probe lets stand at a market a worked lane uses, and at one no
  // lane uses.
  static constexpr core::Duration kInUseMaxAge = std::chrono::seconds(180);
  static constexpr core::Duration kIdleMaxAge = std::chrono::minutes(15);

  // `clock` times the scans and must outlive the strategy. `refresh_interval` is the
  // least time between two scans of one probe. Without `watch` (which must outlive the
  // strategy) a probe scans once per refresh interval whatever the prices' age.
  explicit ProbeStrategy(core::Clock& clock,
                         core::Duration refresh_interval = kDefaultRefreshInterval,
                         MarketWatch* watch = nullptr);
  ProbeStrategy(const ProbeStrategy&) = delete;
  ProbeStrategy& operator=(const ProbeStrategy&) = delete;

  // Posts the probe at `waypoint`; it flies there before it scans anything. The post
  // is forgotten once the probe has stood on it.
  void SetTargetWaypoint(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);

  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  // Hears where a ship now is; other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // To its post while it has one; then a scan when none was asked for yet, or when the
  // refresh interval has passed since the last and the market's prices are older than
  // the market deserves; otherwise nothing.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // The number of probes that have asked for at least one scan.
  size_t DeployedCount() const EXCLUDES(mu_);

 private:
  // Constant after construction.
  core::Clock& clock_;
  const core::Duration refresh_interval_;
  MarketWatch* const watch_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::unordered_map<std::string, core::TimePoint> last_scan_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> target_waypoints_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> ship_locations_ GUARDED_BY(mu_);
};

}  // namespace strategy
