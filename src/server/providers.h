// The dashboard's data sources over what Halcyra stores: the fleet from the ships
// table and the home system's waypoints from the waypoint cache. The wiring hands
// them to the Server; they read on the request's worker.
//
// Thread-safe as the database handle and the cache they read are.
#pragma once

#include "db/database.h"
#include "nav/waypoint_cache.h"
#include "server/server.h"

namespace server {

// The ships table, ordered by symbol, as a FleetState; trade_routes stays absent.
// `db` must outlive the provider.
StateProvider FleetStateProvider(db::DBTX& db);

// The waypoints of the system of the first ship (by symbol), in the cache's order;
// an absent list while no ship is stored. `db` and `cache` must outlive the provider.
WaypointProvider HomeWaypointsProvider(db::DBTX& db, nav::WaypointCache& cache);

}  // namespace server
