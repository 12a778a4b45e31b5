// ShipRunner: one ship's state machine. While the ship is idle the runner asks its
// action provider what to do, prepares the ship (dock or orbit), carries the action out
// through the dispatcher, waits out travel and cooldowns, writes the ship's row after
// every change of state and tells its notice sink what happened.
//
// Run (or Step) and every action run on the runner's own thread. Any thread may read
// the ship's state, waypoint and figures and place a one-shot override action.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "db/queries.h"
#include "db/writer.h"
#include "dispatcher/call.h"
#include "dispatcher/dispatcher.h"
#include "market/store.h"
#include "nav/flight.h"
#include "nav/router.h"
#include "notice/notice.h"
#include "obs/log.h"
#include "ship/action.h"
#include "state/state_manager.h"

namespace ship {

// The pre-flight check found too little fuel and a refuel point the ship can reach.
// Travels inside the navigation error chain; find it with core::As<ErrRerouteTo>.
struct ErrRerouteTo {
  std::string Symbol;  // the refuel waypoint

  // "reroute required: insufficient fuel, nearest refuel at <Symbol>".
  static core::Error New(std::string symbol);
};

// No fuel source can be reached: the ship is handed to the rescue queue.
extern const core::Error kErrStranded;

// Called once when the ship is stranded: (ship symbol, waypoint symbol).
using RescueFunc = std::function<void(const std::string&, const std::string&)>;
// Called after a successful survey: (ship symbol, survey signature, expiry).
using SurveyCompleteFunc =
    std::function<void(const std::string&, const std::string&, core::TimePoint)>;

// What the runner knows of its ship: where it starts (built from the game's ship
// record) and, later, a snapshot of where it is.
struct ShipStatus {
  ShipState State = ShipState::kIdle;
  // Where the ship is. A ship found in transit at start-up: its destination. In a
  // flight the runner started: its origin, until the dock answer on arrival.
  std::string Waypoint;
  std::string NavStatus;  // "DOCKED", "IN_ORBIT" or "IN_TRANSIT"
  std::string FlightMode;
  int FuelCurrent = 0;
  int FuelCapacity = 0;    // 0: the ship uses no fuel
  int CargoFuelUnits = 0;  // fuel carried as cargo that pre-flight may draw on
  int CargoUnits = 0;
  int CargoCapacity = 0;
  core::TimePoint ArrivalTime{};     // zero when unknown
  core::TimePoint CooldownExpiry{};  // zero when unknown

  friend bool operator==(const ShipStatus&, const ShipStatus&) = default;
};

// The state a runner is in and the time it entered it, read together.
struct StateSince {
  ShipState State = ShipState::kIdle;
  core::TimePoint Since{};
};

// The state a ship's row names; a text that names no state reads as "IDLE", with a
// warning.
ShipState StoredShipState(std::string_view text, const obs::Logger& log);

// The runner's starting point from the game's record of the ship at `now`:
//   docked with a cooldown still running -> "COOLDOWN" at its waypoint;
//   docked otherwise, or in orbit (a cooldown is not considered) -> "IDLE" there;
//   in transit -> "NAVIGATING" towards the route's destination, until its arrival;
//   any other navigation status -> "IDLE" with no waypoint.
// Fuel is lowered to a capacity above 0; cargo fuel is the hold's "FUEL" units.
ShipStatus InitialShip(const api::Ship& ship, core::TimePoint now);

// Everything a runner works with. The references must outlive the runner.
struct RunnerDeps {
  dispatcher::RequestDispatcher& Dispatcher;
  const api::ClientWithResponses& Client;  // copied: a queued call may outlive the runner
  state::StateManager& States;
  db::DBWriter& Writer;
  nav::Router& Router;
  market::MarketStore& Markets;
  ActionProvider& Actions;
  // Whom the runner tells what happened; may be null.
  notice::NoticeSink* Notices = nullptr;
  core::Clock& Clock;
  obs::Logger Log;
  // The home system, used for market requests; empty: the waypoint's own system.
  std::string SystemSymbol;
  // The role written with the ship's row: the reader's, else the game's registration
  // role (until a role is given), else "UNDEFINED". The reader may be null.
  const RoleReader* Roles = nullptr;
  std::string RegistrationRole;
  RescueFunc Rescue;                    // may be empty
  SurveyCompleteFunc OnSurveyComplete;  // may be empty

