#include "src/game.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>

#include "core/time_text.h"
#include "core/uuid.h"
#include "src/codes.h"
#include "src/hulls.h"
#include "src/market.h"
#include "src/oracle.h"
#include "src/wire.h"

namespace sim {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Answers carry times to the millisecond; the state keeps exactly what it shows, so
// that a ship is there at the very instant its answer said it would arrive.
TimePoint ToMillis(TimePoint t) { return std::chrono::floor<milliseconds>(t); }

constexpr int kFuelPerMarketUnit = 100;
constexpr double kGameMinute = 60.0;
constexpr double kGameDay = 86400.0;
constexpr double kOfferInterval = 1800.0;  // a new contract offer every game half hour

TimePoint DateStart(const std::string& date) {
  auto t = core::ParseRFC3339(date + "T00:00:00Z");
  return t ? *t : TimePoint{};
}

Answer Resetting503() {
  return Refuse(503, code::kResetting, "the universe is being reset; come back in a few minutes");
}

std::optional<std::string> StringMember(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A positive integer member; absent gives `missing`, present but invalid gives 0.
std::optional<int> PositiveInt(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (!it->is_number_integer()) return 0;
  long long v = it->get<long long>();
  if (v < 1 || v > 1000000000) return 0;
  return static_cast<int>(v);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ValidSymbol(const std::string& s) {
  if (s.size() < 3 || s.size() > 14) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Answer Unauthorized() { return Refuse(401, code::kUnknownToken, "agent token is not recognised"); }

Answer BadRequest(std::string message) {
  return Refuse(400, code::kBadRequest, std::move(message));
}

template <class T>
Json PageOf(const std::vector<T>& items, Paging p, size_t& total) {
  total = items.size();
  Json out = Json::array();
  size_t first = static_cast<size_t>(p.Page - 1) * static_cast<size_t>(p.Limit);
  for (size_t i = first; i < items.size() && i < first + static_cast<size_t>(p.Limit); ++i) {
    out.push_back(items[i]);
  }
  return out;
}

}  // namespace

std::string_view NavStatusName(NavStatus s) {
  switch (s) {
    case NavStatus::kDocked:
      return "DOCKED";
    case NavStatus::kInOrbit:
      return "IN_ORBIT";
    case NavStatus::kInTransit:
      return "IN_TRANSIT";
  }
  return "DOCKED";
}

std::string_view MoneyKindName(MoneyKind k) {
  switch (k) {
    case MoneyKind::kPurchase:
      return "purchase";
    case MoneyKind::kSale:
      return "sale";
    case MoneyKind::kRefuel:
      return "refuel";
    case MoneyKind::kContractAcceptance:
      return "contract_acceptance";
    case MoneyKind::kContractFulfilment:
      return "contract_fulfilment";
    case MoneyKind::kShipPurchase:
      return "ship_purchase";
  }
  return "purchase";
}

int Ship::CargoUnits() const {
  int n = 0;
  for (const CargoItem& c : Cargo) n += c.Units;
  return n;
}

int Ship::UnitsOf(int good) const {
  for (const CargoItem& c : Cargo) {
    if (c.Good == good) return c.Units;
  }
  return 0;
}

bool IsFlightMode(std::string_view mode) {
  return mode == "CRUISE" || mode == "DRIFT" || mode == "BURN" || mode == "STEALTH";
}

double FlightSeconds(double distance, std::string_view mode, int speed) {
  double multiplier = 25.0;
  if (mode == "BURN") multiplier = 12.5;
  if (mode == "DRIFT") multiplier = 250.0;
  if (mode == "STEALTH") multiplier = 50.0;
  return std::round(std::max(1.0, distance) * multiplier / std::max(1, speed) + 15.0);
}

int FuelCost(double distance, std::string_view mode) {
  int cruise = std::max(1, static_cast<int>(std::lround(distance)));
  if (mode == "DRIFT") return 1;
  if (mode == "BURN") return 2 * cruise;
  return cruise;
}

Game::Game(const Universe& universe, GameConfig config, core::Clock& clock)
    : universe_(universe),
      config_(std::move(config)),
      clock_(clock),
      rng_(universe.Seed ^ 0xA5A5A5A5ULL) {
  TimePoint now = Now();
  core::MutexLock lock(mu_);
  reset_date_ = config_.ResetDate;
  reset_time_ = DateStart(reset_date_);
  for (const MarketSpec& spec : universe_.Markets) {
    MarketState state;
    for (const MarketGoodSpec& g : spec.Goods) state.Deviation.push_back(g.Rest);
    state.Updated = now;
    markets_.push_back(std::move(state));
  }
}

TimePoint Game::Now() const { return ToMillis(clock_.Now()); }

core::Duration Game::Scaled(double game_seconds) const {
  return duration_cast<core::Duration>(duration<double>(game_seconds * config_.TimeScale));
}

double Game::GameSecondsBetween(TimePoint from, TimePoint to) const {
  return duration<double>(to - from).count() / config_.TimeScale;
}

core::Duration Game::SamplePeriod() const { return Scaled(kGameMinute); }

std::string Game::ResetDate() const {
  core::MutexLock lock(mu_);
  return reset_date_;
}

Answer Game::Status() {
  TimePoint now = Now();
  size_t ships = 0;
  size_t agents = 0;
  std::string date;
  TimePoint next;
  {
    core::MutexLock lock(mu_);
    if (resetting_) return Resetting503();
    agents = agents_.size();
    for (const auto& a : agents_) ships += a->Ships.size();
    date = reset_date_;
    // Unless one was announced, resets are announced weekly in real time; the
    // universe never resets by itself.
    const core::Duration week = std::chrono::hours(24 * 7);
    next = reset_time_ + week;
    if (next <= now) next += week * ((now - next) / week + 1);
    if (next_reset_) next = *next_reset_;
  }
  Json body = {{"status", "kosmara-sim is running"},
               {"version", "v2"},
               {"resetDate", date},
               {"description", "A local universe for Halcyra to play in."},
               {"stats",
                {{"agents", agents},
                 {"ships", ships},
                 {"systems", 1},
                 {"waypoints", universe_.Waypoints.size()}}},
               {"serverResets", {{"next", TimeText(ToMillis(next))}, {"frequency", "weekly"}}},
               {"announcements", Json::array()},
               {"links", Json::array()}};
  return Answer{200, std::move(body), 0};
}

bool Game::KnowsToken(std::string_view token) const {
  core::MutexLock lock(mu_);
  return agent_by_token_.count(std::string(token)) > 0;
}

Agent* Game::FindAgent(std::string_view token) {
  auto it = agent_by_token_.find(std::string(token));
  return it == agent_by_token_.end() ? nullptr : it->second;
}

Game::Located Game::Locate(std::string_view token, std::string_view ship, TimePoint now) {
  Located out;
  out.Agent = FindAgent(token);
  if (out.Agent == nullptr) {
    out.Refusal = Unauthorized();
    return out;
  }
  for (Ship& s : out.Agent->Ships) {
    if (s.Symbol == ship) {
      Settle(s, now);
      out.Ship = &s;
      return out;
    }
  }
  out.Refusal = Refuse(404, code::kShipNotFound, fmt::format("ship {} not found", ship));
  return out;
}

void Game::Settle(Ship& ship, TimePoint now) {
  if (ship.Status == NavStatus::kInTransit && now >= ship.Arrival) {
    ship.Status = NavStatus::kInOrbit;
  }
}

Answer Game::InTransit(const Ship& ship, TimePoint now) {
  double left = duration<double>(ship.Arrival - now).count();
  long long seconds = std::max(1LL, static_cast<long long>(std::ceil(left)));
  return Refuse(400, code::kInTransit, "ship is in transit",
                {{"secondsToArrival", seconds},
                 {"arrival", TimeText(ship.Arrival)},
                 {"departureTime", TimeText(ship.Departure)}});
}

MarketState& Game::Refresh(size_t m, TimePoint now) {
  MarketState& state = markets_[m];
  double elapsed = GameSecondsBetween(state.Updated, now);
  if (elapsed > 0) {
    const MarketSpec& spec = universe_.Markets[m];
    for (size_t i = 0; i < spec.Goods.size(); ++i) {
      state.Deviation[i] = Recover(spec.Goods[i], state.Deviation[i], elapsed);
    }
    state.Updated = now;
  }
  return state;
}

void Game::Record(size_t m, Transaction t) {
  constexpr size_t kRecentTransactions = 20;
  std::deque<Transaction>& recent = markets_[m].Recent;
  recent.push_back(std::move(t));
  while (recent.size() > kRecentTransactions) recent.pop_front();
}

std::string Game::NewId(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = "c";
  while (id.size() < length) id += kChars[rng_.Int(0, 35)];
  return id;
}

Ship Game::NewShip(Agent& agent, ShipKind kind, const std::string& waypoint, TimePoint now) {
  const HullSpec& hull = Hull(kind);
  Ship s;
  s.Symbol = fmt::format("{}-{}", agent.Symbol, agent.NextShipNumber++);
  s.Kind = kind;
  s.Role = hull.Role;
  s.Status = NavStatus::kDocked;
  s.Waypoint = waypoint;
  s.Origin = waypoint;
  s.Departure = now;
  s.Arrival = now;
  s.EngineSpeed = hull.Speed;
  s.Fuel = s.FuelCapacity = hull.FuelCapacity;
  s.CargoCapacity = hull.CargoCapacity;
  return s;
}

Answer Game::Register(std::string_view bearer, const Json& body) {
  if (bearer.empty())
    return Refuse(401, code::kMissingToken, "registration needs the account token");
  if (bearer != config_.AccountToken) {
    return Refuse(401, code::kBadAccountToken, "account token is not recognised");
  }
  std::optional<std::string> faction = StringMember(body, "faction");
  std::optional<std::string> symbol = StringMember(body, "symbol");
  if (!faction || !symbol) return BadRequest("faction and symbol are required");
  if (Upper(*faction) != "COSMIC") {
    return Refuse(400, code::kUnknownFaction, "only the COSMIC faction is recruiting");
  }
  std::string name = Upper(*symbol);
  if (!ValidSymbol(name)) {
    return Refuse(400, code::kBadSymbol,
                  "agent symbol must be 3 to 14 letters, digits, dashes or underscores");
  }

  core::MutexLock lock(mu_);
  if (agent_by_symbol_.count(name) > 0) {
    return Refuse(409, code::kSymbolTaken, "agent symbol is already claimed",
                  {{"agentSymbol", name}});
  }
  if (agents_.size() >= config_.MaxAgents) {
    return Refuse(400, code::kTooManyAgents, "this universe has no room for more agents");
  }
  TimePoint now = Now();
  auto agent = std::make_unique<Agent>();
  agent->Symbol = name;
  agent->Token = "sim." + core::NewUUID() + "." + core::NewUUID();
  agent->AccountID = NewId(25);
  agent->Faction = "COSMIC";
  agent->Headquarters = universe_.Headquarters;
  agent->Credits = config_.StartingCredits;
  agent->StartingCredits = config_.StartingCredits;
  agent->Registered = now;
  agent->Ships.push_back(NewShip(*agent, ShipKind::kCommandFrigate, agent->Headquarters, now));
  agent->Ships.push_back(NewShip(*agent, ShipKind::kProbe, agent->Headquarters, now));
  agent->Contracts.push_back(NewContract(now));
  agent->NextOffer = ToMillis(now + Scaled(kOfferInterval));
  agent->Series.push_back(CreditSample{now, agent->Credits});

  Json ships = Json::array();
  for (const Ship& s : agent->Ships) ships.push_back(ShipJson(universe_, s, now));
  Json data = {{"token", agent->Token},
               {"agent", AgentJson(*agent)},
               {"faction", FactionJson(universe_)},
               {"contract", ContractJson(agent->Contracts.front())},
               {"ships", std::move(ships)}};
  agent_by_token_[agent->Token] = agent.get();
  agent_by_symbol_[name] = agent.get();
  agents_.push_back(std::move(agent));
  return Ok(std::move(data), 201);
}

Answer Game::GetAgent(std::string_view token) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  return Ok(AgentJson(*agent));
}

Answer Game::ListShips(std::string_view token, Paging paging) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  TimePoint now = Now();
  std::vector<Json> ships;
  for (Ship& s : agent->Ships) {
    Settle(s, now);
    ships.push_back(ShipJson(universe_, s, now));
  }
  size_t total = 0;
  Json page = PageOf(ships, paging, total);
  return Page(std::move(page), total, paging.Page, paging.Limit);
}

Answer Game::GetShip(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  return Ok(ShipJson(universe_, *at.Ship, now));
}

Answer Game::GetNav(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.Refusal) return *at.Refusal;
  return Ok(NavJson(universe_, *at.Ship));
}

