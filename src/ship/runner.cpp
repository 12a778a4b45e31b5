// The runner's loop, its transitions and the plumbing of its game calls. The actions
// themselves live in movement.cpp, extraction.cpp and trade.cpp.
#include "ship/runner.h"

#include <chrono>

#include "core/stop.h"
#include "core/time_text.h"
#include "ship/call.h"

namespace ship {

const core::Error kErrStranded = core::Error::Fixed("ship stranded: no reachable fuel source");

core::Error ErrRerouteTo::New(std::string symbol) {
  std::string text =
      fmt::format("reroute required: insufficient fuel, nearest refuel at {}", symbol);
  return core::Error::Typed(ErrRerouteTo{std::move(symbol)}, std::move(text));
}

namespace {

// The notices carry times to the second with their zone, and nothing for an unknown time.
std::string NoticeTime(core::TimePoint t) {
  if (t == core::TimePoint{}) return "";
  return core::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

bool IsContractAction(const ActionType& type) {
  return type == kActionDeliverContract || type == kActionFulfillContract;
}
bool IsTradeAction(const ActionType& type) {
  return type == kActionBuy || type == kActionSell || type == kActionSellAll ||
         type == kActionGetMarket;
}
bool IsMiningAction(const ActionType& type) {
  return type == kActionExtract || type == kActionSurvey || type == kActionSiphon;
}

}  // namespace

ShipRunner::ShipRunner(std::string ship_symbol, RequestDispatcher* dispatcher,
                       state::StateManager* state_manager, db::DBWriter* db_writer,
                       nav::Router* router, ActionProvider* actions,
                       std::shared_ptr<api::ClientWithResponses> api_client, RescueFunc rescue,
                       market::MarketStore* market_store, core::Clock& clock, obs::Logger log)
    : ship_id_(std::move(ship_symbol)),
      disp_(dispatcher),
      state_mgr_(state_manager),
      db_writer_(db_writer),
      router_(router),
      actions_(actions),
      api_client_(std::move(api_client)),
      rescue_(std::move(rescue)),
      market_store_(market_store),
      clock_(clock),
      log_(log.With("ship_id", ship_id_)),
      location_notifier_(dynamic_cast<LocationNotifier*>(actions)),
      state_notifier_(dynamic_cast<StateNotifier*>(actions)),
      trade_notifier_(dynamic_cast<TradeNotifier*>(actions)),
      credits_notifier_(dynamic_cast<CreditsNotifier*>(actions)),
      cargo_notifier_(dynamic_cast<CargoNotifier*>(actions)),
      cargo_detail_notifier_(dynamic_cast<CargoDetailNotifier*>(actions)),
      market_notifier_(dynamic_cast<MarketNotifier*>(actions)) {}

std::string ShipRunner::WaypointSymbol() const {
  core::MutexLock lock(mu_);
  return waypoint_symbol_;
}

ShipState ShipRunner::State() const {
  core::MutexLock lock(mu_);
  return state_;
}

bool ShipRunner::HasOverrideAction() const {
  core::MutexLock lock(mu_);
  return override_action_.has_value();
}

void ShipRunner::SetOverrideAction(Action action) {
  core::MutexLock lock(mu_);
  override_action_ = std::move(action);
}

std::optional<Action> ShipRunner::takeOverride() {
  core::MutexLock lock(mu_);
  std::optional<Action> taken = std::move(override_action_);
  override_action_.reset();
  return taken;
}

void ShipRunner::SetState(ShipState state) {
  core::MutexLock lock(mu_);
  state_ = std::move(state);
}
void ShipRunner::ForceState(ShipState state) { SetState(std::move(state)); }
void ShipRunner::SetFuel(int current, int capacity) {
  fuel_current_ = current;
  fuel_capacity_ = capacity;
}
void ShipRunner::SetCargoFuel(int units) { cargo_fuel_units_ = units; }
void ShipRunner::SetFlightMode(std::string mode) { flight_mode_ = std::move(mode); }
void ShipRunner::SetNavStatus(std::string status) { nav_status_ = std::move(status); }
void ShipRunner::SetWaypoint(std::string waypoint) {
  core::MutexLock lock(mu_);
  waypoint_symbol_ = std::move(waypoint);
}
void ShipRunner::SetSystemSymbol(std::string system) { system_symbol_ = std::move(system); }
void ShipRunner::SetCurrentAction(std::optional<Action> action) {
  current_action_ = std::move(action);
}
void ShipRunner::SetArrivalTime(core::TimePoint t) { arrival_time_ = t; }
void ShipRunner::SetCooldownExpiry(core::TimePoint t) { cooldown_expiry_ = t; }
void ShipRunner::SetSurveyCompleteFunc(SurveyCompleteFunc fn) {
  on_survey_complete_ = std::move(fn);
}

void ShipRunner::Run(std::stop_token stop) {
  run_stop_ = stop;
  log_.Info("ship FSM started", {{"initial_state", State()}, {"waypoint", WaypointSymbol()}});
  struct LogStop {
    const obs::Logger& log;
    ~LogStop() { log.Info("ship FSM stopped"); }
  } log_stop{log_};

  notifyLocation();
  while (!stop.stop_requested()) {
    if (state_mgr_ != nullptr) {
      auto [paused, reason] = state_mgr_->IsShipPaused(ship_id_);
      if (paused) {
        log_.Warn("ship paused, halting FSM", {{"reason", reason}});
        return;
      }
    }
    const ShipState state = State();
    if (state == kStateIdle) {
      std::optional<Action> action = takeOverride();
      if (!action && actions_ != nullptr) action = actions_->NextAction(ship_id_);
      if (action) {
        executeAction(stop, *action);
        continue;
      }
      if (!clock_.SleepFor(stop, kIdleWait)) return;
    } else if (state == kStateNavigating) {
      if (arrival_time_ > clock_.Now() && !clock_.SleepUntil(stop, arrival_time_)) return;
      transition(kStateArrived);
    } else if (state == kStateArrived) {
      if (auto r = handleArrival(stop); !r) {
        log_.Error("arrival handling failed, returning to IDLE", {{"error", r.error()}});
        transition(kStateIdle);
      } else {
        transition(kStateActing);
      }
    } else if (state == kStateActing) {
      if (auto r = handleActing(stop); !r) {
        log_.Error("acting failed, returning to IDLE", {{"error", r.error()}});
        transition(kStateIdle);
        if (!clock_.SleepFor(stop, kFailureBackoff)) return;
      } else {
        transition(cooldown_expiry_ > clock_.Now() ? kStateCooldown : kStateIdle);
      }
    } else if (state == kStateCooldown) {
      if (cooldown_expiry_ > clock_.Now() && !clock_.SleepUntil(stop, cooldown_expiry_)) return;
      transition(kStateIdle);
    } else if (state == kStateStranded) {
      const std::string waypoint = WaypointSymbol();
      log_.Error("ship stranded — no reachable fuel source", {{"waypoint", waypoint}});
      if (rescue_) rescue_(ship_id_, waypoint);
      return;
    } else {
      // A state the owner set that the loop does not know: treat the ship as idle
      // rather than spin on it.
      log_.Warn("unknown ship state, returning to IDLE", {{"state", state}});
      transition(kStateIdle);
    }
  }
}

void ShipRunner::executeAction(std::stop_token stop, const Action& action) {
  const ActionType& type = action.Type;
  if (type == kActionRefuel) {
    if (auto r = refuel(stop); !r) {
      log_.Error("refuel failed, staying IDLE", {{"error", r.error()}});
    }
    return;
  }
  if (type == kActionNavigate) {
    auto r = navigate(stop, action.Destination);
    if (r) {
      last_reroute_symbol_.clear();
      return;
    }
    const ErrRerouteTo* reroute = core::As<ErrRerouteTo>(r.error());
    if (reroute != nullptr &&
        (reroute->Symbol == WaypointSymbol() || reroute->Symbol == last_reroute_symbol_)) {
      log_.Warn("navigate: destination unreachable even after refueling, backing off",
                {{"dest", action.Destination}, {"refuel_at", reroute->Symbol}});
      last_reroute_symbol_.clear();
      clock_.SleepFor(stop, kUnreachableBackoff);
      return;
    }
    if (reroute != nullptr) {
      const std::string refuel_at = reroute->Symbol;
      last_reroute_symbol_ = refuel_at;
      log_.Info("navigate: rerouting to refuel",
                {{"original_dest", action.Destination}, {"refuel_at", refuel_at}});
      if (auto again = navigate(stop, refuel_at); !again) {
        log_.Error("reroute navigate also failed",
                   {{"refuel_at", refuel_at}, {"error", again.error()}});
        clock_.SleepFor(stop, kFailureBackoff);
      }
      return;
    }
    log_.Error("navigate failed, staying IDLE",
               {{"dest", action.Destination}, {"error", r.error()}});
    clock_.SleepFor(stop, kFailureBackoff);
    return;
  }

  if (IsTradeAction(type) || IsContractAction(type) || type == kActionBuyShip) {
    if (nav_status_ != "DOCKED") {
      if (auto r = dock(stop); !r) {
        if (type == kActionBuyShip) {
          log_.Error("dock before buy ship failed, staying IDLE", {{"error", r.error()}});
        } else {
          log_.Error(IsTradeAction(type) ? "dock before trade action failed, staying IDLE"
                                         : "dock before contract action failed, staying IDLE",
                     {{"action", type}, {"error", r.error()}});
        }
        return;
      }
    }
  } else if (IsMiningAction(type)) {
    if (nav_status_ == "DOCKED") {
      if (auto r = orbit(stop); !r) {
        log_.Error("orbit before mining action failed, staying IDLE",
                   {{"action", type}, {"error", r.error()}});
        return;
      }
    }
  } else {
    // No game call was made, so asking again at once would only spin the thread.
    log_.Warn("executeAction: unknown action type, staying IDLE", {{"type", type}});
    clock_.SleepFor(stop, kIdleWait);
    return;
  }
  current_action_ = action;
  transition(kStateActing);
}

void ShipRunner::transition(const ShipState& next) {
  ShipState from;
  {
    core::MutexLock lock(mu_);
    from = state_;
  }
  log_.Info("state transition", {{"from", from}, {"to", next}});
  {
    core::MutexLock lock(mu_);
    state_ = next;
  }
  persistState(next);
  if (state_notifier_ != nullptr) {
    state_notifier_->NotifyShipAction(ship_id_, next, NoticeTime(arrival_time_),
                                      NoticeTime(cooldown_expiry_), nav_status_);
  }
}

void ShipRunner::persistState(const ShipState& state) {
  if (db_writer_ == nullptr) return;
  db::UpsertShipParams row;
  row.Symbol = ship_id_;
  row.Role = "UNDEFINED";  // the fleet bootstrap writes the real role
  row.Status = state;
  row.WaypointSymbol = WaypointSymbol();
  row.FuelCurrent = fuel_current_;
  row.FuelCapacity = fuel_capacity_;
  if (arrival_time_ != core::TimePoint{}) row.ArrivalTime = arrival_time_;
  if (cooldown_expiry_ != core::TimePoint{} && cooldown_expiry_ > clock_.Now()) {
    row.CooldownExpiry = cooldown_expiry_;
  }
  auto written = db_writer_->Exec(run_stop_, [row](std::stop_token stop, db::Database& db) {
    return db::Queries(db).UpsertShip(stop, row);
  });
  if (!written) {
    log_.Warn("failed to persist ship state", {{"error", written.error()}, {"state", state}});
  }
}

core::Result<api::HTTPResponsePtr> ShipRunner::submitDispatch(std::stop_token stop,
                                                              dispatcher::Priority priority,
                                                              dispatcher::RequestFn fn) {
  if (disp_ == nullptr) return core::Fail("no dispatcher available");
  return disp_->Submit(std::move(stop), priority, std::move(fn));
}

void ShipRunner::notifyLocation() {
  if (location_notifier_ != nullptr) {
    location_notifier_->NotifyShipLocation(ship_id_, WaypointSymbol(), fuel_current_,
                                           fuel_capacity_);
  }
}

}  // namespace ship
