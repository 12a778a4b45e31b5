// Moving a ship and keeping its tank filled: navigation with its fuel check and its
// recovery from the game's usual refusals, dock, orbit, refuel, flight mode, arrival
// handling, the "ACTING" dispatch and the two contract actions.
//
// Orbit and the flight-mode change take any answered call as done; only a call that
// got no answer fails them. Navigation, dock, refuel and the contract calls read the
// refusal. Arrival refuels wherever fuel may be sold, not where it is known not to be. A dock the
// game refused leaves the runner unsure where its ship is, so the ship is re-read from the game
// before the next action is chosen.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "api/refusal.h"
#include "ship/runner.h"
#include "validation/validation.h"

namespace ship {

namespace {

// How long to wait for a ship that is still in transit: the seconds the refusal names,
// plus one, or the fallback when it names none.
core::Duration TransitWait(const std::string& body) {
  std::optional<int64_t> seconds = api::SecondsToArrival(body);
  if (!seconds || *seconds > INT64_MAX / 1000000000 - 1) return ShipRunner::kTransitWaitFallback;
  return std::chrono::seconds(*seconds + 1);
}

// The game's answer that the ship is at the destination already.
bool AlreadyThere(const api::NavigateShipResponse& answer) {
  return !answer.JSON200 && answer.StatusCode() == 400 &&
         api::HasRefusalCode(answer.Body, api::kCodeAlreadyThere);
}

}  // namespace

core::Result<void> ShipRunner::ArrivedAlready(const std::string& destination) {
  log_.Info("navigate: already at destination, skipping navigation", {{"dest", destination}});
  // The game knows where the ship is: a runner that kept its old waypoint would have
  // every strategy ask for this same flight again, and the game refuse it again.
  Update([&](ShipStatus& s) {
    s.Waypoint = destination;
    s.NavStatus = "IN_ORBIT";
  });
  NotifyLocation();
  return core::Ok();
}

core::Result<void> ShipRunner::Navigate(std::stop_token stop, const std::string& destination,
                                        nav::FlightMode mode) {
  if (Snapshot().NavStatus == "DOCKED") {
    RefuelBeforeLeaving(stop, destination, mode);
    if (auto r = Orbit(stop); !r) return core::Fail(core::Wrap(r.error(), "orbit before navigate"));
  }
  // A ship without a tank flies as it is: neither its fuel nor its mode is touched, and
  // its hop has no estimate.
  FlightPlan plan{mode, 0};
  if (Snapshot().FuelCapacity > 0) {
    auto checked = PreFlight(destination, mode);
    if (!checked) return core::Fail(core::Wrap(checked.error(), "pre-flight check"));
    plan = *checked;
    if (auto r = EnsureFlightMode(stop, plan.Mode); !r) {
      return core::Fail(core::Wrap(r.error(), "ensure flight mode"));
    }
  }
  const ShipStatus before = Snapshot();

  auto navigate_call = [this, &stop, &destination]() {
    return Call<api::NavigateShipResponse>(
        stop, dispatcher::Repeat::kNotRepeatable,
        [ship = ship_id_, destination](api::ClientWithResponses& c, std::stop_token s) {
          return c.NavigateShipWithResponse(s, ship, destination);
        });
  };
  auto answer = navigate_call();
  if (!answer) return core::Fail(core::Wrap(answer.error(), "navigate API call"));

  if (!answer->JSON200) {
    const int status = answer->StatusCode();
    const std::string& body = answer->Body;
    if (status == 400 && api::HasRefusalCode(body, api::kCodeNotInOrbit)) {
      log_.Info("navigate: not in orbit, re-orbiting", {{"dest", destination}});
      if (auto r = Orbit(stop); !r)
        return core::Fail(core::Wrap(r.error(), "re-orbit for navigate"));
      // The game needs a moment to see the ship in orbit; this pause is too short to
      // be worth interrupting.
      clock_.SleepFor(std::stop_token{}, kReorbitPause);
      answer = navigate_call();
      if (!answer) return core::Fail(core::Wrap(answer.error(), "navigate after re-orbit"));
      if (AlreadyThere(*answer)) return ArrivedAlready(destination);
      if (!answer->JSON200) {
        log_.Error("navigate: re-orbit retry also failed", {{"dest", destination}});
        return core::Fail(core::Errorf("navigate: re-orbit retry failed for {}", destination));
      }
    } else if (AlreadyThere(*answer)) {
      return ArrivedAlready(destination);
    } else if (status == 400 && api::HasRefusalCode(body, api::kCodeInTransit)) {
      const core::Duration wait = TransitWait(body);
      log_.Info("navigate: ship still in-transit, waiting",
                {{"dest", destination}, {"wait", wait}});
      if (!clock_.SleepFor(stop, wait)) return core::Fail(core::kErrStopped);
      answer = navigate_call();
      if (!answer) return core::Fail(core::Wrap(answer.error(), "navigate retry"));
      if (AlreadyThere(*answer)) return ArrivedAlready(destination);
      if (!answer->JSON200) {
        log_.Error("navigate: retry also failed", {{"dest", destination}});
        return core::Fail(core::Errorf("navigate: retry failed for {}", destination));
      }
    } else {
      log_.Error("navigate: API error",
                 {{"dest", destination}, {"status", status}, {"body", body}});
      return core::Fail(core::Errorf("navigate: API returned {} for {}", status, destination));
    }
  }
  const api::NavFuelData& data = answer->JSON200->Data;
  ApplyNavigation(data);
  // How long the hop takes is what the game's arrival says, counted from now; the mode
  // is the one the game reports, which differs from the plan when the change of mode
  // was refused.
  double seconds = 0;
  if (data.Nav.Route.Arrival != core::TimePoint{}) {
    seconds =
        std::max(0.0, std::chrono::duration<double>(data.Nav.Route.Arrival - clock_.Now()).count());
  }
  Tell(notice::FlightStarted{
      .Ship = ship_id_,
      .From = before.Waypoint,
      .To = destination,
      .Mode =
          data.Nav.FlightMode.empty() ? std::string(nav::ToText(plan.Mode)) : data.Nav.FlightMode,
      .Distance = plan.Distance,
      .Seconds = seconds,
      .Fuel = before.FuelCurrent - Snapshot().FuelCurrent,
  });
  return core::Ok();
}

void ShipRunner::ApplyNavigation(const api::NavFuelData& data) {
  validation::ShipData figures;
  figures.Symbol = ship_id_;
  Update([&](ShipStatus& s) {
    s.ArrivalTime = data.Nav.Route.Arrival;
    s.FuelCurrent = data.Fuel.Current;
    s.NavStatus = data.Nav.Status;
    s.FlightMode = data.Nav.FlightMode;
    if (s.FuelCapacity > 0 && s.FuelCurrent > s.FuelCapacity) s.FuelCurrent = s.FuelCapacity;
    figures.Fuel = {s.FuelCurrent, s.FuelCapacity};
  });
  validation::CheckAndPauseShip(figures, states_, clock_, log_);
  // The position is taken from the dock answer on arrival, not from here.
  flight_destination_ = data.Nav.Route.Destination.Symbol;
  Transition(ShipState::kNavigating);
}

core::Result<ShipRunner::FlightPlan> ShipRunner::PreFlight(const std::string& destination,
                                                           nav::FlightMode requested) {
  ShipStatus ship = Snapshot();
  auto cost = router_.EstimateFuelCost(ship.Waypoint, destination);
  if (!cost) return core::Fail(core::Wrap(cost.error(), "estimate fuel cost"));
  const int reserve = Reserve(ship, destination);
  auto needed = [&](nav::FlightMode m) { return nav::FuelForMode(*cost, m) + reserve; };

  FlightPlan plan{requested, *cost};
  // A burn is worth time, never the ship: without its fuel (the hold's fuel counted,
  // up to what the tank takes) the hop is flown in cruise, under cruise's own check.
  if (requested == nav::FlightMode::kBurn &&
      std::min(ship.FuelCapacity, ship.FuelCurrent + ship.CargoFuelUnits) <
          needed(nav::FlightMode::kBurn)) {
    plan.Mode = nav::FlightMode::kCruise;
    log_.Info("flight mode lowered to CRUISE: not enough fuel for BURN",
              {{"dest", destination},
               {"fuel_needed", needed(nav::FlightMode::kBurn)},
               {"fuel_current", ship.FuelCurrent},
               {"cargo_fuel", ship.CargoFuelUnits}});
  }
  const int required = needed(plan.Mode);
  if (ship.FuelCurrent >= required) return plan;
  if (ship.CargoFuelUnits > 0) {
    ConsumeCargoFuel(required - ship.FuelCurrent);
    ship = Snapshot();
    if (ship.FuelCurrent >= required) return plan;
  }
  auto refuel_point =
      router_.NearestRefuelPoint(ship.Waypoint, ship.FuelCurrent, ship.FuelCapacity);
  if (refuel_point) return core::Fail(ErrRerouteTo::New(refuel_point->WaypointSymbol));
  if (core::Is(refuel_point.error(), nav::kErrUnreachable)) {
    // Nowhere to refuel in reach: a drift, slow as it is, still brings the ship to its
    // destination (where it may find fuel) on a single unit, which beats waiting for
    // a rescue.
    if (ship.FuelCurrent >= nav::FuelForMode(*cost, nav::FlightMode::kDrift)) {
      log_.Info(
          "flight mode lowered to DRIFT: not enough fuel and no refuel point in reach",
          {{"dest", destination}, {"fuel_needed", required}, {"fuel_current", ship.FuelCurrent}});
      plan.Mode = nav::FlightMode::kDrift;
      return plan;
    }
    Transition(ShipState::kStranded);
    return core::Fail(kErrStranded);
  }
  return core::Fail(core::Wrap(refuel_point.error(), "find nearest refuel point"));
}

int ShipRunner::Reserve(const ShipStatus& ship, const std::string& destination) {
  return static_cast<int>(std::ceil(router_.BufferPct(destination) * ship.FuelCapacity));
}

std::optional<int> ShipRunner::FuelNeeded(const ShipStatus& ship, const std::string& destination,
                                          nav::FlightMode mode) {
  auto cost = router_.EstimateFuelCost(ship.Waypoint, destination);
  if (!cost) return std::nullopt;
  return nav::FuelForMode(*cost, mode) + Reserve(ship, destination);
}

void ShipRunner::RefuelBeforeLeaving(std::stop_token stop, const std::string& destination,
                                     nav::FlightMode mode) {
  const ShipStatus ship = Snapshot();
  if (ship.FuelCapacity <= 0 || ship.FuelCurrent >= ship.FuelCapacity) return;
  if (router_.KnownToSellNoFuel(ship.Waypoint)) return;
  const std::optional<int> needed = FuelNeeded(ship, destination, mode);
  if (!needed || ship.FuelCurrent >= std::min(*needed, ship.FuelCapacity)) return;
  log_.Info("refuel before departure: the flight needs more than the tank holds",
            {{"dest", destination}, {"fuel_needed", *needed}, {"fuel_current", ship.FuelCurrent}});
  if (auto r = Refuel(stop); !r) {
    log_.Info("refuel before departure failed, flying on", {{"error", r.error()}});
  }
}

void ShipRunner::ConsumeCargoFuel(int units_needed) {
  int units = 0;
  ShipStatus after;
  Update([&](ShipStatus& s) {
    units = std::max(0, std::min(units_needed, s.CargoFuelUnits));
    s.FuelCurrent += units;
    s.CargoFuelUnits -= units;
    if (s.FuelCurrent > s.FuelCapacity) s.FuelCurrent = s.FuelCapacity;
    after = s;
  });
  log_.Info("cargo fuel consumed", {{"units_consumed", units},
                                    {"fuel_current", after.FuelCurrent},
                                    {"cargo_fuel_remaining", after.CargoFuelUnits}});
}

core::Result<void> ShipRunner::EnsureFlightMode(std::stop_token stop, nav::FlightMode mode) {
  const std::string text(nav::ToText(mode));
  if (Snapshot().FlightMode == text) return core::Ok();
  auto answer = Call<api::PatchShipNavResponse>(
      stop, dispatcher::Repeat::kRepeatable,
      [ship = ship_id_, text](api::ClientWithResponses& c, std::stop_token s) {
        return c.PatchShipNavWithResponse(s, ship, text);
      });
  if (!answer) {
    return core::Fail(core::Wrap(answer.error(), fmt::format("patch ship nav ({})", text)));
  }
  Update([&](ShipStatus& s) { s.FlightMode = text; });
  log_.Info("flight mode set to " + text);
  return core::Ok();
}

core::Result<void> ShipRunner::Dock(std::stop_token stop) {
  auto answer = Call<api::DockShipResponse>(
      stop, dispatcher::Repeat::kRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.DockShipWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "dock API call"));
  if (!answer->JSON200) {
    // Refused: the ship is not where the runner thought (in transit, or elsewhere), or
    // not in a state it knows. Taking the dock as done would start the next action from
    // a false position; the game is asked where the ship is before that.
    log_.Warn("dock: refused by the game",
              {{"status", answer->StatusCode()}, {"body", answer->Body}});
    reload_due_ = true;
    return core::Fail(core::Errorf("dock: refused by the game (status={})", answer->StatusCode()));
  }
  SetNavStatus("DOCKED");
  const std::string& actual = answer->JSON200->Data.Nav.WaypointSymbol;
  const std::string old = WaypointSymbol();
  if (!actual.empty() && actual != old) {
    // Arriving where the flight was headed is no correction.
    if (actual != flight_destination_) {
      log_.Info("dock: corrected waypoint from API", {{"old", old}, {"actual", actual}});
    }
    Update([&](ShipStatus& s) { s.Waypoint = actual; });
  }
  flight_destination_.clear();
  log_.Info("ship docked", {{"waypoint", WaypointSymbol()}});
  return core::Ok();
}

