// The ship sync: the fleet held against the game's list of its ships.
#include <set>

#include "fleet/fleet.h"

namespace fleet {

core::Result<bool> FleetManager::SyncWithGame(std::stop_token stop) {
  // The list and what is made of it stay together: a ship bought and registered while
  // the list is read would otherwise be taken in twice.
  core::MutexLock joining(join_mu_);
  auto listed = FetchAllShips(stop);
  if (!listed) return core::Fail(listed.error());
  const auto runners = runners_.Runners();
  // A ship bought whose registration is still to be retried is the scale loop's.
  std::set<std::string> pending;
  {
    core::MutexLock lock(mu_);
    pending.insert(pending_registrations_.begin(), pending_registrations_.end());
  }
  bool found = false;
  for (const api::Ship& ship : *listed) {
    auto known = runners.find(ship.Symbol);
    if (known == runners.end()) {
      if (pending.count(ship.Symbol)) continue;
      log_.Warn("ship sync: taking in a ship the fleet did not drive", {{"ship", ship.Symbol}});
      TakeIn(stop, ship);
      found = true;
      continue;
    }
    const ship::ShipStatus seen = known->second->Snapshot();
    const bool in_transit = ship.Nav.Status == "IN_TRANSIT";
    const std::string& waypoint =
        in_transit ? ship.Nav.Route.Destination.Symbol : ship.Nav.WaypointSymbol;
    // A runner making a call right now may be a step ahead of the list; one that is
    // idle between actions is not.
    if (seen.State != ship::ShipState::kIdle) continue;
    if (seen.Waypoint == waypoint && seen.NavStatus == ship.Nav.Status) continue;
    log_.Info("ship sync: runner differs from the game, re-reading its ship",
              {{"ship", ship.Symbol},
               {"runner_waypoint", seen.Waypoint},
               {"game_waypoint", waypoint},
               {"runner_nav_status", seen.NavStatus},
               {"game_nav_status", ship.Nav.Status}});
    known->second->RequestReload();
    found = true;
  }
  return found;
}

}  // namespace fleet
