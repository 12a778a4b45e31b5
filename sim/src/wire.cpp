/*
 * Turns the universe, ships, markets, contracts and trades into the JSON values of the simulator's
 * answers. The functions read their arguments and return a fresh value, so nothing is kept between
 * calls. Small builders are nested in larger ones: ShipJson joins the navigation, crew, cargo,
 * cooldown and fuel parts, and MarketJson uses TransactionJson for its recent trades. Goods are
 * held elsewhere as catalogue indices and become text only when they are written here. The current
 * time is passed in by the caller, because a cooldown has to be measured against it.
 */
#include "src/wire.h"

#include <cmath>

#include "core/time_text.h"
#include "src/hulls.h"
#include "src/market.h"

namespace sim {
namespace {

// A symbol the universe does not know still gives a complete object, with type PLANET at 0, 0, so
// a route keeps its shape instead of failing.
Json RoutePoint(const Universe& u, const std::string& symbol) {
  const Waypoint* w = u.FindWaypoint(symbol);
  return Json{{"symbol", symbol},
              {"type", w != nullptr ? w->Type : "PLANET"},
              {"systemSymbol", u.System},
              {"x", w != nullptr ? w->X : 0},
              {"y", w != nullptr ? w->Y : 0}};
}

// `good` must be a valid index into the catalogue: operator[] checks no bounds, and the cast would
// turn a negative number into a huge one.
Json GoodRef(int good) {
  const GoodInfo& g = GoodCatalog()[static_cast<size_t>(good)];
  return Json{{"symbol", g.Symbol}, {"name", g.Name}, {"description", g.Description}};
}

// A ship is reported as exactly manned: current and required are the same number from its hull. A
// hull that needs nobody gives the rotation RELAXED, one that needs a crew of 1 or more gives
// STRICT.
Json Crew(const Ship& s) {
  const HullSpec& h = Hull(s.Kind);
  return Json{{"current", h.CrewRequired},
              {"required", h.CrewRequired},
              {"capacity", h.CrewCapacity},
              {"morale", 100},
              {"wages", 0},
              {"rotation", h.CrewRequired > 0 ? "STRICT" : "RELAXED"}};
}

// The symbol is written as the waypoint lists it; only the name and the description come from the
// looked-up record.
Json TraitJson(const std::string& symbol) {
  const Trait& t = TraitInfo(symbol);
  return Json{{"symbol", symbol}, {"name", t.Name}, {"description", t.Description}};
}

}  // namespace

std::string TimeText(TimePoint t) { return core::FormatRFC3339(t); }

Json AgentJson(const Agent& agent) {
  return Json{{"accountId", agent.AccountID},       {"symbol", agent.Symbol},
              {"headquarters", agent.Headquarters}, {"credits", agent.Credits},
              {"startingFaction", agent.Faction},   {"shipCount", agent.Ships.size()}};
}

// Fixed text except for the headquarters, which come from the generated universe. The symbol
// COSMIC is written out again for ships, waypoints, the system and contracts below, so a change
// here has to be made there too.
Json FactionJson(const Universe& u) {
  return Json{
      {"symbol", "COSMIC"},
      {"name", "Cosmic Engineers"},
      {"description", "Builders and traders who settled the home system first."},
      {"headquarters", u.Headquarters},
      {"traits", Json::array({{{"symbol", "INNOVATIVE"},
                               {"name", "Innovative"},
                               {"description", "Quick to adopt new technology."}},
                              {{"symbol", "COMMERCIAL"},
                               {"name", "Commercial"},
                               {"description", "Trade is the lifeblood of the faction."}}})},
      {"isRecruiting", true}};
}

// The current waypoint and the route's destination are both ship.Waypoint, so they agree even
// while the arrival time still lies ahead. Only the origin comes from a field of its own.
Json NavJson(const Universe& u, const Ship& ship) {
  return Json{{"systemSymbol", u.System},
              {"waypointSymbol", ship.Waypoint},
              {"route",
               {{"origin", RoutePoint(u, ship.Origin)},
                {"destination", RoutePoint(u, ship.Waypoint)},
                {"departureTime", TimeText(ship.Departure)},
                {"arrival", TimeText(ship.Arrival)}}},
              {"status", NavStatusName(ship.Status)},
              {"flightMode", ship.FlightMode}};
}

Json FuelJson(const Ship& ship) {
  Json fuel = {{"current", ship.Fuel}, {"capacity", ship.FuelCapacity}};
  // A ship with no recorded fuel use gets no "consumed" member at all, rather than one with a zero
  // amount.
  if (ship.LastFuelUse) {
    fuel["consumed"] = {{"amount", ship.LastFuelUse->Amount},
                        {"timestamp", TimeText(ship.LastFuelUse->Time)}};
  }
  return fuel;
}

Json CargoJson(const Ship& ship) {
  // Started as an array because a default Json is null; an empty hold must come out as [].
  Json inventory = Json::array();
  for (const CargoItem& item : ship.Cargo) {
    Json entry = GoodRef(item.Good);
    entry["units"] = item.Units;
    inventory.push_back(std::move(entry));
  }
  return Json{{"capacity", ship.CargoCapacity},
              {"units", ship.CargoUnits()},
              {"inventory", std::move(inventory)}};
}

Json CooldownJson(const Ship& ship, TimePoint now) {
  // Whole seconds of the server's clock, rounded up.
  auto seconds = [](core::Duration d) {
    // Counted in double so that ceil sees the fraction: 1.2 seconds give 2, exactly 3 seconds give
    // 3. Cutting the fraction off would report 0 for a cooldown with 0.4 seconds still to run.
    return static_cast<long long>(std::ceil(std::chrono::duration<double>(d).count()));
  };
  // These zeros are the whole answer for a ship that is ready; it has no expiration.
  Json c = {{"shipSymbol", ship.Symbol}, {"totalSeconds", 0}, {"remainingSeconds", 0}};
  // A cooldown that ends exactly at `now` counts as over. With a length of 70 seconds and 12.3
  // left, the answer says 13 remaining of 70 in total.
  if (ship.CooldownUntil > now) {
    c["remainingSeconds"] = seconds(ship.CooldownUntil - now);
    c["totalSeconds"] = seconds(ship.CooldownLength);
    c["expiration"] = TimeText(ship.CooldownUntil);
  }
  return c;
}

// The parts of the ship are looked up by its kind, but fuel capacity and engine speed are passed
// in from the ship itself, so those two follow the ship and not its hull entry. The ship's symbol
// also serves as its registered name.
Json ShipJson(const Universe& u, const Ship& ship, TimePoint now) {
  return Json{
      {"symbol", ship.Symbol},
      {"registration", {{"name", ship.Symbol}, {"factionSymbol", "COSMIC"}, {"role", ship.Role}}},
      {"nav", NavJson(u, ship)},
      {"crew", Crew(ship)},
      {"frame", FrameJson(Hull(ship.Kind).Frame, ship.FuelCapacity)},
      {"reactor", ReactorJson(Hull(ship.Kind).Reactor)},
      {"engine", EngineJson(Hull(ship.Kind).Engine, ship.EngineSpeed)},
      {"modules", ModulesJson(Hull(ship.Kind).Modules)},
      {"mounts", MountsJson(Hull(ship.Kind).Mounts)},
      {"cargo", CargoJson(ship)},
      {"cooldown", CooldownJson(ship, now)},
      {"fuel", FuelJson(ship)}};
}

Json WaypointJson(const Universe& u, const Waypoint& w) {
  Json orbitals = Json::array();
  for (const std::string& o : w.Orbitals) orbitals.push_back({{"symbol", o}});
  Json traits = Json::array();
  for (const std::string& t : w.Traits) traits.push_back(TraitJson(t));
  Json out = {{"symbol", w.Symbol},
              {"type", w.Type},
              {"systemSymbol", u.System},
              {"x", w.X},
              {"y", w.Y},
              {"orbitals", std::move(orbitals)},
              {"faction", {{"symbol", "COSMIC"}}},
              {"traits", std::move(traits)},
              {"modifiers", Json::array()},
              {"isUnderConstruction", false}};
  // Left out, not written as an empty string, for a waypoint that orbits nothing.
  if (!w.Orbits.empty()) out["orbits"] = w.Orbits;
  return out;
}

// Waypoints are listed here in a shorter form than WaypointJson gives: place, type and orbits, but
// no traits, faction or modifiers. A member added to one form does not appear in the other by
// itself.
Json SystemJson(const Universe& u) {
  Json waypoints = Json::array();
  for (const Waypoint& w : u.Waypoints) {
    Json entry = {{"symbol", w.Symbol}, {"type", w.Type}, {"x", w.X}, {"y", w.Y}};
    Json orbitals = Json::array();
    for (const std::string& o : w.Orbitals) orbitals.push_back({{"symbol", o}});
    entry["orbitals"] = std::move(orbitals);
    if (!w.Orbits.empty()) entry["orbits"] = w.Orbits;
    waypoints.push_back(std::move(entry));
  }
  return Json{{"symbol", u.System},
              {"sectorSymbol", u.Sector},
              {"type", u.SystemType},
              {"x", u.SystemX},
              {"y", u.SystemY},
              {"waypoints", std::move(waypoints)},
              {"factions", Json::array({{{"symbol", "COSMIC"}}})}};
}

// A contract holds a single delivery, written as an array of one. "expiration" and
// "deadlineToAccept" carry the same moment, the last one for accepting; the deadline for the
// delivery itself stands under "terms".
Json ContractJson(const Contract& c) {
  const GoodInfo& g = GoodCatalog()[static_cast<size_t>(c.Good)];
  return Json{{"id", c.ID},
              {"factionSymbol", "COSMIC"},
              {"type", c.Type},
              {"terms",
               {{"deadline", TimeText(c.Deadline)},
                {"payment", {{"onAccepted", c.OnAccepted}, {"onFulfilled", c.OnFulfilled}}},
                {"deliver", Json::array({{{"tradeSymbol", g.Symbol},
                                          {"destinationSymbol", c.Destination},
                                          {"unitsRequired", c.UnitsRequired},
                                          {"unitsFulfilled", c.UnitsFulfilled}}})}}},
              {"accepted", c.Accepted},
              {"fulfilled", c.Fulfilled},
              {"expiration", TimeText(c.DeadlineToAccept)},
              {"deadlineToAccept", TimeText(c.DeadlineToAccept)}};
}

// The unit price and the total are both written as stored. Nothing is multiplied here, so whoever
// fills in the transaction has to keep them in step.
Json TransactionJson(const Transaction& t) {
  return Json{{"waypointSymbol", t.Waypoint},
              {"shipSymbol", t.Ship},
              {"tradeSymbol", GoodCatalog()[static_cast<size_t>(t.Good)].Symbol},
              {"type", t.Type},
              {"units", t.Units},
              {"pricePerUnit", t.PricePerUnit},
              {"totalPrice", t.TotalPrice},
              {"timestamp", TimeText(t.Time)}};
}

Json MarketJson(const MarketSpec& spec, const MarketState& state, bool present) {
  Json exports = Json::array();
  Json imports = Json::array();
  Json exchange = Json::array();
  for (const MarketGoodSpec& g : spec.Goods) {
    // Binds to one of the three arrays, so the push_back below fills that array and not a copy.
    // Any type other than export or import lands in the exchange list.
    Json& list = g.Type == TradeType::kExport   ? exports
                 : g.Type == TradeType::kImport ? imports
                                                : exchange;
    list.push_back(GoodRef(g.Good));
  }
  Json out = {{"symbol", spec.Waypoint},
              {"exports", std::move(exports)},
              {"imports", std::move(imports)},
              {"exchange", std::move(exchange)}};
  // Without a ship present the answer ends with the three lists of goods; prices, supply and
  // trades stay out of it.
  if (!present) return out;
  Json goods = Json::array();
  for (size_t i = 0; i < spec.Goods.size(); ++i) {
    const MarketGoodSpec& g = spec.Goods[i];
    // Deviation runs parallel to spec.Goods: entry i is the price deviation of good i. It must
    // have at least as many entries, in the same order, or goods would be quoted at each other's
    // prices.
    Quote q = PriceAt(g, state.Deviation[i]);
    Json entry = {{"symbol", GoodCatalog()[static_cast<size_t>(g.Good)].Symbol},
                  {"type", TradeTypeName(g.Type)},
                  {"tradeVolume", g.TradeVolume},
                  {"supply", q.Supply},
                  {"purchasePrice", q.PurchasePrice},
                  {"sellPrice", q.SellPrice}};
    if (!g.Activity.empty()) entry["activity"] = g.Activity;
    goods.push_back(std::move(entry));
  }
  Json transactions = Json::array();
  for (const Transaction& t : state.Recent) transactions.push_back(TransactionJson(t));
  out["tradeGoods"] = std::move(goods);
  out["transactions"] = std::move(transactions);
  return out;
}

}  // namespace sim