core::Result<void> ShipRunner::ReloadShip(std::stop_token stop) {
  auto answer = Call<api::GetMyShipResponse>(
      stop, dispatcher::Repeat::kRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.GetMyShipWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "get ship"));
  if (!answer->JSON200) {
    return core::Fail(core::Errorf("get ship: API returned {}", answer->StatusCode()));
  }
  const api::ShipNav& nav = answer->JSON200->Data.Nav;
  const api::ShipFuel& fuel = answer->JSON200->Data.Fuel;
  const bool in_transit = nav.Status == "IN_TRANSIT";
  ShipStatus after;
  Update([&](ShipStatus& s) {
    // A ship in transit is placed at its destination, as at start-up.
    s.Waypoint = in_transit ? nav.Route.Destination.Symbol : nav.WaypointSymbol;
    s.NavStatus = nav.Status;
    s.FuelCurrent = fuel.Current;
    s.FuelCapacity = fuel.Capacity;
    if (s.FuelCapacity > 0 && s.FuelCurrent > s.FuelCapacity) s.FuelCurrent = s.FuelCapacity;
    s.ArrivalTime = nav.Route.Arrival;
    after = s;
  });
  log_.Info("ship re-read from the game", {{"waypoint", after.Waypoint},
                                           {"nav_status", after.NavStatus},
                                           {"fuel_current", after.FuelCurrent}});
  if (in_transit) Transition(ShipState::kNavigating);
  return core::Ok();
}

