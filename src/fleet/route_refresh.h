// The trading lanes kept fresh: the lane list is built again from the stored prices at
// once and then every minute.
#pragma once

#include <stop_token>

#include "core/clock.h"
#include "core/error.h"
#include "obs/log.h"

namespace fleet {

// What the refresh loop needs of the trading strategy: a fresh route list.
class RouteRefresher {
 public:
  virtual ~RouteRefresher() = default;
  virtual core::Result<void> RefreshRoutes(std::stop_token stop) = 0;
};

inline constexpr core::Duration kRouteRefreshInterval = std::chrono::seconds(60);

// Refreshes the routes at once, then every `interval`, until `stop` fires. A failed
// refresh is logged and leaves the old list in place.
void RunRouteRefresh(std::stop_token stop, RouteRefresher& refresher, core::Clock& clock,
                     const obs::Logger& log, core::Duration interval = kRouteRefreshInterval);

}  // namespace fleet
