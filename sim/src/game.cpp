#include "src/game.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "core/time_text.h"
#include "core/uuid.h"
#include "src/codes.h"
#include "src/market.h"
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

Answer Unauthorized() {
  return Refuse(401, code::kUnknownToken, "agent token is not recognised");
}

Answer BadRequest(std::string message) { return Refuse(400, code::kBadRequest, std::move(message)); }

template <class T>
Json PageOf(const std::vector<T>& items, Paging p, size_t& total) {
  total = items.size();
  Json out = Json::array();
  size_t first = static_cast<size_t>(p.page - 1) * static_cast<size_t>(p.limit);
  for (size_t i = first; i < items.size() && i < first + static_cast<size_t>(p.limit); ++i) {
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

int Ship::CargoUnits() const {
  int n = 0;
  for (const CargoItem& c : cargo) n += c.units;
  return n;
}

int Ship::UnitsOf(int good) const {
  for (const CargoItem& c : cargo) {
    if (c.good == good) return c.units;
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
      reset_time_([&] {
        auto t = core::ParseRFC3339(config_.reset_date + "T00:00:00Z");
        return t ? *t : TimePoint{};
      }()),
      rng_(universe.seed ^ 0xA5A5A5A5ULL) {
  TimePoint now = Now();
  for (const MarketSpec& spec : universe_.markets) {
    MarketState state;
    for (const MarketGoodSpec& g : spec.goods) state.deviation.push_back(g.rest);
    state.updated = now;
    markets_.push_back(std::move(state));
  }
}

TimePoint Game::Now() const { return ToMillis(clock_.Now()); }

core::Duration Game::Scaled(double game_seconds) const {
  return duration_cast<core::Duration>(duration<double>(game_seconds * config_.time_scale));
}

double Game::GameSecondsBetween(TimePoint from, TimePoint to) const {
  return duration<double>(to - from).count() / config_.time_scale;
}

core::Duration Game::SamplePeriod() const { return Scaled(kGameMinute); }

Answer Game::Status() {
  TimePoint now = Now();
  // Resets are announced weekly in real time; the universe never resets by itself.
  const core::Duration week = std::chrono::hours(24 * 7);
  TimePoint next = reset_time_ + week;
  if (next <= now) next += week * ((now - next) / week + 1);
  size_t ships = 0;
  size_t agents = 0;
  {
    core::MutexLock lock(mu_);
    agents = agents_.size();
    for (const auto& a : agents_) ships += a->ships.size();
  }
  Json body = {{"status", "kosmara-sim is running"},
               {"version", "v2"},
               {"resetDate", config_.reset_date},
               {"description", "A local universe for Halcyra to play in."},
               {"stats",
                {{"agents", agents},
                 {"ships", ships},
                 {"systems", 1},
                 {"waypoints", universe_.waypoints.size()}}},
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
  out.agent = FindAgent(token);
  if (out.agent == nullptr) {
    out.refusal = Unauthorized();
    return out;
  }
  for (Ship& s : out.agent->ships) {
    if (s.symbol == ship) {
      Settle(s, now);
      out.ship = &s;
      return out;
    }
  }
  out.refusal = Refuse(404, code::kShipNotFound, fmt::format("ship {} not found", ship));
  return out;
}

void Game::Settle(Ship& ship, TimePoint now) {
  if (ship.status == NavStatus::kInTransit && now >= ship.arrival) {
    ship.status = NavStatus::kInOrbit;
  }
}

Answer Game::InTransit(const Ship& ship, TimePoint now) {
  double left = duration<double>(ship.arrival - now).count();
  long long seconds = WithoutCodeDigits(std::max(1LL, static_cast<long long>(std::ceil(left))));
  return Refuse(400, code::kInTransit, "ship is in transit",
                {{"secondsToArrival", seconds},
                 {"arrival", TimeText(ship.arrival)},
                 {"departureTime", TimeText(ship.departure)}});
}

MarketState& Game::Refresh(size_t m, TimePoint now) {
  MarketState& state = markets_[m];
  double elapsed = GameSecondsBetween(state.updated, now);
  if (elapsed > 0) {
    const MarketSpec& spec = universe_.markets[m];
    for (size_t i = 0; i < spec.goods.size(); ++i) {
      state.deviation[i] = Recover(spec.goods[i], state.deviation[i], elapsed);
    }
    state.updated = now;
  }
  return state;
}

void Game::Record(size_t m, Transaction t) {
  constexpr size_t kRecentTransactions = 20;
  std::deque<Transaction>& recent = markets_[m].recent;
  recent.push_back(std::move(t));
  while (recent.size() > kRecentTransactions) recent.pop_front();
}

std::string Game::NewId(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = "c";
  while (id.size() < length) id += kChars[rng_.Int(0, 35)];
  return id;
}

Ship Game::NewShip(Agent& agent, ShipKind kind, TimePoint now) {
  Ship s;
  s.symbol = fmt::format("{}-{}", agent.symbol, agent.next_ship_number++);
  s.kind = kind;
  s.status = NavStatus::kDocked;
  s.waypoint = agent.headquarters;
  s.origin = agent.headquarters;
  s.departure = now;
  s.arrival = now;
  if (kind == ShipKind::kCommandFrigate) {
    s.role = "COMMAND";
    s.engine_speed = 30;
    s.fuel = s.fuel_capacity = 400;
    s.cargo_capacity = 40;
  } else {
    s.role = "SATELLITE";
    s.engine_speed = 10;
  }
  return s;
}

Contract Game::NewContract(TimePoint now) {
  std::vector<std::pair<size_t, size_t>> imports;
  for (size_t m = 0; m < universe_.markets.size(); ++m) {
    const auto& goods = universe_.markets[m].goods;
    for (size_t i = 0; i < goods.size(); ++i) {
      if (goods[i].type == TradeType::kImport) imports.emplace_back(m, i);
    }
  }
  Contract c;
  c.id = NewId(25);
  auto [m, i] = imports.empty() ? std::pair<size_t, size_t>{0, 0} : rng_.Pick(imports);
  const MarketGoodSpec& g = universe_.markets[m].goods[i];
  c.good = g.good;
  c.destination = universe_.markets[m].waypoint;
  int base = GoodCatalog()[static_cast<size_t>(g.good)].base_price;
  c.units_required = std::clamp(20000 / std::max(1, base), 10, 90) / 10 * 10;
  c.on_accepted = static_cast<int64_t>(c.units_required) * base / 4;
  c.on_fulfilled = static_cast<int64_t>(c.units_required) * base * 3 / 2;
  c.deadline_to_accept = ToMillis(now + Scaled(kGameDay));
  c.deadline = ToMillis(now + Scaled(7 * kGameDay));
  return c;
}

Answer Game::Register(std::string_view bearer, const Json& body) {
  if (bearer.empty()) return Refuse(401, code::kMissingToken, "registration needs the account token");
  if (bearer != config_.account_token) {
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
  if (agents_.size() >= config_.max_agents) {
    return Refuse(400, code::kTooManyAgents, "this universe has no room for more agents");
  }
  TimePoint now = Now();
  auto agent = std::make_unique<Agent>();
  agent->symbol = name;
  agent->token = "sim." + core::NewUUID() + "." + core::NewUUID();
  agent->account_id = NewId(25);
  agent->faction = "COSMIC";
  agent->headquarters = universe_.headquarters;
  agent->credits = config_.starting_credits;
  agent->registered = now;
  agent->ships.push_back(NewShip(*agent, ShipKind::kCommandFrigate, now));
  agent->ships.push_back(NewShip(*agent, ShipKind::kProbe, now));
  agent->contracts.push_back(NewContract(now));
  agent->series.push_back(CreditSample{now, agent->credits});

  Json ships = Json::array();
  for (const Ship& s : agent->ships) ships.push_back(ShipJson(universe_, s, now));
  Json data = {{"token", agent->token},
               {"agent", AgentJson(*agent)},
               {"faction", FactionJson(universe_)},
               {"contract", ContractJson(agent->contracts.front())},
               {"ships", std::move(ships)}};
  agent_by_token_[agent->token] = agent.get();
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
  for (Ship& s : agent->ships) {
    Settle(s, now);
    ships.push_back(ShipJson(universe_, s, now));
  }
  size_t total = 0;
  Json page = PageOf(ships, paging, total);
  return Page(std::move(page), total, paging.page, paging.limit);
}

Answer Game::GetShip(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.refusal) return *at.refusal;
  return Ok(ShipJson(universe_, *at.ship, now));
}

Answer Game::GetNav(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.refusal) return *at.refusal;
  return Ok(NavJson(universe_, *at.ship));
}

Answer Game::GetCargo(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.refusal) return *at.refusal;
  return Ok(CargoJson(*at.ship));
}

Answer Game::Orbit(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.refusal) return *at.refusal;
  if (at.ship->status == NavStatus::kInTransit) return InTransit(*at.ship, now);
  at.ship->status = NavStatus::kInOrbit;
  return Ok({{"nav", NavJson(universe_, *at.ship)}});
}

Answer Game::Dock(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.refusal) return *at.refusal;
  if (at.ship->status == NavStatus::kInTransit) return InTransit(*at.ship, now);
  at.ship->status = NavStatus::kDocked;
  return Ok({{"nav", NavJson(universe_, *at.ship)}});
}

Answer Game::Navigate(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<std::string> target = StringMember(body, "waypointSymbol");
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.refusal) return *at.refusal;
  if (!target) return BadRequest("waypointSymbol is required");
  Ship& s = *at.ship;
  if (s.status == NavStatus::kInTransit) return InTransit(s, now);
  if (s.status == NavStatus::kDocked) {
    return Refuse(400, code::kNotInOrbit, "ship is docked; it must be in orbit to navigate");
  }
  const Waypoint* to = universe_.FindWaypoint(*target);
  if (to == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", *target));
  }
  if (to->symbol == s.waypoint) {
    return Refuse(400, code::kAlreadyAtDestination, "ship is already at the destination");
  }
  const Waypoint* from = universe_.FindWaypoint(s.waypoint);
  double distance = from != nullptr ? Distance(*from, *to) : 0.0;
  int fuel = s.fuel_capacity > 0 ? FuelCost(distance, s.flight_mode) : 0;
  if (fuel > s.fuel) {
    return Refuse(400, code::kNotEnoughFuel, "not enough fuel for this flight",
                  {{"fuelRequired", fuel}, {"fuelAvailable", s.fuel}, {"flightMode", s.flight_mode}});
  }
  s.fuel -= fuel;
  if (s.fuel_capacity > 0) s.last_fuel_use = FuelUse{fuel, now};
  s.origin = s.waypoint;
  s.waypoint = to->symbol;
  s.departure = now;
  s.arrival = ToMillis(now + Scaled(FlightSeconds(distance, s.flight_mode, s.engine_speed)));
  s.status = NavStatus::kInTransit;
  return Ok({{"nav", NavJson(universe_, s)}, {"fuel", FuelJson(s)}, {"events", Json::array()}});
}