core::Result<void> ShipRunner::Orbit(std::stop_token stop) {
  auto answer = Call<api::OrbitShipResponse>(
      stop, dispatcher::Repeat::kRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.OrbitShipWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "orbit API call"));
  SetNavStatus("IN_ORBIT");
  log_.Info("ship in orbit", {{"waypoint", WaypointSymbol()}});
  return core::Ok();
}

core::Result<void> ShipRunner::Refuel(std::stop_token stop) {
  if (const std::string nav = Snapshot().NavStatus; nav != "DOCKED") {
    return core::Fail(core::Errorf("refuel: ship must be DOCKED (currently {})", nav));
  }
  auto answer = Call<api::RefuelShipResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.RefuelShipWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "refuel API call"));
  if (!answer->JSON200) {
    log_.Warn(
        "refuel: refused",
        {{"waypoint", WaypointSymbol()}, {"status", answer->StatusCode()}, {"body", answer->Body}});
    return core::Fail(
        core::Errorf("refuel: API rejected refuel (status={})", answer->StatusCode()));
  }
  ShipStatus after;
  int before = 0;
  Update([&](ShipStatus& s) {
    before = s.FuelCurrent;
    s.FuelCurrent = answer->JSON200->Data.Fuel.Current;
    s.FuelCapacity = answer->JSON200->Data.Fuel.Capacity;
    if (s.FuelCapacity > 0 && s.FuelCurrent > s.FuelCapacity) s.FuelCurrent = s.FuelCapacity;
    after = s;
  });
  log_.Info("ship refueled",
            {{"fuel_current", after.FuelCurrent}, {"fuel_capacity", after.FuelCapacity}});
  if (after.FuelCurrent > before) {
    Tell(notice::Refueled{ship_id_, after.Waypoint, after.FuelCurrent - before,
                          answer->JSON200->Data.Transaction.TotalPrice});
  }
  return core::Ok();
}

