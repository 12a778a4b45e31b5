// ShipRunner: one ship's state machine. While the ship is idle the runner asks its
// action provider what to do, prepares the ship (dock or orbit), carries the action out
// through the dispatcher, waits out travel and cooldowns, writes the ship's row after
// every change of state and tells the provider what happened.
//
// Run and every action run on the runner's own thread. Other threads may read the
// state and waypoint and place a one-shot override action at any time; the setters
// are for the owner, before Run starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "db/queries.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "market/store.h"
#include "nav/router.h"
#include "obs/log.h"
#include "ship/action.h"
#include "state/state_manager.h"

namespace ship {

// What the runner needs of a dispatcher: queue one game call and wait for its answer.
class RequestDispatcher {
 public:
  virtual ~RequestDispatcher() = default;
  virtual core::Result<api::HTTPResponsePtr> Submit(std::stop_token stop,
                                                    dispatcher::Priority priority,
                                                    dispatcher::RequestFn fn) = 0;
};

// The fleet's dispatcher behind the runner's interface.
class DispatcherGate final : public RequestDispatcher {
 public:
  explicit DispatcherGate(dispatcher::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  core::Result<api::HTTPResponsePtr> Submit(std::stop_token stop, dispatcher::Priority priority,
                                            dispatcher::RequestFn fn) override {
    return dispatcher_.Submit(std::move(stop), priority, std::move(fn));
  }

 private:
  dispatcher::Dispatcher& dispatcher_;
};

// Called once when the ship is stranded: (ship symbol, waypoint symbol).
using RescueFunc = std::function<void(const std::string&, const std::string&)>;
// Called after a successful survey: (ship symbol, survey signature, expiry).
using SurveyCompleteFunc =
    std::function<void(const std::string&, const std::string&, core::TimePoint)>;

class ShipRunner {
 public:
  // Back-offs and idle waits.
  static constexpr core::Duration kIdleWait = std::chrono::seconds(10);
  static constexpr core::Duration kFailureBackoff = std::chrono::seconds(30);
  static constexpr core::Duration kUnreachableBackoff = std::chrono::seconds(60);
  static constexpr core::Duration kReorbitPause = std::chrono::milliseconds(500);
  static constexpr core::Duration kTransitWaitFallback = std::chrono::seconds(15);
  static constexpr int kPurchaseBatch = 10;

  // Every collaborator but the provider may be absent (nullptr): then the operations
  // that need it fail, or, for the write queue and the market store, skip storing.
  // They must outlive the runner. The runner starts "IDLE".
  ShipRunner(std::string ship_symbol, RequestDispatcher* dispatcher,
             state::StateManager* state_manager, db::DBWriter* db_writer, nav::Router* router,
             ActionProvider* actions, std::shared_ptr<api::ClientWithResponses> api_client,
             RescueFunc rescue, market::MarketStore* market_store,
             core::Clock& clock = core::RealClock(), obs::Logger log = obs::Default());
  ShipRunner(const ShipRunner&) = delete;
  ShipRunner& operator=(const ShipRunner&) = delete;

  // The loop. Returns when `stop` fires, when the ship is paused, or once the ship is
  // stranded; every action failure is handled inside.
  void Run(std::stop_token stop);

  // Safe from any thread.
  const std::string& ShipID() const { return ship_id_; }
  std::string WaypointSymbol() const EXCLUDES(mu_);
  ShipState State() const EXCLUDES(mu_);
  bool HasOverrideAction() const EXCLUDES(mu_);
  // Places a one-shot action, taken before the provider is next asked. Replaces one
  // that is still waiting.
  void SetOverrideAction(Action action) EXCLUDES(mu_);

  // For the owner, before Run starts: each sets its field and nothing else (no
  // transition, no write, no notice).
  void SetState(ShipState state) EXCLUDES(mu_);
  void ForceState(ShipState state) EXCLUDES(mu_);
  void SetFuel(int current, int capacity);
  void SetCargoFuel(int units);
  void SetFlightMode(std::string mode);
  void SetNavStatus(std::string status);
  void SetWaypoint(std::string waypoint) EXCLUDES(mu_);
  void SetSystemSymbol(std::string system);
  void SetCurrentAction(std::optional<Action> action);
  void SetArrivalTime(core::TimePoint t);
  void SetCooldownExpiry(core::TimePoint t);
  void SetSurveyCompleteFunc(SurveyCompleteFunc fn);

 private:
  friend class RunnerPeer;  // tests drive single operations through it

  // Loop and state.
  void executeAction(std::stop_token stop, const Action& action);
  void transition(const ShipState& next) EXCLUDES(mu_);
  void persistState(const ShipState& state);
  std::optional<Action> takeOverride() EXCLUDES(mu_);