  // How long an idle ship waits before asking again, and the back-offs after a failed
  // action and after an unreachable reroute.
  core::Duration IdleWait = std::chrono::seconds(10);
  core::Duration FailureBackoff = std::chrono::seconds(30);
  core::Duration UnreachableBackoff = std::chrono::seconds(60);
};

class ShipRunner {
 public:
  static constexpr core::Duration kReorbitPause = std::chrono::milliseconds(500);
  static constexpr core::Duration kTransitWaitFallback = std::chrono::seconds(15);
  // The units of one purchase where the store knows no trade volume for the good.
  static constexpr int kPurchaseBatch = 10;
  // A tank below this share of its capacity is filled on arrival; a fuller one is filled
  // only when the next flight needs it, just before it leaves. Markets may sell fuel by
  // a measure larger than the tank's unit, so a small top-up can cost as much as a big
  // one.
  static constexpr double kRefuelBelowShare = 0.5;

  ShipRunner(std::string ship_symbol, RunnerDeps deps, ShipStatus initial = {});
  ShipRunner(const ShipRunner&) = delete;
  ShipRunner& operator=(const ShipRunner&) = delete;

  // The loop: Step until `stop` fires, the ship is paused, or the ship is stranded;
  // every action failure is handled inside.
  void Run(std::stop_token stop);

  // One pass of the loop: handles the current state once (asks for and carries out an
  // action, waits out a transit or a cooldown, ...). False when the loop ends here.
  // For an owner that drives the runner itself; only one thread may step a runner.
  bool Step(std::stop_token stop);

  // Safe from any thread.
  const std::string& ShipID() const { return ship_id_; }
  std::string WaypointSymbol() const EXCLUDES(mu_);
  ShipState State() const EXCLUDES(mu_);
  // The state and when the runner entered it: at construction, or at the latest
  // transition to a different state (a transition to the state it is in keeps the time).
  StateSince CurrentStateSince() const EXCLUDES(mu_);
  ShipStatus Snapshot() const EXCLUDES(mu_);
  bool HasOverrideAction() const EXCLUDES(mu_);
  // Places a one-shot action, taken before the provider is next asked. Replaces one
  // that is still waiting.
  void SetOverrideAction(Action action) EXCLUDES(mu_);
  // Has the runner re-read its ship from the game before it next chooses an action (the
  // game's list of ships shows it elsewhere than the runner thinks).
  void RequestReload() { reload_requested_ = true; }

 private:
  // Loop and state.
  void ExecuteAction(std::stop_token stop, const Action& action);
  void Transition(ShipState next) EXCLUDES(mu_);
  void PersistState(const ShipStatus& ship);
  std::optional<Action> TakeOverride() EXCLUDES(mu_);
  template <class F>
  void Update(F&& change) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    change(ship_);
  }
  void SetNavStatus(std::string status) EXCLUDES(mu_);

  // Performs `op` on the game client through the dispatcher at priority 0. A call that
  // may have been performed without its answer arriving leaves the ship to be re-read.
  template <class Rec, class Op>
  core::Result<Rec> Call(std::stop_token stop, dispatcher::Repeat repeat, Op op);