core::Result<void> ShipRunner::HandleArrival(std::stop_token stop) {
  if (auto r = Dock(stop); !r) return core::Fail(core::Wrap(r.error(), "dock on arrival"));
  NotifyLocation();
  const ShipStatus ship = Snapshot();
  if (ship.FuelCapacity > 0) {
    // An asteroid or a gas giant sells no fuel: a refuel there would only spend a call
    // of the fleet's budget on a refusal. Where the cache does not know, try. A tank
    // still above the share is left as it is; the departure fills it if the next flight
    // needs more.
    if (router_.KnownToSellNoFuel(ship.Waypoint)) {
      log_.Debug("refuel at arrival skipped: no fuel sold here", {{"waypoint", ship.Waypoint}});
    } else if (ship.FuelCurrent >= kRefuelBelowShare * ship.FuelCapacity) {
      log_.Debug("refuel at arrival skipped: the tank is still full enough",
                 {{"fuel_current", ship.FuelCurrent}, {"fuel_capacity", ship.FuelCapacity}});
    } else if (auto r = Refuel(stop); !r) {
      log_.Info("refuel at arrival failed (no marketplace?), continuing", {{"error", r.error()}});
    }
  }
  return core::Ok();
}

core::Result<void> ShipRunner::HandleActing(std::stop_token stop) {
  if (!current_action_) return core::Ok();
  const Action action = std::move(*current_action_);
  current_action_.reset();
  switch (action.Type) {
    case ActionType::kBuy:
      return BuyGood(stop, action.Good, action.Units);
    case ActionType::kSell:
      return SellGood(stop, action.Good, action.Units);
    case ActionType::kSellAll:
      return SellAllCargo(stop);
    case ActionType::kJettison:
      return Jettison(stop, action.Good, action.Units);
    case ActionType::kGetMarket:
      if (auto r = FetchAndPersistMarket(stop); !r) return r;
      Tell(notice::MarketRead{ship_id_, WaypointSymbol()});
      return core::Ok();
    case ActionType::kExtract:
      return ExtractResources(stop, action.SurveyKey);
    case ActionType::kSurvey:
      return CreateSurvey(stop);
    case ActionType::kSiphon:
      return SiphonResources(stop);
    case ActionType::kDeliverContract:
      return DeliverContract(stop, action.ContractID, action.Good, action.Units);
    case ActionType::kFulfillContract:
      return FulfillContract(stop, action.ContractID);
    case ActionType::kBuyShip:
      return PurchaseShip(action.ShipType, action.ShipyardWP);
    case ActionType::kNavigate:
    case ActionType::kRefuel:
      break;  // carried out before the ship acts, never here
  }
  return core::Fail(core::Errorf("handleActing: unknown action type \"{}\"", ToText(action.Type)));
}

