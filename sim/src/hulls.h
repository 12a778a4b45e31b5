// The kinds of hull the universe builds: what each is called in a shipyard, what it
// costs, how fast it flies, what it carries and the parts it is made of. Fixed data,
// shared read-only by every thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/answer.h"
#include "src/state.h"

namespace sim {

struct HullSpec {
  ShipKind Kind;
  std::string Type;  // shipyard type, e.g. SHIP_PROBE
  std::string Name;
  std::string Description;
  std::string Role;  // registration role of a ship of this hull
  int Price = 0;     // resting shipyard price; 0: not sold
  int Speed = 10;
  int FuelCapacity = 0;
  int CargoCapacity = 0;
  int CrewRequired = 0;
  int CrewCapacity = 0;
  Json Frame;  // without fuelCapacity, which comes from the ship
  Json Reactor;
  Json Engine;   // without speed
  Json Modules;  // list
  Json Mounts;   // list
};

const HullSpec& Hull(ShipKind kind);
// The hulls shipyards sell, in the order they list them.
const std::vector<ShipKind>& HullsForSale();
// Strength of every mount of the hull whose symbol contains `part` (e.g. MINING_LASER),
// added up; 0 when it has none.
int MountStrength(ShipKind kind, std::string_view part);

}  // namespace sim
