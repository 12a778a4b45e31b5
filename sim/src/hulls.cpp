#include "src/hulls.h"

#include <array>

namespace sim {
namespace {

Json Requirements(int power, int crew, int slots) {
  Json r = Json::object();
  if (power != 0) r["power"] = power;
  if (crew != 0) r["crew"] = crew;
  if (slots != 0) r["slots"] = slots;
  return r;
}

Json Frame(const char* symbol, const char* name, const char* description, int quality, int slots,
           int points, Json requirements) {
  return Json{{"symbol", symbol},
              {"name", name},
              {"description", description},
              {"condition", 1.0},
              {"integrity", 1.0},
              {"quality", quality},
              {"moduleSlots", slots},
              {"mountingPoints", points},
              {"requirements", std::move(requirements)}};
}

Json Part(const char* symbol, const char* name, const char* description, Json requirements) {
  return Json{{"symbol", symbol},
              {"name", name},
              {"description", description},
              {"condition", 1.0},
              {"integrity", 1.0},
              {"quality", 3},
              {"requirements", std::move(requirements)}};
}

Json Reactor(const char* symbol, const char* name, const char* description, int output, int crew) {
  Json r = Part(symbol, name, description, Requirements(0, crew, 0));
  r["powerOutput"] = output;
  return r;
}

Json CargoHold(int level) {
  if (level == 1) {
    return Json{{"symbol", "MODULE_CARGO_HOLD_I"},
                {"name", "Cargo Hold"},
                {"description", "A hold for fifteen units of cargo."},
                {"capacity", 15},
                {"requirements", Requirements(1, 0, 1)}};
  }
  return Json{{"symbol", "MODULE_CARGO_HOLD_II"},
              {"name", "Expanded Cargo Hold"},
              {"description", "A hold for forty units of cargo."},
              {"capacity", 40},
              {"requirements", Requirements(2, 2, 1)}};
}

Json Mount(const char* symbol, const char* name, const char* description, int strength,
           Json requirements, Json deposits = nullptr) {
  Json m = {{"symbol", symbol},
            {"name", name},
            {"description", description},
            {"strength", strength},
            {"requirements", std::move(requirements)}};
  if (!deposits.is_null()) m["deposits"] = std::move(deposits);
  return m;
}

std::array<HullSpec, 6> BuildHulls() {
  HullSpec frigate{
      ShipKind::kCommandFrigate,
      "SHIP_COMMAND_FRIGATE",
      "Command Frigate",
      "The agent's first ship: some cargo, a mining laser and a surveyor.",
      "COMMAND",
      0,
      30,
      400,
      40,
      57,
      80,
      Frame("FRAME_FRIGATE", "Frigate",
            "A medium hull with room for cargo, mining gear and a crew.", 4, 8, 5,
            Requirements(8, 25, 0)),
      Reactor("REACTOR_FISSION_I", "Fission Reactor I", "A compact fission pile.", 31, 8),
      Part("ENGINE_ION_DRIVE_II", "Ion Drive II", "An efficient ion drive.", Requirements(6, 8, 0)),
      Json::array(),
      Json::array()};
  frigate.Modules.push_back(CargoHold(2));
  frigate.Modules.push_back({{"symbol", "MODULE_CREW_QUARTERS_I"},
                             {"name", "Crew Quarters"},
                             {"description", "Bunks and galley for the crew."},
                             {"capacity", 40},
                             {"requirements", Requirements(1, 2, 1)}});
  frigate.Modules.push_back({{"symbol", "MODULE_MINERAL_PROCESSOR_I"},
                             {"name", "Mineral Processor"},
                             {"description", "Crushes and sorts raw ore on board."},
                             {"requirements", Requirements(1, 0, 2)}});
  frigate.Mounts.push_back(Mount("MOUNT_SENSOR_ARRAY_II", "Sensor Array II", "Long-range sensors.",
                                 4, Requirements(2, 2, 0)));
  frigate.Mounts.push_back(Mount("MOUNT_MINING_LASER_II", "Mining Laser II",
                                 "Cuts ore from asteroids.", 5, Requirements(2, 2, 0)));
  frigate.Mounts.push_back(Mount("MOUNT_SURVEYOR_II", "Surveyor II",
                                 "Maps the deposits of an asteroid.", 2, Requirements(3, 4, 0),
                                 {"QUARTZ_SAND", "SILICON_CRYSTALS", "PRECIOUS_STONES", "ICE_WATER",
                                  "AMMONIA_ICE", "IRON_ORE", "COPPER_ORE", "ALUMINUM_ORE"}));

  HullSpec probe{ShipKind::kProbe,
                 "SHIP_PROBE",
                 "Probe",
                 "An unmanned hull that watches markets.",
                 "SATELLITE",
                 22000,
                 10,
                 0,
                 0,
                 0,
                 0,
                 Frame("FRAME_PROBE", "Probe", "A small unmanned hull for watching markets.", 2, 0,
                       0, Requirements(1, 0, 0)),
                 Reactor("REACTOR_SOLAR_I", "Solar Reactor I", "Panels and a small battery.", 3, 0),
                 Part("ENGINE_IMPULSE_DRIVE_I", "Impulse Drive I", "A basic impulse drive.",
                      Requirements(1, 0, 0)),
                 Json::array(),
                 Json::array()};

  auto drone_frame = [] {
    return Frame("FRAME_DRONE", "Drone", "A small hull for one job, flown by a skeleton crew.", 2,
                 3, 2, Requirements(1, 1, 0));
  };
  auto drone_reactor = [] {
    return Reactor("REACTOR_CHEMICAL_I", "Chemical Reactor I", "A cheap chemical power plant.", 15,
                   0);
  };
  HullSpec miner{ShipKind::kMiningDrone,
                 "SHIP_MINING_DRONE",
                 "Mining Drone",
                 "A small hull with a mining laser and a little hold.",
                 "EXCAVATOR",
                 42000,
                 10,
                 80,
                 15,
                 2,
                 4,
                 drone_frame(),
                 drone_reactor(),
                 Part("ENGINE_IMPULSE_DRIVE_I", "Impulse Drive I", "A basic impulse drive.",
                      Requirements(1, 0, 0)),
                 Json::array({CargoHold(1)}),
                 Json::array()};
  miner.Mounts.push_back(Mount("MOUNT_MINING_LASER_I", "Mining Laser I", "Cuts ore from asteroids.",
                               3, Requirements(1, 1, 0)));

  HullSpec siphoner{ShipKind::kSiphonDrone,
                    "SHIP_SIPHON_DRONE",
                    "Siphon Drone",
                    "A small hull with a gas siphon and a little hold.",
                    "EXCAVATOR",
                    38000,
                    10,
                    80,
                    15,
                    2,
                    4,
                    drone_frame(),
                    drone_reactor(),
                    Part("ENGINE_IMPULSE_DRIVE_I", "Impulse Drive I", "A basic impulse drive.",
                         Requirements(1, 0, 0)),
                    Json::array({CargoHold(1)}),
                    Json::array()};
  siphoner.Mounts.push_back(Mount("MOUNT_GAS_SIPHON_I", "Gas Siphon I",
                                  "Draws gas from a gas giant.", 3, Requirements(1, 1, 0)));

  HullSpec hauler{
      ShipKind::kLightHauler,
      "SHIP_LIGHT_HAULER",
      "Light Hauler",
      "A freighter with two large holds.",
      "HAULER",
      95000,
      15,
      600,
      80,
      10,
      20,
      Frame("FRAME_LIGHT_FREIGHTER", "Light Freighter", "A long hull built around its holds.", 3, 6,
            1, Requirements(3, 5, 0)),
      Reactor("REACTOR_FISSION_I", "Fission Reactor I", "A compact fission pile.", 31, 8),
      Part("ENGINE_ION_DRIVE_I", "Ion Drive I", "A steady ion drive.", Requirements(3, 2, 0)),
      Json::array({CargoHold(2), CargoHold(2)}),
      Json::array()};

  HullSpec shuttle{
      ShipKind::kLightShuttle,
      "SHIP_LIGHT_SHUTTLE",
      "Light Shuttle",
      "A quick hull with one large hold.",
      "TRANSPORT",
      58000,
      25,
      400,
      40,
      4,
      8,
      Frame("FRAME_SHUTTLE", "Shuttle", "A light hull for short hops.", 3, 3, 1,
            Requirements(2, 3, 0)),
      Reactor("REACTOR_CHEMICAL_I", "Chemical Reactor I", "A cheap chemical power plant.", 15, 0),
      Part("ENGINE_ION_DRIVE_I", "Ion Drive I", "A steady ion drive.", Requirements(3, 2, 0)),
      Json::array({CargoHold(2)}),
      Json::array()};

  return {std::move(frigate),  std::move(probe),  std::move(miner),
          std::move(siphoner), std::move(hauler), std::move(shuttle)};
}

const std::array<HullSpec, 6>& Hulls() {
  static const std::array<HullSpec, 6> hulls = BuildHulls();
  return hulls;
}

}  // namespace

const HullSpec& Hull(ShipKind kind) {
  for (const HullSpec& h : Hulls()) {
    if (h.Kind == kind) return h;
  }
  return Hulls()[1];
}

const std::vector<ShipKind>& HullsForSale() {
  static const std::vector<ShipKind> kinds = {ShipKind::kProbe, ShipKind::kMiningDrone,
                                              ShipKind::kSiphonDrone, ShipKind::kLightShuttle,
                                              ShipKind::kLightHauler};
  return kinds;
}

int MountStrength(ShipKind kind, std::string_view part) {
  int total = 0;
  for (const Json& m : Hull(kind).Mounts) {
    if (m["symbol"].get<std::string>().find(part) != std::string::npos)
      total += m["strength"].get<int>();
  }
  return total;
}

}  // namespace sim