core::Result<void> ShipRunner::DeliverContract(std::stop_token stop, const std::string& contract_id,
                                               const std::string& good, int units) {
  if (Snapshot().NavStatus != "DOCKED") {
    if (auto r = Dock(stop); !r)
      return core::Fail(core::Wrap(r.error(), "dock for contract delivery"));
  }
  auto answer = Call<api::DeliverContractResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [ship = ship_id_, contract_id, good, units](api::ClientWithResponses& c, std::stop_token s) {
        return c.DeliverContractWithResponse(s, contract_id, ship, good, units);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "deliver contract API call"));
  if (!answer->JSON200) {
    return core::Fail(
        core::Errorf("deliver contract: API returned {}: {}", answer->StatusCode(), answer->Body));
  }
  log_.Info("contract goods delivered",
            {{"contract_id", contract_id}, {"good", good}, {"units", units}});
  // What the delivery left aboard goes with the ship to its next role.
  NotifyCargo(answer->JSON200->Data.Cargo, false);
  return core::Ok();
}

core::Result<void> ShipRunner::FulfillContract(std::stop_token stop,
                                               const std::string& contract_id) {
  auto answer = Call<api::FulfillContractResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [contract_id](api::ClientWithResponses& c, std::stop_token s) {
        return c.FulfillContractWithResponse(s, contract_id);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "fulfill contract API call"));
  if (!answer->JSON200) {
    return core::Fail(
        core::Errorf("fulfill contract: API returned {}: {}", answer->StatusCode(), answer->Body));
  }
  const int64_t credits = answer->JSON200->Data.Agent.Credits;
  log_.Info("contract fulfilled", {{"contract_id", contract_id}, {"credits", credits}});
  Tell(notice::CreditsSeen{ship_id_, credits});
  return core::Ok();
}

core::Result<void> ShipRunner::PurchaseShip(const std::string& ship_type,
                                            const std::string& shipyard_wp) {
  // Ships are bought by the fleet scaler, which weighs the purchase against the
  // fleet's reserve; a runner never spends on ships.
  log_.Info("purchaseShip called", {{"ship_type", ship_type}, {"shipyard_wp", shipyard_wp}});
  return core::Fail("purchaseShip not yet implemented");
}

}  // namespace ship
