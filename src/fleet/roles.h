// RolePolicy: the fleet-wide role rules. A ship's role comes from its equipment; at the
// start of a small game the command ship trades; while the home system's markets are
// unknown every ship with fuel enough scouts, and gets its own role back once the
// warm-up is over; haulers trade, since no extraction group is given one.
//
// Thread-safe. The recorded roles are guarded by mu_, and the walks over the fleet hold
// it while they ask and tell the role book (lock order: role policy, then role book;
// the strategy router behind it never calls back).
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "fleet/scaler.h"
#include "fleet/summary.h"
#include "obs/log.h"
#include "ship/runner.h"
#include "strategy/role.h"

namespace fleet {

// What the fleet needs of whoever keeps the ships' roles (the strategy router): the
// runners read them, the role rules write them.
class RoleBook : public ship::RoleReader {
 public:
  virtual void AssignRole(const std::string& ship, const strategy::ShipRole& role) = 0;
};

// Whether the market warm-up of a system is over.
class WarmupCheck {
 public:
  virtual ~WarmupCheck() = default;
  virtual core::Result<bool> IsWarmupComplete(std::stop_token stop, const std::string& system) = 0;
};

class RolePolicy {
 public:
  static constexpr int kEarlyGameFleetSize = 10;
  static constexpr int kMinWarmupFuel = 30;

  // Without a role book no role work is done at all; without a warm-up check there is
  // no warm-up scouting and no end of it. Both must outlive the policy.
  RolePolicy(RoleBook* roles, WarmupCheck* warmup, obs::Logger log);
  RolePolicy(const RolePolicy&) = delete;
  RolePolicy& operator=(const RolePolicy&) = delete;

  // Whether there is a role book to work on.
  bool KeepsRoles() const { return roles_ != nullptr; }
  // The ship's role; empty without a role book or a role.
  strategy::ShipRole RoleOf(const std::string& ship) const;
  // Gives the ship `role`.
  void Assign(const std::string& ship, const strategy::ShipRole& role);

  // Gives the ship the role its equipment suggests and records it as the ship's own.
  void AssignRoleForShip(const ShipSummary& ship) EXCLUDES(mu_);
  // In a fleet of at most kEarlyGameFleetSize ships, the first command ship with a fuel
  // tank (that is no probe) trades, and that is recorded as its own role.
  void ApplyEarlyGameOverride(const std::vector<ShipSummary>& ships) EXCLUDES(mu_);
  // While the warm-up of `system` is not complete, every ship scouts but those low on
  // fuel (below kMinWarmupFuel or a fifth of the tank, whichever is more).
  void ApplyWarmupScouting(std::stop_token stop, const std::string& system,
                           const std::vector<ShipSummary>& ships);
  // Whether there is a warm-up to end.
  bool WatchesWarmup() const { return roles_ != nullptr && warmup_ != nullptr; }
  // Once the warm-up of `system` is complete: gives every scout among `ships` its own
  // role back and rebalances the haulers; true then. A failed check is logged.
  bool EndWarmup(std::stop_token stop, const std::string& system,
                 const std::vector<std::string>& ships) EXCLUDES(mu_);

  // Role -> number of `ships` the role book gives it.
  RoleCounts Counts(const std::vector<std::string>& ships) const;

  // The walks over `ships`: every hauler trades (miners sell their own cargo, so no
  // group has work for a hauler); scouts get their own role back (a trader's when none
  // is known).
  void ReassignHaulersToTrader(const std::vector<std::string>& ships) EXCLUDES(mu_);
  void ReassignScoutsToOriginalRoles(const std::vector<std::string>& ships) EXCLUDES(mu_);

  // The roles recorded before warm-up scouting, by ship.
  std::map<std::string, strategy::ShipRole> OriginalRoles() const EXCLUDES(mu_);

 private:
  // Constant after construction.
  RoleBook* const roles_;
  WarmupCheck* const warmup_;
  const obs::Logger log_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::map<std::string, strategy::ShipRole> original_roles_ GUARDED_BY(mu_);
};

}  // namespace fleet
