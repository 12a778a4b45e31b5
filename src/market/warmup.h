// WarmupMonitor: how much of a system's markets Halcyra has price knowledge of. The
// fleet ends its market warm-up once the coverage reaches the threshold.
//
// Keeps no state of its own (every question is answered from the database) and is
// safe from any thread.
#pragma once

#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "market/store.h"
#include "nav/waypoint_cache.h"

namespace market {

class WarmupMonitor {
 public:
  static constexpr double kDefaultThreshold = 0.8;
  // Markets scanned within this window count as seen: in practice, any scan at all.
  static constexpr core::Duration kScanWindow = std::chrono::hours(24 * 365);

  WarmupMonitor(MarketStore& store, nav::WaypointCache& cache,
                double threshold = kDefaultThreshold);

  // Markets with a price row (in any system) per marketplace known in `system_symbol`;
  // 0 when the system has no known marketplace. It exceeds 1 when markets outside the
  // system's listing have been scanned.
  core::Result<double> CoveragePercent(std::stop_token stop, const std::string& system_symbol);

  // Coverage at least the threshold. Errors of CoveragePercent come back unchanged.
  core::Result<bool> IsWarmupComplete(std::stop_token stop, const std::string& system_symbol);

 private:
  // Constant after construction.
  MarketStore& store_;
  nav::WaypointCache& cache_;
  const double threshold_;
};

}  // namespace market