Answer Game::GetCargo(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.Refusal) return *at.Refusal;
  return Ok(CargoJson(*at.Ship));
}

Answer Game::Orbit(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  if (at.Ship->Status == NavStatus::kInTransit) return InTransit(*at.Ship, now);
  at.Ship->Status = NavStatus::kInOrbit;
  return Ok({{"nav", NavJson(universe_, *at.Ship)}});
}

Answer Game::Dock(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  if (at.Ship->Status == NavStatus::kInTransit) return InTransit(*at.Ship, now);
  at.Ship->Status = NavStatus::kDocked;
  return Ok({{"nav", NavJson(universe_, *at.Ship)}});
}

Answer Game::Navigate(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<std::string> target = StringMember(body, "waypointSymbol");
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  if (!target) return BadRequest("waypointSymbol is required");
  Ship& s = *at.Ship;
  if (s.Status == NavStatus::kInTransit) return InTransit(s, now);
  if (s.Status == NavStatus::kDocked) {
    return Refuse(400, code::kNotInOrbit, "ship is docked; it must be in orbit to navigate");
  }
  const Waypoint* to = universe_.FindWaypoint(*target);
  if (to == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", *target));
  }
  if (to->Symbol == s.Waypoint) {
    return Refuse(400, code::kAlreadyAtDestination, "ship is already at the destination");
  }
  const Waypoint* from = universe_.FindWaypoint(s.Waypoint);
  double distance = from != nullptr ? Distance(*from, *to) : 0.0;
  int fuel = s.FuelCapacity > 0 ? FuelCost(distance, s.FlightMode) : 0;
  if (fuel > s.Fuel) {
    return Refuse(
        400, code::kNotEnoughFuel, "not enough fuel for this flight",
        {{"fuelRequired", fuel}, {"fuelAvailable", s.Fuel}, {"flightMode", s.FlightMode}});
  }
  s.Fuel -= fuel;
  if (s.FuelCapacity > 0) s.LastFuelUse = FuelUse{fuel, now};
  s.Origin = s.Waypoint;
  s.Waypoint = to->Symbol;
  s.Departure = now;
  s.Arrival = ToMillis(now + Scaled(FlightSeconds(distance, s.FlightMode, s.EngineSpeed)));
  s.Status = NavStatus::kInTransit;
  return Ok({{"nav", NavJson(universe_, s)}, {"fuel", FuelJson(s)}, {"events", Json::array()}});
}

