// Shipyards: what each sells and at what price, the ships bought there, and how a
// new ship of any hull is built (for registration too).
#include <fmt/format.h>

#include <cmath>

#include "src/codes.h"
#include "src/game.h"
#include "src/game_helpers.h"
#include "src/hulls.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

namespace {

// Prices are not stored but worked out on demand, so the figure GetShipyard shows is the one
// PurchaseShip charges for the same waypoint and hull. An agent with a ship at the waypoint sees
// hulls, prices and recent sales; other callers get just the types on offer. PurchaseShip makes
// all its checks before it takes credits, then adds the ship, books the ledger entry and appends
// to sales_, which GetShipyard reads back. Both handlers take mu_ themselves, whereas NewShip and
// ShipPrice take no lock.
constexpr size_t kMaxShipsPerAgent = 100;
// The limit applies to each waypoint separately, as sales_ is keyed by waypoint symbol.
constexpr size_t kRecentSales = 20;

// The type must match the hull's text exactly. The shipyard plays no part in the search, so every
// shipyard offers the same hulls.
std::optional<ShipKind> KindForSale(std::string_view type) {
  for (ShipKind k : HullsForSale()) {
    if (Hull(k).Type == type) return k;
  }
  return std::nullopt;
}

}  // namespace

// Builds the ship from its hull but does not add it to the agent's fleet; that is left to the
// caller.
Ship Game::NewShip(Agent& agent, ShipKind kind, const std::string& waypoint, TimePoint now) {
  const HullSpec& hull = Hull(kind);
  Ship s;
  // The counter moves on with each ship built, so a number is not handed out twice: an agent ABC
  // whose next number is 3 gets ABC-3, and the next ship will be ABC-4.
  s.Symbol = fmt::format("{}-{}", agent.Symbol, agent.NextShipNumber++);
  s.Kind = kind;
  s.Role = hull.Role;
  s.Status = NavStatus::kDocked;
  s.Waypoint = waypoint;
  // Origin equal to the waypoint and both times equal to now describe a trip that is already over,
  // so the ship counts as being there at once.
  s.Origin = waypoint;
  s.Departure = now;
  s.Arrival = now;
  s.EngineSpeed = hull.Speed;
  s.Fuel = s.FuelCapacity = hull.FuelCapacity;
  s.CargoCapacity = hull.CargoCapacity;
  return s;
}

// The generator is seeded afresh on every call, so the price is the same however often and in
// whatever order it is asked for. ResetUniverse leaves the universe's seed alone, so prices
// outlast a reset.
int64_t Game::ShipPrice(std::string_view waypoint, ShipKind kind) const {
  // Each shipyard prices each hull within ±10 % of its resting price, fixed by the seed.
  Rng rng(universe_.Seed ^ Fnv(waypoint) ^ (Fnv(Hull(kind).Type) << 1));
  // A hull resting at 100000 comes out between 90000 and 110000, rounded to whole credits.
  return static_cast<int64_t>(std::llround(Hull(kind).Price * rng.Real(0.9, 1.1)));
}