Answer Game::PatchNav(std::string_view token, std::string_view ship, const Json& body) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.refusal) return *at.refusal;
  std::optional<std::string> mode;
  if (body.is_object() && body.contains("flightMode")) {
    mode = StringMember(body, "flightMode");
    if (!mode || !IsFlightMode(*mode)) {
      return Refuse(400, code::kBadFlightMode,
                    "flightMode must be one of CRUISE, DRIFT, BURN or STEALTH");
    }
  }
  if (at.ship->status == NavStatus::kInTransit) return InTransit(*at.ship, now);
  if (mode) at.ship->flight_mode = *mode;
  return Ok({{"nav", NavJson(universe_, *at.ship)}, {"fuel", FuelJson(*at.ship)}, {"events", Json::array()}});
}

Answer Game::Refuel(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<int> units = PositiveInt(body, "units");
  if (units && *units == 0) return BadRequest("units must be a positive integer");
  bool from_cargo = body.is_object() && body.contains("fromCargo") && body["fromCargo"].is_boolean() &&
                    body["fromCargo"].get<bool>();

  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.refusal) return *at.refusal;
  Ship& s = *at.ship;
  Agent& agent = *at.agent;
  if (s.status != NavStatus::kDocked) {
    return Refuse(400, code::kNotDocked, "ship must be docked to refuel");
  }
  const int fuel_good = *GoodIndex("FUEL");
  int room = std::max(0, s.fuel_capacity - s.fuel);
  if (units && *units > room) {
    return Refuse(400, code::kTankOverflow, "that much fuel does not fit in the tank",
                  {{"requested", *units}, {"room", room}});
  }
  int amount = units ? *units : room;
  int market_units = (amount + kFuelPerMarketUnit - 1) / kFuelPerMarketUnit;

  Transaction t{s.waypoint, s.symbol, fuel_good, "PURCHASE", amount, 0, 0, now};
  if (from_cargo) {
    // Fuel carried as cargo goes into the tank, a hundred units per cargo unit.
    if (s.UnitsOf(fuel_good) < market_units) {
      return Refuse(400, code::kNotEnoughCargo, "not enough FUEL in the cargo hold",
                    {{"needed", market_units}, {"held", s.UnitsOf(fuel_good)}});
    }
    for (CargoItem& c : s.cargo) {
      if (c.good == fuel_good) c.units -= market_units;
    }
    std::erase_if(s.cargo, [](const CargoItem& c) { return c.units <= 0; });
    s.fuel += amount;
    return Ok({{"agent", AgentJson(agent)},
               {"fuel", FuelJson(s)},
               {"transaction", TransactionJson(t)},
               {"cargo", CargoJson(s)}});
  }

  const Waypoint* here = universe_.FindWaypoint(s.waypoint);
  std::optional<size_t> m = universe_.MarketAt(s.waypoint);
  std::optional<size_t> slot;
  if (here != nullptr && here->SellsFuel() && m) {
    const auto& goods = universe_.markets[*m].goods;
    for (size_t i = 0; i < goods.size(); ++i) {
      if (goods[i].good == fuel_good) slot = i;
    }
  }
  if (!slot) return Refuse(400, code::kNoFuelHere, "no fuel is sold at this waypoint");

  MarketState& state = Refresh(*m, now);
  const MarketGoodSpec& spec = universe_.markets[*m].goods[*slot];
  int price = PriceAt(spec, state.deviation[*slot]).purchase_price;
  int64_t total = static_cast<int64_t>(market_units) * price;
  if (total > agent.credits) {
    return Refuse(400, code::kNotEnoughCredits, "not enough credits to refuel",
                  {{"required", total}, {"available", agent.credits}});
  }
  agent.credits -= total;
  s.fuel += amount;
  t.price_per_unit = price;
  t.total_price = total;
  if (market_units > 0) {
    state.deviation[*slot] = AfterTrade(spec, state.deviation[*slot], market_units, true);
    Record(*m, t);
  }
  return Ok({{"agent", AgentJson(agent)}, {"fuel", FuelJson(s)}, {"transaction", TransactionJson(t)}});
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
  if (at.refusal) return *at.refusal;
  if (!symbol || !units || *units == 0) {
    return BadRequest("symbol and a positive number of units are required");
  }
  Ship& s = *at.ship;
  Agent& agent = *at.agent;
  if (s.status != NavStatus::kDocked) {
    return Refuse(400, code::kNotDocked, "ship must be docked to trade");
  }
  std::optional<size_t> m = universe_.MarketAt(s.waypoint);
  if (!m) return Refuse(404, code::kMarketNotFound, "there is no marketplace at this waypoint");
  std::optional<int> good = GoodIndex(*symbol);
  const auto& goods = universe_.markets[*m].goods;
  std::optional<size_t> slot;
  for (size_t i = 0; good && i < goods.size(); ++i) {
    if (goods[i].good == *good) slot = i;
  }
  if (!slot) {
    return Refuse(400, code::kNotTradedHere, "that good is not traded at this market",
                  {{"tradeSymbol", *symbol}});
  }
  const MarketGoodSpec& spec = goods[*slot];
  if (*units > spec.trade_volume) {
    return Refuse(400, code::kOverTradeVolume, "more units than the market trades at once",
                  {{"tradeVolume", spec.trade_volume}, {"units", *units}});
  }
  MarketState& state = Refresh(*m, now);
  Quote quote = PriceAt(spec, state.deviation[*slot]);
  int price = buying ? quote.purchase_price : quote.sell_price;
  int64_t total = static_cast<int64_t>(price) * *units;
  if (buying) {
    int room = s.cargo_capacity - s.CargoUnits();
    if (*units > room) {
      return Refuse(400, code::kCargoFull, "not enough room in the cargo hold",
                    {{"room", room}, {"units", *units}});
    }
    if (total > agent.credits) {
      return Refuse(400, code::kNotEnoughCredits, "not enough credits for this purchase",
                    {{"required", total}, {"available", agent.credits}});
    }
    agent.credits -= total;
    auto it = std::find_if(s.cargo.begin(), s.cargo.end(),
                           [&](const CargoItem& c) { return c.good == *good; });
    if (it == s.cargo.end()) {
      s.cargo.push_back(CargoItem{*good, *units});
    } else {
      it->units += *units;
    }
  } else {
    int held = s.UnitsOf(*good);
    if (*units > held) {
      return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                    {{"held", held}, {"units", *units}});
    }
    agent.credits += total;
    for (CargoItem& c : s.cargo) {
      if (c.good == *good) c.units -= *units;
    }
    std::erase_if(s.cargo, [](const CargoItem& c) { return c.units <= 0; });
  }
  state.deviation[*slot] = AfterTrade(spec, state.deviation[*slot], *units, buying);
  Transaction t{s.waypoint, s.symbol, *good, buying ? "PURCHASE" : "SELL", *units, price, total, now};
  Json data = {{"agent", AgentJson(agent)}, {"cargo", CargoJson(s)}, {"transaction", TransactionJson(t)}};
  Record(*m, std::move(t));
  return Ok(std::move(data), 201);
}

