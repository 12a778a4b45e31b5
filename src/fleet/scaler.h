// FleetScaler: decides what ship the fleet buys next and buys it. It picks a role
// for the next ship from the fleet's role counts and the last hour's trading profit,
// finds the best offer for that role at the shipyards where a ship of the fleet is
// present (only there does the game show what a shipyard sells), and places the
// purchase. It is the fleet manager's ship buyer: the scale loop decides when to buy and
// registers the new ship.
//
// Holds no mutable state: safe from any thread. Game calls go through the dispatcher
// at normal priority.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"
#include "dispatcher/dispatcher.h"
#include "nav/waypoint_cache.h"
#include "obs/log.h"
#include "strategy/role.h"

namespace fleet {

// The number of ships of each role.
using RoleCounts = std::map<strategy::ShipRole, int>;

// One ship type a shipyard offers, with what role scoring looks at.
struct ShipyardOffer {
  std::string Type;
  int64_t PurchasePrice = 0;
  int CargoCapacity = 0;  // the capacities of the cargo-hold modules added up
  std::string FrameSymbol;
  std::vector<std::string> MountSymbols;
  int FuelCapacity = 0;

  friend bool operator==(const ShipyardOffer&, const ShipyardOffer&) = default;
};

ShipyardOffer OfferFrom(const api::ShipyardShip& ship);

// Profit per hour by activity. Only trading is measured; the other two stay 0.
struct ActivityStats {
  double TradingProfitPerHour = 0;
  double MiningProfitPerHour = 0;
  double SiphoningProfitPerHour = 0;
};

// How many haulers `extractors` miners and siphoners keep busy: one each, plus one
// for every four (rounded up).
int HaulerAllowance(int extractors);

// The role the next ship should serve, given the fleet's roles and what each activity
// earns: haulers first where extractors lack them, miners once haulers are plentiful,
// then whichever activity pays, traders by default.
strategy::ShipRole BestRoleFromStats(const RoleCounts& counts, const ActivityStats& stats);

// How well an offer serves a role; higher is better. The price weighs in at one point
// per 10000 credits.
int64_t ScoreShipForRole(const strategy::ShipRole& role, const ShipyardOffer& offer);

// The credits the fleet keeps back: 50000 per ship.
int64_t CreditReserve(int fleet_size);

// Whether a purchase is worth considering: credits above the reserve, fleet below its
// largest size.
bool PurchaseConsidered(int64_t credits, int fleet_size, int max_fleet_size);

// What to buy and where; both empty when there is nothing to buy.
struct ShipChoice {
  std::string Type;
  std::string Shipyard;
};

// What the scale loop needs of a ship buyer: the largest fleet, the shipyards a probe
// may watch, what to buy next, and the purchase.
class ShipBuyer {
 public:
  virtual ~ShipBuyer() = default;
  virtual int MaxFleetSize() const = 0;
  virtual core::Result<std::vector<nav::WaypointData>> FindShipyards(std::stop_token stop,
                                                                     const std::string& system) = 0;
  virtual core::Result<ShipChoice> BestShipToBuy(
      std::stop_token stop, const RoleCounts& counts, const std::string& system,
      const std::map<std::string, std::string>& locations) = 0;
  virtual core::Result<std::string> PurchaseShip(std::stop_token stop, const std::string& type,
                                                 const std::string& shipyard) = 0;
};

class FleetScaler final : public ShipBuyer {
 public:
  static constexpr int kDefaultMaxFleetSize = 20;
  static constexpr int64_t kReservePerShip = 50000;

  // `read_db` serves the trade history; null: every activity rate reads 0.
  FleetScaler(std::shared_ptr<api::ClientWithResponses> client, dispatcher::RequestDispatcher& disp,
              db::DBTX* read_db, nav::WaypointCache& cache, core::Clock& clock, obs::Logger log,
              int max_fleet_size = kDefaultMaxFleetSize);
  FleetScaler(const FleetScaler&) = delete;
  FleetScaler& operator=(const FleetScaler&) = delete;

  int MaxFleetSize() const override { return max_fleet_size_; }

  // Trading profit of the last hour: sales minus purchases of the trade history, when
  // positive.
  ActivityStats GetActivityStats(std::stop_token stop);

  // The system's waypoints with a shipyard, in the cache's order.
  core::Result<std::vector<nav::WaypointData>> FindShipyards(std::stop_token stop,
                                                             const std::string& system) override;

  // The offers of one shipyard; empty when the game shows none (no ship of ours there).
  core::Result<std::vector<ShipyardOffer>> QueryShipyard(std::stop_token stop,
                                                         const std::string& system,
                                                         const std::string& waypoint);

  // The next ship to buy: a probe while there are fewer probes than shipyards, at the
  // first shipyard where a ship of ours is (`locations`: ship -> waypoint); otherwise
  // the best-scored offer for the chosen role across those shipyards, the first seen
  // winning a tie.
  core::Result<ShipChoice> BestShipToBuy(
      std::stop_token stop, const RoleCounts& counts, const std::string& system,
      const std::map<std::string, std::string>& locations) override;

  // Buys a ship; the new ship's symbol. A purchase is never repeated by the dispatcher.
  core::Result<std::string> PurchaseShip(std::stop_token stop, const std::string& type,
                                         const std::string& shipyard) override;

 private:
  // Constant after construction.
  const std::shared_ptr<api::ClientWithResponses> client_;
  dispatcher::RequestDispatcher& disp_;
  db::DBTX* const read_db_;
  nav::WaypointCache& cache_;
  core::Clock& clock_;
  const obs::Logger log_;
  const int max_fleet_size_;
};

}  // namespace fleet
