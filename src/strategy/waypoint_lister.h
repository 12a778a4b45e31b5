// What the scout, mining and siphon strategies read of the waypoint cache: the
// waypoints of a system, in a stable order (the order decides which of two equally
// near markets or asteroids is taken, and the order of a scout's rescans).
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "nav/waypoint_cache.h"

namespace strategy {

class WaypointLister {
 public:
  virtual ~WaypointLister() = default;
  virtual core::Result<std::vector<nav::WaypointData>> ListBySystem(
      std::stop_token stop, const std::string& system_symbol) = 0;
};

// The waypoint cache as a WaypointLister. `cache` must outlive the adapter.
class WaypointCacheLister final : public WaypointLister {
 public:
  explicit WaypointCacheLister(nav::WaypointCache& cache) : cache_(cache) {}
  core::Result<std::vector<nav::WaypointData>> ListBySystem(
      std::stop_token stop, const std::string& system_symbol) override {
    return cache_.ListBySystem(std::move(stop), system_symbol);
  }

 private:
  nav::WaypointCache& cache_;
};

}  // namespace strategy
