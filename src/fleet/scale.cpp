// The fleet's growth: the scale loop, probe dispatch to unwatched shipyards and the
// retried registration of ships bought earlier.
#include <algorithm>
#include <set>
#include <utility>

#include "fleet/fleet.h"

namespace fleet {

// Ticks run one after another on the calling thread, so a slow purchase holds up the next tick and
// two ticks of this loop never overlap.
void FleetManager::RunScaleLoop(std::stop_token stop) {
  core::Ticker ticker(clock_, timings_.ScaleInterval);
  while (ticker.Wait(stop)) ScaleTick(stop);
}

// Makes at most one purchase a tick, in a fixed order: retry old registrations, send a probe, then
// weigh a purchase. Without a buyer even the tick count stands still.
void FleetManager::ScaleTick(std::stop_token stop) {
  if (buyer_ == nullptr) return;
  int64_t tick = 0;
  std::vector<std::string> pending;
  {
    core::MutexLock lock(mu_);
    tick = ++scale_tick_count_;
    // Works on a copy because the loop below takes mu_ again to erase an entry; holding it
    // throughout would lock it twice.
    pending = pending_registrations_;
  }

  // A ship bought earlier whose registration failed is owned but driven by nobody:
  // it comes before any further purchase.
  for (const auto& symbol : pending) {
    log_.Info("fleet scale: retrying registration of purchased ship", {{"ship", symbol}});
    if (auto r = RegisterNewShip(stop, symbol); !r) {
      log_.Warn("fleet scale: registration retry failed", {{"ship", symbol}, {"error", r.error()}});
      continue;
    }
    core::MutexLock lock(mu_);
    std::erase(pending_registrations_, symbol);
  }
  bool still_pending = false;
  {
    // Looks at the list itself, not the copy: a symbol whose retry failed is still in it and holds
    // back the purchase further down.
    core::MutexLock lock(mu_);
    still_pending = !pending_registrations_.empty();
  }

  const int fleet_size = ShipCount();
  const int64_t credits = credits_.Read(stop);
  const auto locations = ShipLocations();
  // Comes before the credit check, so a fleet that cannot afford a ship still gets its shipyards
  // watched. The same `locations` snapshot later serves BestShipToBuy, so a probe sent now does
  // not count as present in this tick.
  DispatchProbeToShipyard(stop, locations);

  if (!PurchaseConsidered(credits, fleet_size, buyer_->MaxFleetSize())) {
    if (tick % 5 == 0) {
      log_.Info("fleet scale: credits below reserve, skipping purchase",
                {{"credits", credits},
                 {"reserve", CreditReserve(fleet_size)},
                 {"fleet_size", fleet_size}});
    }
    return;
  }
  if (still_pending) {
    log_.Info("fleet scale: purchase deferred until purchased ships are registered",
              {{"fleet_size", fleet_size}});
    return;
  }

  auto choice = buyer_->BestShipToBuy(stop, CountRoles(), SystemSymbol(), locations);
  if (!choice) {
    log_.Warn("fleet scale: BestShipToBuy error", {{"error", choice.error()}});
    return;
  }
  if (choice->Type.empty() || choice->Shipyard.empty()) {
    log_.Info("fleet scale: no ship available at shipyard, waiting for probe",
              {{"fleet_size", fleet_size}});
    return;
  }
  auto bought = buyer_->PurchaseShip(stop, choice->Type, choice->Shipyard);
  // A purchase answered without a symbol counts as failed, since there would be nothing to
  // register.
  if (!bought || bought->empty()) {
    log_.Warn("fleet scale: purchase failed",
              {{"error", bought ? core::Error("no ship symbol in the answer") : bought.error()}});
    return;
  }
  log_.Info("fleet scale: purchased new ship",
            {{"ship", *bought}, {"type", choice->Type}, {"shipyard", choice->Shipyard}});
  if (auto r = RegisterNewShip(stop, *bought); !r) {
    log_.Warn("fleet scale: failed to register new ship",
              {{"ship", *bought}, {"error", r.error()}});
    core::MutexLock lock(mu_);
    // The ship is already paid for, so its symbol must not be lost: the next tick retries it
    // before anything else.
    pending_registrations_.push_back(*bought);
  }
}

// Sends at most one probe a call, to the first shipyard in the buyer's order where no ship stands.
// With yards A, B and C and ships at A and C, the target is B.
void FleetManager::DispatchProbeToShipyard(std::stop_token stop,
                                           const std::map<std::string, std::string>& locations) {
  if (!roles_.KeepsRoles() || buyer_ == nullptr) return;
  auto yards = buyer_->FindShipyards(stop, SystemSymbol());
  if (!yards || yards->empty()) return;
  std::set<std::string> yard_symbols, occupied;
  for (const auto& y : *yards) yard_symbols.insert(y.Symbol);
  for (const auto& [ship, waypoint] : locations) occupied.insert(waypoint);
  std::string target;
  for (const auto& y : *yards) {
    if (!occupied.count(y.Symbol)) {
      target = y.Symbol;
      break;
    }
  }
  if (target.empty()) return;

  std::string probe;
  for (const auto& [symbol, runner] : runners_.Runners()) {
    if (roles_.RoleOf(symbol) != strategy::kRoleProbe) continue;
    // A probe already at a shipyard stays, or covering one yard would uncover another; a busy
    // probe is not interrupted.
    if (yard_symbols.count(runner->WaypointSymbol()) || runner->State() != ship::ShipState::kIdle) {
      continue;
    }
    runner->SetOverrideAction({.Type = ship::ActionType::kNavigate, .Destination = target});
    probe = symbol;
    break;
  }
  if (probe.empty()) {
    log_.Info("fleet scale: no idle probe available for shipyard dispatch, skipping");
    return;
  }
  log_.Info("fleet scale: dispatching probe to shipyard", {{"probe", probe}, {"shipyard", target}});
}

}  // namespace fleet