  // Movement, docking, fuel and contracts.
  // What the pre-flight check settled: the mode to fly in and the hop's cruise fuel
  // estimate, which stands for its length.
  struct FlightPlan {
    nav::FlightMode Mode = nav::FlightMode::kCruise;
    int Distance = 0;
  };
  // Flies to `destination` in `mode`, or in a slower one when the fuel for it is not
  // there; tells the sink FlightStarted once the game accepted the flight.
  core::Result<void> Navigate(std::stop_token stop, const std::string& destination,
                              nav::FlightMode mode = nav::FlightMode::kCruise);
  // The fuel check for a hop in `requested`: BURN without its fuel flies CRUISE; CRUISE
  // without its fuel reroutes to the nearest refuel point in reach, else drifts when the
  // tank holds a unit, else strands the ship.
  core::Result<FlightPlan> PreFlight(const std::string& destination, nav::FlightMode requested);
  // The fuel kept back on a hop to `destination`.
  int Reserve(const ShipStatus& ship, const std::string& destination);
  // The fuel a hop to `destination` in `mode` needs from where the ship is, its reserve
  // included; nothing when it cannot be estimated.
  std::optional<int> FuelNeeded(const ShipStatus& ship, const std::string& destination,
                                nav::FlightMode mode);
  // Fills the tank of a ship docked where fuel may be sold when it holds less than the
  // flight ahead needs: cheaper than the reroute to a refuel point the check would make.
  void RefuelBeforeLeaving(std::stop_token stop, const std::string& destination,
                           nav::FlightMode mode);
  void ConsumeCargoFuel(int units_needed);
  core::Result<void> EnsureFlightMode(std::stop_token stop, nav::FlightMode mode);
  core::Result<void> Dock(std::stop_token stop);
  // Takes the ship's waypoint, navigation status, fuel and arrival from the game; a ship
  // in transit goes to "NAVIGATING".
  core::Result<void> ReloadShip(std::stop_token stop);
  // The game answered a navigation with "already at the destination".
  core::Result<void> ArrivedAlready(const std::string& destination);
  core::Result<void> Orbit(std::stop_token stop);
  core::Result<void> Refuel(std::stop_token stop);
  core::Result<void> HandleArrival(std::stop_token stop);
  core::Result<void> HandleActing(std::stop_token stop);
  core::Result<void> DeliverContract(std::stop_token stop, const std::string& contract_id,
                                     const std::string& good, int units);
  core::Result<void> FulfillContract(std::stop_token stop, const std::string& contract_id);
  core::Result<void> PurchaseShip(const std::string& ship_type, const std::string& shipyard_wp);
  void ApplyNavigation(const api::NavFuelData& data);

  // Extraction.
  core::Result<void> ExtractResources(std::stop_token stop, const std::string& survey_key);
  core::Result<void> CreateSurvey(std::stop_token stop);
  core::Result<void> SiphonResources(std::stop_token stop);
  core::Result<db::Survey> LookupSurvey(std::stop_token stop, const std::string& signature);
  static core::Result<api::Survey> BuildSurveyBody(const db::Survey& row);
  // Whether a refusal is the game's cooldown refusal, whose expiry is then taken.
  bool OnCooldown(const api::HTTPResponsePtr& refusal);
  // Whether a refusal says the hold has no room; the hold is then reported full, so
  // whoever sent the ship to extract moves it on instead of asking again.
  bool OnHoldFull(const api::HTTPResponsePtr& refusal, const char* operation);
  void ApplyCooldown(const api::Cooldown& cooldown);
  void LogYield(const char* msg, const api::ExtractionYield& yield, const api::ShipCargo& cargo,
                const api::Cooldown& cooldown);
  void NotifyCargo(const api::ShipCargo& cargo, bool with_full_flag);

