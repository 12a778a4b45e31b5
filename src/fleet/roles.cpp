/*
 * Moves roles between the role book, which holds what each ship does now, and original_roles_,
 * which holds what it goes back to. AssignRoleForShip and ApplyEarlyGameOverride write both, while
 * warm-up scouting writes the book alone, so EndWarmup can undo it from the map. The equipment
 * roles must therefore come first, the early-game override next and scouting last.
 */
#include "fleet/roles.h"

#include <algorithm>
#include <utility>

namespace fleet {

RolePolicy::RolePolicy(RoleBook* roles, WarmupCheck* warmup, obs::Logger log)
    : roles_(roles), warmup_(warmup), log_(std::move(log)) {}

strategy::ShipRole RolePolicy::RoleOf(const std::string& ship) const {
  return roles_ ? roles_->GetRole(ship) : strategy::ShipRole{};
}

// Writes the book only: a ship given a role here and then sent scouting returns to its recorded
// role, not to this one.
void RolePolicy::Assign(const std::string& ship, const strategy::ShipRole& role) {
  if (roles_ != nullptr) roles_->AssignRole(ship, role);
}

void RolePolicy::AssignRoleForShip(const ShipSummary& ship) {
  if (roles_ == nullptr) return;
  const strategy::ShipRole role = RoleFromEquipment(ship);
  roles_->AssignRole(ship.Symbol, role);
  {
    core::MutexLock lock(mu_);
    original_roles_[ship.Symbol] = role;
  }
  log_.Info("fleet: role assigned by capabilities", {{"ship", ship.Symbol}, {"role", role}});
}

void RolePolicy::ApplyEarlyGameOverride(const std::vector<ShipSummary>& ships) {
  if (roles_ == nullptr || int(ships.size()) > kEarlyGameFleetSize) return;
  for (const auto& s : ships) {
    const strategy::ShipRole was = roles_->GetRole(s.Symbol);
    // The probe test looks at the role held now, the command test at the one in the summary, so a
    // command ship already working as a probe is passed over.
    if (was == strategy::kRoleProbe || s.FuelCapacity <= 0 || s.Role != strategy::kRoleCommand) {
      continue;
    }
    roles_->AssignRole(s.Symbol, strategy::kRoleTrader);
    {
      core::MutexLock lock(mu_);
      original_roles_[s.Symbol] = strategy::kRoleTrader;
    }
    log_.Info("early-game override: COMMAND ship assigned TRADER",
              {{"ship", s.Symbol}, {"was", was}});
    return;
  }
}

void RolePolicy::ApplyWarmupScouting(std::stop_token stop, const std::string& system,
                                     const std::vector<ShipSummary>& ships) {
  if (!WatchesWarmup()) return;
  auto complete = warmup_->IsWarmupComplete(stop, system);
  // A failed check does not return here: the ships scout as if the warm-up were still running.
  if (complete && *complete) return;
  for (const auto& s : ships) {
    // A tank of 400 needs 80 units; one of 100 needs the minimum of 30, not 20. A ship without a
    // tank is not held back by fuel.
    const int floor = std::max(kMinWarmupFuel, s.FuelCapacity / 5);
    if (s.FuelCapacity > 0 && s.FuelCurrent < floor) {
      log_.Info("warmup: skipping low-fuel ship",
                {{"ship", s.Symbol}, {"fuel", s.FuelCurrent}, {"min", floor}});
      continue;
    }
    const strategy::ShipRole before = roles_->GetRole(s.Symbol);
    roles_->AssignRole(s.Symbol, strategy::kRoleScout);
    log_.Info("warmup: all hands scouting",
              {{"ship", s.Symbol}, {"original_role", before}, {"fuel", s.FuelCurrent}});
  }
}

bool RolePolicy::EndWarmup(std::stop_token stop, const std::string& system,
                           const std::vector<std::string>& ships) {
  if (!WatchesWarmup()) return false;
  auto complete = warmup_->IsWarmupComplete(stop, system);
  if (!complete) {
    log_.Warn("warmup transition: error checking warmup", {{"error", complete.error()}});
    return false;
  }
  if (!*complete) return false;
  // Both walks take mu_ themselves, so it must not be held here.
  ReassignScoutsToOriginalRoles(ships);
  // The restored roles may include haulers, which trade.
  ReassignHaulersToTrader(ships);
  log_.Info("warmup transition: warm-up complete, all ships restored to original roles");
  return true;
}

RoleCounts RolePolicy::Counts(const std::vector<std::string>& ships) const {
  RoleCounts counts;
  if (roles_ == nullptr) return counts;
  for (const auto& symbol : ships) {
    strategy::ShipRole role = roles_->GetRole(symbol);
    // Ships without a role are left out, so the counts can add up to less than the fleet.
    if (!role.empty()) ++counts[role];
  }
  return counts;
}

void RolePolicy::ReassignHaulersToTrader(const std::vector<std::string>& ships) {
  if (roles_ == nullptr) return;
  core::MutexLock lock(mu_);
  // original_roles_ is left as it is, so a recorded hauler comes back from scouting as a hauler
  // and needs this walk again.
  for (const auto& symbol : ships) {
    if (roles_->GetRole(symbol) != strategy::kRoleHauler) continue;
    roles_->AssignRole(symbol, strategy::kRoleTrader);
    log_.Info("fleet: hauler assigned TRADER, no extraction group uses haulers",
              {{"ship", symbol}});
  }
}

void RolePolicy::ReassignScoutsToOriginalRoles(const std::vector<std::string>& ships) {
  if (roles_ == nullptr) return;
  core::MutexLock lock(mu_);
  for (const auto& symbol : ships) {
    // A ship that was given another role during the warm-up keeps it.
    if (roles_->GetRole(symbol) != strategy::kRoleScout) continue;
    auto it = original_roles_.find(symbol);
    const strategy::ShipRole role =
        it == original_roles_.end() ? strategy::kRoleTrader : it->second;
    roles_->AssignRole(symbol, role);
    log_.Info("warmup complete: restored role", {{"ship", symbol}, {"role", role}});
  }
}

std::map<std::string, strategy::ShipRole> RolePolicy::OriginalRoles() const {
  core::MutexLock lock(mu_);
  return original_roles_;
}

}  // namespace fleet