Answer Game::PatchNav(std::string_view token, std::string_view ship, const Json& body) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  std::optional<std::string> mode;
  if (body.is_object() && body.contains("flightMode")) {
    mode = StringMember(body, "flightMode");
    if (!mode || !IsFlightMode(*mode)) {
      return Refuse(400, code::kBadFlightMode,
                    "flightMode must be one of CRUISE, DRIFT, BURN or STEALTH");
    }
  }
  if (at.Ship->Status == NavStatus::kInTransit) return InTransit(*at.Ship, now);
  if (mode) at.Ship->FlightMode = *mode;
  return Ok({{"nav", NavJson(universe_, *at.Ship)},
             {"fuel", FuelJson(*at.Ship)},
             {"events", Json::array()}});
}

Answer Game::Refuel(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<int> units = PositiveInt(body, "units");
  if (units && *units == 0) return BadRequest("units must be a positive integer");
  bool from_cargo = body.is_object() && body.contains("fromCargo") &&
                    body["fromCargo"].is_boolean() && body["fromCargo"].get<bool>();

  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  Agent& agent = *at.Agent;
  if (s.Status != NavStatus::kDocked) {
    return Refuse(400, code::kNotDocked, "ship must be docked to refuel");
  }
  const int fuel_good = *GoodIndex("FUEL");
  int room = std::max(0, s.FuelCapacity - s.Fuel);
  if (units && *units > room) {
    return Refuse(400, code::kTankOverflow, "that much fuel does not fit in the tank",
                  {{"requested", *units}, {"room", room}});
  }
  int amount = units ? *units : room;
  int market_units = (amount + kFuelPerMarketUnit - 1) / kFuelPerMarketUnit;

  Transaction t{s.Waypoint, s.Symbol, fuel_good, "PURCHASE", amount, 0, 0, now};
  if (from_cargo) {
    // Fuel carried as cargo goes into the tank, a hundred units per cargo unit.
    if (s.UnitsOf(fuel_good) < market_units) {
      return Refuse(400, code::kNotEnoughCargo, "not enough FUEL in the cargo hold",
                    {{"needed", market_units}, {"held", s.UnitsOf(fuel_good)}});
    }
    for (CargoItem& c : s.Cargo) {
      if (c.Good == fuel_good) c.Units -= market_units;
    }
    std::erase_if(s.Cargo, [](const CargoItem& c) { return c.Units <= 0; });
    s.Fuel += amount;
    return Ok({{"agent", AgentJson(agent)},
               {"fuel", FuelJson(s)},
               {"transaction", TransactionJson(t)},
               {"cargo", CargoJson(s)}});
  }

  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  std::optional<size_t> m = universe_.MarketAt(s.Waypoint);
  std::optional<size_t> slot;
  if (here != nullptr && here->SellsFuel() && m) {
    const auto& goods = universe_.Markets[*m].Goods;
    for (size_t i = 0; i < goods.size(); ++i) {
      if (goods[i].Good == fuel_good) slot = i;
    }
  }
  if (!slot) return Refuse(400, code::kNoFuelHere, "no fuel is sold at this waypoint");

  MarketState& state = Refresh(*m, now);
  const MarketGoodSpec& spec = universe_.Markets[*m].Goods[*slot];
  int price = PriceAt(spec, state.Deviation[*slot]).PurchasePrice;
  int64_t total = static_cast<int64_t>(market_units) * price;
  if (total > agent.Credits) {
    return Refuse(400, code::kNotEnoughCredits, "not enough credits to refuel",
                  {{"required", total}, {"available", agent.Credits}});
  }
  agent.Credits -= total;
  s.Fuel += amount;
  t.PricePerUnit = price;
  t.TotalPrice = total;
  if (total > 0) {
    Book(agent, LedgerEntry{now, MoneyKind::kRefuel, s.Symbol, fuel_good, "", "", market_units,
                            price, -total, agent.Credits});
  }
  if (market_units > 0) {
    state.Deviation[*slot] = AfterTrade(spec, state.Deviation[*slot], market_units, true);
    Record(*m, t);
  }
  return Ok(
      {{"agent", AgentJson(agent)}, {"fuel", FuelJson(s)}, {"transaction", TransactionJson(t)}});
}

Answer Game::Purchase(std::string_view token, std::string_view ship, const Json& body) {
  return Trade(token, ship, body, true);
}

Answer Game::Sell(std::string_view token, std::string_view ship, const Json& body) {
  return Trade(token, ship, body, false);
}

Answer Game::Trade(std::string_view token, std::string_view ship, const Json& body, bool buying) {
  std::optional<std::string> symbol = StringMember(body, "symbol");
  std::optional<int> units = PositiveInt(body, "units");
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  if (!symbol || !units || *units == 0) {
    return BadRequest("symbol and a positive number of units are required");
  }
  Ship& s = *at.Ship;
  Agent& agent = *at.Agent;
  if (s.Status != NavStatus::kDocked) {
    return Refuse(400, code::kNotDocked, "ship must be docked to trade");
  }
  std::optional<size_t> m = universe_.MarketAt(s.Waypoint);
  if (!m) return Refuse(404, code::kMarketNotFound, "there is no marketplace at this waypoint");
  std::optional<int> good = GoodIndex(*symbol);
  const auto& goods = universe_.Markets[*m].Goods;
  std::optional<size_t> slot;
  for (size_t i = 0; good && i < goods.size(); ++i) {
    if (goods[i].Good == *good) slot = i;
  }
  if (!slot) {
    return Refuse(400, code::kNotTradedHere, "that good is not traded at this market",
                  {{"tradeSymbol", *symbol}});
  }
  const MarketGoodSpec& spec = goods[*slot];
  if (*units > spec.TradeVolume) {
    return Refuse(400, code::kOverTradeVolume, "more units than the market trades at once",
                  {{"tradeVolume", spec.TradeVolume}, {"units", *units}});
  }
  MarketState& state = Refresh(*m, now);
  Quote quote = PriceAt(spec, state.Deviation[*slot]);
  int price = buying ? quote.PurchasePrice : quote.SellPrice;
  int64_t total = static_cast<int64_t>(price) * *units;
  if (buying) {
    int room = s.CargoCapacity - s.CargoUnits();
    if (*units > room) {
      return Refuse(400, code::kCargoFull, "not enough room in the cargo hold",
                    {{"room", room}, {"units", *units}});
    }
    if (total > agent.Credits) {
      return Refuse(400, code::kNotEnoughCredits, "not enough credits for this purchase",
                    {{"required", total}, {"available", agent.Credits}});
    }
    agent.Credits -= total;
    auto it = std::find_if(s.Cargo.begin(), s.Cargo.end(),
                           [&](const CargoItem& c) { return c.Good == *good; });
    if (it == s.Cargo.end()) {
      s.Cargo.push_back(CargoItem{*good, *units});
    } else {
      it->Units += *units;
    }
  } else {
    int held = s.UnitsOf(*good);
    if (*units > held) {
      return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                    {{"held", held}, {"units", *units}});
    }
    agent.Credits += total;
    for (CargoItem& c : s.Cargo) {
      if (c.Good == *good) c.Units -= *units;
    }
    std::erase_if(s.Cargo, [](const CargoItem& c) { return c.Units <= 0; });
  }
  state.Deviation[*slot] = AfterTrade(spec, state.Deviation[*slot], *units, buying);
  Book(agent, LedgerEntry{now, buying ? MoneyKind::kPurchase : MoneyKind::kSale, s.Symbol, *good,
                          "", "", *units, price, buying ? -total : total, agent.Credits});
  Transaction t{s.Waypoint, s.Symbol, *good, buying ? "PURCHASE" : "SELL",
                *units,     price,    total, now};
  Json data = {
      {"agent", AgentJson(agent)}, {"cargo", CargoJson(s)}, {"transaction", TransactionJson(t)}};
  Record(*m, std::move(t));
  return Ok(std::move(data), 201);
}

