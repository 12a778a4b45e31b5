#include "fleet/fleet.h"

#include <cctype>
#include <utility>

#include "db/queries.h"

namespace fleet {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsExtractor(const strategy::ShipRole& role) {
  return role == strategy::kRoleMiner || role == strategy::kRoleSiphoner;
}

// Where the runners' notices go: the provider, when it hears them. It is handed in as an
// ActionProvider only.
notice::NoticeSink* NoticesOf(ship::ActionProvider& p) {
  return dynamic_cast<notice::NoticeSink*>(&p);
}

}  // namespace

ShipSummary SummaryFrom(const api::Ship& ship) {
  ShipSummary s{.Symbol = ship.Symbol,
                .NavStatus = ship.Nav.Status,
                .FlightMode = ship.Nav.FlightMode,
                .WaypointSymbol = ship.Nav.WaypointSymbol,
                .DestSymbol = ship.Nav.Route.Destination.Symbol,
                .ArrivalTime = ship.Nav.Route.Arrival,
                .CooldownExpiry = ship.Cooldown.Expiration.value_or(core::TimePoint{}),
                .FuelCurrent = ship.Fuel.Current,
                .FuelCapacity = ship.Fuel.Capacity,
                .Role = ship.Registration.Role,
                .Frame = ship.Frame.Symbol,
                .CargoCapacity = ship.Cargo.Capacity,
                .CargoUsed = ship.Cargo.Units};
  if (s.FuelCapacity > 0 && s.FuelCurrent > s.FuelCapacity) s.FuelCurrent = s.FuelCapacity;
  for (const auto& item : ship.Cargo.Inventory) {
    if (item.Symbol == "FUEL") {
      s.CargoFuelUnits = item.Units;
      break;
    }
  }
  for (const auto& m : ship.Mounts) s.Mounts.push_back(m.Symbol);
  return s;
}

strategy::ShipRole InferRole(const ShipCapabilities& caps) {
  if (caps.Frame.find("PROBE") != std::string::npos) return strategy::kRoleProbe;
  bool mining = false, siphon = false;
  for (const auto& m : caps.Mounts) {
    const std::string u = Upper(m);
    if (u.find("MINING_LASER") != std::string::npos ||
        u.find("MOUNT_MINING") != std::string::npos) {
      mining = true;
    }
    if (u.find("SIPHON") != std::string::npos) siphon = true;
  }
  if (mining) return strategy::kRoleMiner;
  if (siphon) return strategy::kRoleSiphoner;
  return caps.CargoCapacity < 40 ? strategy::kRoleTrader : strategy::kRoleHauler;
}

ship::SurveyCompleteFunc SurveyRecorder(SurveyGroups& groups) {
  return
      [&groups](const std::string& ship, const std::string& signature, core::TimePoint expires_at) {
        if (auto group = groups.GetGroupForShip(ship))
          groups.SetSurvey(group->ID, signature, expires_at);
      };
}

FleetManager::FleetManager(FleetDeps deps, FleetTimings timings)
    : disp_(deps.Dispatcher),
      states_(deps.States),
      writer_(deps.Writer),
      nav_router_(deps.Router),
      cache_(deps.Cache),
      client_(std::move(deps.Client)),
      actions_(deps.Actions),
      notices_(NoticesOf(deps.Actions)),
      markets_(deps.Markets),
      clock_(deps.Clock),
      log_(std::move(deps.Log)),
      timings_(timings) {}

