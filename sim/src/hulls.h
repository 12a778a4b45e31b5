// The kinds of hull the universe builds: what each is called in a shipyard, what it
// costs, how fast it flies, what it carries and the parts it is made of, as records
// with named fields (hulls.cpp lays them out). Fixed data, shared read-only by every
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/answer.h"
#include "src/state.h"

namespace sim {

// What a part asks of the ship it is fitted to; zero members are left out of its JSON.
struct PartRequirements {
  int Power = 0;
  int Crew = 0;
  int Slots = 0;
};

struct FrameSpec {
  std::string Symbol;
  std::string Name;
  std::string Description;
  int Quality = 0;
  int ModuleSlots = 0;
  int MountingPoints = 0;
  PartRequirements Requirements;
};

struct ReactorSpec {
  std::string Symbol;
  std::string Name;
  std::string Description;
  int Quality = 3;
  int PowerOutput = 0;
  PartRequirements Requirements;
};

struct EngineSpec {
  std::string Symbol;
  std::string Name;
  std::string Description;
  int Quality = 3;
  PartRequirements Requirements;
};

struct ModuleSpec {
  std::string Symbol;
  std::string Name;
  std::string Description;
  std::optional<int> Capacity;  // cargo units or bunks; none for a processor
  PartRequirements Requirements;
};

struct MountSpec {
  std::string Symbol;
  std::string Name;
  std::string Description;
  int Strength = 0;
  PartRequirements Requirements;
  std::vector<std::string> Deposits;  // what a surveyor can find; empty for other mounts
};

struct HullSpec {
  ShipKind Kind = ShipKind::kProbe;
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
  FrameSpec Frame;
  ReactorSpec Reactor;
  EngineSpec Engine;
  std::vector<ModuleSpec> Modules;
  std::vector<MountSpec> Mounts;
};

const HullSpec& Hull(ShipKind kind);
// The hulls shipyards sell, in the order they list them.
const std::vector<ShipKind>& HullsForSale();
// Strength of every mount of the hull whose symbol contains `part` (e.g. MINING_LASER),
// added up; 0 when it has none.
int MountStrength(ShipKind kind, std::string_view part);

// The parts as ships and shipyards show them. A frame's fuel capacity and an engine's
// speed belong to the ship, so they are handed in.
Json FrameJson(const FrameSpec& frame, int fuel_capacity);
Json ReactorJson(const ReactorSpec& reactor);
Json EngineJson(const EngineSpec& engine, int speed);
Json ModulesJson(const std::vector<ModuleSpec>& modules);
Json MountsJson(const std::vector<MountSpec>& mounts);

}  // namespace sim
