/*
 * Keeps a fixed catalogue of ship hulls and turns their parts into JSON. BuildHulls fills six
 * records on the first call to Hulls, and later lookups read that same array through a const
 * reference. Hull finds a record by kind and MountStrength adds up its mounts, while HullsForSale
 * is a separate list of kinds with its own order. The JSON functions do not consult the catalogue:
 * they build a new value from whatever spec they are handed, sharing RequirementsJson and, for
 * frames, reactors and engines, PartJson.
 */
#include "src/hulls.h"

#include <array>

namespace sim {
namespace {

// The mining and siphon drones are one small hull that differs in its mount.
struct DroneJob {
  // The drone calls in BuildHulls name these fields in this order, which designated initializers
  // require, so moving a field here means moving it there too.
  ShipKind Kind = ShipKind::kMiningDrone;
  std::string Type;
  std::string Name;
  std::string Description;
  int Price = 0;
  // Exactly one mount per drone: it becomes the sole element of the hull's Mounts, leaving the
  // second mounting point of the frame free.
  MountSpec Mount;
};

// A field left out of an initializer keeps its default from hulls.h: the reactors and engines here
// name no Quality and so get 3. Cargo and crew figures of a hull are written out, not summed from
// its parts, so swapping a hold means changing CargoCapacity by hand as well. A seventh hull needs
// the array size changed here and in Hulls.
std::array<HullSpec, 6> BuildHulls() {
  // Parts more than one hull is built with.
  const ReactorSpec fission_reactor{.Symbol = "REACTOR_FISSION_I",
                                    .Name = "Fission Reactor I",
                                    .Description = "A compact fission pile.",
                                    .PowerOutput = 31,
                                    .Requirements = {.Crew = 8}};
  // Names no Requirements, so all three stay 0 and RequirementsJson gives an empty object for it.
  const ReactorSpec chemical_reactor{.Symbol = "REACTOR_CHEMICAL_I",
                                     .Name = "Chemical Reactor I",
                                     .Description = "A cheap chemical power plant.",
                                     .PowerOutput = 15};
  const EngineSpec impulse_drive{.Symbol = "ENGINE_IMPULSE_DRIVE_I",
                                 .Name = "Impulse Drive I",
                                 .Description = "A basic impulse drive.",
                                 .Requirements = {.Power = 1}};
  const EngineSpec ion_drive{.Symbol = "ENGINE_ION_DRIVE_I",
                             .Name = "Ion Drive I",
                             .Description = "A steady ion drive.",
                             .Requirements = {.Power = 3, .Crew = 2}};
  const ModuleSpec cargo_hold{.Symbol = "MODULE_CARGO_HOLD_I",
                              .Name = "Cargo Hold",
                              .Description = "A hold for fifteen units of cargo.",
                              .Capacity = 15,
                              .Requirements = {.Power = 1, .Slots = 1}};
  // One of these accounts for the 40 units of the frigate and of the shuttle, and two for the 80
  // of the hauler.
  const ModuleSpec expanded_cargo_hold{.Symbol = "MODULE_CARGO_HOLD_II",
                                       .Name = "Expanded Cargo Hold",
                                       .Description = "A hold for forty units of cargo.",
                                       .Capacity = 40,
                                       .Requirements = {.Power = 2, .Crew = 2, .Slots = 1}};

  // The parts fit the hull, though no code here checks it. Power is 8 for the frame, 6 for the
  // engine, 4 for the modules and 7 for the mounts, 25 of the reactor's 31. The modules take 1 + 1
  // + 2 = 4 of 8 slots, and the three mounts use three of five mounting points. Redo these sums
  // when changing a part.
  HullSpec frigate{
      .Kind = ShipKind::kCommandFrigate,
      .Type = "SHIP_COMMAND_FRIGATE",
      .Name = "Command Frigate",
      .Description = "The agent's first ship: some cargo, a mining laser and a surveyor.",
      .Role = "COMMAND",
      .Price = 0,
      .Speed = 30,
      .FuelCapacity = 400,
      .CargoCapacity = 40,
      .CrewRequired = 57,
      .CrewCapacity = 80,
      .Frame = {.Symbol = "FRAME_FRIGATE",
                .Name = "Frigate",
                .Description = "A medium hull with room for cargo, mining gear and a crew.",
                .Quality = 4,
                .ModuleSlots = 8,
                .MountingPoints = 5,
                .Requirements = {.Power = 8, .Crew = 25}},
      .Reactor = fission_reactor,
      .Engine = {.Symbol = "ENGINE_ION_DRIVE_II",
                 .Name = "Ion Drive II",
                 .Description = "An efficient ion drive.",
                 .Requirements = {.Power = 6, .Crew = 8}},
      .Modules = {expanded_cargo_hold,
                  {.Symbol = "MODULE_CREW_QUARTERS_I",
                   .Name = "Crew Quarters",
                   .Description = "Bunks and galley for the crew.",
                   .Capacity = 40,
                   .Requirements = {.Power = 1, .Crew = 2, .Slots = 1}},
                  {.Symbol = "MODULE_MINERAL_PROCESSOR_I",
                   .Name = "Mineral Processor",
                   .Description = "Crushes and sorts raw ore on board.",
                   .Requirements = {.Power = 1, .Slots = 2}}},
      .Mounts = {{.Symbol = "MOUNT_SENSOR_ARRAY_II",
                  .Name = "Sensor Array II",
                  .Description = "Long-range sensors.",
                  .Strength = 4,
                  .Requirements = {.Power = 2, .Crew = 2}},
                 {.Symbol = "MOUNT_MINING_LASER_II",
                  .Name = "Mining Laser II",
                  .Description = "Cuts ore from asteroids.",
                  .Strength = 5,
                  .Requirements = {.Power = 2, .Crew = 2}},
                 {.Symbol = "MOUNT_SURVEYOR_II",
                  .Name = "Surveyor II",
                  .Description = "Maps the deposits of an asteroid.",
                  .Strength = 2,
                  .Requirements = {.Power = 3, .Crew = 4},
                  .Deposits = {"QUARTZ_SAND", "SILICON_CRYSTALS", "PRECIOUS_STONES", "ICE_WATER",
                               "AMMONIA_ICE", "IRON_ORE", "COPPER_ORE", "ALUMINUM_ORE"}}}};

  // Fuel, cargo and crew are left at 0, and Modules and Mounts empty, so MountStrength is 0 for
  // this hull whatever part is asked for. The frame and the engine draw 1 power each, within the 3
  // that the panels give.
  HullSpec probe{.Kind = ShipKind::kProbe,
                 .Type = "SHIP_PROBE",
                 .Name = "Probe",
                 .Description = "An unmanned hull that watches markets.",
                 .Role = "SATELLITE",
                 .Price = 22000,
                 .Speed = 10,
                 .Frame = {.Symbol = "FRAME_PROBE",
                           .Name = "Probe",
                           .Description = "A small unmanned hull for watching markets.",
                           .Quality = 2,
                           .Requirements = {.Power = 1}},
                 .Reactor = {.Symbol = "REACTOR_SOLAR_I",
                             .Name = "Solar Reactor I",
                             .Description = "Panels and a small battery.",
                             .PowerOutput = 3},
                 .Engine = impulse_drive};

  // Fills in everything the two drones share and takes the rest from the job. The job comes by
  // value so that its strings can be moved out, while the common parts are const and get copied,
  // which leaves them intact for the next call. Frame, engine, hold and a mount of 1 power draw 4
  // of the 15 available; frame and mount ask for one crew member each, which gives the
  // CrewRequired of 2.
  auto drone = [&](DroneJob job) {
    return HullSpec{.Kind = job.Kind,
                    .Type = std::move(job.Type),
                    .Name = std::move(job.Name),
                    .Description = std::move(job.Description),
                    .Role = "EXCAVATOR",
                    .Price = job.Price,
                    .Speed = 10,
                    .FuelCapacity = 80,
                    .CargoCapacity = 15,
                    .CrewRequired = 2,
                    .CrewCapacity = 4,
                    .Frame = {.Symbol = "FRAME_DRONE",
                              .Name = "Drone",
                              .Description = "A small hull for one job, flown by a skeleton crew.",
                              .Quality = 2,
                              .ModuleSlots = 3,
                              .MountingPoints = 2,
                              .Requirements = {.Power = 1, .Crew = 1}},
                    .Reactor = chemical_reactor,
                    .Engine = impulse_drive,
                    .Modules = {cargo_hold},
                    .Mounts = {std::move(job.Mount)}};
  };
  HullSpec miner = drone({.Kind = ShipKind::kMiningDrone,
                          .Type = "SHIP_MINING_DRONE",
                          .Name = "Mining Drone",
                          .Description = "A small hull with a mining laser and a little hold.",
                          .Price = 42000,
                          .Mount = {.Symbol = "MOUNT_MINING_LASER_I",
                                    .Name = "Mining Laser I",
                                    .Description = "Cuts ore from asteroids.",
                                    .Strength = 3,
                                    .Requirements = {.Power = 1, .Crew = 1}}});
  // This mount's symbol does not contain MINING_LASER, so asking MountStrength for that part gives
  // 0 here and 3 on the mining drone.
  HullSpec siphoner = drone({.Kind = ShipKind::kSiphonDrone,
                             .Type = "SHIP_SIPHON_DRONE",
                             .Name = "Siphon Drone",
                             .Description = "A small hull with a gas siphon and a little hold.",
                             .Price = 38000,
                             .Mount = {.Symbol = "MOUNT_GAS_SIPHON_I",
                                       .Name = "Gas Siphon I",
                                       .Description = "Draws gas from a gas giant.",
                                       .Strength = 3,
                                       .Requirements = {.Power = 1, .Crew = 1}}});

  // The hold is listed twice because each entry is one fitted module: 2 x 40 units make the
  // CargoCapacity of 80. The power drawn is 3 + 3 + 2 x 2 = 10 of 31. No mounts are fitted,
  // although the frame has a point for one.
  HullSpec hauler{.Kind = ShipKind::kLightHauler,
                  .Type = "SHIP_LIGHT_HAULER",
                  .Name = "Light Hauler",
                  .Description = "A freighter with two large holds.",
                  .Role = "HAULER",
                  .Price = 95000,
                  .Speed = 15,
                  .FuelCapacity = 600,
                  .CargoCapacity = 80,
                  .CrewRequired = 10,
                  .CrewCapacity = 20,
                  .Frame = {.Symbol = "FRAME_LIGHT_FREIGHTER",
                            .Name = "Light Freighter",
                            .Description = "A long hull built around its holds.",
                            .Quality = 3,
                            .ModuleSlots = 6,
                            .MountingPoints = 1,
                            .Requirements = {.Power = 3, .Crew = 5}},
                  .Reactor = fission_reactor,
                  .Engine = ion_drive,
                  .Modules = {expanded_cargo_hold, expanded_cargo_hold}};

  // Frame, engine and hold draw 2 + 3 + 2 = 7 power, so the 15 of the chemical reactor are enough
  // even with the stronger ion drive.
  HullSpec shuttle{.Kind = ShipKind::kLightShuttle,
                   .Type = "SHIP_LIGHT_SHUTTLE",
                   .Name = "Light Shuttle",
                   .Description = "A quick hull with one large hold.",
                   .Role = "TRANSPORT",
                   .Price = 58000,
                   .Speed = 25,
                   .FuelCapacity = 400,
                   .CargoCapacity = 40,
                   .CrewRequired = 4,
                   .CrewCapacity = 8,
                   .Frame = {.Symbol = "FRAME_SHUTTLE",
                             .Name = "Shuttle",
                             .Description = "A light hull for short hops.",
                             .Quality = 3,
                             .ModuleSlots = 3,
                             .MountingPoints = 1,
                             .Requirements = {.Power = 2, .Crew = 3}},
                   .Reactor = chemical_reactor,
                   .Engine = ion_drive,
                   .Modules = {expanded_cargo_hold}};

  // The order matters in one place: Hull falls back on index 1, so the probe has to stay second.
  // Moving the locals spares a copy of all their strings and vectors.
  return {std::move(frigate),  std::move(probe),  std::move(miner),
          std::move(siphoner), std::move(hauler), std::move(shuttle)};
}

const std::array<HullSpec, 6>& Hulls() {
  // The language runs this initialization once even when several threads arrive together, and the
  // others wait for it. The array then lives until the program ends, so references handed out by
  // Hull stay valid.
  static const std::array<HullSpec, 6> hulls = BuildHulls();
  return hulls;
}

Json RequirementsJson(const PartRequirements& r) {
  // Starts as an object so that a part with no requirements shows {} and not null. A cargo hold
  // with Power 1 and Slots 1 yields just those two keys.
  Json out = Json::object();
  if (r.Power != 0) out["power"] = r.Power;
  if (r.Crew != 0) out["crew"] = r.Crew;
  if (r.Slots != 0) out["slots"] = r.Slots;
  return out;
}

// A part fresh from the yard: in full condition and integrity.
Json PartJson(const std::string& symbol, const std::string& name, const std::string& description,
              int quality, const PartRequirements& requirements) {
  // A list of pairs that each begin with a string becomes a JSON object, to which the callers then
  // add the keys of their own kind of part.
  return Json{{"symbol", symbol},
              {"name", name},
              {"description", description},
              {"condition", 1.0},
              {"integrity", 1.0},
              {"quality", quality},
              {"requirements", RequirementsJson(requirements)}};
}

}  // namespace

const HullSpec& Hull(ShipKind kind) {
  // With six entries a scan is enough, and it keeps the lookup independent of the numeric values
  // of ShipKind.
  for (const HullSpec& h : Hulls()) {
    if (h.Kind == kind) return h;
  }
  // A kind without a record gets the probe instead of an error, so a new ShipKind that is not
  // added to BuildHulls will quietly look and fly like a probe.
  return Hulls()[1];
}

const std::vector<ShipKind>& HullsForSale() {
  // Kept apart from BuildHulls, so a new hull is not on sale until it is added here too. The
  // command frigate is absent, in line with its price of 0, and the shuttle comes before the
  // hauler, unlike in the catalogue.
  static const std::vector<ShipKind> kinds = {ShipKind::kProbe, ShipKind::kMiningDrone,
                                              ShipKind::kSiphonDrone, ShipKind::kLightShuttle,
                                              ShipKind::kLightHauler};
  return kinds;
}

int MountStrength(ShipKind kind, std::string_view part) {
  int total = 0;
  for (const MountSpec& m : Hull(kind).Mounts) {
    // The match is on a substring, so the caller can leave out the MOUNT_ prefix and the grade:
    // MINING_LASER finds MOUNT_MINING_LASER_II on the frigate and gives 5. An empty part matches
    // every mount, which on the frigate gives 4 + 5 + 2 = 11.
    if (m.Symbol.find(part) != std::string::npos) total += m.Strength;
  }
  return total;
}

Json FrameJson(const FrameSpec& frame, int fuel_capacity) {
  Json out =
      PartJson(frame.Symbol, frame.Name, frame.Description, frame.Quality, frame.Requirements);
  out["moduleSlots"] = frame.ModuleSlots;
  out["mountingPoints"] = frame.MountingPoints;
  // Written even when it is 0, as for a probe; leaving out zeros applies to requirements alone.
  out["fuelCapacity"] = fuel_capacity;
  return out;
}

Json ReactorJson(const ReactorSpec& reactor) {
  Json out = PartJson(reactor.Symbol, reactor.Name, reactor.Description, reactor.Quality,
                      reactor.Requirements);
  out["powerOutput"] = reactor.PowerOutput;
  return out;
}

Json EngineJson(const EngineSpec& engine, int speed) {
  Json out =
      PartJson(engine.Symbol, engine.Name, engine.Description, engine.Quality, engine.Requirements);
  out["speed"] = speed;
  return out;
}

Json ModulesJson(const std::vector<ModuleSpec>& modules) {
  // Starting from an array makes a hull without modules show [] and not null.
  Json out = Json::array();
  for (const ModuleSpec& m : modules) {
    // Built by hand and not through PartJson, because modules and mounts are shown without
    // condition, integrity and quality.
    Json j = {{"symbol", m.Symbol},
              {"name", m.Name},
              {"description", m.Description},
              {"requirements", RequirementsJson(m.Requirements)}};
    // Tests whether a capacity was set, not whether it is above zero: the mineral processor gets
    // no key, while a capacity of 0 would still be shown.
    if (m.Capacity) j["capacity"] = *m.Capacity;
    out.push_back(std::move(j));
  }
  return out;
}

Json MountsJson(const std::vector<MountSpec>& mounts) {
  Json out = Json::array();
  for (const MountSpec& m : mounts) {
    Json j = {{"symbol", m.Symbol},
              {"name", m.Name},
              {"description", m.Description},
              {"strength", m.Strength},
              {"requirements", RequirementsJson(m.Requirements)}};
    // Of the catalogue's mounts, just the frigate's surveyor lists deposits; the others go without
    // the key instead of showing an empty list.
    if (!m.Deposits.empty()) j["deposits"] = m.Deposits;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace sim