Answer Game::Jettison(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<std::string> symbol = StringMember(body, "symbol");
  std::optional<int> units = PositiveInt(body, "units");
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.Refusal) return *at.Refusal;
  if (!symbol || !units || *units == 0) {
    return BadRequest("symbol and a positive number of units are required");
  }
  Ship& s = *at.Ship;
  std::optional<int> good = GoodIndex(*symbol);
  int held = good ? s.UnitsOf(*good) : 0;
  if (*units > held) {
    return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                  {{"held", held}, {"units", *units}});
  }
  for (CargoItem& c : s.Cargo) {
    if (c.Good == *good) c.Units -= *units;
  }
  std::erase_if(s.Cargo, [](const CargoItem& c) { return c.Units <= 0; });
  return Ok({{"cargo", CargoJson(s)}});
}

Answer Game::ListContracts(std::string_view token, Paging paging) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  RefreshOffers(*agent, Now());
  std::vector<Json> contracts;
  for (const Contract& c : agent->Contracts) contracts.push_back(ContractJson(c));
  size_t total = 0;
  Json page = PageOf(contracts, paging, total);
  return Page(std::move(page), total, paging.Page, paging.Limit);
}

Answer Game::GetContract(std::string_view token, std::string_view id) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  RefreshOffers(*agent, Now());
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  return Ok(ContractJson(*c));
}

Answer Game::GetSystem(std::string_view system) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  return Ok(SystemJson(universe_));
}

Answer Game::ListWaypoints(std::string_view system, Paging paging, std::string_view type,
                           const std::vector<std::string>& traits) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  std::vector<const Waypoint*> matching;
  for (const Waypoint& w : universe_.Waypoints) {
    if (!type.empty() && w.Type != type) continue;
    if (!std::all_of(traits.begin(), traits.end(),
                     [&](const std::string& t) { return w.HasTrait(t); })) {
      continue;
    }
    matching.push_back(&w);
  }
  Json out = Json::array();
  size_t first = static_cast<size_t>(paging.Page - 1) * static_cast<size_t>(paging.Limit);
  for (size_t i = first; i < matching.size() && i < first + static_cast<size_t>(paging.Limit);
       ++i) {
    out.push_back(WaypointJson(universe_, *matching[i]));
  }
  return Page(std::move(out), matching.size(), paging.Page, paging.Limit);
}

Answer Game::GetWaypoint(std::string_view system, std::string_view waypoint) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  const Waypoint* w = universe_.FindWaypoint(waypoint);
  if (w == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", waypoint));
  }
  return Ok(WaypointJson(universe_, *w));
}

Answer Game::GetMarket(std::string_view token, std::string_view system, std::string_view waypoint) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  if (universe_.FindWaypoint(waypoint) == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", waypoint));
  }
  std::optional<size_t> m = universe_.MarketAt(waypoint);
  if (!m) return Refuse(404, code::kMarketNotFound, "there is no marketplace at this waypoint");
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  bool present = false;
  if (Agent* agent = token.empty() ? nullptr : FindAgent(token)) {
    for (Ship& s : agent->Ships) {
      Settle(s, now);
      if (s.Status != NavStatus::kInTransit && s.Waypoint == waypoint) present = true;
    }
  }
  MarketState& state = Refresh(*m, now);
  return Ok(MarketJson(universe_.Markets[*m], state, present));
}

void Game::Book(Agent& agent, LedgerEntry e) {
  Ledger& l = agent.Ledger;
  l.Net += e.Amount;
  LedgerTotal& kind = l.ByKind[e.Kind];
  ++kind.Count;
  kind.Amount += e.Amount;
  if (!e.Ship.empty()) {
    LedgerTotal& ship = l.ByShip[e.Ship];
    ++ship.Count;
    ship.Amount += e.Amount;
  }
  l.Entries.push_back(std::move(e));
  while (l.Entries.size() > config_.MaxLedgerEntries) {
    l.Entries.pop_front();
    ++l.Dropped;
  }
}

Answer Game::AgentLedger(std::string_view agent_symbol) {
  core::MutexLock lock(mu_);
  auto found = agent_by_symbol_.find(Upper(std::string(agent_symbol)));
  if (found == agent_by_symbol_.end()) {
    return Refuse(404, code::kNotFound, fmt::format("no agent {} in this universe", agent_symbol),
                  {{"agent", std::string(agent_symbol)}});
  }
  const Agent& agent = *found->second;
  const Ledger& l = agent.Ledger;
  auto nullable = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
  Json entries = Json::array();
  for (const LedgerEntry& e : l.Entries) {
    bool contract =
        e.Kind == MoneyKind::kContractAcceptance || e.Kind == MoneyKind::kContractFulfilment;
    Json j = {{"time", TimeText(e.Time)},
              {"kind", std::string(MoneyKindName(e.Kind))},
              {"ship", nullable(e.Ship)},
              {"good", e.Good >= 0 ? Json(GoodCatalog()[static_cast<size_t>(e.Good)].Symbol)
                                   : Json(nullptr)},
              {"units", e.Units},
              {"pricePerUnit", contract ? Json(nullptr) : Json(e.PricePerUnit)},
              {"amount", e.Amount},
              {"credits", e.Credits}};
    if (contract) j["contract"] = e.Contract;
    if (e.Kind == MoneyKind::kShipPurchase) j["shipType"] = e.ShipType;
    entries.push_back(std::move(j));
  }
  auto total = [](const LedgerTotal& t) { return Json{{"count", t.Count}, {"amount", t.Amount}}; };
  Json by_kind = Json::object();
  for (MoneyKind k : kMoneyKinds) {
    auto it = l.ByKind.find(k);
    by_kind[std::string(MoneyKindName(k))] =
        total(it == l.ByKind.end() ? LedgerTotal{} : it->second);
  }
  Json by_ship = Json::object();
  for (const auto& [ship, t] : l.ByShip) by_ship[ship] = total(t);
  return Ok({{"agent", agent.Symbol},
             {"startingCredits", agent.StartingCredits},
             {"credits", agent.Credits},
             {"entries", std::move(entries)},
             {"dropped", l.Dropped},
             {"totals",
              {{"net", l.Net}, {"byKind", std::move(by_kind)}, {"byShip", std::move(by_ship)}}}});
}

Json Game::AgentStats() const {
  core::MutexLock lock(mu_);
  Json out = Json::array();
  for (const auto& a : agents_) {
    Json samples = Json::array();
    for (const CreditSample& c : a->Series) {
      samples.push_back({{"time", TimeText(c.Time)}, {"credits", c.Credits}});
    }
    out.push_back({{"symbol", a->Symbol},
                   {"credits", a->Credits},
                   {"shipCount", a->Ships.size()},
                   {"creditsSeries",
                    {{"intervalGameSeconds", kGameMinute * static_cast<double>(a->SampleStride)},
                     {"samples", std::move(samples)}}}});
  }
  return out;
}

void Game::SampleCredits() {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  for (const auto& a : agents_) {
    ++a->SampleTicks;
    if (a->SampleTicks % a->SampleStride != 0) continue;
    a->Series.push_back(CreditSample{now, a->Credits});
    if (a->Series.size() >= config_.MaxCreditSamples) {
      // Keep every other sample (the first included) and sample half as often.
      size_t kept = 0;
      for (size_t i = 0; i < a->Series.size(); i += 2) a->Series[kept++] = a->Series[i];
      a->Series.resize(kept);
      a->SampleStride *= 2;
    }
  }
}

