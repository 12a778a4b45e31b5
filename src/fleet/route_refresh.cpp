#include "fleet/route_refresh.h"

namespace fleet {

void RunRouteRefresh(std::stop_token stop, RouteRefresher& refresher, core::Clock& clock,
                     const obs::Logger& log, core::Duration interval) {
  if (auto r = refresher.RefreshRoutes(stop); !r) {
    // A refresh cut short by the shutdown has not failed: say nothing.
    if (stop.stop_requested()) return;
    log.Warn("initial route refresh failed", {{"error", r.error()}});
  } else {
    log.Info("initial route refresh complete");
  }
  core::Ticker ticker(clock, interval);
  while (ticker.Wait(stop)) {
    if (auto r = refresher.RefreshRoutes(stop); !r) {
      if (stop.stop_requested()) return;
      log.Warn("route refresh failed", {{"error", r.error()}});
    }
  }
}

}  // namespace fleet
