#include "src/wire.h"

#include <cmath>

#include "core/time_text.h"
#include "src/market.h"

namespace sim {
namespace {

Json Requirements(int power, int crew, int slots) {
  Json r = Json::object();
  if (power != 0) r["power"] = power;
  if (crew != 0) r["crew"] = crew;
  if (slots != 0) r["slots"] = slots;
  return r;
}

Json RoutePoint(const Universe& u, const std::string& symbol) {
  const Waypoint* w = u.FindWaypoint(symbol);
  return Json{{"symbol", symbol},
              {"type", w != nullptr ? w->type : "PLANET"},
              {"systemSymbol", u.system},
              {"x", w != nullptr ? w->x : 0},
              {"y", w != nullptr ? w->y : 0}};
}

Json GoodRef(int good) {
  const GoodInfo& g = GoodCatalog()[static_cast<size_t>(good)];
  return Json{{"symbol", g.symbol}, {"name", g.name}, {"description", g.description}};
}

Json Frame(const Ship& s) {
  if (s.kind == ShipKind::kCommandFrigate) {
    return Json{{"symbol", "FRAME_FRIGATE"},
                {"name", "Frigate"},
                {"description", "A medium hull with room for cargo, mining gear and a crew."},
                {"condition", 1.0},
                {"integrity", 1.0},
                {"quality", 4},
                {"moduleSlots", 8},
                {"mountingPoints", 5},
                {"fuelCapacity", s.fuel_capacity},
                {"requirements", Requirements(8, 25, 0)}};
  }
  return Json{{"symbol", "FRAME_PROBE"},
              {"name", "Probe"},
              {"description", "A small unmanned hull for watching markets."},
              {"condition", 1.0},
              {"integrity", 1.0},
              {"quality", 2},
              {"moduleSlots", 0},
              {"mountingPoints", 0},
              {"fuelCapacity", s.fuel_capacity},
              {"requirements", Requirements(1, 0, 0)}};
}

Json Reactor(const Ship& s) {
  bool big = s.kind == ShipKind::kCommandFrigate;
  return Json{{"symbol", big ? "REACTOR_FISSION_I" : "REACTOR_SOLAR_I"},
              {"name", big ? "Fission Reactor I" : "Solar Reactor I"},
              {"description", big ? "A compact fission pile." : "Panels and a small battery."},
              {"condition", 1.0},
              {"integrity", 1.0},
              {"quality", 3},
              {"powerOutput", big ? 31 : 3},
              {"requirements", Requirements(0, big ? 8 : 0, 0)}};
}

Json Engine(const Ship& s) {
  bool big = s.kind == ShipKind::kCommandFrigate;
  return Json{{"symbol", big ? "ENGINE_ION_DRIVE_II" : "ENGINE_IMPULSE_DRIVE_I"},
              {"name", big ? "Ion Drive II" : "Impulse Drive I"},
              {"description", big ? "An efficient ion drive." : "A basic impulse drive."},
              {"condition", 1.0},
              {"integrity", 1.0},
              {"quality", 3},
              {"speed", s.engine_speed},
              {"requirements", Requirements(big ? 6 : 1, big ? 8 : 0, 0)}};
}

Json Modules(const Ship& s) {
  Json out = Json::array();
  if (s.kind != ShipKind::kCommandFrigate) return out;
  out.push_back({{"symbol", "MODULE_CARGO_HOLD_II"},
                 {"name", "Expanded Cargo Hold"},
                 {"description", "A hold for forty units of cargo."},
                 {"capacity", s.cargo_capacity},
                 {"requirements", Requirements(2, 2, 1)}});
  out.push_back({{"symbol", "MODULE_CREW_QUARTERS_I"},
                 {"name", "Crew Quarters"},
                 {"description", "Bunks and galley for the crew."},
                 {"capacity", 40},
                 {"requirements", Requirements(1, 2, 1)}});
  out.push_back({{"symbol", "MODULE_MINERAL_PROCESSOR_I"},
                 {"name", "Mineral Processor"},
                 {"description", "Crushes and sorts raw ore on board."},
                 {"requirements", Requirements(1, 0, 2)}});
  return out;
}

Json Mounts(const Ship& s) {
  Json out = Json::array();
  if (s.kind != ShipKind::kCommandFrigate) return out;
  out.push_back({{"symbol", "MOUNT_SENSOR_ARRAY_II"},
                 {"name", "Sensor Array II"},
                 {"description", "Long-range sensors."},
                 {"strength", 4},
                 {"requirements", Requirements(2, 2, 0)}});
  out.push_back({{"symbol", "MOUNT_MINING_LASER_II"},
                 {"name", "Mining Laser II"},
                 {"description", "Cuts ore from asteroids."},
                 {"strength", 5},
                 {"requirements", Requirements(2, 2, 0)}});
  out.push_back({{"symbol", "MOUNT_SURVEYOR_II"},
                 {"name", "Surveyor II"},
                 {"description", "Maps the deposits of an asteroid."},
                 {"strength", 2},
                 {"deposits",
                  {"QUARTZ_SAND", "SILICON_CRYSTALS", "PRECIOUS_STONES", "ICE_WATER",
                   "AMMONIA_ICE", "IRON_ORE", "COPPER_ORE", "ALUMINUM_ORE"}},
                 {"requirements", Requirements(3, 4, 0)}});
  return out;
}

Json Crew(const Ship& s) {
  if (s.kind == ShipKind::kCommandFrigate) {
    return Json{{"current", 57}, {"required", 57}, {"capacity", 80},
                {"morale", 100}, {"wages", 0},     {"rotation", "STRICT"}};
  }
  return Json{{"current", 0}, {"required", 0}, {"capacity", 0},
              {"morale", 100}, {"wages", 0},   {"rotation", "RELAXED"}};
}

Json TraitJson(const std::string& symbol) {
  const Trait& t = TraitInfo(symbol);
  return Json{{"symbol", symbol}, {"name", t.name}, {"description", t.description}};
}

}  // namespace

std::string TimeText(TimePoint t) { return core::FormatRFC3339(t); }

Json AgentJson(const Agent& agent) {
  return Json{{"accountId", agent.account_id},
              {"symbol", agent.symbol},
              {"headquarters", agent.headquarters},
              {"credits", agent.credits},
              {"startingFaction", agent.faction},
              {"shipCount", agent.ships.size()}};
}

Json FactionJson(const Universe& u) {
  return Json{{"symbol", "COSMIC"},
              {"name", "Cosmic Engineers"},
              {"description", "Builders and traders who settled the home system first."},
              {"headquarters", u.headquarters},
              {"traits",
               Json::array({{{"symbol", "INNOVATIVE"},
                             {"name", "Innovative"},
                             {"description", "Quick to adopt new technology."}},
                            {{"symbol", "COMMERCIAL"},
                             {"name", "Commercial"},
                             {"description", "Trade is the lifeblood of the faction."}}})},
              {"isRecruiting", true}};
}

Json NavJson(const Universe& u, const Ship& ship) {
  return Json{{"systemSymbol", u.system},
              {"waypointSymbol", ship.waypoint},
              {"route",
               {{"origin", RoutePoint(u, ship.origin)},
                {"destination", RoutePoint(u, ship.waypoint)},
                {"departureTime", TimeText(ship.departure)},
                {"arrival", TimeText(ship.arrival)}}},
              {"status", NavStatusName(ship.status)},
              {"flightMode", ship.flight_mode}};
}

Json FuelJson(const Ship& ship) {
  Json fuel = {{"current", ship.fuel}, {"capacity", ship.fuel_capacity}};
  if (ship.last_fuel_use) {
    fuel["consumed"] = {{"amount", ship.last_fuel_use->amount},
                        {"timestamp", TimeText(ship.last_fuel_use->time)}};
  }
  return fuel;
}

Json CargoJson(const Ship& ship) {
  Json inventory = Json::array();
  for (const CargoItem& item : ship.cargo) {
    Json entry = GoodRef(item.good);
    entry["units"] = item.units;
    inventory.push_back(std::move(entry));
  }
  return Json{{"capacity", ship.cargo_capacity},
              {"units", ship.CargoUnits()},
              {"inventory", std::move(inventory)}};
}

Json CooldownJson(const Ship& ship, TimePoint now) {
  Json c = {{"shipSymbol", ship.symbol}, {"totalSeconds", 0}, {"remainingSeconds", 0}};
  if (ship.cooldown_until > now) {
    double remaining = std::chrono::duration<double>(ship.cooldown_until - now).count();
    c["remainingSeconds"] = static_cast<int>(std::ceil(remaining));
    c["totalSeconds"] = static_cast<int>(std::ceil(remaining));
    c["expiration"] = TimeText(ship.cooldown_until);
  }
  return c;
}

Json ShipJson(const Universe& u, const Ship& ship, TimePoint now) {
  return Json{{"symbol", ship.symbol},
              {"registration", {{"name", ship.symbol}, {"factionSymbol", "COSMIC"}, {"role", ship.role}}},
              {"nav", NavJson(u, ship)},
              {"crew", Crew(ship)},
              {"frame", Frame(ship)},
              {"reactor", Reactor(ship)},
              {"engine", Engine(ship)},
              {"modules", Modules(ship)},
              {"mounts", Mounts(ship)},
              {"cargo", CargoJson(ship)},
              {"cooldown", CooldownJson(ship, now)},
              {"fuel", FuelJson(ship)}};
}

Json WaypointJson(const Universe& u, const Waypoint& w) {
  Json orbitals = Json::array();
  for (const std::string& o : w.orbitals) orbitals.push_back({{"symbol", o}});
  Json traits = Json::array();
  for (const std::string& t : w.traits) traits.push_back(TraitJson(t));
  Json out = {{"symbol", w.symbol},
              {"type", w.type},
              {"systemSymbol", u.system},
              {"x", w.x},
              {"y", w.y},
              {"orbitals", std::move(orbitals)},
              {"faction", {{"symbol", "COSMIC"}}},
              {"traits", std::move(traits)},
              {"modifiers", Json::array()},
              {"isUnderConstruction", false}};
  if (!w.orbits.empty()) out["orbits"] = w.orbits;
  return out;
}

Json SystemJson(const Universe& u) {
  Json waypoints = Json::array();
  for (const Waypoint& w : u.waypoints) {
    Json entry = {{"symbol", w.symbol}, {"type", w.type}, {"x", w.x}, {"y", w.y}};
    Json orbitals = Json::array();
    for (const std::string& o : w.orbitals) orbitals.push_back({{"symbol", o}});
    entry["orbitals"] = std::move(orbitals);
    if (!w.orbits.empty()) entry["orbits"] = w.orbits;
    waypoints.push_back(std::move(entry));
  }
  return Json{{"symbol", u.system},
              {"sectorSymbol", u.sector},
              {"type", u.system_type},
              {"x", u.system_x},
              {"y", u.system_y},
              {"waypoints", std::move(waypoints)},
              {"factions", Json::array({{{"symbol", "COSMIC"}}})}};
}

Json ContractJson(const Contract& c) {
  const GoodInfo& g = GoodCatalog()[static_cast<size_t>(c.good)];
  return Json{{"id", c.id},
              {"factionSymbol", "COSMIC"},
              {"type", c.type},
              {"terms",
               {{"deadline", TimeText(c.deadline)},
                {"payment", {{"onAccepted", c.on_accepted}, {"onFulfilled", c.on_fulfilled}}},
                {"deliver",
                 Json::array({{{"tradeSymbol", g.symbol},
                               {"destinationSymbol", c.destination},
                               {"unitsRequired", c.units_required},
                               {"unitsFulfilled", c.units_fulfilled}}})}}},
              {"accepted", c.accepted},
              {"fulfilled", c.fulfilled},
              {"expiration", TimeText(c.deadline_to_accept)},
              {"deadlineToAccept", TimeText(c.deadline_to_accept)}};
}

Json TransactionJson(const Transaction& t) {
  return Json{{"waypointSymbol", t.waypoint},
              {"shipSymbol", t.ship},
              {"tradeSymbol", GoodCatalog()[static_cast<size_t>(t.good)].symbol},
              {"type", t.type},
              {"units", t.units},
              {"pricePerUnit", t.price_per_unit},
              {"totalPrice", t.total_price},
              {"timestamp", TimeText(t.time)}};
}

Json MarketJson(const MarketSpec& spec, const MarketState& state, bool present) {
  Json exports = Json::array();
  Json imports = Json::array();
  Json exchange = Json::array();
  for (const MarketGoodSpec& g : spec.goods) {
    Json& list = g.type == TradeType::kExport   ? exports
                 : g.type == TradeType::kImport ? imports
                                                : exchange;
    list.push_back(GoodRef(g.good));
  }
  Json out = {{"symbol", spec.waypoint},
              {"exports", std::move(exports)},
              {"imports", std::move(imports)},
              {"exchange", std::move(exchange)}};
  if (!present) return out;
  Json goods = Json::array();
  for (size_t i = 0; i < spec.goods.size(); ++i) {
    const MarketGoodSpec& g = spec.goods[i];
    Quote q = PriceAt(g, state.deviation[i]);
    Json entry = {{"symbol", GoodCatalog()[static_cast<size_t>(g.good)].symbol},
                  {"type", TradeTypeName(g.type)},
                  {"tradeVolume", g.trade_volume},
                  {"supply", q.supply},
                  {"purchasePrice", q.purchase_price},
                  {"sellPrice", q.sell_price}};
    if (!g.activity.empty()) entry["activity"] = g.activity;
    goods.push_back(std::move(entry));
  }
  Json transactions = Json::array();
  for (const Transaction& t : state.recent) transactions.push_back(TransactionJson(t));
  out["tradeGoods"] = std::move(goods);
  out["transactions"] = std::move(transactions);
  return out;
}

}  // namespace sim