// ---------------------------------------------------------------------------
// Extraction, surveys and siphons.

namespace {

constexpr double kExtractCooldown = 70.0;
constexpr double kSurveyCooldown = 60.0;
constexpr double kSiphonCooldown = 70.0;

bool IsAsteroid(const Waypoint& w) {
  return w.Type == "ASTEROID" || w.Type == "ENGINEERED_ASTEROID";
}

std::vector<int> GoodsNamed(std::initializer_list<const char*> names) {
  std::vector<int> out;
  for (const char* n : names) out.push_back(*GoodIndex(n));
  return out;
}

// What the ground of an asteroid yields, from its deposit traits; an asteroid
// without any still gives sand and ice.
std::vector<int> DepositsAt(const Waypoint& w) {
  std::vector<int> out;
  auto add = [&](std::initializer_list<const char*> names) {
    for (int g : GoodsNamed(names)) out.push_back(g);
  };
  if (w.HasTrait("COMMON_METAL_DEPOSITS")) add({"IRON_ORE", "COPPER_ORE", "ALUMINUM_ORE"});
  if (w.HasTrait("MINERAL_DEPOSITS")) add({"SILICON_CRYSTALS", "QUARTZ_SAND"});
  if (w.HasTrait("PRECIOUS_METAL_DEPOSITS")) add({"PRECIOUS_STONES"});
  if (w.HasTrait("ICE_CRYSTALS")) add({"ICE_WATER", "AMMONIA_ICE"});
  if (out.empty()) add({"QUARTZ_SAND", "ICE_WATER"});
  return out;
}

const std::vector<int>& GasGoods() {
  static const std::vector<int> goods =
      GoodsNamed({"LIQUID_HYDROGEN", "LIQUID_NITROGEN", "HYDROCARBON"});
  return goods;
}

// Extra units per extraction and extractions allowed, by survey size.
int SurveyBonus(const std::string& size) {
  return size == "LARGE" ? 4 : size == "MODERATE" ? 2 : 1;
}
int SurveyUses(const std::string& size) {
  return size == "LARGE" ? 10 : size == "MODERATE" ? 7 : 4;
}

Json YieldJson(const Ship& s, int good, int units) {
  return Json{
      {"shipSymbol", s.Symbol},
      {"yield", {{"symbol", GoodCatalog()[static_cast<size_t>(good)].Symbol}, {"units", units}}}};
}

Json SurveyJson(const Survey& sv) {
  Json deposits = Json::array();
  for (int g : sv.Deposits)
    deposits.push_back({{"symbol", GoodCatalog()[static_cast<size_t>(g)].Symbol}});
  return Json{{"signature", sv.Signature},
              {"symbol", sv.Waypoint},
              {"deposits", std::move(deposits)},
              {"expiration", TimeText(sv.Expiration)},
              {"size", sv.Size}};
}

}  // namespace

std::optional<Answer> Game::NotReadyToAct(const Ship& s, TimePoint now) {
  if (s.Status == NavStatus::kInTransit) return InTransit(s, now);
  if (s.Status == NavStatus::kDocked) {
    return Refuse(400, code::kNotInOrbit, "ship is docked; it must be in orbit for this");
  }
  if (now < s.CooldownUntil) {
    return Refuse(409, code::kBadRequest, "ship is still cooling down",
                  {{"cooldown", CooldownJson(s, now)}});
  }
  return std::nullopt;
}

void Game::StartCooldown(Ship& s, TimePoint now, double game_seconds) {
  s.CooldownUntil = ToMillis(now + Scaled(game_seconds));
  s.CooldownLength = s.CooldownUntil - now;
}

void Game::AddCargo(Ship& s, int good, int units) {
  for (CargoItem& c : s.Cargo) {
    if (c.Good == good) {
      c.Units += units;
      return;
    }
  }
  s.Cargo.push_back(CargoItem{good, units});
}

Answer Game::Extract(std::string_view token, std::string_view ship, const Json& body,
                     bool survey_at_top) {
  std::optional<Json> wanted;
  if (survey_at_top) {
    wanted = body;
  } else if (body.is_object() && body.contains("survey") && !body["survey"].is_null()) {
    wanted = body["survey"];
  }
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  std::optional<std::string> signature;
  if (wanted) {
    signature = StringMember(*wanted, "signature");
    if (!signature) return BadRequest("the survey needs its signature");
  }
  Ship& s = *at.Ship;
  if (auto refusal = NotReadyToAct(s, now)) return *refusal;
  int strength = MountStrength(s.Kind, "MINING_LASER");
  if (strength == 0) return Refuse(400, code::kMissingMount, "ship has no mining laser");
  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  if (here == nullptr || !IsAsteroid(*here)) {
    return Refuse(400, code::kCannotExtractHere, "only asteroids can be mined");
  }
  Survey* survey = nullptr;
  if (signature) {
    auto it = surveys_.find(*signature);
    if (it == surveys_.end() || it->second.Waypoint != s.Waypoint) {
      return Refuse(400, code::kSurveyInvalid, "no such survey of this waypoint");
    }
    if (now >= it->second.Expiration)
      return Refuse(400, code::kSurveyInvalid, "the survey has expired");
    if (it->second.UsesLeft <= 0)
      return Refuse(400, code::kSurveyInvalid, "the survey is exhausted");
    survey = &it->second;
  }
  int room = s.CargoCapacity - s.CargoUnits();
  if (room <= 0) return Refuse(400, code::kCargoFull, "the cargo hold is full");
  int good = survey != nullptr ? rng_.Pick(survey->Deposits) : rng_.Pick(DepositsAt(*here));
  int units =
      strength + rng_.Int(0, strength) + (survey != nullptr ? SurveyBonus(survey->Size) : 0);
  units = std::min(units, room);
  if (survey != nullptr) --survey->UsesLeft;
  AddCargo(s, good, units);
  StartCooldown(s, now, kExtractCooldown);
  return Ok({{"extraction", YieldJson(s, good, units)},
             {"cooldown", CooldownJson(s, now)},
             {"cargo", CargoJson(s)},
             {"modifiers", Json::array()},
             {"events", Json::array()}},
            201);
}

Answer Game::CreateSurvey(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  if (auto refusal = NotReadyToAct(s, now)) return *refusal;
  int strength = MountStrength(s.Kind, "SURVEYOR");
  if (strength == 0) return Refuse(400, code::kMissingMount, "ship has no surveyor");
  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  if (here == nullptr || !IsAsteroid(*here)) {
    return Refuse(400, code::kCannotExtractHere, "only asteroids can be surveyed");
  }
  std::erase_if(surveys_, [&](const auto& kv) { return now >= kv.second.Expiration; });
  const std::vector<int> deposits = DepositsAt(*here);
  Json out = Json::array();
  int count = rng_.Int(1, 1 + strength);
  for (int i = 0; i < count; ++i) {
    Survey sv;
    sv.Signature = fmt::format("{}-{:06X}", s.Waypoint, rng_.Next() & 0xFFFFFFu);
    sv.Waypoint = s.Waypoint;
    int roll = rng_.Int(1, 100);
    sv.Size = roll <= 50 ? "SMALL" : roll <= 85 ? "MODERATE" : "LARGE";
    sv.UsesLeft = SurveyUses(sv.Size);
    // One deposit dominates the survey; the rest are drawn from the whole ground.
    int main_good = rng_.Pick(deposits);
    int n = rng_.Int(4, 7);
    for (int k = 0; k < n; ++k) sv.Deposits.push_back(k % 2 == 0 ? main_good : rng_.Pick(deposits));
    sv.Expiration = ToMillis(now + Scaled(rng_.Int(900, 2700)));
    out.push_back(SurveyJson(sv));
    surveys_[sv.Signature] = std::move(sv);
  }
  StartCooldown(s, now, kSurveyCooldown);
  return Ok({{"cooldown", CooldownJson(s, now)}, {"surveys", std::move(out)}}, 201);
}

