// The rules of the game and the state they act on. Every operation of the API that
// touches the universe is a method here and returns the finished Answer (success or
// refusal). Time comes from the injected clock; every game duration is multiplied by
// the time scale before it is laid on that clock.
//
// The rules live in one source file per family:
//   game.cpp             construction, the clock, agents and their ships, the status
//   game_flight.cpp      travel rules, orbit and dock, navigation, flight modes, refuelling
//   game_markets.cpp     market prices, purchases and sales, jettison, the market view
//   game_extraction.cpp  mining, surveys and siphons
//   game_contracts.cpp   contract offers, acceptance, deliveries and fulfilment
//   game_shipyards.cpp   shipyards, ship prices and purchases, building a ship
//   game_systems.cpp     the public views of the system and its waypoints
//   game_resets.cpp      universe resets, the resetting switch, the announced reset
//   game_ledger.cpp      the money ledger and the credit series
//   game_oracle.cpp      the oracle's answer (the sustainable model is oracle.h)
// and game_helpers.h holds what more than one of them uses.
//
// Locking: one mutex, mu_, guards all the state that changes (the fields below it).
// A public method takes mu_ once and holds it for as long as it reads or changes that
// state, so concurrent requests see one consistent universe; checks of the request
// that need no state may come before it, and work over the constant universe after.
// It never calls another public method while holding mu_. Private helpers REQUIRE
// mu_ and never take it. The universe, the configuration and the clock are constant
// after construction and read without the lock.
//
// Thread-safe: any thread may call any method.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "src/answer.h"
#include "src/oracle.h"
#include "src/rng.h"
#include "src/state.h"
#include "src/universe.h"

namespace sim {

struct GameConfig {
  double TimeScale = 1.0;
  int64_t StartingCredits = 175000;
  std::string AccountToken = "sim-account-token";
  std::string ResetDate;  // YYYY-MM-DD
  std::string Timeline;   // the shared timeline the clock follows, as text; empty: wall clock
  size_t MaxAgents = 1000;
  size_t MaxCreditSamples = 2000;
  size_t MaxLedgerEntries = 50000;  // per agent
};

// Game calls per second the agent spends across all its ships: the budget the
// sustainable oracle holds a cycle (or a fleet of them) to.
inline constexpr double kAgentCallsPerSecond = 1.0;

struct Paging {
  int Page = 1;
  int Limit = 10;
};

// What the oracle is asked: the agent whose credits bound a purchase, and the trading
// ship it describes. See the README.
struct OracleQuery {
  std::string Agent;             // the agent's symbol, in any case
  int Cargo = 0;                 // units the ship carries
  int Speed = 0;                 // its engine speed
  int FuelCapacity = 400;        // its tank; 0 for a hull that flies without fuel
  int Ships = 0;                 // above 0: also the bound for that many traders (the fleet form)
  std::vector<FleetHull> Fleet;  // not empty: the bound for these ships (Cargo/Speed unused)
};

// Travel rules, shared with the tests.
// Game seconds of a flight over `distance` units in `mode` with an engine of `speed`.
double FlightSeconds(double distance, std::string_view mode, int speed);
// Fuel a flight over `distance` units takes in `mode`, for a ship with a fuel tank.
int FuelCost(double distance, std::string_view mode);
bool IsFlightMode(std::string_view mode);

class Game {
 public:
  Game(const Universe& universe, GameConfig config, core::Clock& clock);

  const sim::Universe& GetUniverse() const { return universe_; }
  const GameConfig& Config() const { return config_; }

