// Test and benchmark support: one miner played by the real pieces (a ShipRunner over
// the dispatcher, the write queue and the stores, the strategy router, the mining
// strategy and the group registry) against a kosmara-sim child on loopback, the two
// sharing an accelerated timeline so that flights and cooldowns pass in moments.
// Only the mining integration test and the mining benchmark link it.
//
// The rig belongs to the thread that made it; the runner, the dispatcher and the write
// queue run on threads of their own until it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/testing/subprocess.h"
#include "core/timeline.h"
#include "db/database.h"
#include "db/testing/temp_db.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "market/store.h"
#include "nav/router.h"
#include "nav/waypoint_cache.h"
#include "obs/testing/memory_output.h"
#include "ship/runner.h"
#include "state/state_manager.h"
#include "strategy/mining.h"
#include "strategy/router.h"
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
    std::string SimPath;
    int Seed = 1;
    double Rate = 100;  // virtual seconds per real second
    std::string Agent = "DIGGER";
  };

  // Starts the sim, registers the agent, learns its system into the waypoint cache and
  // starts the dispatcher and the write queue. The miner is the agent's first ship,
  // the command frigate with its mining laser, docked at headquarters.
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
  // Units the runner threw away (its "jettison: discarded cargo" records).
  int UnitsJettisoned() const;

  const std::string& ShipSymbol() const { return ship_; }
  const std::string& SystemSymbol() const { return system_; }
  const std::string& Headquarters() const { return hq_; }
  const std::vector<api::Waypoint>& Waypoints() const { return waypoints_; }
  core::Clock& GameClock() { return *clock_; }
  db::Database& Database() { return *database_; }
  taskgroup::TaskGroupRegistry& Registry() { return registry_; }
  api::ClientWithResponses& API() { return *api_; }
  const obs::MemoryOutput& LogOutput() const { return *log_out_; }
  // The log records with this message, parsed.
  std::vector<nlohmann::json> Records(const std::string& msg) const;

 private:
  class Provider;
  explicit MiningSim(const Options& options);
  core::Result<void> Start();
  core::Result<nlohmann::json> SimGet(const std::string& path);

  const Options options_;
  const core::Timeline timeline_;
  std::unique_ptr<core::TimelineClock> clock_;
  std::unique_ptr<core::Subprocess> sim_;
  std::string base_url_;
  std::shared_ptr<api::ClientWithResponses> api_;
  std::string ship_, hq_, system_;
  std::vector<api::Waypoint> waypoints_;

  std::shared_ptr<obs::MemoryOutput> log_out_ = std::make_shared<obs::MemoryOutput>();
  obs::Logger log_;
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<db::DBWriter> writer_;
  std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
  std::unique_ptr<state::StateManager> states_;
  std::unique_ptr<market::MarketStore> markets_;
  std::unique_ptr<nav::WaypointCache> cache_;
  std::unique_ptr<nav::DijkstraRouter> nav_router_;
  taskgroup::TaskGroupRegistry registry_;
  std::shared_ptr<MiningStrategy> mining_;
  StrategyRouter router_;
  std::unique_ptr<Provider> provider_;
  std::unique_ptr<ship::ShipRunner> runner_;
  std::jthread writer_thread_;
  std::jthread dispatcher_thread_;
  std::jthread runner_thread_;
};

}  // namespace strategy::testing