Answer Game::Siphon(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  if (auto refusal = NotReadyToAct(s, now)) return *refusal;
  int strength = MountStrength(s.Kind, "SIPHON");
  if (strength == 0) return Refuse(400, code::kMissingMount, "ship has no gas siphon");
  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  if (here == nullptr || here->Type != "GAS_GIANT") {
    return Refuse(400, code::kCannotExtractHere, "only gas giants can be siphoned");
  }
  int room = s.CargoCapacity - s.CargoUnits();
  if (room <= 0) return Refuse(400, code::kCargoFull, "the cargo hold is full");
  int good = rng_.Pick(GasGoods());
  int units = std::min(room, strength + rng_.Int(0, strength));
  AddCargo(s, good, units);
  StartCooldown(s, now, kSiphonCooldown);
  return Ok({{"siphon", YieldJson(s, good, units)},
             {"cooldown", CooldownJson(s, now)},
             {"cargo", CargoJson(s)},
             {"events", Json::array()}},
            201);
}

// ---------------------------------------------------------------------------
// Contracts.

namespace {

constexpr size_t kMaxOpenOffers = 3;
constexpr size_t kMaxClosedContracts = 10;

bool Live(const Contract& c, TimePoint now) {
  if (c.Fulfilled) return false;
  return c.Accepted ? now < c.Deadline : now < c.DeadlineToAccept;
}

bool OpenOffer(const Contract& c, TimePoint now) { return !c.Accepted && now < c.DeadlineToAccept; }

}  // namespace

Contract Game::NewContract(TimePoint now) {
  // Cheapest current export price of every good some market exports (fuel aside),
  // and the goods that come out of the asteroids of this system.
  std::vector<std::pair<int, int>> exported;  // good, cheapest purchase price
  std::vector<int> mined;
  const int fuel = *GoodIndex("FUEL");
  for (size_t m = 0; m < universe_.Markets.size(); ++m) {
    const auto& goods = universe_.Markets[m].Goods;
    MarketState& state = Refresh(m, now);
    for (size_t i = 0; i < goods.size(); ++i) {
      if (goods[i].Type != TradeType::kExport || goods[i].Good == fuel) continue;
      int price = PriceAt(goods[i], state.Deviation[i]).PurchasePrice;
      auto it = std::find_if(exported.begin(), exported.end(),
                             [&](const auto& e) { return e.first == goods[i].Good; });
      if (it == exported.end()) {
        exported.emplace_back(goods[i].Good, price);
      } else {
        it->second = std::min(it->second, price);
      }
    }
  }
  for (const Waypoint& w : universe_.Waypoints) {
    if (w.Type != "ASTEROID" && w.Type != "ENGINEERED_ASTEROID") continue;
    for (int g : DepositsAt(w)) {
      if (std::find(mined.begin(), mined.end(), g) == mined.end()) mined.push_back(g);
    }
  }
  std::sort(mined.begin(), mined.end());

  Contract c;
  c.ID = NewId(25);
  c.UnitsRequired = rng_.Int(10, 40);
  int64_t total = 0;
  if (exported.empty() || rng_.Chance(0.25)) {
    c.Good = rng_.Pick(mined);
    int base = GoodCatalog()[static_cast<size_t>(c.Good)].BasePrice;
    total = static_cast<int64_t>(std::llround(c.UnitsRequired * base * rng_.Real(1.8, 2.4)));
  } else {
    auto [good, price] = rng_.Pick(exported);
    c.Good = good;
    total =
        static_cast<int64_t>(std::llround(c.UnitsRequired * price * rng_.Real(1.25, 1.6))) + 1000;
  }
  // Delivered to a market that imports the good, or else to any market that trades it.
  std::vector<std::string> importers;
  std::vector<std::string> traders;
  for (const MarketSpec& spec : universe_.Markets) {
    for (const MarketGoodSpec& g : spec.Goods) {
      if (g.Good != c.Good) continue;
      (g.Type == TradeType::kImport ? importers : traders).push_back(spec.Waypoint);
    }
  }
  if (importers.empty())
    importers = traders.empty() ? std::vector<std::string>{universe_.Headquarters} : traders;
  c.Destination = rng_.Pick(importers);
  c.OnAccepted = total / 5;
  c.OnFulfilled = total - c.OnAccepted;
  c.DeadlineToAccept = ToMillis(now + Scaled(kGameDay));
  c.Deadline = ToMillis(now + Scaled(7 * kGameDay));
  return c;
}

void Game::RefreshOffers(Agent& agent, TimePoint now) {
  const core::Duration interval = Scaled(kOfferInterval);
  if (interval > core::Duration::zero() && now >= agent.NextOffer) {
    long long due = (now - agent.NextOffer) / interval + 1;
    agent.NextOffer += interval * due;
    size_t open =
        static_cast<size_t>(std::count_if(agent.Contracts.begin(), agent.Contracts.end(),
                                          [&](const Contract& c) { return OpenOffer(c, now); }));
    for (long long i = 0; i < due && open < kMaxOpenOffers; ++i, ++open)
      agent.Contracts.push_back(NewContract(now));
  }
  // Live contracts first, in the order they came; of the others only the latest few stay.
  std::stable_partition(agent.Contracts.begin(), agent.Contracts.end(),
                        [&](const Contract& c) { return Live(c, now); });
  size_t live = static_cast<size_t>(std::count_if(agent.Contracts.begin(), agent.Contracts.end(),
                                                  [&](const Contract& c) { return Live(c, now); }));
  size_t closed = agent.Contracts.size() - live;
  if (closed > kMaxClosedContracts) {
    auto first = agent.Contracts.begin() + static_cast<std::ptrdiff_t>(live);
    agent.Contracts.erase(first, first + static_cast<std::ptrdiff_t>(closed - kMaxClosedContracts));
  }
}

Contract* Game::FindContract(Agent& agent, std::string_view id) {
  for (Contract& c : agent.Contracts) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

Answer Game::AcceptContract(std::string_view token, std::string_view id) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  TimePoint now = Now();
  RefreshOffers(*agent, now);
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  if (c->Accepted)
    return Refuse(400, code::kContractAlreadyAccepted, "contract is already accepted");
  if (now >= c->DeadlineToAccept)
    return Refuse(400, code::kContractExpired, "the offer has expired");
  c->Accepted = true;
  agent->Credits += c->OnAccepted;
  Book(*agent, LedgerEntry{now, MoneyKind::kContractAcceptance, "", c->Good, c->ID, "",
                           c->UnitsRequired, 0, c->OnAccepted, agent->Credits});
  return Ok({{"agent", AgentJson(*agent)}, {"contract", ContractJson(*c)}});
}