Answer Game::Jettison(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<std::string> symbol = StringMember(body, "symbol");
  std::optional<int> units = PositiveInt(body, "units");
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.refusal) return *at.refusal;
  if (!symbol || !units || *units == 0) {
    return BadRequest("symbol and a positive number of units are required");
  }
  Ship& s = *at.ship;
  std::optional<int> good = GoodIndex(*symbol);
  int held = good ? s.UnitsOf(*good) : 0;
  if (*units > held) {
    return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                  {{"held", held}, {"units", *units}});
  }
  for (CargoItem& c : s.cargo) {
    if (c.good == *good) c.units -= *units;
  }
  std::erase_if(s.cargo, [](const CargoItem& c) { return c.units <= 0; });
  return Ok({{"cargo", CargoJson(s)}});
}

Answer Game::ListContracts(std::string_view token, Paging paging) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  std::vector<Json> contracts;
  for (const Contract& c : agent->contracts) contracts.push_back(ContractJson(c));
  size_t total = 0;
  Json page = PageOf(contracts, paging, total);
  return Page(std::move(page), total, paging.page, paging.limit);
}

Answer Game::GetContract(std::string_view token, std::string_view id) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  for (const Contract& c : agent->contracts) {
    if (c.id == id) return Ok(ContractJson(c));
  }
  return Refuse(404, code::kContractNotFound, "contract not found");
}

