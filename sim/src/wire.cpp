#include "src/wire.h"

#include <cmath>

#include "core/time_text.h"
#include "src/hulls.h"
#include "src/market.h"

namespace sim {
namespace {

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
  Json f = Hull(s.kind).frame;
  f["fuelCapacity"] = s.fuel_capacity;
  return f;
}

Json Engine(const Ship& s) {
  Json e = Hull(s.kind).engine;
  e["speed"] = s.engine_speed;
  return e;
}

Json Crew(const Ship& s) {
  const HullSpec& h = Hull(s.kind);
  return Json{{"current", h.crew_required}, {"required", h.crew_required}, {"capacity", h.crew_capacity},
              {"morale", 100}, {"wages", 0}, {"rotation", h.crew_required > 0 ? "STRICT" : "RELAXED"}};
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
  // Whole seconds of the server's clock, rounded up.
  auto seconds = [](core::Duration d) {
    return static_cast<long long>(std::ceil(std::chrono::duration<double>(d).count()));
  };
  Json c = {{"shipSymbol", ship.symbol}, {"totalSeconds", 0}, {"remainingSeconds", 0}};
  if (ship.cooldown_until > now) {
    c["remainingSeconds"] = seconds(ship.cooldown_until - now);
    c["totalSeconds"] = seconds(ship.cooldown_length);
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
              {"reactor", Hull(ship.kind).reactor},
              {"engine", Engine(ship)},
              {"modules", Hull(ship.kind).modules},
              {"mounts", Hull(ship.kind).mounts},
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
