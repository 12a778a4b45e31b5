// FleetManager: owns the ship runners and the fleet-wide role policy. It learns the
// fleet from the game at start-up (Bootstrap), starts one runner per ship on a thread
// of its own, gives ships roles from their equipment, moves haulers to trading when
// no extractor needs them, ends the market warm-up by giving scouts their roles back,
// keeps the trading routes fresh and grows the fleet (the scale loop, with
// FleetScaler).
//
// Thread-safety: the Set*/On* wiring calls are made once, before Bootstrap and before
// any loop starts; the collaborators they name are constant afterwards. Bootstrap runs
// on the start-up thread. Everything else may be called from any thread: the runner
// table, the home system and the recorded roles are guarded by mu_. The role walks call
// the strategy router while holding mu_ (lock order: fleet manager, then strategy
// router; the router never calls back).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/stop.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "fleet/scaler.h"
#include "market/store.h"
#include "market/warmup.h"
#include "nav/fuel.h"
#include "nav/router.h"
#include "nav/waypoint_cache.h"
#include "obs/log.h"
#include "notice/notice.h"
#include "ship/runner.h"
#include "state/state_manager.h"
#include "strategy/role.h"
#include "strategy/router.h"
#include "taskgroup/group.h"

namespace fleet {

// What the fleet reads of one ship from the game's record of it.
struct ShipSummary {
  std::string Symbol;
  std::string NavStatus;  // "DOCKED", "IN_ORBIT", "IN_TRANSIT"
  std::string FlightMode;
  std::string WaypointSymbol;
  std::string DestSymbol;
  core::TimePoint ArrivalTime{};
  core::TimePoint CooldownExpiry{};  // zero when no cooldown runs
  int FuelCurrent = 0;               // never above a capacity above 0
  int FuelCapacity = 0;
  int CargoFuelUnits = 0;
  std::string Role;  // the game's registration role, e.g. "COMMAND"
  std::string Frame;
  std::vector<std::string> Mounts;
  int CargoCapacity = 0;
  int CargoUsed = 0;

  friend bool operator==(const ShipSummary&, const ShipSummary&) = default;
};

ShipSummary SummaryFrom(const api::Ship& ship);

// The equipment role inference looks at.
struct ShipCapabilities {
  std::string Frame;
  std::vector<std::string> Mounts;
  int CargoCapacity = 0;
};

// A probe frame makes a probe; a mining mount a miner; a siphon mount a siphoner;
// otherwise a hold of 40 units or more a hauler, a smaller one a trader.
strategy::ShipRole InferRole(const ShipCapabilities& caps);

// What the fleet needs of the trading strategy: a fresh route list, and where a newly
// bought ship is and how much it can carry.
class RouteRefresher {
 public:
  virtual ~RouteRefresher() = default;
  virtual core::Result<void> RefreshRoutes(std::stop_token stop, int cargo_capacity) = 0;
};
class ShipInfoSink {
 public:
  virtual ~ShipInfoSink() = default;
  virtual void SetShipInfo(const std::string& ship, const std::string& waypoint, int cargo_capacity,
                           int cargo_used) = 0;
};

// What the fleet needs of the probe strategy: where each probe stands and which market
// it should watch.
class ProbePoster {
 public:
  virtual ~ProbePoster() = default;
  virtual void SetShipLocation(const std::string& ship, const std::string& waypoint) = 0;
  virtual void SetTargetWaypoint(const std::string& ship, const std::string& waypoint) = 0;
};

// What the survey recorder needs of the extraction group registry.
class SurveyGroups {
 public:
  virtual ~SurveyGroups() = default;
  virtual std::optional<taskgroup::ExtractionGroup> GetGroupForShip(const std::string& ship) = 0;
  virtual void SetSurvey(const std::string& group_id, const std::string& signature,
                         core::TimePoint expires_at) = 0;
};

// The runners' survey callback: a new survey becomes the active survey of the
// surveying ship's group; a ship without a group is ignored.
ship::SurveyCompleteFunc SurveyRecorder(SurveyGroups& groups);

// The periods of the fleet's loops and the waits handed to every runner. The defaults
// are the system's; only tests pass others.
struct FleetTimings {
  core::Duration ScaleInterval = std::chrono::seconds(60);
  core::Duration WarmupInterval = std::chrono::seconds(30);
  core::Duration RouteRefreshInterval = std::chrono::seconds(60);
  core::Duration RunnerIdleWait = std::chrono::seconds(10);
  core::Duration RunnerFailureBackoff = std::chrono::seconds(30);
  core::Duration RunnerUnreachableBackoff = std::chrono::seconds(60);
};

// Everything the fleet hands its runners or calls itself. The references must outlive
// the manager.
struct FleetDeps {
  dispatcher::RequestDispatcher& Dispatcher;
  state::StateManager& States;
  db::DBWriter& Writer;
  nav::Router& Router;
  nav::WaypointCache& Cache;
  std::shared_ptr<api::ClientWithResponses> Client;
  // Every runner's action provider; when it is also a notice::NoticeSink, it hears the
  // runners' notices.
  ship::ActionProvider& Actions;
  market::MarketStore& Markets;
  core::Clock& Clock;
  obs::Logger Log;
};

class FleetManager {
 public:
  static constexpr int kPageSize = 20;
  static constexpr int kEarlyGameFleetSize = 10;
  static constexpr int kMinWarmupFuel = 30;
  static constexpr int kRouteRefreshCapacity = 60;

