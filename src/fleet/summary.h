// What the fleet reads of a ship from the game's record of it, and the role its
// equipment suggests. Plain values and functions: safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "api/models.h"
#include "core/clock.h"
#include "notice/notice.h"
#include "strategy/role.h"

namespace fleet {

// What the fleet reads of one ship from the game's record of it.
struct ShipSummary {
  std::string Symbol;
  std::string NavStatus;  // "DOCKED", "IN_ORBIT", "IN_TRANSIT"
  std::string FlightMode;
  std::string WaypointSymbol;
  std::string DestSymbol;
  core::TimePoint ArrivalTime{};
  core::TimePoint CooldownExpiry{};  // zero when no cooldown runs
  int FuelCurrent = 0;               // never above a capacity above 0
  int FuelCapacity = 0;
  int CargoFuelUnits = 0;
  std::string Role;  // the game's registration role, e.g. "COMMAND"
  std::string Frame;
  std::vector<std::string> Mounts;
  int CargoCapacity = 0;
  int CargoUsed = 0;
  std::vector<notice::CargoItem> Cargo;  // what the hold carries, by good

  friend bool operator==(const ShipSummary&, const ShipSummary&) = default;
};

ShipSummary SummaryFrom(const api::Ship& ship);

// The equipment role inference looks at.
struct ShipCapabilities {
  std::string Frame;
  std::vector<std::string> Mounts;
  int CargoCapacity = 0;
};

// A probe frame makes a probe; a mining mount a miner; a siphon mount a siphoner;
// otherwise a hold of 40 units or more a hauler, a smaller one a trader.
strategy::ShipRole InferRole(const ShipCapabilities& caps);

// The role a ship's equipment suggests.
strategy::ShipRole RoleFromEquipment(const ShipSummary& ship);

}  // namespace fleet
