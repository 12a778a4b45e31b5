// The core of the Game: construction, the clock, finding agents and their ships,
// registration and the reads of an agent and its fleet, and the status document.
#include "src/game.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/uuid.h"
#include "src/codes.h"
#include "src/game_helpers.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

Answer Resetting503() {
  return Refuse(503, code::kResetting, "the universe is being reset; come back in a few minutes");
}

// The test is case-sensitive: a lower-case letter fails it, so Register upper-cases the symbol
// before asking. Lengths 3 and 14 both pass.
bool ValidSymbol(const std::string& s) {
  if (s.size() < 3 || s.size() > 14) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// The universe and the clock are held by reference, so both must outlive the Game. The
// configuration is moved in and owned.
Game::Game(const Universe& universe, GameConfig config, core::Clock& clock)
    : universe_(universe),
      config_(std::move(config)),
      clock_(clock),
      rng_(universe.Seed ^ 0xA5A5A5A5ULL) {
  TimePoint now = Now();
  core::MutexLock lock(mu_);
  reset_date_ = config_.ResetDate;
  reset_time_ = DateStart(reset_date_);
  // Entry m of markets_ belongs to entry m of universe_.Markets, and each Deviation list follows
  // the order of that market's Goods. The lists carry no names of their own, so both orders have
  // to stay in step. Each good starts at its Rest value.
  for (const MarketSpec& spec : universe_.Markets) {
    MarketState state;
    for (const MarketGoodSpec& g : spec.Goods) state.Deviation.push_back(g.Rest);
    state.Updated = now;
    markets_.push_back(std::move(state));
  }
}

TimePoint Game::Now() const { return ToMillis(clock_.Now()); }

// With a TimeScale of 0.1, 60 game seconds become 6 seconds on the clock. The cast drops any
// fraction finer than core::Duration can hold.
core::Duration Game::Scaled(double game_seconds) const {
  return duration_cast<core::Duration>(duration<double>(game_seconds * config_.TimeScale));
}

// The inverse of Scaled: at a TimeScale of 0.1, 6 seconds on the clock count as 60 game seconds.
// The result is negative when `to` lies before `from`, and TimeScale must not be zero.
double Game::GameSecondsBetween(TimePoint from, TimePoint to) const {
  return duration<double>(to - from).count() / config_.TimeScale;
}

// Copies what it needs under the lock and builds the body after releasing it; from there on only
// the copies and the constant universe are read.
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
    // Jumps straight to the first weekly date strictly after now. If next lies 10 days back, 10 /
    // 7 gives 1 whole week, plus 1 makes 2 weeks, landing 4 days ahead. If next equals now, it
    // moves on one full week.
    if (next <= now) next += week * ((now - next) / week + 1);
    // An announced date replaces the weekly one as it stands, without being rolled forward.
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

// The maps hold plain pointers to agents owned by agents_. Because each agent sits behind a
// unique_ptr, its address survives growth of that vector; the result is still only good while mu_
// is held.
Agent* Game::FindAgent(std::string_view token) {
  auto it = agent_by_token_.find(std::string(token));
  return it == agent_by_token_.end() ? nullptr : it->second;
}

// Register stores its keys in upper case, so upper-casing the argument is what makes the lookup
// ignore case.
const Agent* Game::FindAgentBySymbol(std::string_view symbol) {
  auto it = agent_by_symbol_.find(Upper(std::string(symbol)));
  return it == agent_by_symbol_.end() ? nullptr : it->second;
}

// Callers test Refusal first: Ship is set only when Refusal is empty, while Agent may be set
// beside a refusal for an unknown ship. The ship symbol must match exactly, case included. Only
// the ship found is settled, not the rest of the fleet.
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

// The loop does not stop at the first match, so every ship of the agent is settled whatever the
// answer. Settling comes before the test so that a ship whose arrival has come counts as present.
bool Game::HasShipAt(Agent& agent, std::string_view waypoint, TimePoint now) {
  bool present = false;
  for (Ship& s : agent.Ships) {
    Settle(s, now);
    if (s.Status != NavStatus::kInTransit && s.Waypoint == waypoint) present = true;
  }
  return present;
}

// The length includes the leading "c", so NewId(25) makes 24 draws. Each draw advances rng_, which
// shifts the results of later draws in the game.
std::string Game::NewId(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = "c";
  while (id.size() < length) id += kChars[rng_.Int(0, 35)];
  return id;
}

// Checks run from the bearer to the body to the shared state, and the first failure decides the
// answer. Nothing is stored until all have passed.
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

  // The lock is held from the duplicate check to the insertion, so two simultaneous requests for
  // one symbol cannot both succeed. A taken symbol is reported as such even when the universe is
  // full.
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
  // The agent's symbol, headquarters and credits are set before this, since NewShip is handed the
  // agent itself. The frigate is already in the fleet when the probe is built.
  agent->Ships.push_back(NewShip(*agent, ShipKind::kCommandFrigate, agent->Headquarters, now));
  agent->Ships.push_back(NewShip(*agent, ShipKind::kProbe, agent->Headquarters, now));
  // Must run before the response is built, which reads Contracts.front().
  FirstOffer(*agent, now);
  agent->Series.push_back(CreditSample{now, agent->Credits});

  Json ships = Json::array();
  for (const Ship& s : agent->Ships) ships.push_back(ShipJson(universe_, s, now));
  Json data = {{"token", agent->Token},
               {"agent", AgentJson(*agent)},
               {"faction", FactionJson(universe_)},
               {"contract", ContractJson(agent->Contracts.front())},
               {"ships", std::move(ships)}};
  // Both maps take the raw pointer before the move below, which leaves `agent` null.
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
  // Every ship is settled and rendered before the page is cut, so ships outside the requested page
  // are brought up to date too.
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
  // One reading of the clock serves both Locate and ShipJson, so the ship is shown at the same
  // instant it was settled for.
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  return Ok(ShipJson(universe_, *at.Ship, now));
}

Answer Game::GetCargo(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.Refusal) return *at.Refusal;
  return Ok(CargoJson(*at.Ship));
}

}  // namespace sim
