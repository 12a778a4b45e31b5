// The fleet's start-up: what the game says the agent owns, turned into running ships.
#include <algorithm>
#include <thread>
#include <utility>

#include "db/queries.h"
#include "dispatcher/call.h"
#include "fleet/fleet.h"

namespace fleet {

namespace {

// Exact match over the whole list; a waypoint without traits gives false.
bool HasTrait(const nav::WaypointData& w, const char* trait) {
  return std::find(w.Traits.begin(), w.Traits.end(), trait) != w.Traits.end();
}

}  // namespace

// Each step feeds the next: ships name the home system, the system selects the waypoints, and the
// seeded cache tells which docked ships stand at a market. Every error return comes before the
// roles are touched or a runner exists, so a failed call starts no ship. Only the hauler rules
// near the end run with runners already started.
core::Result<void> FleetManager::Bootstrap(std::stop_token stop) {
  log_.Info("starting fleet bootstrap");

  auto fetched = FetchAllShips(stop);
  if (!fetched) return core::Fail(core::Wrap(fetched.error(), "bootstrap: fetch ships"));
  const std::vector<api::Ship>& ships = *fetched;
  // An empty fleet counts as success, but system_symbol_ stays as it was and no callback runs. The
  // return also guards summaries.front() below, which needs at least one element.
  if (ships.empty()) {
    log_.Info("no ships found — skipping bootstrap (new agent?)");
    return core::Ok();
  }
  std::vector<ShipSummary> summaries;
  for (const auto& s : ships) summaries.push_back(SummaryFrom(s));

  // The first ship listed decides the home system for the whole fleet; the other ships' waypoints
  // are not compared with it.
  const std::string system = nav::SystemSymbolOf(summaries.front().WaypointSymbol);
  if (system.empty()) {
    return core::Fail(core::Errorf("bootstrap: could not determine system symbol from waypoint {}",
                                   summaries.front().WaypointSymbol));
  }
  log_.Info("bootstrap: system identified", {{"system", system}, {"ships", summaries.size()}});
  {
    // Scoped so that mu_ is free again before the requests below, which may take long.
    core::MutexLock lock(mu_);
    system_symbol_ = system;
  }

  // The waypoint listing and the docked-ship report run side by side; only the listing
  // can fail.
  core::Result<std::vector<nav::WaypointData>> waypoints = std::vector<nav::WaypointData>{};
  {
    // The thread reads summaries by reference, so nothing may change that vector meanwhile. The
    // jthread's destructor joins at the closing brace, so the report has ended before an error
    // return below can destroy summaries.
    std::jthread docked([this, &summaries] {
      for (const auto& s : summaries) {
        if (s.NavStatus != "DOCKED") continue;
        log_.Info("bootstrap: ship docked at waypoint, will fetch market data if marketplace",
                  {{"ship", s.Symbol}, {"waypoint", s.WaypointSymbol}});
      }
    });
    waypoints = FetchAllWaypoints(stop, system);
  }
  if (!waypoints) {
    return core::Fail(
        core::Wrap(core::Wrap(waypoints.error(), "fetch waypoints"), "bootstrap: parallel fetch"));
  }

  // Must precede the market loop, which looks up each docked ship's waypoint in this cache.
  if (auto seeded = cache_.Seed(stop, *waypoints, "bootstrap"); !seeded) {
    return core::Fail(core::Wrap(seeded.error(), "bootstrap: seed waypoint cache"));
  }

  for (const auto& s : summaries) {
    if (s.NavStatus != "DOCKED") continue;
    auto wp = cache_.GetWaypoint(stop, s.WaypointSymbol);
    // A failed lookup is treated like a waypoint without a marketplace: the ship is passed over
    // and the bootstrap goes on.
    if (wp && wp->HasMarketplace) seedAndPersistMarketData(stop, s.WaypointSymbol);
  }

  // The order of these steps matters. The early-game rule may replace a role given here, and
  // warm-up scouting may replace either. distributeProbes comes last because it posts only ships
  // whose role is still probe by then.
  for (const auto& s : summaries) AssignRoleForShip(s);
  ApplyEarlyGameOverride(summaries);
  ApplyWarmupScouting(stop, system, summaries);
  distributeProbes(stop, system, summaries);

  for (const auto& cb : bootstrap_callbacks_) cb(system);
  // Whatever its name suggests, this callback also runs for each ship found at start-up, before
  // the runners start. Without a role router it receives a default-constructed ShipRole.
  if (on_ship_purchased_) {
    for (const auto& s : summaries) {
      on_ship_purchased_(
          s.Symbol, strategy_router_ ? strategy_router_->GetRole(s.Symbol) : strategy::ShipRole{});
    }
  }

  // summaries was filled in the order of ships, so index i means the same ship in both. Sorting or
  // filtering just one of them would pair a runner with another ship's summary.
  for (size_t i = 0; i < ships.size(); ++i) {
    StartShip(stop, reconcileShip(stop, ships[i], summaries[i], system));
  }
  // Roles come from capabilities again on every start, so a hauler that was moved to
  // trading before a restart would be a hauler without extractors, idle for good.
  // While scouts warm up the market data the warm-up transition rebalances instead.
  if (roleCounts()[strategy::kRoleScout] == 0) {
    reassignExcessHaulers();
    reassignIdleHaulersToTrader();
  }

  {
    // Stored only at the end, so a bootstrap that fails on the way leaves the earlier summaries in
    // place.
    core::MutexLock lock(mu_);
    last_bootstrap_ships_ = summaries;
  }
  log_.Info("bootstrap complete", {{"ships", summaries.size()}, {"waypoints", waypoints->size()}});
  return core::Ok();
}

// Gathers the pages into one vector. A failure on a later page discards the earlier ones, so the
// caller gets no partial fleet along with an error.
core::Result<std::vector<api::Ship>> FleetManager::FetchAllShips(std::stop_token stop) {
  std::vector<api::Ship> ships;
  for (int page = 1;; ++page) {
    // Listing ships changes nothing in the game, so the call is marked repeatable; page is
    // captured by value, so a repeat asks for the same page.
    auto got = dispatcher::Call<api::GetMyShipsResponse>(
        disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
        [page](api::ClientWithResponses& c, std::stop_token s) {
          return c.GetMyShipsWithResponse(s, {.Page = page, .Limit = kPageSize});
        });
    if (!got) return core::Fail(core::Wrap(got.error(), fmt::format("fetch ships page {}", page)));
    if (!got->JSON200) {
      return core::Fail(core::Errorf("fetch ships page {}: unexpected nil response", page));
    }
    const auto& listed = got->JSON200->Data;
    ships.insert(ships.end(), listed.begin(), listed.end());
    // Two ways to end: the reported total is reached, or the page came back short. With a total of
    // 45 and 20 per page, the count goes 20, 40, 45 and the loop stops after page 3. The
    // short-page test also ends the loop if the total is never reached, since an empty page would
    // otherwise be requested again and again.
    if (int(ships.size()) >= got->JSON200->Meta.Total || int(listed.size()) < kPageSize) break;
  }
  return ships;
}

// Pages in the same way as FetchAllShips, but converts each entry to nav::WaypointData, the form
// that the cache is seeded with.
core::Result<std::vector<nav::WaypointData>> FleetManager::FetchAllWaypoints(
    std::stop_token stop, const std::string& system) {
  std::vector<nav::WaypointData> waypoints;
  for (int page = 1;; ++page) {
    auto got = dispatcher::Call<api::GetSystemWaypointsResponse>(
        disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
        [page, system](api::ClientWithResponses& c, std::stop_token s) {
          return c.GetSystemWaypointsWithResponse(s, system, {.Page = page, .Limit = kPageSize});
        });
    if (!got) {
      return core::Fail(core::Wrap(got.error(), fmt::format("fetch waypoints page {}", page)));
    }
    if (!got->JSON200) {
      return core::Fail(core::Errorf("fetch waypoints page {}: unexpected nil response", page));
    }
    const auto& listed = got->JSON200->Data;
    for (const auto& w : listed) waypoints.push_back(nav::WaypointDataFrom(w));
    // One element is pushed per listed entry, so the size can be held against the total. With 40
    // waypoints, page 2 brings it to 40 and no empty page 3 is requested.
    if (int(waypoints.size()) >= got->JSON200->Meta.Total || int(listed.size()) < kPageSize) break;
  }
  return waypoints;
}

// Returns nothing because a missing market must not stop the bootstrap: each failure is logged as
// a warning and ends the work for this waypoint only.
void FleetManager::seedAndPersistMarketData(std::stop_token stop, const std::string& waypoint) {
  const std::string system = nav::SystemSymbolOf(waypoint);
  auto got = dispatcher::Call<api::GetMarketResponse>(
      disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
      [system, waypoint](api::ClientWithResponses& c, std::stop_token s) {
        return c.GetMarketWithResponse(s, system, waypoint);
      });
  if (!got) {
    log_.Warn("bootstrap: market data fetch failed (non-fatal)",
              {{"waypoint", waypoint}, {"error", got.error()}});
    return;
  }
  if (!got->JSON200) {
    log_.Warn("bootstrap: market response empty", {{"waypoint", waypoint}});
    return;
  }
  std::vector<market::MarketPrice> prices = market::MarketPricesFrom(waypoint, got->JSON200->Data);
  // A market that yields no prices leaves the store untouched and logs nothing.
  if (prices.empty()) return;
  if (auto stored = markets_.UpsertMarketPrices(stop, prices); !stored) {
    log_.Warn("bootstrap: failed to persist market prices",
              {{"waypoint", waypoint}, {"error", stored.error()}});
    return;
  }
  log_.Info("bootstrap: market data persisted", {{"waypoint", waypoint}, {"goods", prices.size()}});
}

// Turns at most one ship into a trader, and only while the fleet has kEarlyGameFleetSize ships or
// fewer. The test uses the registration role in the summary, while the probe exclusion uses the
// role the router holds now.
void FleetManager::ApplyEarlyGameOverride(const std::vector<ShipSummary>& ships) {
  if (strategy_router_ == nullptr || int(ships.size()) > kEarlyGameFleetSize) return;
  for (const auto& s : ships) {
    const strategy::ShipRole was = strategy_router_->GetRole(s.Symbol);
    if (was == strategy::kRoleProbe || s.FuelCapacity <= 0 || s.Role != strategy::kRoleCommand) {
      continue;
    }
    strategy_router_->AssignRole(s.Symbol, strategy::kRoleTrader);
    {
      core::MutexLock lock(mu_);
      // Recorded here as well as in the router, because warm-up scouting may replace the router's
      // entry right afterwards.
      original_roles_[s.Symbol] = strategy::kRoleTrader;
    }
    log_.Info("early-game override: COMMAND ship assigned TRADER",
              {{"ship", s.Symbol}, {"was", was}});
    // Stops at the first match, so further command ships keep their roles.
    return;
  }
}

// Makes every ship with enough fuel a scout until the system's warm-up is complete; ships below
// the fuel floor keep the role they had.
void FleetManager::ApplyWarmupScouting(std::stop_token stop, const std::string& system,
                                       const std::vector<ShipSummary>& ships) {
  if (warmup_ == nullptr || strategy_router_ == nullptr) return;
  auto complete = warmup_->IsWarmupComplete(stop, system);
  // A check that fails counts as not complete, so scouting goes ahead on an error.
  if (complete && *complete) return;
  for (const auto& s : ships) {
    // The floor is a fifth of the tank, but never less than kMinWarmupFuel. A capacity of 400
    // gives 80 from the division, and the larger of the two applies. Ships with no tank skip the
    // test below, since they have no fuel to run short of.
    const int floor = std::max(kMinWarmupFuel, s.FuelCapacity / 5);
    if (s.FuelCapacity > 0 && s.FuelCurrent < floor) {
      log_.Info("warmup: skipping low-fuel ship",
                {{"ship", s.Symbol}, {"fuel", s.FuelCurrent}, {"min", floor}});
      continue;
    }
    const strategy::ShipRole before = strategy_router_->GetRole(s.Symbol);
    strategy_router_->AssignRole(s.Symbol, strategy::kRoleScout);
    log_.Info("warmup: all hands scouting",
              {{"ship", s.Symbol}, {"original_role", before}, {"fuel", s.FuelCurrent}});
  }
}

// Spreads the probes so that each target gets at most one, moving as few as possible: probes
// already standing on a target are counted first, and the rest fill the gaps.
void FleetManager::distributeProbes(std::stop_token stop, const std::string& system,
                                    const std::vector<ShipSummary>& ships) {
  if (strategy_router_ == nullptr || probes_ == nullptr) return;
  std::vector<const ShipSummary*> probes;
  for (const auto& s : ships) {
    if (strategy_router_->GetRole(s.Symbol) != strategy::kRoleProbe) continue;
    probes.push_back(&s);
    probes_->SetShipLocation(s.Symbol, s.WaypointSymbol);
  }
  if (probes.empty()) return;

  auto listed = cache_.ListBySystem(stop, system);
  if (!listed) {
    log_.Warn("distributeProbes: failed to list waypoints", {{"error", listed.error()}});
    return;
  }
  // Order is priority: shipyards come first, then the other marketplaces, so when probes are
  // scarce the shipyards are served. A waypoint that is both is listed once.
  std::vector<std::string> targets;
  for (const auto& w : *listed) {
    if (HasTrait(w, "SHIPYARD")) targets.push_back(w.Symbol);
  }
  for (const auto& w : *listed) {
    if (w.HasMarketplace && std::find(targets.begin(), targets.end(), w.Symbol) == targets.end()) {
      targets.push_back(w.Symbol);
    }
  }

  // Example: targets A, B, C and probes at B, X, B. The first probe covers B; the one at X and the
  // second at B become unassigned. The loop below then sends the probe from X to A, skips B, and
  // sends the other to C.
  std::vector<std::string> covered;
  std::vector<const ShipSummary*> unassigned;
  for (const ShipSummary* p : probes) {
    const bool is_target =
        std::find(targets.begin(), targets.end(), p->WaypointSymbol) != targets.end();
    const bool taken =
        std::find(covered.begin(), covered.end(), p->WaypointSymbol) != covered.end();
    if (is_target && !taken) {
      covered.push_back(p->WaypointSymbol);
      log_.Info("distributeProbes: probe already at target",
                {{"probe", p->Symbol}, {"waypoint", p->WaypointSymbol}});
    } else {
      unassigned.push_back(p);
    }
  }
  size_t next = 0;
  for (const auto& target : targets) {
    // Fewer free probes than targets leaves the last targets without one; surplus probes receive
    // no target.
    if (next == unassigned.size()) break;
    if (std::find(covered.begin(), covered.end(), target) != covered.end()) continue;
    const ShipSummary* p = unassigned[next++];
    probes_->SetTargetWaypoint(p->Symbol, target);
    log_.Info("distributeProbes: assigning probe to waypoint",
              {{"probe", p->Symbol}, {"target", target}});
  }
}

// Builds a ship's runner and writes its starting row, but does not start it; Bootstrap passes the
// result to StartShip.
std::shared_ptr<ship::ShipRunner> FleetManager::reconcileShip(std::stop_token stop,
                                                              const api::Ship& ship,
                                                              const ShipSummary& summary,
                                                              const std::string& system) {
  // The rescue callback captures this, so the manager must outlive the runner. Without groups_ the
  // survey callback is an empty function.
  ship::RunnerDeps deps{
      .Dispatcher = disp_,
      .Client = *client_,
      .States = states_,
      .Writer = writer_,
      .Router = nav_router_,
      .Markets = markets_,
      .Actions = actions_,
      .Notices = notices_,
      .Clock = clock_,
      .Log = log_,
      .SystemSymbol = system,
      .Roles = strategy_router_,
      .RegistrationRole = summary.Role,
      .Rescue = [this](const std::string& s, const std::string& wp) { QueueRescue(s, wp); },
      .OnSurveyComplete = groups_ ? SurveyRecorder(*groups_) : ship::SurveyCompleteFunc{},
      .IdleWait = timings_.RunnerIdleWait,
      .FailureBackoff = timings_.RunnerFailureBackoff,
      .UnreachableBackoff = timings_.RunnerUnreachableBackoff};
  auto runner = std::make_shared<ship::ShipRunner>(summary.Symbol, std::move(deps),
                                                   ship::InitialShip(ship, clock_.Now()));
  persistShipState(stop, summary);
  return runner;
}

// Best effort: a failed write is logged, and reconcileShip still returns the runner.
void FleetManager::persistShipState(std::stop_token stop, const ShipSummary& s) {
  const core::TimePoint now = clock_.Now();
  const bool cooling = s.CooldownExpiry > now;
  db::UpsertShipParams p{.Symbol = s.Symbol,
                         .Role = s.Role,
                         .Status = "IDLE",
                         .WaypointSymbol = s.WaypointSymbol,
                         .FuelCurrent = s.FuelCurrent,
                         .FuelCapacity = s.FuelCapacity,
                         .CargoUsed = s.CargoUsed,
                         .CargoCapacity = s.CargoCapacity};
  if (s.NavStatus == "DOCKED" && cooling) p.Status = ship::ToText(ship::ShipState::kCooldown);
  if (s.NavStatus == "IN_TRANSIT") p.Status = ship::ToText(ship::ShipState::kNavigating);
  // A default TimePoint means no arrival is known, so the field is left unset instead of storing
  // that value as a real time.
  if (s.ArrivalTime != core::TimePoint{}) p.ArrivalTime = s.ArrivalTime;
  if (cooling) p.CooldownExpiry = s.CooldownExpiry;
  // The closure holds its own copy of p, so the write does not depend on this frame's variables.
  auto written = writer_.Exec(stop, [p](std::stop_token st, db::Database& db) {
    return db::Queries(db).UpsertShip(st, p);
  });
  if (!written) {
    log_.Warn("bootstrap: failed to persist ship state",
              {{"ship", s.Symbol}, {"error", written.error()}});
  }
}

}  // namespace fleet
