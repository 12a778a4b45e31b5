// The rules of the game and the state they act on. Every operation of the API that
// touches the universe is a method here; each takes the game lock for its whole
// length, so concurrent requests see one consistent universe, and returns the
// finished Answer (success or refusal). Time comes from the injected clock; every
// game duration is multiplied by the time scale before it is laid on that clock.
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

// Travel rules, shared with the tests.
// Game seconds of a flight over `distance` units in `mode` with an engine of `speed`.
double FlightSeconds(double distance, std::string_view mode, int speed);
// Fuel a flight over `distance` units takes in `mode`, for a ship with a fuel tank.
int FuelCost(double distance, std::string_view mode);
bool IsFlightMode(std::string_view mode);

class Game {
 public:
  Game(const Universe& universe, GameConfig config, core::Clock& clock);

  const Universe& universe() const { return universe_; }
  const GameConfig& config() const { return config_; }
  std::string ResetDate() const EXCLUDES(mu_);

  // The status document answered at the API root.
  Answer Status() EXCLUDES(mu_);

  // POST /register, authorised with the account token.
  Answer Register(std::string_view bearer, const Json& body) EXCLUDES(mu_);

  // Whether `token` belongs to an agent of this universe.
  bool KnowsToken(std::string_view token) const EXCLUDES(mu_);

