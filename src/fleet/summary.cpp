/*
 * Flattens the game's nested ship record into plain values and derives a role from the ship's
 * equipment. RoleFromEquipment passes a summary's frame, mounts and hold size to InferRole; the
 * game's registration role is carried in the summary but plays no part in that.
 */
#include "fleet/summary.h"

#include <cctype>

namespace fleet {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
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
  // Caps fuel at the tank size, so 420 of 400 becomes 400. A capacity of 0 leaves the reading as
  // it is.
  if (s.FuelCapacity > 0 && s.FuelCurrent > s.FuelCapacity) s.FuelCurrent = s.FuelCapacity;
  for (const auto& item : ship.Cargo.Inventory) s.Cargo.push_back({item.Symbol, item.Units});
  for (const auto& item : ship.Cargo.Inventory) {
    // Takes the first FUEL entry only; without one the count stays 0.
    if (item.Symbol == "FUEL") {
      s.CargoFuelUnits = item.Units;
      break;
    }
  }
  for (const auto& m : ship.Mounts) s.Mounts.push_back(m.Symbol);
  return s;
}

// The order decides mixed equipment: a probe frame outweighs any mount, and a ship with both
// mining and siphon mounts is a miner. Mounts match in any letter case, the frame only in upper
// case.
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

strategy::ShipRole RoleFromEquipment(const ShipSummary& ship) {
  return InferRole(ShipCapabilities{
      .Frame = ship.Frame, .Mounts = ship.Mounts, .CargoCapacity = ship.CargoCapacity});
}

}  // namespace fleet