Answer Game::DeliverContract(std::string_view token, std::string_view id, const Json& body) {
  std::optional<std::string> ship = StringMember(body, "shipSymbol");
  std::optional<std::string> symbol = StringMember(body, "tradeSymbol");
  std::optional<int> units = PositiveInt(body, "units");
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  if (!ship || !symbol || !units || *units == 0) {
    return BadRequest("shipSymbol, tradeSymbol and a positive number of units are required");
  }
  TimePoint now = Now();
  RefreshOffers(*agent, now);
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  if (!c->Accepted)
    return Refuse(400, code::kContractNotAccepted, "contract has not been accepted");
  if (c->Fulfilled) return Refuse(400, code::kContractFulfilled, "contract is already fulfilled");
  if (now >= c->Deadline)
    return Refuse(400, code::kContractExpired, "the contract deadline has passed");
  Located at = Locate(token, *ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  if (s.Status == NavStatus::kInTransit) return InTransit(s, now);
  if (s.Status != NavStatus::kDocked)
    return Refuse(400, code::kNotDocked, "ship must be docked to deliver");
  if (s.Waypoint != c->Destination) {
    return Refuse(400, code::kNotAtDestination, "ship is not at the contract's destination",
                  {{"destinationSymbol", c->Destination}});
  }
  std::optional<int> good = GoodIndex(*symbol);
  if (!good || *good != c->Good) {
    return Refuse(400, code::kWrongGood, "the contract does not ask for that good",
                  {{"tradeSymbol", GoodCatalog()[static_cast<size_t>(c->Good)].Symbol}});
  }
  int held = s.UnitsOf(*good);
  if (*units > held) {
    return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                  {{"held", held}, {"units", *units}});
  }
  int remaining = c->UnitsRequired - c->UnitsFulfilled;
  if (*units > remaining) {
    return Refuse(400, code::kTooManyUnits, "more units than the contract still needs",
                  {{"remaining", remaining}, {"units", *units}});
  }
  for (CargoItem& item : s.Cargo) {
    if (item.Good == *good) item.Units -= *units;
  }
  std::erase_if(s.Cargo, [](const CargoItem& item) { return item.Units <= 0; });
  c->UnitsFulfilled += *units;
  return Ok({{"contract", ContractJson(*c)}, {"cargo", CargoJson(s)}});
}

Answer Game::FulfillContract(std::string_view token, std::string_view id) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  TimePoint now = Now();
  RefreshOffers(*agent, now);
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  if (!c->Accepted)
    return Refuse(400, code::kContractNotAccepted, "contract has not been accepted");
  if (c->Fulfilled) return Refuse(400, code::kContractFulfilled, "contract is already fulfilled");
  if (c->UnitsFulfilled < c->UnitsRequired) {
    return Refuse(400, code::kContractIncomplete, "not every unit has been delivered",
                  {{"unitsRequired", c->UnitsRequired}, {"unitsFulfilled", c->UnitsFulfilled}});
  }
  c->Fulfilled = true;
  agent->Credits += c->OnFulfilled;
  Book(*agent, LedgerEntry{now, MoneyKind::kContractFulfilment, "", c->Good, c->ID, "",
                           c->UnitsRequired, 0, c->OnFulfilled, agent->Credits});
  return Ok({{"agent", AgentJson(*agent)}, {"contract", ContractJson(*c)}});
}

// ---------------------------------------------------------------------------
// Shipyards.

namespace {

constexpr size_t kMaxShipsPerAgent = 100;
constexpr size_t kRecentSales = 20;

uint64_t Fnv(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (char ch : text) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ULL;
  }
  return h;
}

std::optional<ShipKind> KindForSale(std::string_view type) {
  for (ShipKind k : HullsForSale()) {
    if (Hull(k).Type == type) return k;
  }
  return std::nullopt;
}

}  // namespace

