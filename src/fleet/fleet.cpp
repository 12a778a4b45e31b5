// The fleet manager's parts put together, and the one path by which a ship joins the
// fleet: found at start-up (see bootstrap.cpp) or bought (RegisterNewShip).
#include "fleet/fleet.h"

#include <utility>

#include "dispatcher/call.h"

namespace fleet {

// Nothing is moved out of deps, because entries such as Client, Log and Roles go to more than one
// member, and a move would leave the later takers with an emptied value.
FleetManager::FleetManager(FleetDeps deps, FleetTimings timings)
    : disp_(deps.Dispatcher),
      cache_(deps.Cache),
      client_(deps.Client),
      markets_(deps.Markets),
      credits_(deps.Credits),
      clock_(deps.Clock),
      log_(deps.Log),
      timings_(timings),
      buyer_(deps.Buyer),
      work_(deps.Work),
      probes_(deps.Probes),
      listener_(deps.Listener),
      roles_(deps.Roles, deps.Warmup, deps.Log),
      runners_(RunnerPoolDeps{.Dispatcher = deps.Dispatcher,
                              .States = deps.States,
                              .Writer = deps.Writer,
                              .Router = deps.Router,
                              .Client = deps.Client,
                              .Actions = deps.Actions,
                              .Markets = deps.Markets,
                              .Clock = deps.Clock,
                              .Log = deps.Log,
                              .Notices = deps.Notices,
                              .Roles = deps.Roles,
                              .Groups = deps.Groups,
                              .IdleWait = timings.RunnerIdleWait,
                              .FailureBackoff = timings.RunnerFailureBackoff,
                              .UnreachableBackoff = timings.RunnerUnreachableBackoff}) {}

std::string FleetManager::SystemSymbol() const {
  core::MutexLock lock(mu_);
  return system_symbol_;
}

// A copy of what the last completed Bootstrap stored at its end. TakeIn does not add its ship to
// this list.
std::vector<ShipSummary> FleetManager::ShipSummaries() const {
  core::MutexLock lock(mu_);
  return last_bootstrap_ships_;
}

std::map<std::string, strategy::ShipRole> FleetManager::OriginalRoles() const {
  return roles_.OriginalRoles();
}

void FleetManager::StopAll() { runners_.StopAll(); }

// The stop goes out before the wait; waiting first would spend the limit on runners nobody had
// told to end.
bool FleetManager::StopAllAndWait(core::Duration limit) {
  runners_.StopAll();
  return runners_.WaitEnded(limit);
}

int FleetManager::ShipCount() const { return runners_.Count(); }

std::map<std::string, std::shared_ptr<ship::ShipRunner>> FleetManager::GetShipRunners() const {
  return runners_.Runners();
}

std::map<std::string, std::string> FleetManager::ShipLocations() const {
  return runners_.Locations();
}

// Counts over the symbols the runner pool holds now, not over the list saved by Bootstrap.
RoleCounts FleetManager::CountRoles() const { return roles_.Counts(runners_.Symbols()); }

// Shared by Bootstrap and TakeIn, and called by both before the ship's runner starts, so the role
// is recorded before the runner can need it. Only a probe has its location passed to the probe
// strategy.
void FleetManager::Welcome(const ShipSummary& ship, const strategy::ShipRole& role) {
  roles_.Assign(ship.Symbol, role);
  if (probes_ != nullptr && role == strategy::kRoleProbe) {
    probes_->SetShipLocation(ship.Symbol, ship.WaypointSymbol);
  }
  if (listener_ != nullptr) listener_->ShipJoined(ship, role);
}

// Both failure returns come before TakeIn, so a failed fetch leaves roles and runners as they
// were.
core::Result<void> FleetManager::RegisterNewShip(std::stop_token stop, const std::string& symbol) {
  auto got = dispatcher::Call<api::GetMyShipResponse>(
      disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
      [symbol](api::ClientWithResponses& c, std::stop_token s) {
        return c.GetMyShipWithResponse(s, symbol);
      });
  if (!got) return core::Fail(core::Wrap(got.error(), fmt::format("fetch new ship {}", symbol)));
  if (!got->JSON200)
    return core::Fail(core::Errorf("fetch new ship {}: unexpected nil response", symbol));
  TakeIn(stop, got->JSON200->Data);
  return core::Ok();
}

void FleetManager::TakeIn(std::stop_token stop, const api::Ship& ship) {
  const std::string& symbol = ship.Symbol;
  const ShipSummary summary = SummaryFrom(ship);
  // Comes from the equipment alone; the early-game and warm-up overrides that Bootstrap applies
  // are not run for a ship joining here.
  const strategy::ShipRole role = RoleFromEquipment(summary);

  auto runner = runners_.Build(stop, ship, summary, SystemSymbol());
  // Sent before the runner starts, so the ship's first position goes out ahead of anything its
  // runner reports. The sink is optional.
  if (notice::NoticeSink* notices = runners_.Notices(); notices != nullptr) {
    notices->Notify(notice::ShipMoved{symbol, summary.WaypointSymbol, summary.FuelCurrent,
                                      summary.FuelCapacity});
  }
  Welcome(summary, role);
  runners_.Start(stop, std::move(runner));
  log_.Info("fleet scale: registered new ship", {{"ship", symbol}, {"role", role}});
  // Comes last, with the symbols read after Start so that the new ship can be among them. It may
  // change the role just assigned, so the role logged above is the one the ship joined with.
  roles_.ReassignHaulersToTrader(runners_.Symbols());
}

std::vector<std::string> FleetManager::PendingRegistrations() const {
  core::MutexLock lock(mu_);
  return pending_registrations_;
}

// Blocks its caller until the warm-up ends or a stop makes the ticker's wait return false. It
// returns at once when there is no warm-up to watch.
void FleetManager::RunWarmupTransition(std::stop_token stop) {
  if (!roles_.WatchesWarmup()) return;
  core::Ticker ticker(clock_, timings_.WarmupInterval);
  while (ticker.Wait(stop)) {
    // A false result means another try at the next tick. The symbols are read afresh each time, so
    // ships that joined in between are included.
    if (roles_.EndWarmup(stop, SystemSymbol(), runners_.Symbols())) return;
  }
}

}  // namespace fleet
