// FleetScaler: the fleet's ship buyer. It lists the shipyards, reads what one offers
// (the game shows that only while a ship of ours is there), measures what trading and
// mining earned in the last hour, and places a purchase. Which ship to buy, and whether
// it repays its price, is decided by ChoosePurchase below; the scale loop (fleet.h)
// puts it together and registers the new ship.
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

// Profit per game hour of the last hour's trades: the fleet's trading, and what one
// miner earned on average (0 without miners).
struct ActivityStats {
  double TradingProfitPerHour = 0;
  double MiningProfitPerHour = 0;
};

// The role a ship of this offer would serve: a miner or siphoner by its mounts, a probe
// by its type, a trader when it has a hold; empty when it would serve none.
strategy::ShipRole RoleForOffer(const ShipyardOffer& offer);

// The credits the fleet keeps back: 50000 per ship.
int64_t CreditReserve(int fleet_size);

// An offer as the scaler weighs it: where it is sold, the role the ship would take and
// what the work waiting for that role is expected to earn per game hour (0: none).
struct Candidate {
  ShipyardOffer Offer;
  std::string Shipyard;
  strategy::ShipRole Role;
  double PerHour = 0;
  // A probe whose market is waiting to be watched; probes earn nothing themselves.
  bool WantedProbe = false;
};

// What the scaler makes of the offers: buy one, wait until the credits can pay for the
// one it wants, or nothing, because no role has work that repays a ship.
struct PurchaseDecision {
  enum class Verdict { kBuy, kWaitForCredits, kNoWork };
  Verdict Outcome = Verdict::kNoWork;
  Candidate Pick;             // kBuy and kWaitForCredits
  double PaybackHours = 0;    // of the pick; 0 for a probe
  int64_t CreditsNeeded = 0;  // kWaitForCredits: the credits that would allow it
};

// The ship the fleet should buy next. An earner (a ship whose role has work) qualifies
// when its price is repaid within `horizon_hours` of its expected profit; the one
// repaid soonest comes first. A wanted probe comes only when no earner qualifies, the
// cheapest first. The chosen ship is bought only if the credits after the purchase stay
// above `keep` (the reserve and the traders' working capital); otherwise the scaler
// waits for it rather than buying a lesser ship.
PurchaseDecision ChoosePurchase(int64_t credits, int64_t keep,
                                const std::vector<Candidate>& candidates, double horizon_hours);

// A ship just bought, and the agent's credits the purchase's answer reported.
struct BoughtShip {
  std::string Symbol;
  int64_t Credits = 0;
};

// What the scale loop needs of a ship buyer: the largest fleet, the shipyards, what a
// shipyard offers, and the purchase.
class ShipBuyer {
 public:
  virtual ~ShipBuyer() = default;
  virtual int MaxFleetSize() const = 0;
  virtual core::Result<std::vector<nav::WaypointData>> FindShipyards(std::stop_token stop,
                                                                     const std::string& system) = 0;
  virtual core::Result<std::vector<ShipyardOffer>> QueryShipyard(std::stop_token stop,
                                                                 const std::string& system,
                                                                 const std::string& waypoint) = 0;
  // Trading and mining profit of the last hour; `roles` names each ship's role.
  virtual ActivityStats GetActivityStats(
      std::stop_token stop, const std::map<std::string, strategy::ShipRole>& roles) = 0;
  virtual core::Result<BoughtShip> PurchaseShip(std::stop_token stop, const std::string& type,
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

  // The last hour's trade history: the fleet's sales minus its purchases, when positive,
  // and the same for the ships `roles` names miners, divided among them.
  ActivityStats GetActivityStats(std::stop_token stop,
                                 const std::map<std::string, strategy::ShipRole>& roles) override;

  // The system's waypoints with a shipyard, in the cache's order.
  core::Result<std::vector<nav::WaypointData>> FindShipyards(std::stop_token stop,
                                                             const std::string& system) override;

  // The offers of one shipyard; empty when the game shows none (no ship of ours there).
  core::Result<std::vector<ShipyardOffer>> QueryShipyard(std::stop_token stop,
                                                         const std::string& system,
                                                         const std::string& waypoint) override;

  // Buys a ship; the new ship's symbol and the credits left. A purchase is never
  // repeated by the dispatcher.
  core::Result<BoughtShip> PurchaseShip(std::stop_token stop, const std::string& type,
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
