// The runner's loop, its transitions and the plumbing of its game calls. The actions
// themselves live in movement.cpp, extraction.cpp and trade.cpp.
#include "ship/runner.h"

#include <chrono>

#include "core/stop.h"
#include "core/time_text.h"

namespace ship {

namespace {

// A step cut short by the stop signal is the shutdown, not a fault: it is logged at
// debug level so that an orderly stop leaves no errors behind.
obs::Level FailureLevel(const core::Error& err, obs::Level level = obs::Level::kError) {
  // Errors get here wrapped in context such as "dock on arrival", so each kind is looked for with
  // core::Is, not by comparing the error itself. The caller's level counts when none of the four
  // matches; PersistState passes kWarn.
  const bool shutdown = core::Is(err, core::kErrStopped) || core::Is(err, db::kErrWriterStopped) ||
                        core::Is(err, db::kErrCancelled) ||
                        core::Is(err, dispatcher::kErrDispatcherStopped);
  return shutdown ? obs::Level::kDebug : level;
}

}  // namespace

// PreFlight returns this after it has already put the ship in kStranded. ExecuteAction therefore
// has no case for it: it logs the failure, sleeps failure_backoff_, and the next Step takes the
// kStranded branch.
const core::Error kErrStranded = core::Error::Fixed("ship stranded: no reachable fuel source");

core::Error ErrRerouteTo::New(std::string symbol) {
  // The text must be built before the symbol is moved into the typed error below. ExecuteAction
  // gets the symbol back with core::As and never parses the text.
  std::string text =
      fmt::format("reroute required: insufficient fuel, nearest refuel at {}", symbol);
  return core::Error::Typed(ErrRerouteTo{std::move(symbol)}, std::move(text));
}

namespace {

// The notices carry times to the second with their zone, and nothing for an unknown time.
std::string NoticeTime(core::TimePoint t) {
  if (t == core::TimePoint{}) return "";
  // floor drops the fraction of a second: 10:00:05.9 is told as 10:00:05.
  return core::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// Where the ship must be before it acts: docked for trades, contracts and ship
// purchases, in orbit for extraction. Flights and refuels take care of themselves.
enum class Footing { kOwn, kDockedForTrade, kDockedForContract, kDockedForShip, kInOrbit };

Footing FootingFor(ActionType type) {
  // There is no default label, so a compiler with switch warnings on can point at a newly added
  // ActionType that has no footing yet.
  switch (type) {
    case ActionType::kNavigate:
    case ActionType::kRefuel:
    case ActionType::kJettison:
      return Footing::kOwn;
    case ActionType::kBuy:
    case ActionType::kSell:
    case ActionType::kSellAll:
    case ActionType::kGetMarket:
      return Footing::kDockedForTrade;
    case ActionType::kDeliverContract:
    case ActionType::kFulfillContract:
      return Footing::kDockedForContract;
    case ActionType::kBuyShip:
      return Footing::kDockedForShip;
    case ActionType::kExtract:
    case ActionType::kSurvey:
    case ActionType::kSiphon:
      return Footing::kInOrbit;
  }
  return Footing::kOwn;  // not reached: every value is handled above
}

}  // namespace

ShipState StoredShipState(std::string_view text, const obs::Logger& log) {
  if (auto state = notice::ShipStateFromText(text)) return *state;
  log.Warn("unknown ship state, returning to IDLE", {{"state", text}});
  return ShipState::kIdle;
}

// Turns the game's answer into the runner's starting status. A nav status other than the three
// tested here is stored as it came, while the state and waypoint keep the defaults of ShipStatus.
ShipStatus InitialShip(const api::Ship& ship, core::TimePoint now) {
  ShipStatus s;
  const api::ShipNav& nav = ship.Nav;
  if (nav.Status == "DOCKED" || nav.Status == "IN_ORBIT") {
    s.Waypoint = nav.WaypointSymbol;
    const auto& expiry = ship.Cooldown.Expiration;
    if (nav.Status == "DOCKED" && expiry && *expiry > now) {
      s.State = ShipState::kCooldown;
      s.CooldownExpiry = *expiry;
    }
  } else if (nav.Status == "IN_TRANSIT") {
    // Starting in kNavigating lets the first Step sleep until the arrival time and then dock the
    // ship as after any flight. The destination stands in for the position meanwhile.
    s.State = ShipState::kNavigating;
    s.Waypoint = nav.Route.Destination.Symbol;
    s.ArrivalTime = nav.Route.Arrival;
  }
  s.NavStatus = nav.Status;
  s.FlightMode = nav.FlightMode;
  s.FuelCapacity = ship.Fuel.Capacity;
  s.FuelCurrent = ship.Fuel.Current;
  // Holds the fuel within the tank, so 420 reported for a tank of 400 becomes 400. A capacity of 0
  // means no tank, and the reported figure is then left alone.
  if (s.FuelCapacity > 0 && s.FuelCurrent > s.FuelCapacity) s.FuelCurrent = s.FuelCapacity;
  for (const auto& item : ship.Cargo.Inventory) {
    // Fuel carried as cargo is counted apart from the tank, because PreFlight may move it there
    // when a flight needs more than the tank holds.
    if (item.Symbol == "FUEL") s.CargoFuelUnits = item.Units;
  }
  s.CargoUnits = ship.Cargo.Units;
  s.CargoCapacity = ship.Cargo.Capacity;
  return s;
}

// Members are initialised in the order the class declares them, not in the order of this list.
// log_ reads ship_id_ and state_since_ reads clock_, so ship_id_ and clock_ must stay declared
// ahead of them.
ShipRunner::ShipRunner(std::string ship_symbol, RunnerDeps deps, ShipStatus initial)
    : ship_id_(std::move(ship_symbol)),
      disp_(deps.Dispatcher),
      client_(deps.Client),
      states_(deps.States),
      writer_(deps.Writer),
      router_(deps.Router),
      markets_(deps.Markets),
      actions_(deps.Actions),
      notices_(deps.Notices),
      clock_(deps.Clock),
      log_(deps.Log.With("ship_id", ship_id_)),
      system_symbol_(std::move(deps.SystemSymbol)),
      roles_(deps.Roles),
      registration_role_(std::move(deps.RegistrationRole)),
      rescue_(std::move(deps.Rescue)),
      on_survey_complete_(std::move(deps.OnSurveyComplete)),
      idle_wait_(deps.IdleWait),
      failure_backoff_(deps.FailureBackoff),
      unreachable_backoff_(deps.UnreachableBackoff),
      ship_(std::move(initial)),
      state_since_(clock_.Now()) {}

std::string ShipRunner::WaypointSymbol() const {
  core::MutexLock lock(mu_);
  return ship_.Waypoint;
}

ShipState ShipRunner::State() const {
  core::MutexLock lock(mu_);
  return ship_.State;
}

// State and time are read under one lock, as Transition writes them under one. Two separate
// getters could pair a new state with the time of the old one.
StateSince ShipRunner::CurrentStateSince() const {
  core::MutexLock lock(mu_);
  return StateSince{ship_.State, state_since_};
}

// Returns a copy that does not follow later changes. Code that calls Update or Transition has to
// take a new snapshot to see the result.
ShipStatus ShipRunner::Snapshot() const {
  core::MutexLock lock(mu_);
  return ship_;
}

bool ShipRunner::HasOverrideAction() const {
  core::MutexLock lock(mu_);
  return override_action_.has_value();
}

void ShipRunner::SetOverrideAction(Action action) {
  core::MutexLock lock(mu_);
  // There is a single slot: a second override set before the runner takes the first replaces it.
  override_action_ = std::move(action);
}

std::optional<Action> ShipRunner::TakeOverride() {
  core::MutexLock lock(mu_);
  std::optional<Action> taken = std::move(override_action_);
  // Moving out of an optional leaves it engaged. Without the reset HasOverrideAction would go on
  // answering true and the next idle pass would run an emptied action.
  override_action_.reset();
  return taken;
}

void ShipRunner::SetNavStatus(std::string status) {
  Update([&](ShipStatus& s) { s.NavStatus = std::move(status); });
}

void ShipRunner::Run(std::stop_token stop) {
  log_.Info("ship FSM started",
            {{"initial_state", ToText(State())}, {"waypoint", WaypointSymbol()}});
  // Logging from a destructor covers every way out of Run, an exception unwinding through it
  // included.
  struct LogStop {
    const obs::Logger& Log;
    ~LogStop() { Log.Info("ship FSM stopped"); }
  } log_stop{log_};

  NotifyLocation();
  while (Step(stop)) {
  }
}

// Makes one pass of the state machine. False ends Run for good, on a stop, a pause or a stranded
// ship; true asks for another pass, even after a failed action.
bool ShipRunner::Step(std::stop_token stop) {
  // Kept for PersistState, which is reached through Transition and gets no stop token of its own.
  run_stop_ = stop;
  if (stop.stop_requested()) return false;
  auto [paused, reason] = states_.IsShipPaused(ship_id_);
  if (paused) {
    log_.Warn("ship paused, halting FSM", {{"reason", reason}});
    return false;
  }
  const ShipStatus ship = Snapshot();
  switch (ship.State) {
    case ShipState::kIdle: {
      // exchange reads and clears the request in one step, so one made during the reload is kept
      // for the next idle pass. reload_due_, which a refused Dock also sets, stays true until a
      // reload succeeds.
      if (reload_requested_.exchange(false)) reload_due_ = true;
      if (reload_due_) {
        if (auto r = ReloadShip(stop); !r) {
          // Tried again on the next idle pass; the action chosen meanwhile may well fail
          // on the game's side, which is then handled as any failure.
          log_.Warn("re-reading the ship failed", {{"error", r.error()}});
        } else {
          reload_due_ = false;
          // ReloadShip moves a ship found in transit to kNavigating. Choosing an action now would
          // act on a ship that is still flying, so the next pass handles the new state first.
          if (State() != ShipState::kIdle) return true;
        }
      }
      // An override goes before the strategy, which is not asked at all while one is waiting.
      std::optional<Action> action = TakeOverride();
      if (!action) action = actions_.NextAction(ship_id_);
      if (action) {
        if (waiting_for_work_) {
          waiting_for_work_ = false;
          log_.Info("wait over, acting", {{"action", std::string(ToText(action->Type))}});
        }
        ExecuteAction(stop, *action);
        return true;
      }
      // A wait the ship's strategy chose (a probe whose market is fresh, a trader with
      // no lane), not one forced on it: told apart from a ship that cannot act.
      if (!waiting_for_work_) {
        waiting_for_work_ = true;
        log_.Info("nothing to do, waiting");
      }
      return clock_.SleepFor(stop, idle_wait_);
    }
    case ShipState::kNavigating:
      // An arrival time that is unset or already past needs no sleep and falls through to
      // kArrived.
      if (ship.ArrivalTime > clock_.Now() && !clock_.SleepUntil(stop, ship.ArrivalTime)) {
        return false;
      }
      Transition(ShipState::kArrived);
      return true;
    case ShipState::kArrived:
      if (auto r = HandleArrival(stop); !r) {
        log_.Log(FailureLevel(r.error()), "arrival handling failed, returning to IDLE",
                 {{"error", r.error()}});
        // No pause is needed to avoid a false position: if the dock was refused, reload_due_ is
        // set and the idle pass re-reads the ship before choosing.
        Transition(ShipState::kIdle);
      } else {
        // A flight ends in kActing even with nothing to do there. HandleActing returns success at
        // once when current_action_ is empty, and the ship goes on to kCooldown or kIdle.
        Transition(ShipState::kActing);
      }
      return true;
    case ShipState::kActing:
      if (auto r = HandleActing(stop); !r) {
        log_.Log(FailureLevel(r.error()), "acting failed, returning to IDLE",
                 {{"error", r.error()}});
        // The failed action is not repeated from here: HandleActing clears current_action_ before
        // running it, so the next idle pass chooses afresh.
        Transition(ShipState::kIdle);
        return clock_.SleepFor(stop, failure_backoff_);
      }
      // The snapshot is taken again because the action may have set a cooldown after the copy at
      // the top of Step was made.
      Transition(Snapshot().CooldownExpiry > clock_.Now() ? ShipState::kCooldown
                                                          : ShipState::kIdle);
      return true;
    case ShipState::kCooldown:
      if (ship.CooldownExpiry > clock_.Now() && !clock_.SleepUntil(stop, ship.CooldownExpiry)) {
        return false;
      }
      Transition(ShipState::kIdle);
      return true;
    case ShipState::kStranded:
      log_.Error("ship stranded — no reachable fuel source", {{"waypoint", ship.Waypoint}});
      if (rescue_) rescue_(ship_id_, ship.Waypoint);
      return false;
  }
  return true;  // not reached: every state is handled above
}

// Refuels and flights are carried out right here. Other actions are only prepared: the ship is
// docked or put in orbit, the action is stored, and the next Step runs it from kActing.
void ShipRunner::ExecuteAction(std::stop_token stop, const Action& action) {
  const ActionType type = action.Type;
  if (type == ActionType::kRefuel) {
    if (auto r = Refuel(stop); !r) {
      log_.Error("refuel failed, staying IDLE", {{"error", r.error()}});
    }
    return;
  }
  if (type == ActionType::kNavigate) {
    auto r = Navigate(stop, action.Destination, action.Mode);
    if (r) {
      last_reroute_symbol_.clear();
      return;
    }
    const ErrRerouteTo* reroute = core::As<ErrRerouteTo>(r.error());
    // Being sent to the waypoint the ship is at, or to the same one twice running, means refueling
    // there does not help. Example: a flight from A to C is rerouted to B; at B the strategy asks
    // for C again and PreFlight names B again, so the runner backs off instead of looping.
    if (reroute != nullptr &&
        (reroute->Symbol == WaypointSymbol() || reroute->Symbol == last_reroute_symbol_)) {
      log_.Warn("navigate: destination unreachable even after refueling, backing off",
                {{"dest", action.Destination}, {"refuel_at", reroute->Symbol}});
      // Forgetting the symbol lets the same reroute be tried again after the wait, when fuel or
      // prices of the route may allow it.
      last_reroute_symbol_.clear();
      clock_.SleepFor(stop, unreachable_backoff_);
      return;
    }
    if (reroute != nullptr) {
      const std::string refuel_at = reroute->Symbol;
      last_reroute_symbol_ = refuel_at;
      log_.Info("navigate: rerouting to refuel",
                {{"original_dest", action.Destination}, {"refuel_at", refuel_at}});
      // This flight has its own pre-flight check, but a second reroute is not followed. The
      // original destination is not queued either; it is flown to when it is asked for again.
      // last_reroute_symbol_ stays set on success so that a repeat is recognised.
      if (auto again = Navigate(stop, refuel_at); !again) {
        log_.Error("reroute navigate also failed",
                   {{"refuel_at", refuel_at}, {"error", again.error()}});
        clock_.SleepFor(stop, failure_backoff_);
      }
      return;
    }
    log_.Log(FailureLevel(r.error()), "navigate failed, staying IDLE",
             {{"dest", action.Destination}, {"error", r.error()}});
    clock_.SleepFor(stop, failure_backoff_);
    return;
  }

  const Footing footing = FootingFor(type);
  if (footing == Footing::kInOrbit) {
    if (Snapshot().NavStatus == "DOCKED") {
      if (auto r = Orbit(stop); !r) {
        log_.Error("orbit before mining action failed, staying IDLE",
                   {{"action", ToText(type)}, {"error", r.error()}});
        return;
      }
    }
  } else if (Snapshot().NavStatus != "DOCKED") {
    if (auto r = Dock(stop); !r) {
      if (footing == Footing::kDockedForShip) {
        log_.Error("dock before buy ship failed, staying IDLE", {{"error", r.error()}});
      } else {
        log_.Error(footing == Footing::kDockedForTrade
                       ? "dock before trade action failed, staying IDLE"
                       : "dock before contract action failed, staying IDLE",
                   {{"action", ToText(type)}, {"error", r.error()}});
      }
      return;
    }
  }
  // Stored only once dock or orbit has succeeded. An action left behind by a failed one would be
  // run by the kActing pass that follows the next arrival.
  current_action_ = action;
  Transition(ShipState::kActing);
}

// The lock is held just for the copy and for the change of state; logging, the database write and
// the notice happen outside it, so readers of the status do not wait for them.
void ShipRunner::Transition(ShipState next) {
  ShipStatus ship;
  {
    core::MutexLock lock(mu_);
    ship = ship_;
  }
  // The role and the calls so far let an operator follow a ship's life from its
  // transitions alone.
  log_.Info("state transition",
            {{"from", ToText(ship.State)},
             {"to", ToText(next)},
             {"role", roles_ != nullptr ? roles_->GetRole(ship_id_) : std::string()},
             {"calls", static_cast<int64_t>(calls_made_)}});
  {
    core::MutexLock lock(mu_);
    // Entering the state the ship is already in does not restart its clock, though it is still
    // stored and told.
    if (ship_.State != next) state_since_ = clock_.Now();
    ship_.State = next;
  }
  ship.State = next;
  PersistState(ship);
  Tell(notice::StateChanged{ship_id_, next, NoticeTime(ship.ArrivalTime),
                            NoticeTime(ship.CooldownExpiry), ship.NavStatus});
}

void ShipRunner::PersistState(const ShipStatus& ship) {
  db::UpsertShipParams row;
  row.Symbol = ship_id_;
  row.Role = roles_ != nullptr ? roles_->GetRole(ship_id_) : std::string();
  // The role falls back from the assigned one to the registration role and then to a fixed word,
  // so the row never has an empty role.
  if (row.Role.empty()) row.Role = registration_role_;
  if (row.Role.empty()) row.Role = "UNDEFINED";
  row.Status = std::string(ToText(ship.State));
  row.WaypointSymbol = ship.Waypoint;
  row.FuelCurrent = ship.FuelCurrent;
  row.FuelCapacity = ship.FuelCapacity;
  row.CargoUsed = ship.CargoUnits;
  row.CargoCapacity = ship.CargoCapacity;
  if (ship.ArrivalTime != core::TimePoint{}) row.ArrivalTime = ship.ArrivalTime;
  // A cooldown that is unset or has run out is left off the row.
  if (ship.CooldownExpiry != core::TimePoint{} && ship.CooldownExpiry > clock_.Now()) {
    row.CooldownExpiry = ship.CooldownExpiry;
  }
  auto written = writer_.Exec(run_stop_, [row](std::stop_token stop, db::Database& db) {
    return db::Queries(db).UpsertShip(stop, row);
  });
  if (!written) {
    // A failed write is logged and nothing more: the state in memory stands, and the next
    // transition writes a full row again.
    log_.Log(FailureLevel(written.error(), obs::Level::kWarn), "failed to persist ship state",
             {{"error", written.error()}, {"state", ToText(ship.State)}});
  }
}

void ShipRunner::NotifyLocation() {
  if (notices_ == nullptr) return;
  const ShipStatus ship = Snapshot();
  Tell(notice::ShipMoved{ship_id_, ship.Waypoint, ship.FuelCurrent, ship.FuelCapacity});
}

void ShipRunner::Tell(const notice::Notice& n) const {
  if (notices_ != nullptr) notices_->Notify(n);
}

}  // namespace ship