  using ShipPurchasedFunc = std::function<void(const std::string&, const strategy::ShipRole&)>;
  using BootstrapFunc = std::function<void(const std::string&)>;
  using CreditsFunc = std::function<void(int64_t)>;

  explicit FleetManager(FleetDeps deps, FleetTimings timings = {});
  // Stops every runner and waits for their threads.
  ~FleetManager();
  FleetManager(const FleetManager&) = delete;
  FleetManager& operator=(const FleetManager&) = delete;

  // Wiring; each optional. Without a strategy router no role work is done.
  void SetStrategyRouter(strategy::StrategyRouter* router) { strategy_router_ = router; }
  void SetScaler(FleetScaler* scaler) { scaler_ = scaler; }
  void SetGroupRegistry(SurveyGroups* groups) { groups_ = groups; }
  void SetWarmupMonitor(market::WarmupMonitor* monitor) { warmup_ = monitor; }
  void SetRouteRefresher(RouteRefresher* refresher) { refresher_ = refresher; }
  void SetShipInfoSink(ShipInfoSink* sink) { ship_info_ = sink; }
  void SetProbeStrategy(ProbePoster* probes) { probes_ = probes; }
  void OnShipPurchased(ShipPurchasedFunc fn) { on_ship_purchased_ = std::move(fn); }
  void OnBootstrapReady(BootstrapFunc fn) { bootstrap_callbacks_.push_back(std::move(fn)); }
  // Told the credits every time GetCredits reads them from the game.
  void OnCreditsRead(CreditsFunc fn) { on_credits_read_ = std::move(fn); }

  // Learns the fleet and the home system from the game, seeds the waypoint cache and
  // the markets where ships are docked, gives every ship its role, applies the
  // start-of-game role rules and starts one runner per ship. Failing to fetch the ships
  // or the waypoints, to name the home system or to seed the cache is fatal; the rest
  // is best effort.
  core::Result<void> Bootstrap(std::stop_token stop) EXCLUDES(mu_);

  std::string SystemSymbol() const EXCLUDES(mu_);
  // The summaries the bootstrap read, in fleet order.
  std::vector<ShipSummary> ShipSummaries() const EXCLUDES(mu_);
  // The roles recorded before warm-up scouting, by ship.
  std::map<std::string, strategy::ShipRole> OriginalRoles() const EXCLUDES(mu_);

  void AssignRoleForShip(const ShipSummary& ship) EXCLUDES(mu_);

  // Registers the runner (replacing, not stopping, an earlier one of the same ship) and
  // runs it on a thread of its own until `stop` fires or StopAll.
  void StartShip(std::stop_token stop, std::shared_ptr<ship::ShipRunner> runner) EXCLUDES(mu_);
  // Signals every runner to stop and forgets them; does not wait for them to end.
  void StopAll() EXCLUDES(mu_);
  // The runners' rescue function: files a stranded ship in the rescue queue.
  void QueueRescue(const std::string& ship, const std::string& waypoint);

  int ShipCount() const EXCLUDES(mu_);
  std::map<std::string, std::shared_ptr<ship::ShipRunner>> GetShipRunners() const EXCLUDES(mu_);
  // The agent's credits read from the game directly (not through the dispatcher); 0
  // when they cannot be read.
  int64_t GetCredits(std::stop_token stop);

  // Ship -> current waypoint, for ships whose runner knows one.
  std::map<std::string, std::string> shipLocations() const EXCLUDES(mu_);
  // Role -> number of registered ships the router gives it.
  RoleCounts roleCounts() const EXCLUDES(mu_);

