// Test and benchmark support: the agent's own components (the write queue, the
// dispatcher, the stores, the navigation router, the strategy router and ship runners)
// playing against a kosmara-sim child on loopback, in one process. Every integration
// test that plays against the sim builds its world here, so they all start the sim,
// join the game, learn the home system and wire a runner the same way; a test states
// only what differs (its strategies, its providers, what it checks).
//
//   app::testing::SimRig rig({.IdleWait = 20ms});
//   CALL(rig.StartSim());
//   CALL(rig.Join("TRADER"));                      // client, headquarters, system, waypoints
//   ship::ShipRunner* runner = CALL(rig.StartRunner("TRADER-1", provider, listeners));
//   auto stats = CALL(rig.SimGet("/_sim/stats"));
//
// When it is destroyed in a test that failed, the rig prints the sim's output and every
// record the components logged to standard error. The rig does not know the test
// framework: an executable that links halcyra_sim_rig_gtest tells it whether the running
// GoogleTest test failed (see SetFailureCheck); anywhere else FailureReport() is there
// to print.
//
// Not thread-safe: one thread drives a rig. The runners, the dispatcher and the write
// queue run on threads of their own until StopRunners() or the rig's destruction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/testing/subprocess.h"
#include "core/timeline.h"
#include "db/database.h"
#include "db/testing/temp_db.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "market/store.h"
#include "nav/router.h"
#include "nav/waypoint_cache.h"
#include "obs/log.h"
#include "obs/testing/memory_output.h"
#include "ship/runner.h"
#include "state/state_manager.h"
#include "strategy/router.h"

namespace app::testing {

// How the sim and the rig's components keep time.
enum class SimTime {
  // The real clock: the sim shortens every game duration a thousandfold and lifts its
  // rate limit, and the dispatcher allows a call per millisecond.
  kScaled,
  // One accelerated timeline shared by the sim and the components: the game's own
  // durations and its rate limit, and the dispatcher's budget of a call per second of
  // game time.
  kTimeline,
};

struct SimRigOptions {
  std::string SimPath;  // the kosmara-sim binary; empty: the one built with the rig
  SimTime Time = SimTime::kScaled;
  double Rate = 100;  // with kTimeline: game seconds per real second
  // The runners' waits when idle, after a failed action and after an unreachable
  // reroute; unset keeps the runner's own.
  std::optional<core::Duration> IdleWait;
  std::optional<core::Duration> FailureBackoff;
  std::optional<core::Duration> UnreachableBackoff;
};

// Whether to put the home system into the waypoint cache when joining; a test of the
// fleet's start-up leaves that to the fleet.
enum class CacheSeeding { kSeed, kLeaveEmpty };

class SimRig {
 public:
  // Builds the components (a fresh database included) and starts the dispatcher and
  // the write queue. The sim is not started yet.
  explicit SimRig(SimRigOptions options = {});
  // Stops the runners, the dispatcher, the write queue and the sim, then prints the
  // failure report when the failure check says the running test failed.
  ~SimRig();
  SimRig(const SimRig&) = delete;
  SimRig& operator=(const SimRig&) = delete;

  // Starts kosmara-sim on a free loopback port in the rig's time mode, with `args`
  // (more options: "--seed", "2", "--credits", ...) after those. Called once.
  core::Result<void> StartSim(const std::vector<std::string>& args = {});

  // Registers an agent with the account token and answers what the game returned,
  // without playing as it.
  core::Result<api::RegisterData> Register(const std::string& agent);
  // Plays as the agent `joined` registered: its client, headquarters and home system,
  // whose waypoints are listed and, unless told otherwise, seeded into the cache.
  core::Result<void> Adopt(const api::RegisterData& joined,
                           CacheSeeding seeding = CacheSeeding::kSeed);
  // Register, then Adopt.
  core::Result<api::RegisterData> Join(const std::string& agent,
                                       CacheSeeding seeding = CacheSeeding::kSeed);