  // Agents and their ships (game.cpp).
  // The status document answered at the API root.
  Answer Status() EXCLUDES(mu_);
  // POST /register, authorised with the account token.
  Answer Register(std::string_view bearer, const Json& body) EXCLUDES(mu_);
  // Whether `token` belongs to an agent of this universe.
  bool KnowsToken(std::string_view token) const EXCLUDES(mu_);
  Answer GetAgent(std::string_view token) EXCLUDES(mu_);
  Answer ListShips(std::string_view token, Paging paging) EXCLUDES(mu_);
  Answer GetShip(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer GetCargo(std::string_view token, std::string_view ship) EXCLUDES(mu_);

  // Flight (game_flight.cpp).
  Answer GetNav(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Orbit(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Dock(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Navigate(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer PatchNav(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer Refuel(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);

  // Markets (game_markets.cpp). Trade goods of a market are shown only to an agent
  // with a ship at its waypoint; `token` may be empty.
  Answer GetMarket(std::string_view token, std::string_view system, std::string_view waypoint)
      EXCLUDES(mu_);
  Answer Purchase(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer Sell(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer Jettison(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);

  // Extraction (game_extraction.cpp): `survey_at_top` when the body is the survey
  // itself (extract/survey); otherwise an optional member `survey` carries one.
  Answer Extract(std::string_view token, std::string_view ship, const Json& body,
                 bool survey_at_top) EXCLUDES(mu_);
  Answer CreateSurvey(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Siphon(std::string_view token, std::string_view ship) EXCLUDES(mu_);

  // Contracts (game_contracts.cpp).
  Answer ListContracts(std::string_view token, Paging paging) EXCLUDES(mu_);
  Answer GetContract(std::string_view token, std::string_view id) EXCLUDES(mu_);
  Answer AcceptContract(std::string_view token, std::string_view id) EXCLUDES(mu_);
  Answer DeliverContract(std::string_view token, std::string_view id, const Json& body)
      EXCLUDES(mu_);
  Answer FulfillContract(std::string_view token, std::string_view id) EXCLUDES(mu_);

  // Shipyards (game_shipyards.cpp).
  Answer GetShipyard(std::string_view token, std::string_view system, std::string_view waypoint)
      EXCLUDES(mu_);
  Answer PurchaseShip(std::string_view token, const Json& body) EXCLUDES(mu_);
  // Resting price of a hull at a shipyard.
  int64_t ShipPrice(std::string_view waypoint, ShipKind kind) const;

  // Public views of the system (game_systems.cpp).
  Answer GetSystem(std::string_view system) EXCLUDES(mu_);
  Answer ListWaypoints(std::string_view system, Paging paging, std::string_view type,
                       const std::vector<std::string>& traits) EXCLUDES(mu_);
  Answer GetWaypoint(std::string_view system, std::string_view waypoint) EXCLUDES(mu_);

  // Resets (game_resets.cpp). Reset starts a new universe over the same layout: every
  // agent, price, survey and sale is gone, earlier tokens are remembered as retired,
  // and the reset date moves on (optional body member `date`).
  Answer ResetUniverse(const Json& body) EXCLUDES(mu_);
  std::string ResetDate() const EXCLUDES(mu_);
  void SetResetting(bool on) EXCLUDES(mu_);
  bool Resetting() const EXCLUDES(mu_);
  // Body {"at": RFC 3339 time}: the announced next reset.
  Answer SetNextReset(const Json& body) EXCLUDES(mu_);
  // Whether `token` belonged to an agent of an earlier universe.
  bool IsRetiredToken(std::string_view token) const EXCLUDES(mu_);

  // The ledger and the credit series (game_ledger.cpp).
  // Every money movement of the agent with this symbol, with totals by kind and by
  // ship; see the README. 404 for an unknown agent.
  Answer AgentLedger(std::string_view agent) EXCLUDES(mu_);
  // Per agent: symbol, credits, ship count and the sampled credit series.
  Json AgentStats() const EXCLUDES(mu_);
  // Adds one tick to every agent's credit series; called once a game minute.
  void SampleCredits() EXCLUDES(mu_);
  // Real time of one game minute, the sampling period.
  core::Duration SamplePeriod() const;

  // The oracle (game_oracle.cpp): the best trade cycle for the ship of `query` at
  // today's prices, beside the best one it could keep up under the price model; with
  // `query.Ships` > 0 also the bound for that many traders sharing the agent's call
  // budget. See the README.
  Answer Oracle(const OracleQuery& query) EXCLUDES(mu_);

 private:
  struct Located {
    sim::Agent* Agent = nullptr;
    sim::Ship* Ship = nullptr;
    std::optional<Answer> Refusal;
  };

  // The clock (game.cpp).
  TimePoint Now() const;
  core::Duration Scaled(double game_seconds) const;
  double GameSecondsBetween(TimePoint from, TimePoint to) const;

  // Agents and their ships (game.cpp).
  Agent* FindAgent(std::string_view token) REQUIRES(mu_);
  // The agent with this symbol, in any case; nullptr when there is none.
  const Agent* FindAgentBySymbol(std::string_view symbol) REQUIRES(mu_);
  // The agent of `token` and its ship, brought up to date; or the refusal.
  Located Locate(std::string_view token, std::string_view ship, TimePoint now) REQUIRES(mu_);
  // Whether one of the agent's ships is at `waypoint` (docked or in orbit), the ships
  // brought up to date on the way.
  bool HasShipAt(Agent& agent, std::string_view waypoint, TimePoint now) REQUIRES(mu_);
  std::string NewId(size_t length) REQUIRES(mu_);

  // Flight (game_flight.cpp).
  // Ends the flight of a ship whose arrival has come.
  void Settle(Ship& ship, TimePoint now) REQUIRES(mu_);
  Answer InTransit(const Ship& ship, TimePoint now) REQUIRES(mu_);

  // Markets (game_markets.cpp).
  // Brings the prices of market `m` up to `now`.
  MarketState& Refresh(size_t m, TimePoint now) REQUIRES(mu_);
  void Record(size_t m, Transaction t) REQUIRES(mu_);
  Answer Trade(std::string_view token, std::string_view ship, const Json& body, bool buying)
      EXCLUDES(mu_);

  // Extraction (game_extraction.cpp).
  // The refusal for a ship that cannot extract, survey or siphon right now, if any.
  std::optional<Answer> NotReadyToAct(const Ship& ship, TimePoint now) REQUIRES(mu_);
  void StartCooldown(Ship& ship, TimePoint now, double game_seconds) REQUIRES(mu_);

  // Contracts (game_contracts.cpp).
  Contract NewContract(TimePoint now) REQUIRES(mu_);
  // The offer a new agent starts with, and when its next one falls due.
  void FirstOffer(Agent& agent, TimePoint now) REQUIRES(mu_);
  // Adds the contract offers that fell due and puts the live contracts first.
  void RefreshOffers(Agent& agent, TimePoint now) REQUIRES(mu_);
  Contract* FindContract(Agent& agent, std::string_view id) REQUIRES(mu_);

  // Shipyards (game_shipyards.cpp).
  Ship NewShip(Agent& agent, ShipKind kind, const std::string& waypoint, TimePoint now)
      REQUIRES(mu_);

  // The ledger (game_ledger.cpp).
  // Records a movement of `agent`'s credits, which have already changed by `e.amount`.
  void Book(Agent& agent, LedgerEntry e) REQUIRES(mu_);

  // The oracle (game_oracle.cpp).
  // The plain oracle's answer at today's quotes.
  Json PlainOracle(const Agent& agent, int cargo, int speed) REQUIRES(mu_);

  // Constant after construction.
  const Universe& universe_;
  const GameConfig config_;
  core::Clock& clock_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  // Agents, their ships and contracts, and the ledger.
  std::vector<std::unique_ptr<Agent>> agents_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Agent*> agent_by_token_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Agent*> agent_by_symbol_ GUARDED_BY(mu_);
  // Every draw of the game: ids, contracts, extraction and surveys.
  Rng rng_ GUARDED_BY(mu_);
  // Markets: the prices of each, in the order of universe_.Markets.
  std::vector<MarketState> markets_ GUARDED_BY(mu_);
  // Extraction: the surveys handed out and not yet expired, by signature.
  std::unordered_map<std::string, Survey> surveys_ GUARDED_BY(mu_);
  // Shipyards: the latest sales, by shipyard waypoint.
  std::unordered_map<std::string, std::deque<ShipSale>> sales_ GUARDED_BY(mu_);
  // Resets.
  std::string reset_date_ GUARDED_BY(mu_);
  TimePoint reset_time_ GUARDED_BY(mu_);
  std::optional<TimePoint> next_reset_ GUARDED_BY(mu_);
  bool resetting_ GUARDED_BY(mu_) = false;
  std::deque<std::string> retired_order_ GUARDED_BY(mu_);
  std::unordered_set<std::string> retired_ GUARDED_BY(mu_);
};

}  // namespace sim