Answer Game::GetSystem(std::string_view system) {
  if (system != universe_.system) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  return Ok(SystemJson(universe_));
}

Answer Game::ListWaypoints(std::string_view system, Paging paging, std::string_view type,
                           const std::vector<std::string>& traits) {
  if (system != universe_.system) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  std::vector<const Waypoint*> matching;
  for (const Waypoint& w : universe_.waypoints) {
    if (!type.empty() && w.type != type) continue;
    if (!std::all_of(traits.begin(), traits.end(), [&](const std::string& t) { return w.HasTrait(t); })) {
      continue;
    }
    matching.push_back(&w);
  }
  Json out = Json::array();
  size_t first = static_cast<size_t>(paging.page - 1) * static_cast<size_t>(paging.limit);
  for (size_t i = first; i < matching.size() && i < first + static_cast<size_t>(paging.limit); ++i) {
    out.push_back(WaypointJson(universe_, *matching[i]));
  }
  return Page(std::move(out), matching.size(), paging.page, paging.limit);
}

Answer Game::GetWaypoint(std::string_view system, std::string_view waypoint) {
  if (system != universe_.system) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  const Waypoint* w = universe_.FindWaypoint(waypoint);
  if (w == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", waypoint));
  }
  return Ok(WaypointJson(universe_, *w));
}