int64_t Game::ShipPrice(std::string_view waypoint, ShipKind kind) const {
  // Each shipyard prices each hull within ±10 % of its resting price, fixed by the seed.
  Rng rng(universe_.Seed ^ Fnv(waypoint) ^ (Fnv(Hull(kind).Type) << 1));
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
  bool present = false;
  if (Agent* agent = token.empty() ? nullptr : FindAgent(token)) {
    for (Ship& s : agent->Ships) {
      Settle(s, now);
      if (s.Status != NavStatus::kInTransit && s.Waypoint == w->Symbol) present = true;
    }
  }
  if (!present) return Ok(std::move(out));
  Json ships = Json::array();
  for (ShipKind k : HullsForSale()) {
    const HullSpec& h = Hull(k);
    Json frame = h.Frame;
    frame["fuelCapacity"] = h.FuelCapacity;
    Json engine = h.Engine;
    engine["speed"] = h.Speed;
    ships.push_back({{"type", h.Type},
                     {"name", h.Name},
                     {"description", h.Description},
                     {"supply", "MODERATE"},
                     {"activity", "GROWING"},
                     {"purchasePrice", ShipPrice(w->Symbol, k)},
                     {"frame", std::move(frame)},
                     {"reactor", h.Reactor},
                     {"engine", std::move(engine)},
                     {"modules", h.Modules},
                     {"mounts", h.Mounts},
                     {"crew", {{"required", h.CrewRequired}, {"capacity", h.CrewCapacity}}}});
  }
  Json sales = Json::array();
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
  bool present = false;
  for (Ship& s : agent->Ships) {
    Settle(s, now);
    if (s.Status != NavStatus::kInTransit && s.Waypoint == w->Symbol) present = true;
  }
  if (!present)
    return Refuse(400, code::kNoShipAtShipyard, "the agent has no ship at this shipyard");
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
  const Ship& ship = agent->Ships.back();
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

// ---------------------------------------------------------------------------
// Resets.

namespace {
constexpr size_t kMaxRetiredTokens = 20000;
}

Answer Game::ResetUniverse(const Json& body) {
  std::optional<std::string> wanted = StringMember(body, "date");
  if (body.is_object() && body.contains("date") &&
      (!wanted || !core::ParseRFC3339(*wanted + "T00:00:00Z"))) {
    return BadRequest("date must be a YYYY-MM-DD text");
  }
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  std::string date;
  if (wanted) {
    if (*wanted == reset_date_)
      return BadRequest("the new reset date must differ from the current one");
    date = *wanted;
  } else {
    // Today, unless that is the current date; then the day after it, so that the
    // date always changes.
    date = TimeText(now).substr(0, 10);
    if (date == reset_date_)
      date = TimeText(DateStart(reset_date_) + std::chrono::hours(24)).substr(0, 10);
  }
  for (const auto& a : agents_) {
    retired_.insert(a->Token);
    retired_order_.push_back(a->Token);
  }
  while (retired_order_.size() > kMaxRetiredTokens) {
    retired_.erase(retired_order_.front());
    retired_order_.pop_front();
  }
  agents_.clear();
  agent_by_token_.clear();
  agent_by_symbol_.clear();
  for (size_t m = 0; m < markets_.size(); ++m) {
    MarketState fresh;
    for (const MarketGoodSpec& g : universe_.Markets[m].Goods) fresh.Deviation.push_back(g.Rest);
    fresh.Updated = now;
    markets_[m] = std::move(fresh);
  }
  surveys_.clear();
  sales_.clear();
  rng_ = Rng(universe_.Seed ^ 0xA5A5A5A5ULL ^ Fnv(date));
  reset_date_ = date;
  reset_time_ = DateStart(date);
  next_reset_.reset();
  return Ok({{"resetDate", date}});
}

void Game::SetResetting(bool on) {
  core::MutexLock lock(mu_);
  resetting_ = on;
}

bool Game::Resetting() const {
  core::MutexLock lock(mu_);
  return resetting_;
}

Answer Game::SetNextReset(const Json& body) {
  std::optional<std::string> at = StringMember(body, "at");
  std::optional<TimePoint> t;
  if (at) {
    if (auto parsed = core::ParseRFC3339(*at)) t = *parsed;
  }
  if (!t) return BadRequest("at must be an RFC 3339 time");
  core::MutexLock lock(mu_);
  next_reset_ = ToMillis(*t);
  return Ok({{"next", TimeText(*next_reset_)}});
}

bool Game::IsRetiredToken(std::string_view token) const {
  core::MutexLock lock(mu_);
  return retired_.count(std::string(token)) > 0;
}

// ---------------------------------------------------------------------------
// The oracle.

namespace {

double Cents(double x) { return std::round(x * 100.0) / 100.0; }

Json CycleJson(const Universe& universe, const TradeCycle& c) {
  return {{"tradeSymbol", GoodCatalog()[static_cast<size_t>(c.Good)].Symbol},
          {"buyWaypoint", universe.Markets[c.BuyMarket].Waypoint},
          {"sellWaypoint", universe.Markets[c.SellMarket].Waypoint},
          {"units", c.Units},
          {"flightModes", {c.ModeOut, c.ModeBack}},
          {"purchasePrice", c.PurchasePrice},
          {"sellPrice", c.SellPrice},
          {"purchaseCost", Cents(c.PurchaseCost)},
          {"saleRevenue", Cents(c.SaleRevenue)},
          {"fuelUnits", c.FuelUnits},
          {"fuelCost", Cents(c.FuelCost)},
          {"profit", Cents(c.Profit())},
          {"flightGameSeconds", c.FlightSeconds},
          {"calls",
           {{"dock", c.Calls.Dock},
            {"market", c.Calls.Market},
            {"purchase", c.Calls.Purchase},
            {"sell", c.Calls.Sell},
            {"orbit", c.Calls.Orbit},
            {"navigate", c.Calls.Navigate},
            {"flightMode", c.Calls.FlightMode},
            {"refuel", std::round(c.Calls.Refuel * 10000.0) / 10000.0},
            {"total", std::round(c.Calls.Total() * 10000.0) / 10000.0}}},
          {"cycleGameSeconds", Cents(c.CycleSeconds)},
          {"callsPerSecond", std::round(c.CallsPerSecond() * 10000.0) / 10000.0},
          {"profitPerHour", Cents(c.ProfitPerHour())}};
}

// What the sustainable figures take into account, as the answer states it.
const char* const kModelled[] = {"price impact of every transaction, as the market applies it",
                                 "price recovery between visits over the cycle's length",
                                 "transactions of at most the good's trade volume",
                                 "fuel for both legs at the cheaper end's FUEL price",
                                 "every game call of the cycle at the agent's call rate",
                                 "flight modes CRUISE, BURN and DRIFT on either leg",
                                 "waiting at a market for its prices to recover",
                                 "purchases within the agent's credits"};

}  // namespace

Answer Game::Oracle(std::string_view agent_symbol, int cargo, int speed, int fuel_capacity,
                    int ships) {
  Json plain;
  TraderSpec trader;
  trader.Cargo = cargo;
  trader.Speed = speed;
  trader.FuelCapacity = fuel_capacity;
  trader.CallsPerSecond = kAgentCallsPerSecond;
  {
    core::MutexLock lock(mu_);
    auto found = agent_by_symbol_.find(Upper(std::string(agent_symbol)));
    if (found == agent_by_symbol_.end()) return Refuse(404, code::kNotFound, "no such agent");
    const Agent& agent = *found->second;
    trader.Credits = agent.Credits;
    plain = PlainOracle(agent, cargo, speed);
  }
  // The sustainable figures depend on the fixed layout only, so they are worked out
  // without holding up the game.
  Json sustainable = {{"callsPerSecond", trader.CallsPerSecond},
                      {"fuelCapacity", fuel_capacity},
                      {"modelled", kModelled}};
  std::optional<TradeCycle> best = BestSustainableCycle(universe_, trader);
  sustainable["profitPerHour"] = best ? Cents(best->ProfitPerHour()) : 0.0;
  sustainable["cycle"] = best ? CycleJson(universe_, *best) : Json(nullptr);
  std::optional<TradeCycle> rested = BestSustainableCycle(universe_, trader, true);
  sustainable["restedProfitPerHour"] = rested ? Cents(rested->ProfitPerHour()) : 0.0;
  if (ships > 0) {
    FleetBound fleet = SustainableFleet(universe_, trader, ships);
    Json cycles = Json::array();
    for (const TradeCycle& c : fleet.Cycles) cycles.push_back(CycleJson(universe_, c));
    sustainable["fleet"] = {
        {"ships", ships},
        {"profitPerHour", Cents(fleet.ProfitPerHour)},
        {"callsPerSecond", std::round(fleet.CallsPerSecond * 10000.0) / 10000.0},
        {"shipsCap", Cents(fleet.ShipsCap)},
        {"callBudgetCap", Cents(fleet.CallBudgetCap)},
        {"cycles", std::move(cycles)},
        {"assumes",
         {"each trading ship repeats one cycle on its own (good, buy market, sell market), one "
          "ship to each",
          "each cycle is priced as if no other ship traded at its markets",
          "cycles are taken best first while their summed call rate fits the budget; the last one "
          "is slowed "
          "to the budget left",
          "ships beyond the cycles taken earn nothing"}}};
  }
  plain["sustainable"] = std::move(sustainable);
  return Ok(std::move(plain));
}

Json Game::PlainOracle(const Agent& agent, int cargo, int speed) {
  TimePoint now = Now();
  struct Offer {
    size_t Market;
    int Price;
  };
  // Per good: where it can be bought and at what price, and where sold.
  std::unordered_map<int, std::vector<Offer>> buys;
  std::unordered_map<int, std::vector<Offer>> sells;
  for (size_t m = 0; m < universe_.Markets.size(); ++m) {
    MarketState& state = Refresh(m, now);
    const auto& goods = universe_.Markets[m].Goods;
    for (size_t i = 0; i < goods.size(); ++i) {
      Quote q = PriceAt(goods[i], state.Deviation[i]);
      buys[goods[i].Good].push_back(Offer{m, q.PurchasePrice});
      sells[goods[i].Good].push_back(Offer{m, q.SellPrice});
    }
  }
  double best = 0.0;
  Json route = nullptr;
  for (const auto& [good, from] : buys) {
    for (const Offer& b : from) {
      int affordable =
          static_cast<int>(std::min<int64_t>(cargo, agent.Credits / std::max(1, b.Price)));
      for (const Offer& s : sells[good]) {
        int margin = s.Price - b.Price;
        if (s.Market == b.Market || margin <= 0 || affordable <= 0) continue;
        const Waypoint& wa = *universe_.FindWaypoint(universe_.Markets[b.Market].Waypoint);
        const Waypoint& wb = *universe_.FindWaypoint(universe_.Markets[s.Market].Waypoint);
        double cycle = 2.0 * FlightSeconds(Distance(wa, wb), "CRUISE", speed);
        double per_hour = static_cast<double>(affordable) * margin * 3600.0 / cycle;
        if (per_hour <= best) continue;
        best = per_hour;
        route = {{"tradeSymbol", GoodCatalog()[static_cast<size_t>(good)].Symbol},
                 {"buyWaypoint", wa.Symbol},
                 {"sellWaypoint", wb.Symbol},
                 {"purchasePrice", b.Price},
                 {"sellPrice", s.Price},
                 {"units", affordable},
                 {"cycleGameSeconds", cycle}};
      }
    }
  }
  return {{"agent", agent.Symbol},
          {"cargo", cargo},
          {"speed", speed},
          {"profitPerHour", std::round(best * 100.0) / 100.0},
          {"route", std::move(route)}};
}

}  // namespace sim
