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
  ShipKind kind;
  std::string type;         // shipyard type, e.g. SHIP_PROBE
  std::string name;
  std::string description;
  std::string role;         // registration role of a ship of this hull
  int price = 0;            // resting shipyard price; 0: not sold
  int speed = 10;
  int fuel_capacity = 0;
  int cargo_capacity = 0;
  int crew_required = 0;
  int crew_capacity = 0;
  Json frame;               // without fuelCapacity, which comes from the ship
  Json reactor;
  Json engine;              // without speed
  Json modules;             // list
  Json mounts;              // list
};

const HullSpec& Hull(ShipKind kind);
// The hulls shipyards sell, in the order they list them.
const std::vector<ShipKind>& HullsForSale();
// Strength of every mount of the hull whose symbol contains `part` (e.g. MINING_LASER),
// added up; 0 when it has none.
int MountStrength(ShipKind kind, std::string_view part);

}  // namespace sim