FleetManager::~FleetManager() {
  StopAll();
  std::vector<std::jthread> threads;
  {
    core::MutexLock lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
}

std::string FleetManager::SystemSymbol() const {
  core::MutexLock lock(mu_);
  return system_symbol_;
}

std::vector<ShipSummary> FleetManager::ShipSummaries() const {
  core::MutexLock lock(mu_);
  return last_bootstrap_ships_;
}

std::map<std::string, strategy::ShipRole> FleetManager::OriginalRoles() const {
  core::MutexLock lock(mu_);
  return original_roles_;
}

void FleetManager::AssignRoleForShip(const ShipSummary& ship) {
  if (strategy_router_ == nullptr) return;
  const strategy::ShipRole role =
      InferRole({.Frame = ship.Frame, .Mounts = ship.Mounts, .CargoCapacity = ship.CargoCapacity});
  strategy_router_->AssignRole(ship.Symbol, role);
  {
    core::MutexLock lock(mu_);
    original_roles_[ship.Symbol] = role;
  }
  log_.Info("fleet: role assigned by capabilities", {{"ship", ship.Symbol}, {"role", role}});
}

void FleetManager::StartShip(std::stop_token stop, std::shared_ptr<ship::ShipRunner> runner) {
  auto child = std::make_shared<core::ChildStopSource>(std::move(stop));
  const std::string symbol = runner->ShipID();
  {
    core::MutexLock lock(mu_);
    ships_[symbol] = runner;
    cancels_[symbol] = [child] { child->Stop(); };
  }
  // The thread shares the runner and its signal, so both outlive StopAll forgetting them.
  // The thread's own signal (the destructor's) stops the runner too, also one whose
  // entry a later runner of the same ship replaced.
  std::jthread thread([runner, child](std::stop_token own) {
    std::stop_callback forward(own, [&child] { child->Stop(); });
    runner->Run(child->Token());
  });
  core::MutexLock lock(threads_mu_);
  threads_.push_back(std::move(thread));
}

void FleetManager::StopAll() {
  core::MutexLock lock(mu_);
  for (auto& [symbol, cancel] : cancels_) cancel();
  ships_.clear();
  cancels_.clear();
}

void FleetManager::QueueRescue(const std::string& ship, const std::string& waypoint) {
  log_.Error("ship stranded, queueing rescue", {{"ship_id", ship}, {"waypoint", waypoint}});
  // Nothing reads the queue back yet; a failed write is not worth more than the line above.
  (void)writer_.Exec({}, [ship, waypoint](std::stop_token stop, db::Database& db) {
    return db::Queries(db).InsertRescueRequest(stop, {.ShipSymbol = ship, .StrandedAt = waypoint});
  });
}

int FleetManager::ShipCount() const {
  core::MutexLock lock(mu_);
  return int(ships_.size());
}

std::map<std::string, std::shared_ptr<ship::ShipRunner>> FleetManager::GetShipRunners() const {
  core::MutexLock lock(mu_);
  return ships_;
}

int64_t FleetManager::GetCredits(std::stop_token stop) {
  auto got = client_->GetMyAgentWithResponse(stop);
  if (!got || !got->JSON200) return 0;
  const int64_t credits = got->JSON200->Data.Credits;
  if (on_credits_read_) on_credits_read_(credits);
  return credits;
}

std::map<std::string, std::string> FleetManager::shipLocations() const {
  core::MutexLock lock(mu_);
  std::map<std::string, std::string> locations;
  for (const auto& [symbol, runner] : ships_) {
    std::string wp = runner->WaypointSymbol();
    if (!wp.empty()) locations[symbol] = std::move(wp);
  }
  return locations;
}

RoleCounts FleetManager::roleCounts() const {
  RoleCounts counts;
  if (strategy_router_ == nullptr) return counts;
  core::MutexLock lock(mu_);
  for (const auto& [symbol, runner] : ships_) {
    strategy::ShipRole role = strategy_router_->GetRole(symbol);
    if (!role.empty()) ++counts[role];
  }
  return counts;
}

void FleetManager::CountExtractorsLocked(int* extractors, std::vector<std::string>* haulers) const {
  *extractors = 0;
  for (const auto& [symbol, runner] : ships_) {
    const strategy::ShipRole role = strategy_router_->GetRole(symbol);
    if (IsExtractor(role)) ++*extractors;
    if (role == strategy::kRoleHauler) haulers->push_back(symbol);
  }
}

void FleetManager::reassignExcessHaulers() {
  if (strategy_router_ == nullptr) return;
  core::MutexLock lock(mu_);
  int extractors = 0;
  std::vector<std::string> haulers;
  CountExtractorsLocked(&extractors, &haulers);
  const int allowance = HaulerAllowance(extractors);
  const int excess = int(haulers.size()) - allowance;
  for (int i = 0; i < excess; ++i) {
    strategy_router_->AssignRole(haulers[i], strategy::kRoleTrader);
    log_.Info("fleet: reassigned excess hauler to TRADER",
              {{"ship", haulers[i]}, {"extractors", extractors}, {"haulers", haulers.size()}});
  }
}

void FleetManager::reassignIdleHaulersToTrader() {
  if (strategy_router_ == nullptr) return;
  core::MutexLock lock(mu_);
  int extractors = 0;
  std::vector<std::string> haulers;
  CountExtractorsLocked(&extractors, &haulers);
  if (extractors > 0) return;
  for (const auto& h : haulers) {
    strategy_router_->AssignRole(h, strategy::kRoleTrader);
    log_.Info("fleet: no miners — reassigned hauler to TRADER", {{"ship", h}});
  }
}

void FleetManager::reassignScoutsToOriginalRoles() {
  if (strategy_router_ == nullptr) return;
  core::MutexLock lock(mu_);
  for (const auto& [symbol, runner] : ships_) {
    if (strategy_router_->GetRole(symbol) != strategy::kRoleScout) continue;
    auto it = original_roles_.find(symbol);
    const strategy::ShipRole role =
        it == original_roles_.end() ? strategy::kRoleTrader : it->second;
    strategy_router_->AssignRole(symbol, role);
    log_.Info("warmup complete: restored role", {{"ship", symbol}, {"role", role}});
  }
}

void FleetManager::RunWarmupTransition(std::stop_token stop) {
  if (warmup_ == nullptr || strategy_router_ == nullptr) return;
  bool done = false;
  core::Ticker ticker(clock_, timings_.WarmupInterval);
  while (ticker.Wait(stop)) {
    if (done) continue;
    auto complete = warmup_->IsWarmupComplete(stop, SystemSymbol());
    if (!complete) {
      log_.Warn("warmup transition: error checking warmup", {{"error", complete.error()}});
      continue;
    }
    if (!*complete) continue;
    reassignScoutsToOriginalRoles();
    // The restored roles may include haulers with no extractor to serve.
    reassignExcessHaulers();
    reassignIdleHaulersToTrader();
    log_.Info("warmup transition: warm-up complete, all ships restored to original roles");
    done = true;
  }
}

void FleetManager::RunRouteRefresh(std::stop_token stop) {
  if (refresher_ == nullptr) return;
  if (auto r = refresher_->RefreshRoutes(stop, kRouteRefreshCapacity); !r) {
    log_.Warn("initial route refresh failed", {{"error", r.error()}});
  } else {
    log_.Info("initial route refresh complete");
  }
  core::Ticker ticker(clock_, timings_.RouteRefreshInterval);
  while (ticker.Wait(stop)) {
    if (auto r = refresher_->RefreshRoutes(stop, kRouteRefreshCapacity); !r) {
      log_.Warn("route refresh failed", {{"error", r.error()}});
    }
  }
}

}  // namespace fleet
