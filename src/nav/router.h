// Fuel planning over the waypoint cache: the fuel a hop between two known waypoints
// takes, the reserve a ship keeps at its destination, and the cheapest refuel point a
// ship can still reach in one hop.
//
// DijkstraRouter holds no state of its own and is safe from any thread; its reads go
// through the cache under a stop signal that never fires. An EstimateBatch belongs to
// one thread.
#pragma once

#include <string>
#include <unordered_map>

#include "core/error.h"
#include "nav/waypoint_cache.h"

namespace nav {

// No refuel point can be reached with the fuel on board. Compare with core::Is.
extern const core::Error kErrUnreachable;

// One hop of a flight plan.
struct Hop {
  std::string WaypointSymbol;
  int FuelCost = 0;     // fuel units to reach it
  bool Refuel = false;  // the ship refuels there

  friend bool operator==(const Hop&, const Hop&) = default;
};

// The ship runner's view of the router.
class Router {
 public:
  virtual ~Router() = default;

  // The share of the tank that must remain after a hop ending at `waypoint`.
  virtual double BufferPct(const std::string& waypoint) = 0;
  virtual core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to) = 0;
  virtual core::Result<Hop> NearestRefuelPoint(const std::string& from, int current_fuel,
                                               int fuel_capacity) = 0;
  // Whether the waypoint is known to sell no fuel (neither a marketplace nor a fuel
  // station). False for a waypoint that is not known: there a refuel is worth trying.
  virtual bool KnownToSellNoFuel(const std::string& waypoint) = 0;
};

// Estimates for one batch of questions (one scoring pass over the markets, say): each
// waypoint is read from the cache once, and what was read, or the failure to read it,
// is remembered until the batch is destroyed.
class EstimateBatch {
 public:
  explicit EstimateBatch(WaypointCache& cache) : cache_(cache) {}

  // As DijkstraRouter::EstimateFuelCost.
  core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to);

 private:
  const core::Result<WaypointData>& Load(const std::string& symbol);

  WaypointCache& cache_;
  std::unordered_map<std::string, core::Result<WaypointData>> seen_;
};

class DijkstraRouter final : public Router {
 public:
  // A waypoint that serves fuel (a marketplace or a fuel station) needs a smaller
  // reserve, since the ship can top up on arrival.
  static constexpr double kRefuelBuffer = 0.1;
  static constexpr double kDefaultBuffer = 0.2;

  explicit DijkstraRouter(WaypointCache& cache) : cache_(cache) {}

  // kRefuelBuffer when the waypoint loads and serves fuel, otherwise kDefaultBuffer
  // (also when it cannot be loaded).
  double BufferPct(const std::string& waypoint) override;

  // The fuel of the hop between two cached waypoints; "estimate fuel cost: get <symbol>:
  // <cause>" naming the first of the two that could not be loaded.
  core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to) override;

  // The cheapest refuel point of `from`'s system, other than `from` itself, that the
  // ship reaches in one hop keeping a tenth of its tank; on equal cost the smaller
  // symbol. kErrUnreachable when there is none. Points that need an intermediate stop
  // are never found.
  core::Result<Hop> NearestRefuelPoint(const std::string& from, int current_fuel,
                                       int fuel_capacity) override;

  // True when the waypoint loads and has neither a marketplace nor a fuel station.
  bool KnownToSellNoFuel(const std::string& waypoint) override;

  // A batch of estimates over this router's cache.
  EstimateBatch Batch() { return EstimateBatch(cache_); }

 private:
  WaypointCache& cache_;
};

}  // namespace nav
