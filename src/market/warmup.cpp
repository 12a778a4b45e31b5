/*
 * Divides the count of recently scanned markets by the marketplaces listed for one system and
 * compares the ratio with a threshold; a failed cache or store read travels up through both
 * methods as an error.
 */
#include "market/warmup.h"

#include <fmt/format.h>

#include <utility>

namespace market {

WarmupMonitor::WarmupMonitor(MarketStore& store, nav::WaypointCache& cache, double threshold)
    : store_(store), cache_(cache), threshold_(threshold) {}

core::Result<double> WarmupMonitor::CoveragePercent(std::stop_token stop,
                                                    const std::string& system_symbol) {
  auto waypoints = cache_.ListBySystem(stop, system_symbol);
  if (!waypoints) {
    return core::Fail(
        core::Wrap(waypoints.error(), fmt::format("list waypoints for system {}", system_symbol)));
  }
  int markets = 0;
  for (const nav::WaypointData& w : *waypoints) markets += w.HasMarketplace ? 1 : 0;
  // Leaving here avoids a division by zero and skips the store query.
  if (markets == 0) return 0.0;

  // Scans of every system count, not only of this one.
  auto scanned = store_.CountRecentlyScanned(std::move(stop), kScanWindow);
  if (!scanned) return core::Fail(core::Wrap(scanned.error(), "count scanned waypoints"));
  // The result is a fraction of one: 4 scanned over 5 marketplaces gives 0.8, which just meets the
  // default threshold.
  return static_cast<double>(*scanned) / static_cast<double>(markets);
}

core::Result<bool> WarmupMonitor::IsWarmupComplete(std::stop_token stop,
                                                   const std::string& system_symbol) {
  auto coverage = CoveragePercent(std::move(stop), system_symbol);
  if (!coverage) return core::Fail(coverage.error());
  return *coverage >= threshold_;
}

}  // namespace market
