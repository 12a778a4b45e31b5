// Game: the game-playing half of the process, built on top of the services in a fixed
// order: the stores, the strategies and their router, the fleet manager and scaler,
// the contract manager; then the fleet is bootstrapped from the game (which starts one
// runner per ship), the dashboard and the background loops are started, and the
// reset detector watches for a new universe. The dashboard also serves the metrics,
// read from the components at each scrape. Every connection between components is
// made here and nowhere else.
//
// Not thread-safe: Start and StopFleet are called from the main thread. The
// components are shared with the threads started here as their own headers say.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "app/metrics_adapters.h"
#include "app/notifying_provider.h"
#include "app/services.h"
#include "app/wiring.h"
#include "contract/manager.h"
#include "core/clock.h"
#include "core/error.h"
#include "fleet/credits.h"
#include "fleet/fleet.h"
#include "fleet/route_refresh.h"
#include "fleet/scaler.h"
#include "history/credits_recorder.h"
#include "market/routes.h"
#include "market/store.h"
#include "market/warmup.h"
#include "metrics/collector.h"
#include "metrics/trade_tally.h"
#include "nav/router.h"
#include "nav/waypoint_cache.h"
#include "obs/log.h"
#include "reset/detector.h"
#include "server/server.h"
#include "state/state_manager.h"
#include "strategy/learner.h"
#include "strategy/mining.h"
#include "strategy/probe.h"
#include "strategy/router.h"
#include "strategy/scout.h"
#include "strategy/siphon.h"
#include "strategy/trading.h"
#include "taskgroup/registry.h"

namespace app {

class Game {
 public:
  // `exit` ends the process with a status when the universe is reset.
  Game(Services& services, core::Clock& clock, obs::Logger log, reset::ExitFunc exit,
       GameWiring wiring = {});
  // Fires the root stop signal, stops the fleet and the dashboard, and waits for the
  // loops started here.
  ~Game();
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // Builds and starts everything, logging each step. A failure that must end the start ("fleet
  // bootstrap failed", "failed to load embedded SPA") comes back with that text and the cause; the
  // loops already started keep running until the root stop signal fires.
  core::Result<void> Start();
  // Logs "halcyra ready — all systems initialized" with the fleet's size and settings.
  void LogReady();

  // Stops every ship runner and waits for them to end, so that a game call already
  // with the game is answered and what it did recorded, then queues the credits value
  // still held back (the orderly shutdown, before the write queue stops). The wait is
  // bounded by the game client's time limit on one request, with a little room.
  void StopFleet();

  fleet::FleetManager& Fleet() { return *fleet_; }

 private:
  void BuildStrategies();
  void BuildFleet();
  core::Result<void> Bootstrap();
  void BuildMetrics();
  core::Result<void> StartDashboard();
  void StartLoops();
  void StartResetDetector();
  // One periodic sync: fetches the fleet through the dispatcher and records it.
  core::Result<bool> SyncShips(std::stop_token stop);
  template <class F>
  void Spawn(F&& loop);

  // Constant after construction.
  Services& services_;
  core::Clock& clock_;
  const obs::Logger log_;
  const reset::ExitFunc exit_;
  const GameWiring wiring_;
  std::stop_source root_;

  // Built by Start, in this order.
  std::unique_ptr<state::StateManager> states_;
  std::unique_ptr<nav::WaypointCache> cache_;
  std::unique_ptr<nav::DijkstraRouter> nav_router_;
  std::unique_ptr<market::MarketStore> markets_;
  std::unique_ptr<market::WarmupMonitor> warmup_;
  std::unique_ptr<taskgroup::TaskGroupRegistry> registry_;
  std::unique_ptr<GroupsAdapter> groups_;
  std::shared_ptr<strategy::WaypointCacheLister> lister_;
  std::unique_ptr<strategy::QLearner> learner_;
  strategy::HeuristicPolicy heuristic_;
  std::unique_ptr<market::RouterEstimator> estimator_;
  std::unique_ptr<strategy::StoreTradePrices> prices_;
  std::unique_ptr<ScanRowsFromStore> scan_rows_;
  std::unique_ptr<market::MarketModel> market_model_;
  std::unique_ptr<nav::FlightTimes> flight_times_;
  std::unique_ptr<ModelForPlan> model_for_plan_;
  std::unique_ptr<FlightsForPlan> flights_for_plan_;
  std::unique_ptr<strategy::TradePlan> plan_;
  std::shared_ptr<strategy::TradingStrategy> trading_;
  std::unique_ptr<WatchForProbes> watch_for_probes_;
  std::shared_ptr<strategy::ProbeStrategy> probes_;
  std::shared_ptr<strategy::ScoutStrategy> scouts_;
  std::unique_ptr<MarketsForMining> markets_for_mining_;
  std::shared_ptr<strategy::MiningStrategy> mining_;
  std::shared_ptr<strategy::SiphonStrategy> siphon_;
  std::unique_ptr<strategy::StrategyRouter> router_;
  std::unique_ptr<fleet::FleetScaler> scaler_;
  std::unique_ptr<history::CreditsRecorder> credits_;
  std::unique_ptr<metrics::TradeTally> tally_;
  std::unique_ptr<NotifyingProvider> provider_;
  std::unique_ptr<fleet::CreditsReader> credits_reader_;
  std::unique_ptr<TradingForFleet> trading_for_fleet_;
  std::unique_ptr<ProbesForFleet> probes_for_fleet_;
  std::unique_ptr<RouterForFleet> router_for_fleet_;
  std::unique_ptr<WarmupForFleet> warmup_for_fleet_;
  std::unique_ptr<StrategiesForFleet> strategies_for_fleet_;
  std::unique_ptr<WorkForFleet> work_for_fleet_;
  std::unique_ptr<fleet::FleetManager> fleet_;
  std::unique_ptr<contract::RouterRoleAssigner> roles_;
  std::unique_ptr<contract::ClientContractAPI> contract_api_;
  std::unique_ptr<PlanForContracts> plan_for_contracts_;
  std::unique_ptr<FlightsForContracts> flights_for_contracts_;
  std::unique_ptr<contract::ContractManager> contracts_;
  std::unique_ptr<CallsForMetrics> calls_for_metrics_;
  std::unique_ptr<FleetForMetrics> fleet_for_metrics_;
  std::unique_ptr<ActivityForMetrics> activity_for_metrics_;
  std::unique_ptr<LearnerForMetrics> learner_for_metrics_;
  std::unique_ptr<PlumbingForMetrics> plumbing_for_metrics_;
  std::unique_ptr<metrics::Collector> metrics_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<FleetForReset> fleet_for_reset_;
  std::unique_ptr<reset::ResetDetector> detector_;

  // The background loops; declared last so they are joined before anything they use
  // is destroyed.
  std::vector<std::jthread> loops_;
};

}  // namespace app
