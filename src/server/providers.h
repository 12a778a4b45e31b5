// The dashboard's data sources over what Halcyra stores: the fleet from the ships
// table and the home system's waypoints from the waypoint cache. The wiring hands
// them to the Server; they read on the request's worker.
//
// Thread-safe as the database handle and the cache they read are.
#pragma once

#include <functional>
#include <vector>

#include "db/database.h"
#include "nav/waypoint_cache.h"
#include "server/server.h"

namespace server {

// The lanes the trading side holds now, each with its traders; read from memory.
using RoutesFunc = std::function<std::vector<RouteSnapshot>()>;

// The ships table, ordered by symbol, and the lanes `routes` lists, as a FleetState;
// without `routes` trade_routes stays absent. `db` must outlive the provider.
StateProvider FleetStateProvider(db::DBTX& db, RoutesFunc routes);

// The waypoints of the system of the first ship (by symbol), in the cache's order;
// an absent list while no ship is stored. `db` and `cache` must outlive the provider.
WaypointProvider HomeWaypointsProvider(db::DBTX& db, nav::WaypointCache& cache);

}  // namespace server
