/*
 * Puts the running game together from the services handed in, starts it and takes it down again.
 * Start creates the strategies, then the fleet and contract manager on top of them, bootstraps the
 * fleet, and only then adds the metrics, dashboard, background loops and reset detector. The parts
 * keep references and raw pointers to one another, so each has to exist before the ones that take
 * it. Notices from the fleet pass through one provider to the models, the trade plan and the
 * recorders. The stop source root_ is shared by the loops, except the dashboard's, which ends
 * through the server's Shutdown.
 */
#include "app/game.h"

#include <random>
#include <utility>

#include "api/client.h"
#include "db/queries.h"
#include "dispatcher/call.h"
#include "reset/reset.h"
#include "server/providers.h"
#include "strategy/role.h"

namespace app {

namespace {

// Reaches the learner only when the services report a reset at start-up; on other starts the
// loaded table is used as it was stored.
constexpr double kResetDecayFactor = 0.7;
constexpr int kMaxFleetSize = 20;

}  // namespace

// Only keeps what it is given. The components stay null until Start builds them, which is why the
// destructor and StopFleet test their pointers first.
Game::Game(Services& services, core::Clock& clock, obs::Logger log, reset::ExitFunc exit,
           GameWiring wiring)
    : services_(services),
      clock_(clock),
      log_(std::move(log)),
      exit_(std::move(exit)),
      wiring_(wiring),
      root_(services.RootStop()) {}

// Also runs after a Start that failed part-way, so server_ or fleet_ may still be null. The stop
// request goes first, so that loops watching root_ are already on their way out when the server
// and the runners are told to stop.
Game::~Game() {
  root_.request_stop();
  if (server_) server_->Shutdown();
  if (fleet_) fleet_->StopAll();
}

template <class F>
void Game::Spawn(F&& loop) {
  // The thread's own stop token is ignored: a loop ends through the root_ token it captured, or,
  // for the dashboard, through Shutdown. A new loop that watches neither would never be told to
  // stop.
  loops_.emplace_back([loop = std::forward<F>(loop)](std::stop_token) mutable { loop(); });
}

// Unlike the destructor's StopAll, this waits for the runners. The limit is the request time limit
// plus five seconds, so a runner caught in the middle of a request can see that request time out
// and still finish within the wait.
void Game::StopFleet() {
  constexpr core::Duration kRunnersStopLimit =
      api::kDefaultRequestTimeout + std::chrono::seconds(5);
  if (fleet_ && !fleet_->StopAllAndWait(kRunnersStopLimit)) {
    log_.Warn("some ship runners did not stop in time; stopping without them");
  }
  // Comes after the wait because credits_ is one of the sinks the runners' notices reach; flushing
  // earlier could miss what their last actions reported.
  if (credits_) credits_->Flush();
}

// The order matters: the fleet takes pointers to the strategies, the dashboard's metrics page
// reads metrics_, and the loops use nearly all of it. Both steps that can fail come before
// StartLoops, so an error returns with none of this class's loops running.
core::Result<void> Game::Start() {
  BuildStrategies();
  BuildFleet();
  if (auto ok = Bootstrap(); !ok) return ok;
  BuildMetrics();
  if (auto ok = StartDashboard(); !ok) return ok;
  StartLoops();
  StartResetDetector();
  return {};
}

// Call only after a successful Start, since it dereferences fleet_. The two intervals are plain
// text, not read from the timers, so they must be edited by hand when a timer changes.
void Game::LogReady() {
  log_.Info("halcyra ready — all systems initialized",
            {{"ships", fleet_->ShipCount()},
             {"dashboard", services_.Config().DashboardAddr},
             {"sync_interval", "5m"},
             {"reset_poll_interval", "30s"},
             {"rl_engine", wiring_.HeuristicRoutes ? "heuristic" : "q-learning"},
             {"contracts", "enabled"}});
}

// The stores, the group registry and every strategy, up to the router that serves
// them by role.
void Game::BuildStrategies() {
  db::Database& db = services_.Database();
  db::DBWriter& writer = services_.Writer();
  events::EventBus& bus = services_.Bus();
  // Besides serving the loads below, this token is stored in WatchForProbes and MarketsForMining,
  // because the interfaces they implement pass no token of their own to the store reads.
  const std::stop_token stop = root_.get_token();

  states_ = std::make_unique<state::StateManager>(clock_, log_);
  cache_ = std::make_unique<nav::WaypointCache>(db, writer);
  nav_router_ = std::make_unique<nav::DijkstraRouter>(*cache_);
  markets_ = std::make_unique<market::MarketStore>(db, writer, clock_);
  warmup_ = std::make_unique<market::WarmupMonitor>(*markets_, *cache_);
  // One registry serves the miners, the siphoners and, through GroupsAdapter, the fleet and the
  // contract manager, so a survey or sell waypoint set by one is set in the object the others use.
  registry_ = std::make_unique<taskgroup::TaskGroupRegistry>();
  groups_ = std::make_unique<GroupsAdapter>(*registry_);
  lister_ = std::make_shared<strategy::WaypointCacheLister>(*cache_);

  // The learner stores the universe's reset date with every episode: the date the
  // start-up reset check has just read, so the status document is read once.
  learner_ = std::make_unique<strategy::QLearner>(db, &writer, &bus, clock_, services_.ResetDate(),
                                                  log_, std::random_device{}());
  // Losing what was learnt is not fatal: a failed load is logged and start-up goes on. The market
  // model below is treated the same way.
  if (auto loaded = learner_->LoadQTable(stop); !loaded) {
    log_.Warn("failed to load Q-table, starting fresh", {{"error", loaded.error()}});
  }
  if (services_.WasReset()) {
    if (auto decayed = learner_->ApplyDecay(stop, kResetDecayFactor); !decayed) {
      log_.Warn("failed to apply Q-table decay", {{"error", decayed.error()}});
    }
    log_.Info("rl: Q-table decayed for new reset", {{"factor", kResetDecayFactor}});
  }

  estimator_ = std::make_unique<market::RouterEstimator>(*nav_router_);
  prices_ = std::make_unique<strategy::StoreTradePrices>(*markets_);
  scan_rows_ = std::make_unique<ScanRowsFromStore>(*markets_);
  market_model_ = std::make_unique<market::MarketModel>(*scan_rows_, db, &writer, clock_, log_);
  if (auto loaded = market_model_->Load(stop); !loaded) {
    log_.Warn("failed to load the market model, starting fresh", {{"error", loaded.error()}});
  }
  // Nothing is loaded here. The figures come in as notices, since this object is one of the
  // provider's sinks, and the trade plan, the miners and the contract manager all read this same
  // instance.
  flight_times_ = std::make_unique<nav::FlightTimes>();
  model_for_plan_ = std::make_unique<ModelForPlan>(*market_model_);
  flights_for_plan_ = std::make_unique<FlightsForPlan>(*flight_times_, services_.Dispatcher());
  // The heuristic plays the same plan on the scorer's estimates alone.
  strategy::RoutePolicy& policy =
      wiring_.HeuristicRoutes ? static_cast<strategy::RoutePolicy&>(heuristic_) : *learner_;
  // policy refers to heuristic_ or to the learner, both owned by this object, so the plan's
  // reference outlasts this function.
  plan_ = std::make_unique<strategy::TradePlan>(*model_for_plan_, *flights_for_plan_, *estimator_,
                                                policy, log_);
  // In heuristic mode the strategy gets a null learner, but learner_ itself is still built,
  // because the metrics and the dashboard dereference it whichever mode is chosen.
  trading_ = std::make_shared<strategy::TradingStrategy>(
      prices_.get(), *estimator_, *plan_, wiring_.HeuristicRoutes ? nullptr : learner_.get(), &bus,
      log_);

  // A probe scans its market as often as the plan's use of it calls for; the scouts
  // rescan the markets whose stored prices are the oldest first.
  watch_for_probes_ = std::make_unique<WatchForProbes>(*markets_, *plan_, clock_, stop);
  probes_ = std::make_shared<strategy::ProbeStrategy>(
      clock_, strategy::ProbeStrategy::kDefaultRefreshInterval, watch_for_probes_.get());
  scouts_ = std::make_shared<strategy::ScoutStrategy>(
      *lister_, "", clock_, log_, strategy::ScoutStrategy::kDefaultRescanInterval,
      std::vector<strategy::ScoutOption>{
          strategy::WithProbeChecker(strategy::EnoughProbesDeployed(*probes_)),
          strategy::WithMarketWatch(watch_for_probes_.get())});
  markets_for_mining_ = std::make_unique<MarketsForMining>(*markets_, *flight_times_, stop);
  mining_ = std::make_shared<strategy::MiningStrategy>(*registry_, lister_,
                                                       markets_for_mining_.get(), log_, stop);
  siphon_ = std::make_shared<strategy::SiphonStrategy>(*registry_);

  router_ = std::make_unique<strategy::StrategyRouter>();
  router_->RegisterStrategy(strategy::kRoleScout, scouts_);
  router_->RegisterStrategy(strategy::kRoleTrader, trading_);
  // Miners and haulers are registered with the same object, so both roles work from one shared
  // state.
  router_->RegisterStrategy(strategy::kRoleMiner, mining_);
  router_->RegisterStrategy(strategy::kRoleHauler, mining_);
  router_->RegisterStrategy(strategy::kRoleSiphoner, siphon_);
  router_->RegisterStrategy(strategy::kRoleProbe, probes_);
}

// The fleet scaler and manager, the contract manager, and what ties them to the
// strategies.
void Game::BuildFleet() {
  const auto& client = services_.Client();
  scaler_ = std::make_unique<fleet::FleetScaler>(
      client, services_.Dispatcher(), &services_.Database(), *cache_, clock_, log_, kMaxFleetSize);
  credits_ = std::make_unique<history::CreditsRecorder>(services_.Writer(), clock_, log_);
  tally_ = std::make_unique<metrics::TradeTally>();
  // The credits read from the agent also bound what the traders plan to spend.
  credits_reader_ = std::make_unique<fleet::CreditsReader>(
      client, services_.Dispatcher(), clock_, [this](int64_t credits) {
        // A direct read of the agent does not arrive as a ship's notice, so the tally and the plan
        // are told here by hand.
        tally_->RecordCredits(credits);
        plan_->Notify(notice::CreditsSeen{"", credits});
      });
  // The sinks are raw pointers, so each must be built above this line and live as long as the
  // provider. Having the credits reader among them lets credits seen in ships' answers refresh its
  // figure without another read.
  provider_ = std::make_unique<NotifyingProvider>(
      *router_, std::vector<notice::NoticeSink*>{
                    market_model_.get(), flight_times_.get(), plan_.get(), router_.get(),
                    credits_.get(), credits_reader_.get(), &services_.Bus(), tally_.get()});
  trading_for_fleet_ = std::make_unique<TradingForFleet>(*trading_);
  probes_for_fleet_ = std::make_unique<ProbesForFleet>(*probes_);
  router_for_fleet_ = std::make_unique<RouterForFleet>(*router_, mining_.get());
  work_for_fleet_ = std::make_unique<WorkForFleet>(*plan_, *markets_, clock_);
  warmup_for_fleet_ = std::make_unique<WarmupForFleet>(*warmup_);
  strategies_for_fleet_ = std::make_unique<StrategiesForFleet>(*scouts_, *mining_, *trading_, log_);
  // provider_ fills two places: as Actions it stands in front of the strategy router, and as
  // Notices it receives what the fleet reports.
  fleet_ = std::make_unique<fleet::FleetManager>(fleet::FleetDeps{
      .Dispatcher = services_.Dispatcher(),
      .States = *states_,
      .Writer = services_.Writer(),
      .Router = *nav_router_,
      .Cache = *cache_,
      .Client = client,
      .Actions = *provider_,
      .Markets = *markets_,
      .Credits = *credits_reader_,
      .Clock = clock_,
      .Log = log_,
      .Notices = provider_.get(),
      .Roles = router_for_fleet_.get(),
      .Buyer = scaler_.get(),
      .Work = work_for_fleet_.get(),
      .Warmup = warmup_for_fleet_.get(),
      .Groups = groups_.get(),
      .Probes = probes_for_fleet_.get(),
      .Listener = strategies_for_fleet_.get(),
  });

  roles_ = std::make_unique<contract::RouterRoleAssigner>(*router_);
  contract_api_ = std::make_unique<contract::ClientContractAPI>(*client, services_.Dispatcher());
  plan_for_contracts_ = std::make_unique<PlanForContracts>(*plan_);
  flights_for_contracts_ = std::make_unique<FlightsForContracts>(*estimator_, *flight_times_);
  contracts_ = std::make_unique<contract::ContractManager>(contract::ManagerDeps{
      .API = *contract_api_,
      .Markets = *markets_,
      .Groups = *groups_,
      .Roles = roles_.get(),
      // The credits the ships' answers last reported serve; only a stale figure costs a
      // read of the agent.
      .Credits =
          [this] {
            return credits_reader_->Recent(root_.get_token(), fleet::FleetManager::kCreditsMaxAge);
          },
      .Ships =
          [this] {
            // Made afresh on each call from the runners of that moment, so a ship that has joined
            // since the last call is included, while a table already handed out does not change.
            contract::ShipTable ships;
            for (auto& [symbol, runner] : fleet_->GetShipRunners()) {
              ships.emplace(symbol, std::make_shared<RunnerAccessor>(runner));
            }
            return ships;
          },
      .Trading = *plan_for_contracts_,
      .Flights = *flights_for_contracts_,
      .Clock = clock_,
      .Log = log_,
  });
}

// Passes root_'s token, so a stop requested during start-up can reach the fleet's calls too.
core::Result<void> Game::Bootstrap() {
  log_.Info("bootstrapping fleet state from API");
  if (auto ok = fleet_->Bootstrap(root_.get_token()); !ok) {
    return core::Fail(core::Wrap(ok.error(), "fleet bootstrap failed"));
  }
  log_.Info("fleet bootstrap complete", {{"ships", fleet_->ShipCount()}});
  return {};
}

// The metrics' sources over the components built so far, and the collector.
void Game::BuildMetrics() {
  calls_for_metrics_ = std::make_unique<CallsForMetrics>(
      services_.Calls(), services_.GameTransport(), services_.Dispatcher());
  fleet_for_metrics_ = std::make_unique<FleetForMetrics>(*fleet_, *router_, *tally_, clock_);
  activity_for_metrics_ = std::make_unique<ActivityForMetrics>(*tally_, services_.Calls());
  learner_for_metrics_ = std::make_unique<LearnerForMetrics>(*learner_);
  plumbing_for_metrics_ = std::make_unique<PlumbingForMetrics>(services_.Writer(), services_.Bus());
  metrics_ = std::make_unique<metrics::Collector>(metrics::Sources{
      .Calls = calls_for_metrics_.get(),
      .Fleet = fleet_for_metrics_.get(),
      .Activity = activity_for_metrics_.get(),
      .Learner = learner_for_metrics_.get(),
      .Plumbing = plumbing_for_metrics_.get(),
      .Process = [] { return metrics::ReadProcess(); },
  });
}

core::Result<void> Game::StartDashboard() {
  auto files = server::DashboardFiles();
  if (!files) return core::Fail(core::Wrap(files.error(), "failed to load embedded SPA"));
  db::Database& db = services_.Database();
  // Constructing the server does not yet serve pages; the first loop in StartLoops does that. The
  // callbacks capture this and read trading_, metrics_ and learner_ at request time, so those must
  // already be built.
  server_ = std::make_unique<server::Server>(
      services_.Config().DashboardAddr, services_.Bus(), std::move(*files),
      server::Providers{
          .State = server::FleetStateProvider(db, [this] { return RoutesForDashboard(*trading_); }),
          .Waypoints = server::HomeWaypointsProvider(db, *cache_),
          .History = server::CreditHistoryProvider(db, clock_),
          .Trades = server::TradeLedgerProvider(db, clock_),
          .Metrics = [this](std::stop_token) -> core::Result<server::MetricsPage> {
            return server::MetricsPage{metrics_->Scrape(), metrics::kExpositionContentType};
          },
          .Learner = [this](std::stop_token) -> core::Result<server::LearnerSnapshot> {
            return LearnerForDashboard(*learner_);
          },
      },
      clock_);
  return {};
}

void Game::StartLoops() {
  const std::stop_token stop = root_.get_token();
  // Takes no stop token: this loop relies on the destructor calling Shutdown.
  Spawn([this] { server::Serve(*server_, services_.Config().DashboardAddr, log_); });
  Spawn([this, stop] { fleet_->RunScaleLoop(stop); });
  Spawn([this, stop] { fleet_->RunWarmupTransition(stop); });
  Spawn([this, stop] { fleet::RunRouteRefresh(stop, *trading_for_fleet_, clock_, log_); });
  Spawn([this, stop] { contracts_->Run(stop); });
  Spawn([this, stop] { credits_->Run(stop); });
  log_.Info("contract manager started", {{"poll_interval", "5m"}});
  Spawn([this, stop] {
    states_->RunPeriodicSync(stop, [this](std::stop_token s) { return SyncShips(std::move(s)); });
  });
}

// Runs last because the detector needs the finished fleet. Its callbacks let it stop the loops
// through root_, drain the services and leave through exit_.
void Game::StartResetDetector() {
  fleet_for_reset_ = std::make_unique<FleetForReset>(*fleet_);
  detector_ = std::make_unique<reset::ResetDetector>(
      services_.Database(), services_.Config().APIBaseURL, *fleet_for_reset_,
      [this] { root_.request_stop(); },
      // The same bounded drain of the write queue as the orderly shutdown's.
      [this] { services_.Close(); }, exit_, clock_, log_, reset::DetectorTimings{},
      &services_.CallRecorder());
  const std::stop_token stop = root_.get_token();
  Spawn([this, stop] { detector_->Run(stop); });
  // The one connection made after construction (see Dispatcher::SetOnResetSignal): the
  // detector stops a fleet built on the dispatcher, so it cannot exist before it.
  services_.Dispatcher().SetOnResetSignal([this] { detector_->TriggerExit(); });
  log_.Info("reset detector started", {{"poll_interval", "30s"}});
}

core::Result<bool> Game::SyncShips(std::stop_token stop) {
  auto found = fleet_->SyncWithGame(stop);
  if (!found) return core::Fail(core::Wrap(found.error(), "fetch ships"));
  log_.Info("periodic sync: fetched ships",
            {{"found", *found}, {"active_ships", fleet_->ShipCount()}});
  // The ship count is read when the writer runs this function, so it can differ from the one
  // logged just above if a ship joins in between. A failed insert is returned as an error even
  // though the fleet has already been synced.
  auto logged = services_.Writer().Exec(stop, [this](std::stop_token s, db::Database& db) {
    return db::Queries(db).InsertSyncLog(s, fleet_->ShipCount());
  });
  if (!logged) return core::Fail(logged.error());
  return *found;
}

}  // namespace app
