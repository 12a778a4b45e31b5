// Ship roles: which strategy serves a ship. The router keys its strategies by role,
// the fleet manager and the contract manager give ships their roles.
#pragma once

#include <string>

namespace strategy {

using ShipRole = std::string;

inline const ShipRole kRoleTrader = "TRADER";
inline const ShipRole kRoleMiner = "MINER";
inline const ShipRole kRoleHauler = "HAULER";
inline const ShipRole kRoleSiphoner = "SIPHONER";
inline const ShipRole kRoleScout = "SCOUT";
inline const ShipRole kRoleProbe = "PROBE";
inline const ShipRole kRoleContractRunner = "CONTRACT_RUNNER";

// The game's registration role of an agent's starting ship and the role stored for a
// ship by default. No strategy serves it.
inline const ShipRole kRoleCommand = "COMMAND";

}  // namespace strategy
