// The public views of the system and its waypoints, the same for every agent.
#include <fmt/format.h>

#include <algorithm>

#include "src/codes.h"
#include "src/game.h"
#include "src/wire.h"

namespace sim {

// Each answer here is built from the universe layout alone, with no token, no lock and no change
// to the game. The handlers first compare the system with the one the universe holds, then look up
// or filter its waypoints.
Answer Game::GetSystem(std::string_view system) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  return Ok(SystemJson(universe_));
}

Answer Game::ListWaypoints(std::string_view system, Paging paging, std::string_view type,
                           const std::vector<std::string>& traits) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  std::vector<const Waypoint*> matching;
  for (const Waypoint& w : universe_.Waypoints) {
    if (!type.empty() && w.Type != type) continue;
    // Filters add up: a waypoint needs every trait listed. With an empty list all_of is true, so
    // nothing is filtered out.
    if (!std::all_of(traits.begin(), traits.end(),
                     [&](const std::string& t) { return w.HasTrait(t); })) {
      continue;
    }
    matching.push_back(&w);
  }
  Json out = Json::array();
  // Pages count from 1, so page 3 with a limit of 10 starts at index 20. A page past the end gives
  // an empty list, while the total still counts every match.
  size_t first = static_cast<size_t>(paging.Page - 1) * static_cast<size_t>(paging.Limit);
  for (size_t i = first; i < matching.size() && i < first + static_cast<size_t>(paging.Limit);
       ++i) {
    out.push_back(WaypointJson(universe_, *matching[i]));
  }
  return Page(std::move(out), matching.size(), paging.Page, paging.Limit);
}

Answer Game::GetWaypoint(std::string_view system, std::string_view waypoint) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  const Waypoint* w = universe_.FindWaypoint(waypoint);
  if (w == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", waypoint));
  }
  return Ok(WaypointJson(universe_, *w));
}

}  // namespace sim