Answer Game::GetMarket(std::string_view token, std::string_view system, std::string_view waypoint) {
  if (system != universe_.system) {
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
    for (Ship& s : agent->ships) {
      Settle(s, now);
      if (s.status != NavStatus::kInTransit && s.waypoint == waypoint) present = true;
    }
  }
  MarketState& state = Refresh(*m, now);
  return Ok(MarketJson(universe_.markets[*m], state, present));
}

Json Game::AgentStats() const {
  core::MutexLock lock(mu_);
  Json out = Json::array();
  for (const auto& a : agents_) {
    Json samples = Json::array();
    for (const CreditSample& c : a->series) {
      samples.push_back({{"time", TimeText(c.time)}, {"credits", c.credits}});
    }
    out.push_back({{"symbol", a->symbol},
                   {"credits", a->credits},
                   {"shipCount", a->ships.size()},
                   {"creditsSeries",
                    {{"intervalGameSeconds", kGameMinute * static_cast<double>(a->sample_stride)},
                     {"samples", std::move(samples)}}}});
  }
  return out;
}

void Game::SampleCredits() {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  for (const auto& a : agents_) {
    ++a->sample_ticks;
    if (a->sample_ticks % a->sample_stride != 0) continue;
    a->series.push_back(CreditSample{now, a->credits});
    if (a->series.size() >= config_.max_credit_samples) {
      // Keep every other sample (the first included) and sample half as often.
      size_t kept = 0;
      for (size_t i = 0; i < a->series.size(); i += 2) a->series[kept++] = a->series[i];
      a->series.resize(kept);
      a->sample_stride *= 2;
    }
  }
}

}  // namespace sim