  // Trade.
  // Buys in transactions of the market's trade volume, as the store knows it, else of
  // kPurchaseBatch.
  core::Result<void> BuyGood(std::stop_token stop, const std::string& good, int units);
  // Adds the units the game's transactions sold to *sold, when given, also when a later
  // transaction of a split sale fails.
  core::Result<void> SellGood(std::stop_token stop, const std::string& good, int units,
                              int* sold = nullptr);
  core::Result<void> SellOnce(std::stop_token stop, const std::string& good, int units,
                              const std::string& waypoint, int* sold);
  core::Result<void> SellAllCargo(std::stop_token stop);
  core::Result<void> Jettison(std::stop_token stop, const std::string& good, int units);
  core::Result<void> FetchAndPersistMarket(std::stop_token stop);
  core::Result<void> RecordTrade(std::stop_token stop, const std::string& waypoint,
                                 const std::string& good, const std::string& type, int units,
                                 int price_per_unit, int total_price);
  void NotifyTrade(const std::string& type, const std::string& good, const api::TradeData& data);
  // A purchase or sale of `units` of `good` whose answer was lost or did not decode
  // (MayHaveTraded) may have happened. It did when the market lists a transaction of
  // this ship, good, kind and size stamped since `sent_at` and newer than the last trade
  // the runner took in, or when the ship's cargo moved by its units from `cargo_before`;
  // the listed transaction gives its price. One that happened is recorded and told as
  // an answered one would be. True when it happened.
  core::Result<bool> ReconcileTrade(std::stop_token stop, const std::string& type,
                                    const std::string& good, int units, const std::string& waypoint,
                                    int cargo_before, core::TimePoint sent_at);
  // The most units one transaction of `good` may move here, when the store knows it.
  std::optional<int> TradeVolume(std::stop_token stop, const std::string& good,
                                 const std::string& waypoint);

  void NotifyLocation();
  // Hands `n` to the runner's sink, when it has one.
  void Tell(const notice::Notice& n) const;

  // Constant after construction.
  const std::string ship_id_;
  dispatcher::RequestDispatcher& disp_;
  const api::ClientWithResponses client_;
  state::StateManager& states_;
  db::DBWriter& writer_;
  nav::Router& router_;
  market::MarketStore& markets_;
  ActionProvider& actions_;
  notice::NoticeSink* const notices_;
  core::Clock& clock_;
  const obs::Logger log_;
  const std::string system_symbol_;
  const RoleReader* const roles_;
  const std::string registration_role_;
  const RescueFunc rescue_;
  const SurveyCompleteFunc on_survey_complete_;
  const core::Duration idle_wait_;
  const core::Duration failure_backoff_;
  const core::Duration unreachable_backoff_;

  // State below is protected by mu_: other threads read it.
  mutable core::Mutex mu_;
  ShipStatus ship_ GUARDED_BY(mu_);
  core::TimePoint state_since_ GUARDED_BY(mu_);
  std::optional<Action> override_action_ GUARDED_BY(mu_);

  // Owned by the thread that steps the runner.
  std::string last_reroute_symbol_;
  std::optional<Action> current_action_;
  // Where the latest flight the game accepted was headed: the dock on arrival moves the
  // ship there without calling it a correction.
  std::string flight_destination_;
  // The runner no longer knows where its ship is, or what it holds (a refused dock, a
  // call whose answer was lost or did not decode): the ship is re-read before the next action is
  // chosen.
  bool reload_due_ = false;
  // Another thread asked for the same.
  std::atomic<bool> reload_requested_{false};
  // The game's stamp on the latest trade the runner took in: a listed transaction no
  // newer than it is not the one a lost answer was about.
  core::TimePoint last_trade_stamp_{};
  // The provider had nothing for the ship at the last idle pass: the wait it chose is
  // logged once as it begins and once as it ends.
  bool waiting_for_work_ = false;
  // The loop's stop signal, for the waits inside a transition.
  std::stop_token run_stop_;
  // Game calls this runner has asked the dispatcher for.
  uint64_t calls_made_ = 0;
};

template <class Rec, class Op>
core::Result<Rec> ShipRunner::Call(std::stop_token stop, dispatcher::Repeat repeat, Op op) {
  ++calls_made_;
  auto got = dispatcher::Call<Rec>(disp_, std::move(stop), dispatcher::PriorityNormal, repeat,
                                   client_, std::move(op));
  // An answer that was lost or did not decode leaves the ship's whereabouts and hold
  // unknown: whatever the call did, the runner's picture may be stale.
  if (!got && (core::Is(got.error(), dispatcher::kErrMaybePerformed) ||
               core::As<api::UndecodableAnswer>(got.error()) != nullptr)) {
    reload_due_ = true;
  }
  return got;
}

}  // namespace ship
