/*
 * Builds the two callbacks that read the fleet and its home system's waypoints and turn the rows
 * into snapshots. Each call reads afresh with the request's stop token and passes a failed read on
 * as its error.
 */
#include "server/providers.h"

#include <utility>

#include "db/queries.h"
#include "nav/fuel.h"

namespace server {

StateProvider FleetStateProvider(db::DBTX& db, RoutesFunc routes) {
  // Holds `db` by reference but owns `routes`.
  return [&db, routes = std::move(routes)](std::stop_token stop) -> core::Result<FleetState> {
    auto rows = db::Queries(db).ListShips(stop);
    if (!rows) return core::Fail(rows.error());
    FleetState state;
    state.Ships.reserve(rows->size());
    for (auto& row : *rows) {
      state.Ships.push_back(ShipSnapshot{std::move(row.Symbol), std::move(row.Role),
                                         std::move(row.Status), std::move(row.WaypointSymbol),
                                         row.FuelCurrent, row.FuelCapacity, row.CargoUsed,
                                         row.CargoCapacity});
    }
    // Asked only after the ships were read; an empty function leaves TradeRoutes at its default.
    if (routes) state.TradeRoutes = routes();
    return state;
  };
}

WaypointProvider HomeWaypointsProvider(db::DBTX& db, nav::WaypointCache& cache) {
  return [&db, &cache](
             std::stop_token stop) -> core::Result<std::optional<std::vector<WaypointSnapshot>>> {
    auto ships = db::Queries(db).ListShips(stop);
    if (!ships) return core::Fail(ships.error());
    // Success without a value: "no ship yet" stays distinct both from an error and from a system
    // whose waypoint list is empty.
    if (ships->empty()) return std::optional<std::vector<WaypointSnapshot>>();
    // The fleet lives in one system; the first ship's location names it.
    auto waypoints = cache.ListBySystem(stop, nav::SystemSymbolOf(ships->front().WaypointSymbol));
    if (!waypoints) return core::Fail(waypoints.error());
    std::vector<WaypointSnapshot> out;
    out.reserve(waypoints->size());
    for (auto& w : *waypoints) {
      out.push_back(
          WaypointSnapshot{std::move(w.Symbol), std::move(w.Type), w.X, w.Y, w.HasMarketplace});
    }
    // Engaged even when `out` is empty.
    return std::optional<std::vector<WaypointSnapshot>>(std::move(out));
  };
}

}  // namespace server