  // Game calls.
  core::Result<api::HTTPResponsePtr> submitDispatch(std::stop_token stop,
                                                    dispatcher::Priority priority,
                                                    dispatcher::RequestFn fn);
  // Performs `op` on the API client through the dispatcher and returns its record.
  template <class Rec>
  core::Result<Rec> call(
      std::stop_token stop,
      std::function<core::Result<Rec>(api::ClientWithResponses&, std::stop_token)> op);

  // Movement, docking, fuel and contracts.
  core::Result<void> navigate(std::stop_token stop, const std::string& destination);
  core::Result<void> preFlight(const std::string& destination);
  void consumeCargoFuel(int units_needed);
  core::Result<void> ensureCruiseMode(std::stop_token stop);
  core::Result<void> dock(std::stop_token stop);
  core::Result<void> orbit(std::stop_token stop);
  core::Result<void> refuel(std::stop_token stop);
  core::Result<void> handleArrival(std::stop_token stop);
  core::Result<void> handleActing(std::stop_token stop);
  core::Result<void> deliverContract(std::stop_token stop, const std::string& contract_id,
                                     const std::string& good, int units);
  core::Result<void> fulfillContract(std::stop_token stop, const std::string& contract_id);
  core::Result<void> purchaseShip(const std::string& ship_type, const std::string& shipyard_wp);
  void applyNavigation(const api::NavFuelData& data);

  // Extraction.
  core::Result<void> extractResources(std::stop_token stop, const std::string& survey_key);
  core::Result<void> createSurvey(std::stop_token stop);
  core::Result<void> siphonResources(std::stop_token stop);
  core::Result<db::Survey> lookupSurvey(std::stop_token stop, const std::string& signature);
  static core::Result<api::Survey> buildSurveyBody(const db::Survey& row);
  core::Result<void> parseCooldownFromBody(int status, const std::string& body);
  // Whether a refusal is the game's cooldown refusal, whose expiry is then taken.
  bool onCooldown(const api::HTTPResponsePtr& refusal);
  void applyCooldown(const api::Cooldown& cooldown);
  void logYield(const char* msg, const api::ExtractionYield& yield, const api::ShipCargo& cargo,
                const api::Cooldown& cooldown);
  void notifyCargo(const api::ShipCargo& cargo, bool with_full_flag);

  // Trade.
  core::Result<void> buyGood(std::stop_token stop, const std::string& good, int units,
                             int batch_size);
  core::Result<void> sellGood(std::stop_token stop, const std::string& good, int units);
  core::Result<void> sellOnce(std::stop_token stop, const std::string& good, int units,
                              const std::string& waypoint);
  core::Result<void> sellAllCargo(std::stop_token stop);
  core::Result<void> jettison(std::stop_token stop, const std::string& good, int units);
  core::Result<void> fetchAndPersistMarket(std::stop_token stop);
  core::Result<void> recordTrade(std::stop_token stop, const std::string& waypoint,
                                 const std::string& good, const std::string& type, int units,
                                 int price_per_unit, int total_price);
  void notifyTrade(const std::string& type, const std::string& good, const api::TradeData& data);
  // The most units one transaction of `good` may move here, when the store knows it.
  std::optional<int> tradeVolume(std::stop_token stop, const std::string& good,
                                 const std::string& waypoint);

  // Notices, each sent only when the provider implements the interface.
  void notifyLocation();

  // Constant after construction.
  const std::string ship_id_;
  RequestDispatcher* const disp_;
  state::StateManager* const state_mgr_;
  db::DBWriter* const db_writer_;
  nav::Router* const router_;
  ActionProvider* const actions_;
  const std::shared_ptr<api::ClientWithResponses> api_client_;
  const RescueFunc rescue_;
  market::MarketStore* const market_store_;
  core::Clock& clock_;
  const obs::Logger log_;
  // The provider's notifier sides, or nullptr.
  LocationNotifier* const location_notifier_;
  StateNotifier* const state_notifier_;
  TradeNotifier* const trade_notifier_;
  CreditsNotifier* const credits_notifier_;
  CargoNotifier* const cargo_notifier_;
  CargoDetailNotifier* const cargo_detail_notifier_;
  MarketNotifier* const market_notifier_;

  // Read by other threads: protected by mu_.
  mutable core::Mutex mu_;
  ShipState state_ GUARDED_BY(mu_) = kStateIdle;
  std::string waypoint_symbol_ GUARDED_BY(mu_);
  std::optional<Action> override_action_ GUARDED_BY(mu_);

  // Owned by the runner's thread (set by the owner before Run starts).
  std::string nav_status_;
  std::string flight_mode_;
  int fuel_current_ = 0;
  int fuel_capacity_ = 0;
  int cargo_fuel_units_ = 0;
  core::TimePoint arrival_time_{};
  core::TimePoint cooldown_expiry_{};
  std::string last_reroute_symbol_;
  std::optional<Action> current_action_;
  std::string system_symbol_;
  SurveyCompleteFunc on_survey_complete_;
  // Run's stop signal, for the waits inside a transition.
  std::stop_token run_stop_;
};

}  // namespace ship