Answer Game::GetShipyard(std::string_view token, std::string_view system,
                         std::string_view waypoint) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  const Waypoint* w = universe_.FindWaypoint(waypoint);
  if (w == nullptr)
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", waypoint));
  if (!w->HasTrait("SHIPYARD"))
    return Refuse(404, code::kShipyardNotFound, "there is no shipyard at this waypoint");
  Json types = Json::array();
  for (ShipKind k : HullsForSale()) types.push_back({{"type", Hull(k).Type}});
  Json out = {{"symbol", w->Symbol}, {"shipTypes", std::move(types)}, {"modificationsFee", 5000}};

  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Agent* agent = token.empty() ? nullptr : FindAgent(token);
  // No token, an unknown one or an agent without a ship here is not an error: the answer just ends
  // with the symbol, the types and the fee.
  if (agent == nullptr || !HasShipAt(*agent, w->Symbol, now)) return Ok(std::move(out));
  Json ships = Json::array();
  for (ShipKind k : HullsForSale()) {
    const HullSpec& h = Hull(k);
    ships.push_back({{"type", h.Type},
                     {"name", h.Name},
                     {"description", h.Description},
                     {"supply", "MODERATE"},
                     {"activity", "GROWING"},
                     {"purchasePrice", ShipPrice(w->Symbol, k)},
                     {"frame", FrameJson(h.Frame, h.FuelCapacity)},
                     {"reactor", ReactorJson(h.Reactor)},
                     {"engine", EngineJson(h.Engine, h.Speed)},
                     {"modules", ModulesJson(h.Modules)},
                     {"mounts", MountsJson(h.Mounts)},
                     {"crew", {{"required", h.CrewRequired}, {"capacity", h.CrewCapacity}}}});
  }
  Json sales = Json::array();
  // Looked up with find, because indexing would add an empty entry for a shipyard that has sold
  // nothing.
  auto it = sales_.find(w->Symbol);
  if (it != sales_.end()) {
    for (const ShipSale& sale : it->second) {
      sales.push_back({{"waypointSymbol", w->Symbol},
                       {"shipSymbol", sale.Ship},
                       {"shipType", sale.Type},
                       {"agentSymbol", sale.Agent},
                       {"price", sale.Price},
                       {"timestamp", TimeText(sale.Time)}});
    }
  }
  out["ships"] = std::move(ships);
  out["transactions"] = std::move(sales);
  return Ok(std::move(out));
}

Answer Game::PurchaseShip(std::string_view token, const Json& body) {
  std::optional<std::string> type = StringMember(body, "shipType");
  std::optional<std::string> where = StringMember(body, "waypointSymbol");
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  // Reported only after the token has been settled, so an unknown token with a broken body is
  // answered as unauthorized.
  if (!type || !where) return BadRequest("shipType and waypointSymbol are required");
  const Waypoint* w = universe_.FindWaypoint(*where);
  if (w == nullptr)
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", *where));
  if (!w->HasTrait("SHIPYARD"))
    return Refuse(404, code::kShipyardNotFound, "there is no shipyard at this waypoint");
  std::optional<ShipKind> kind = KindForSale(*type);
  if (!kind)
    return Refuse(400, code::kShipTypeNotOffered, "this shipyard does not sell that ship type");
  TimePoint now = Now();
  if (!HasShipAt(*agent, w->Symbol, now))
    return Refuse(400, code::kNoShipAtShipyard, "the agent has no ship at this shipyard");
  // An agent with 99 ships can still buy one; with 100 the purchase is refused before any credits
  // move.
  if (agent->Ships.size() >= kMaxShipsPerAgent) {
    return Refuse(400, code::kFleetFull, "the agent already owns as many ships as allowed");
  }
  int64_t price = ShipPrice(w->Symbol, *kind);
  if (price > agent->Credits) {
    return Refuse(400, code::kNotEnoughCredits, "not enough credits for this ship",
                  {{"required", price}, {"available", agent->Credits}});
  }
  agent->Credits -= price;
  agent->Ships.push_back(NewShip(*agent, *kind, w->Symbol, now));
  // Taken after the push, so that it refers to the ship as stored in the fleet.
  const Ship& ship = agent->Ships.back();
  // The -1 stands where a cargo trade puts its good, since none is involved. The last field is the
  // balance after paying.
  Book(*agent, LedgerEntry{now, MoneyKind::kShipPurchase, ship.Symbol, -1, "", Hull(*kind).Type, 1,
                           price, -price, agent->Credits});
  std::deque<ShipSale>& sales = sales_[w->Symbol];
  sales.push_back(ShipSale{ship.Symbol, Hull(*kind).Type, agent->Symbol, price, now});
  while (sales.size() > kRecentSales) sales.pop_front();
  return Ok({{"agent", AgentJson(*agent)},
             {"ship", ShipJson(universe_, ship, now)},
             {"transaction",
              {{"waypointSymbol", w->Symbol},
               {"shipSymbol", ship.Symbol},
               {"shipType", Hull(*kind).Type},
               {"agentSymbol", agent->Symbol},
               {"price", price},
               {"timestamp", TimeText(now)}}}},
            201);
}

}  // namespace sim
