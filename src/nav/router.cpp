/*
 * Answers fuel questions by reading waypoints from the cache and measuring between their
 * coordinates. DijkstraRouter asks the cache on each call, while EstimateBatch keeps its first
 * answer per symbol in `seen_`. NearestRefuelPoint weighs direct hops only, scanning the refuel
 * points of the ship's own system.
 */
#include "nav/router.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <stop_token>

#include "nav/fuel.h"

namespace nav {

const core::Error kErrUnreachable =
    core::Error::Fixed("destination unreachable: no fuel-feasible path");

namespace {

// Router reads are not tied to any caller's work: they run under a signal that never
// fires.
std::stop_token Background() { return {}; }

core::Error EstimateError(const core::Error& cause, const std::string& symbol) {
  return core::Wrap(cause, fmt::format("estimate fuel cost: get {}", symbol));
}

}  // namespace

const core::Result<WaypointData>& EstimateBatch::Load(const std::string& symbol) {
  auto it = seen_.find(symbol);
  if (it == seen_.end()) it = seen_.emplace(symbol, cache_.GetWaypoint(Background(), symbol)).first;
  return it->second;
}

core::Result<int> EstimateBatch::EstimateFuelCost(const std::string& from, const std::string& to) {
  // `a` is a reference into `seen_` and is still used after the second Load. An insert into an
  // unordered_map leaves references to its elements valid; a container that moves its elements
  // would break this.
  const auto& a = Load(from);
  if (!a) return core::Fail(EstimateError(a.error(), from));
  const auto& b = Load(to);
  if (!b) return core::Fail(EstimateError(b.error(), to));
  return EstimateFuelCostXY(a->X, a->Y, b->X, b->Y);
}

double DijkstraRouter::BufferPct(const std::string& waypoint) {
  auto w = cache_.GetWaypoint(Background(), waypoint);
  if (w && (w->HasMarketplace || w->HasFuelStation)) return kRefuelBuffer;
  return kDefaultBuffer;
}

bool DijkstraRouter::KnownToSellNoFuel(const std::string& waypoint) {
  auto w = cache_.GetWaypoint(Background(), waypoint);
  // A failed read must give false here, or a passing cache error would look like proof that no
  // fuel is sold.
  return w && !w->HasMarketplace && !w->HasFuelStation;
}

core::Result<int> DijkstraRouter::EstimateFuelCost(const std::string& from, const std::string& to) {
  auto a = cache_.GetWaypoint(Background(), from);
  if (!a) return core::Fail(EstimateError(a.error(), from));
  auto b = cache_.GetWaypoint(Background(), to);
  if (!b) return core::Fail(EstimateError(b.error(), to));
  return EstimateFuelCostXY(a->X, a->Y, b->X, b->Y);
}

core::Result<Hop> DijkstraRouter::NearestRefuelPoint(const std::string& from, int current_fuel,
                                                     int fuel_capacity) {
  auto here = cache_.GetWaypoint(Background(), from);
  if (!here)
    return core::Fail(core::Wrap(here.error(), fmt::format("nearest refuel: get {}", from)));

  auto points = cache_.GetRefuelPoints(Background(), SystemSymbolOf(from));
  if (!points) return core::Fail(core::Wrap(points.error(), "nearest refuel: list refuel points"));

  // Every refuel point serves fuel, so the reserve kept on arrival is the smaller one.
  const int reserve =
      static_cast<int>(std::ceil(kRefuelBuffer * static_cast<double>(fuel_capacity)));
  std::optional<Hop> best;
  for (const WaypointData& p : *points) {
    // The ship's own waypoint would cost 1, the lowest cost there is, and could win over a real
    // hop.
    if (p.Symbol == from) continue;
    int cost = EstimateFuelCostXY(here->X, here->Y, p.X, p.Y);
    // A tank of 405 keeps 41 in reserve, so a hop costing 60 needs 101 on board.
    if (current_fuel < cost + reserve) continue;
    // Points come in ascending symbol order: on equal cost the earlier one stays.
    if (!best || cost < best->FuelCost) best = Hop{p.Symbol, cost, true};
  }
  // Also the outcome for an empty list; a list that could not be read has already failed above
  // with its own cause.
  if (!best) return core::Fail(kErrUnreachable);
  return *best;
}

}  // namespace nav