  // Starts a runner for the ship as the game lists it now, as the fleet would, asking
  // `actions` for work and telling `listeners` what happened; `adjust` may then change
  // what the runner believes of its ship. The runner lives until StopRunners().
  core::Result<ship::ShipRunner*> StartRunner(
      const std::string& ship_symbol, ship::ActionProvider& actions,
      const ship::Listeners& listeners,
      const std::function<void(ship::ShipStatus&)>& adjust = nullptr);
  // Stops every runner and waits for its thread. A provider that blocks in NextAction
  // without regard to the runner's stop must be let go first.
  void StopRunners();

  // JSON from the sim's control routes ("/_sim/stats", "/_sim/ledger?agent=X"); an
  // error for a transport failure, a status outside 2xx or a body that is not JSON.
  core::Result<nlohmann::json> SimGet(const std::string& target) const;
  core::Result<nlohmann::json> SimPost(const std::string& target, const nlohmann::json& body) const;

  // The sim's output and the records the components logged, for a failed run.
  std::string FailureReport() const;

  // The log records with this message, parsed.
  std::vector<nlohmann::json> Records(const std::string& msg) const;

  const std::string& BaseURL() const { return base_url_; }
  // The agent played as (after Adopt): its client, headquarters, home system and the
  // home system's waypoints in the game's order.
  api::ClientWithResponses& API() { return *api_; }
  const std::shared_ptr<api::ClientWithResponses>& SharedAPI() const { return api_; }
  const std::string& Agent() const { return agent_; }
  const std::string& Headquarters() const { return hq_; }
  const std::string& SystemSymbol() const { return system_; }
  const std::vector<api::Waypoint>& Waypoints() const { return waypoints_; }

  // The components.
  core::Clock& GameClock();
  bool OnTimeline() const { return timeline_clock_.has_value(); }
  const obs::Logger& Log() const { return log_; }
  const obs::MemoryOutput& LogOutput() const { return *log_out_; }
  db::Database& Database() { return *database_; }
  db::DBWriter& Writer() { return *writer_; }
  dispatcher::Dispatcher& Dispatcher() { return *dispatcher_; }
  state::StateManager& States() { return *states_; }
  market::MarketStore& Markets() { return *markets_; }
  nav::WaypointCache& Cache() { return *cache_; }
  nav::DijkstraRouter& NavRouter() { return *nav_router_; }
  strategy::StrategyRouter& StrategyRouter() { return strategy_router_; }

 private:
  // Everything a runner works with: the one place a runner is wired.
  ship::RunnerDeps RunnerDepsFor(ship::ActionProvider& actions, const ship::Listeners& listeners);

  // Constant after construction.
  const SimRigOptions options_;
  std::optional<core::Timeline> timeline_;
  std::optional<core::TimelineClock> timeline_clock_;  // reads timeline_

  // The sim and the agent played as.
  std::unique_ptr<core::Subprocess> sim_;
  std::string base_url_;
  int sim_port_ = 0;
  std::shared_ptr<api::ClientWithResponses> registrar_;
  std::shared_ptr<api::ClientWithResponses> api_;
  std::string agent_, hq_, system_;
  std::vector<api::Waypoint> waypoints_;

  // The components, in the order they are built.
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
  strategy::StrategyRouter strategy_router_;
  std::vector<std::unique_ptr<ship::ShipRunner>> runners_;

  // Declared last: stopped first, while everything they use still exists.
  std::jthread writer_thread_;
  std::jthread dispatcher_thread_;
  std::vector<std::jthread> runner_threads_;
};

// Every waypoint of `system`, page by page, in the game's order. The listing ends at
// the total the game announces or at a short page, whichever comes first.
core::Result<std::vector<api::Waypoint>> ListSystemWaypoints(api::ClientWithResponses& client,
                                                             const std::string& system);

// Whether the running test has failed; the rig asks when it is destroyed. Replaces the
// check and returns the previous one; the default (also for null) answers no.
using FailureCheck = bool (*)();
FailureCheck SetFailureCheck(FailureCheck check);

}  // namespace app::testing
