// Test and benchmark support: one miner played by the real pieces (a ShipRunner over
// the sim rig's components, the strategy router, the mining strategy and the group
// registry) against a kosmara-sim child on loopback, the two sharing an accelerated
// timeline so that flights and cooldowns pass in moments. Only the mining integration
// test and the mining benchmark link it.
//
// The rig belongs to the thread that made it; the runner, the dispatcher and the write
// queue run on threads of their own until it is destroyed. In a failed GoogleTest test
// it prints the sim rig's report (see app/testing/sim_rig.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "app/adapters.h"
#include "app/testing/sim_rig.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"
#include "nav/flight_times.h"
#include "obs/testing/memory_output.h"
#include "strategy/mining.h"
#include "strategy/scout.h"
#include "taskgroup/registry.h"

namespace strategy::testing {

// What one round trip brought: the units that came aboard, the units sold (as the sale
// notices told), and the ship's net credits in the sim's ledger over the trip (sales
// less refuels).
struct TripFigures {
  int Mined = 0;
  int Sold = 0;
  int64_t Credits = 0;
};

class MiningSim {
 public:
  struct Options {
    int Seed = 1;
    double Rate = 100;  // virtual seconds per real second
    std::string Agent = "DIGGER";
    // The agent's probe scans every market of the system before the miner starts, as
    // the agent's warm-up would have.
    bool WarmUp = false;
  };

  // Starts the sim, registers the agent and learns its system into the waypoint cache.
  // The miner is the agent's first ship, the command frigate with its mining laser,
  // docked at headquarters.
  static core::Result<std::unique_ptr<MiningSim>> Start(const Options& options);
  ~MiningSim();
  MiningSim(const MiningSim&) = delete;
  MiningSim& operator=(const MiningSim&) = delete;

  // Runs the miner until it has come back for its next action after `trips` sales, or
  // fails when `limit` of real time passes first. Called once.
  core::Result<void> RunTrips(int trips, std::chrono::milliseconds limit);

  // The sim's ledger of the agent ("data" of /_sim/ledger).
  core::Result<nlohmann::json> Ledger();
  core::Result<api::Ship> Ship();
  // The figures of each completed trip, in order (after RunTrips).
  core::Result<std::vector<TripFigures>> Trips();
  // Units the runner threw away (its "jettison: discarded cargo" records), in all and by
  // good.
  int UnitsJettisoned() const;
  std::map<std::string, int> UnitsJettisonedByGood() const;
  // The goods some stored market quote says a market buys.
  std::set<std::string> GoodsSomeMarketBuys();

  const std::string& ShipSymbol() const { return ship_; }
  const std::string& SystemSymbol() const { return rig_.SystemSymbol(); }
  const std::string& Headquarters() const { return rig_.Headquarters(); }
  const std::vector<api::Waypoint>& Waypoints() const { return rig_.Waypoints(); }
  core::Clock& GameClock() { return rig_.GameClock(); }
  db::Database& Database() { return rig_.Database(); }
  taskgroup::TaskGroupRegistry& Registry() { return registry_; }
  api::ClientWithResponses& API() { return rig_.API(); }
  const obs::MemoryOutput& LogOutput() const { return rig_.LogOutput(); }
  // The log records with this message, parsed.
  std::vector<nlohmann::json> Records(const std::string& msg) const { return rig_.Records(msg); }

 private:
  class Provider;
  explicit MiningSim(const Options& options);
  core::Result<void> Start();
  core::Result<void> WarmUp();

  const Options options_;
  // Outlives the rig, whose strategy router holds the mining strategy that uses it.
  taskgroup::TaskGroupRegistry registry_;
  app::testing::SimRig rig_;
  std::string ship_;
  nav::FlightTimes flight_times_;
  std::unique_ptr<app::MarketsForMining> markets_;
  std::shared_ptr<WaypointCacheLister> lister_;
  std::shared_ptr<ScoutStrategy> scout_;
  std::shared_ptr<MiningStrategy> mining_;
  std::unique_ptr<Provider> provider_;
};

}  // namespace strategy::testing