  Answer GetAgent(std::string_view token) EXCLUDES(mu_);
  Answer ListShips(std::string_view token, Paging paging) EXCLUDES(mu_);
  Answer GetShip(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer GetNav(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer GetCargo(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Orbit(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Dock(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Navigate(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer PatchNav(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer Refuel(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer Purchase(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer Sell(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer Jettison(std::string_view token, std::string_view ship, const Json& body) EXCLUDES(mu_);
  Answer ListContracts(std::string_view token, Paging paging) EXCLUDES(mu_);
  Answer GetContract(std::string_view token, std::string_view id) EXCLUDES(mu_);

  // Extraction: `survey_at_top` when the body is the survey itself (extract/survey);
  // otherwise an optional member `survey` carries one.
  Answer Extract(std::string_view token, std::string_view ship, const Json& body,
                 bool survey_at_top) EXCLUDES(mu_);
  Answer CreateSurvey(std::string_view token, std::string_view ship) EXCLUDES(mu_);
  Answer Siphon(std::string_view token, std::string_view ship) EXCLUDES(mu_);

  Answer AcceptContract(std::string_view token, std::string_view id) EXCLUDES(mu_);
  Answer DeliverContract(std::string_view token, std::string_view id, const Json& body)
      EXCLUDES(mu_);
  Answer FulfillContract(std::string_view token, std::string_view id) EXCLUDES(mu_);

  Answer GetShipyard(std::string_view token, std::string_view system, std::string_view waypoint)
      EXCLUDES(mu_);
  Answer PurchaseShip(std::string_view token, const Json& body) EXCLUDES(mu_);
  // Resting price of a hull at a shipyard.
  int64_t ShipPrice(std::string_view waypoint, ShipKind kind) const;

  // Control. Reset starts a new universe over the same layout: every agent, price,
  // survey and sale is gone, earlier tokens are remembered as retired, and the reset
  // date moves on (optional body member `date`).
  Answer ResetUniverse(const Json& body) EXCLUDES(mu_);
  void SetResetting(bool on) EXCLUDES(mu_);
  bool Resetting() const EXCLUDES(mu_);
  // Body {"at": RFC 3339 time}: the announced next reset.
  Answer SetNextReset(const Json& body) EXCLUDES(mu_);
  // Whether `token` belonged to an agent of an earlier universe.
  bool IsRetiredToken(std::string_view token) const EXCLUDES(mu_);
  // The best trade cycle for one ship of `cargo` units and engine `speed` at today's
  // prices, beside the best one it could keep up under the price model with a tank of
  // `fuel_capacity`; with `ships` > 0 also the bound for that many traders sharing the
  // agent's call budget. See the README.
  Answer Oracle(std::string_view agent, int cargo, int speed, int fuel_capacity = 400,
                int ships = 0) EXCLUDES(mu_);

  // Public views of the system; `token` may be empty. Trade goods of a market are
  // shown only to an agent with a ship at its waypoint.
  Answer GetSystem(std::string_view system) EXCLUDES(mu_);
  Answer ListWaypoints(std::string_view system, Paging paging, std::string_view type,
                       const std::vector<std::string>& traits) EXCLUDES(mu_);
  Answer GetWaypoint(std::string_view system, std::string_view waypoint) EXCLUDES(mu_);
  Answer GetMarket(std::string_view token, std::string_view system, std::string_view waypoint)
      EXCLUDES(mu_);

  // Every money movement of the agent with this symbol, with totals by kind and by
  // ship; see the README. 404 for an unknown agent.
  Answer AgentLedger(std::string_view agent) EXCLUDES(mu_);

  // Per agent: symbol, credits, ship count and the sampled credit series.
  Json AgentStats() const EXCLUDES(mu_);
  // Adds one tick to every agent's credit series; called once a game minute.
  void SampleCredits() EXCLUDES(mu_);
  // Real time of one game minute, the sampling period.
  core::Duration SamplePeriod() const;

 private:
  struct Located {
    sim::Agent* Agent = nullptr;
    sim::Ship* Ship = nullptr;
    std::optional<Answer> Refusal;
  };

  TimePoint Now() const;
  core::Duration Scaled(double game_seconds) const;
  double GameSecondsBetween(TimePoint from, TimePoint to) const;

  Agent* FindAgent(std::string_view token) REQUIRES(mu_);
  // The agent of `token` and its ship, brought up to date; or the refusal.
  Located Locate(std::string_view token, std::string_view ship, TimePoint now) REQUIRES(mu_);
  void Settle(Ship& ship, TimePoint now) REQUIRES(mu_);
  Answer InTransit(const Ship& ship, TimePoint now) REQUIRES(mu_);
  // Brings the prices of market `m` up to `now`.
  MarketState& Refresh(size_t m, TimePoint now) REQUIRES(mu_);
  void Record(size_t m, Transaction t) REQUIRES(mu_);
  Answer Trade(std::string_view token, std::string_view ship, const Json& body, bool buying)
      EXCLUDES(mu_);
  Ship NewShip(Agent& agent, ShipKind kind, const std::string& waypoint, TimePoint now)
      REQUIRES(mu_);
  Contract NewContract(TimePoint now) REQUIRES(mu_);
  // Adds the contract offers that fell due and puts the live contracts first.
  void RefreshOffers(Agent& agent, TimePoint now) REQUIRES(mu_);
  Contract* FindContract(Agent& agent, std::string_view id) REQUIRES(mu_);
  // The refusal for a ship that cannot extract, survey or siphon right now, if any.
  std::optional<Answer> NotReadyToAct(const Ship& ship, TimePoint now) REQUIRES(mu_);
  void StartCooldown(Ship& ship, TimePoint now, double game_seconds) REQUIRES(mu_);
  void AddCargo(Ship& ship, int good, int units) REQUIRES(mu_);
  Answer Harvest(Agent& agent, Ship& ship, TimePoint now, const char* mount, const char* member)
      REQUIRES(mu_);
  std::string NewId(size_t length) REQUIRES(mu_);
  // The plain oracle's answer at today's quotes.
  Json PlainOracle(const Agent& agent, int cargo, int speed) REQUIRES(mu_);
  // Records a movement of `agent`'s credits, which have already changed by `e.amount`.
  void Book(Agent& agent, LedgerEntry e) REQUIRES(mu_);

  // Constant after construction.
  const Universe& universe_;
  const GameConfig config_;
  core::Clock& clock_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::vector<std::unique_ptr<Agent>> agents_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Agent*> agent_by_token_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Agent*> agent_by_symbol_ GUARDED_BY(mu_);
  std::vector<MarketState> markets_ GUARDED_BY(mu_);
  Rng rng_ GUARDED_BY(mu_);
  std::string reset_date_ GUARDED_BY(mu_);
  TimePoint reset_time_ GUARDED_BY(mu_);
  std::optional<TimePoint> next_reset_ GUARDED_BY(mu_);
  bool resetting_ GUARDED_BY(mu_) = false;
  std::deque<std::string> retired_order_ GUARDED_BY(mu_);
  std::unordered_set<std::string> retired_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Survey> surveys_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::deque<ShipSale>> sales_ GUARDED_BY(mu_);
};

}  // namespace sim