  // The role walks, over the registered runners.
  void reassignExcessHaulers() EXCLUDES(mu_);
  void reassignIdleHaulersToTrader() EXCLUDES(mu_);
  void reassignScoutsToOriginalRoles() EXCLUDES(mu_);

  // Background loops, until `stop` fires.
  // Once the home system's markets are covered, gives every scout its role back (once).
  void RunWarmupTransition(std::stop_token stop) EXCLUDES(mu_);
  // Refreshes the trading routes at once, then every interval.
  void RunRouteRefresh(std::stop_token stop);
  // One scale tick every interval, the first one interval after the start.
  void RunScaleLoop(std::stop_token stop) EXCLUDES(mu_);

  // One pass of the scale loop: retries the registration of ships bought earlier,
  // sends an idle probe to an unwatched shipyard, and buys a ship when the credits
  // allow it.
  void runScaleTick(std::stop_token stop) EXCLUDES(mu_);
  void tryDispatchProbeToShipyard(std::stop_token stop,
                                  const std::map<std::string, std::string>& locations)
      EXCLUDES(mu_);
  // Makes a ship just bought part of the fleet: role, runner, stored row, start.
  core::Result<void> RegisterNewShip(std::stop_token stop, const std::string& symbol) EXCLUDES(mu_);
  // Ships bought whose registration failed and is still to be retried.
  std::vector<std::string> PendingRegistrations() const EXCLUDES(mu_);

 private:
  core::Result<std::vector<api::Ship>> FetchAllShips(std::stop_token stop);
  core::Result<std::vector<nav::WaypointData>> FetchAllWaypoints(std::stop_token stop,
                                                                 const std::string& system);
  void seedAndPersistMarketData(std::stop_token stop, const std::string& waypoint);
  void ApplyEarlyGameOverride(const std::vector<ShipSummary>& ships) EXCLUDES(mu_);
  void ApplyWarmupScouting(std::stop_token stop, const std::string& system,
                           const std::vector<ShipSummary>& ships);
  void distributeProbes(std::stop_token stop, const std::string& system,
                        const std::vector<ShipSummary>& ships);
  std::shared_ptr<ship::ShipRunner> reconcileShip(std::stop_token stop, const api::Ship& ship,
                                                  const ShipSummary& summary,
                                                  const std::string& system);
  void persistShipState(std::stop_token stop, const ShipSummary& ship);
  // Counts the extractors among the registered ships and collects the haulers.
  void CountExtractorsLocked(int* extractors, std::vector<std::string>* haulers) const
      REQUIRES(mu_);

  // Constant after construction.
  dispatcher::RequestDispatcher& disp_;
  state::StateManager& states_;
  db::DBWriter& writer_;
  nav::Router& nav_router_;
  nav::WaypointCache& cache_;
  const std::shared_ptr<api::ClientWithResponses> client_;
  ship::ActionProvider& actions_;
  notice::NoticeSink* const notices_;
  market::MarketStore& markets_;
  core::Clock& clock_;
  const obs::Logger log_;
  const FleetTimings timings_;

  // Set while wiring, constant afterwards.
  strategy::StrategyRouter* strategy_router_ = nullptr;
  FleetScaler* scaler_ = nullptr;
  SurveyGroups* groups_ = nullptr;
  market::WarmupMonitor* warmup_ = nullptr;
  RouteRefresher* refresher_ = nullptr;
  ShipInfoSink* ship_info_ = nullptr;
  ProbePoster* probes_ = nullptr;
  ShipPurchasedFunc on_ship_purchased_;
  std::vector<BootstrapFunc> bootstrap_callbacks_;
  CreditsFunc on_credits_read_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<ship::ShipRunner>> ships_ GUARDED_BY(mu_);
  std::map<std::string, std::function<void()>> cancels_ GUARDED_BY(mu_);
  std::string system_symbol_ GUARDED_BY(mu_);
  std::map<std::string, strategy::ShipRole> original_roles_ GUARDED_BY(mu_);
  std::vector<ShipSummary> last_bootstrap_ships_ GUARDED_BY(mu_);
  int64_t scale_tick_count_ GUARDED_BY(mu_) = 0;
  // Ships bought whose registration failed, in purchase order.
  std::vector<std::string> pending_registrations_ GUARDED_BY(mu_);

  // The runners' threads, joined by the destructor; declared last so they end before
  // anything a runner uses is destroyed.
  core::Mutex threads_mu_ ACQUIRED_AFTER(mu_);
  std::vector<std::jthread> threads_ GUARDED_BY(threads_mu_);
};

}  // namespace fleet
