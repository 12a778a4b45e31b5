// Real ship runners against kosmara-sim on loopback: the real client, dispatcher, write
// queue, market store and router, on the real clock, with the game's durations scaled
// down to milliseconds. Each case hands a runner a short script of actions and then
// checks what the game itself reports (ship, agent, contracts, market transactions,
// call counts), not only what the runner believes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/client.h"
#include "api/testing/must.h"
#include "app/testing/sim_rig.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/time_text.h"
#include "ship/runner.h"

namespace ship {
namespace {

using namespace std::chrono_literals;

// Every wait of a case is bounded by this, so a runner that stalls fails the case
// instead of hanging the binary. A healthy script finishes in well under a second.
constexpr auto kWaitLimit = 20s;

// The record of a call that must succeed; a failed call fails the test and ends it.
using api::testing::HasTrait;
using api::testing::Must;
using api::testing::Success;

// Hands a runner the actions a case scripts, in order. NextAction blocks while the
// script is empty, so the runner never falls into its idle wait between two steps of
// a case; a runner asking with nothing left is what "done and IDLE again" looks like.
// Records the state notices, the last credits and whether the hold is full.
class ScriptedProvider final : public ActionProvider, public notice::NoticeSink {
 public:
  struct StateNotice {
    ShipState State;
    std::string Cooldown;
  };

  // Scripts `actions` and waits until the runner has carried them all out and asks
  // for more.
  ::testing::AssertionResult Run(const std::vector<Action>& actions) EXCLUDES(mu_) {
    Give(actions);
    core::MutexLock lock(mu_);
    if (!cv_.wait_for(mu_, kWaitLimit, [&]() REQUIRES(mu_) { return waiting_; })) {
      return ::testing::AssertionFailure()
             << "the runner did not come back for more actions within "
             << std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count() << "s";
    }
    return ::testing::AssertionSuccess();
  }

  // Scripts `actions` without waiting for them.
  void Give(const std::vector<Action>& actions) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    actions_.insert(actions_.end(), actions.begin(), actions.end());
    waiting_ = false;
    cv_.notify_all();
  }

  // Lets a runner blocked in NextAction go, with nothing.
  void Close() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::vector<StateNotice> States() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return states_;
  }
  std::vector<ShipState> StateNames() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::vector<ShipState> names;
    for (const auto& s : states_) names.push_back(s.State);
    return names;
  }
  std::optional<int64_t> Credits() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return credits_;
  }
  bool CargoFull() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return cargo_full_;
  }

  std::optional<Action> NextAction(const std::string&) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (actions_.empty()) {
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return !actions_.empty() || closed_; });
      if (actions_.empty()) return std::nullopt;
    }
    Action next = std::move(actions_.front());
    actions_.pop_front();
    return next;
  }
  void Notify(const notice::Notice& n) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (const auto* state = std::get_if<notice::StateChanged>(&n)) {
      states_.push_back({state->State, state->CooldownExpiry});
    } else if (const auto* credits = std::get_if<notice::CreditsSeen>(&n)) {
      credits_ = credits->Credits;
    } else if (const auto* cargo = std::get_if<notice::CargoChanged>(&n)) {
      cargo_full_ = cargo->Full;
    }
  }

 private:
  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Action> actions_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<StateNotice> states_ GUARDED_BY(mu_);
  std::optional<int64_t> credits_ GUARDED_BY(mu_);
  bool cargo_full_ GUARDED_BY(mu_) = false;
};

double Distance(const api::Waypoint& a, const api::Waypoint& b) {
  return std::hypot(a.X - b.X, a.Y - b.Y);
}

// One row of the trade history.
struct TradeRow {
  std::string Waypoint, Good, Type;
  int Units = 0, PricePerUnit = 0, TotalPrice = 0;
  bool operator==(const TradeRow&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const TradeRow& r) {
    return out << r.Type << " " << r.Units << " " << r.Good << " at " << r.PricePerUnit << " ("
               << r.TotalPrice << ") " << r.Waypoint;
  }
};

class RunnerSimTest : public ::testing::Test {
 protected:
  // On the real clock, with the game's durations scaled down. A refused action is
  // waited out for a moment, not half a minute.
  RunnerSimTest() : RunnerSimTest(app::testing::SimTime::kScaled, 0) {}
  RunnerSimTest(app::testing::SimTime time, double rate)
      : rig_({.Time = time, .Rate = rate, .FailureBackoff = 50ms, .UnreachableBackoff = 50ms}) {}

  void SetUp() override { CALL(rig_.StartSim()); }

  void TearDown() override {
    provider_.Close();
    rig_.StopRunners();
  }

  // Registers an agent and learns its system: every waypoint goes into the waypoint
  // cache the router reads.
  api::RegisterData Join(const std::string& symbol) { return CALL(rig_.Join(symbol)); }

  // Starts a runner for the ship as the game lists it, as the fleet bootstrap would;
  // `adjust` may then change what the runner believes.
  void StartRunner(const std::string& ship_symbol,
                   const std::function<void(ShipStatus&)>& adjust = nullptr) {
    runner_ = CALL(rig_.StartRunner(ship_symbol, provider_, &provider_, adjust));
  }

  const api::Waypoint& At(const std::string& symbol) const {
    const auto& waypoints = rig_.Waypoints();
    auto it = std::find_if(waypoints.begin(), waypoints.end(),
                           [&](const api::Waypoint& w) { return w.Symbol == symbol; });
    if (it == waypoints.end()) throw std::runtime_error("unknown waypoint " + symbol);
    return *it;
  }

  // The waypoint nearest the headquarters but the headquarters itself.
  std::string NearestToHeadquarters() const {
    std::string nearest;
    const api::Waypoint& hq = At(rig_.Headquarters());
    for (const auto& w : rig_.Waypoints()) {
      if (w.Symbol != hq.Symbol &&
          (nearest.empty() || Distance(hq, w) < Distance(hq, At(nearest)))) {
        nearest = w.Symbol;
      }
    }
    return nearest;
  }

  // The sim answers the next POST to `path` with the fault `mode`, once.
  void ArmFault(const std::string& path, const std::string& mode) {
    CALL(rig_.SimPost(
        "/_sim/faults",
        {{"rules", {{{"method", "POST"}, {"path", path}, {"count", 1}, {"mode", mode}}}}}));
  }

  api::Ship Ship(const std::string& symbol) {
    return DATA(rig_.API().GetMyShipWithResponse({}, symbol));
  }
  int64_t Credits() { return DATA(rig_.API().GetMyAgentWithResponse({})).Credits; }
  api::Contract Contract(const std::string& id) {
    auto page = ANSWER(rig_.API().GetContractsWithResponse({}, {.Limit = 20}));
    for (auto& c : page.Data) {
      if (c.ID == id) return c;
    }
    throw std::runtime_error("contract " + id + " not listed");
  }
  // The market's recent transactions by `ship`; a ship of the agent must be there.
  std::vector<api::MarketTransaction> Transactions(const std::string& waypoint,
                                                   const std::string& ship) {
    api::Market m = DATA(rig_.API().GetMarketWithResponse({}, rig_.SystemSymbol(), waypoint));
    if (!m.Transactions) throw std::runtime_error("no transactions shown at " + waypoint);
    std::vector<api::MarketTransaction> out;
    for (auto& t : *m.Transactions) {
      if (t.ShipSymbol == ship) out.push_back(t);
    }
    return out;
  }

  nlohmann::json SimStats() { return CALL(rig_.SimGet("/_sim/stats")); }

  std::vector<TradeRow> TradeRows(const std::string& ship) {
    std::vector<TradeRow> rows;
    CALL(rig_.Database().Query({},
                               "SELECT waypoint_symbol, trade_symbol, type, units, price_per_unit, "
                               "total_price FROM trade_history WHERE ship_symbol = ? ORDER BY id",
                               {ship}, [&](const db::Row& r) {
                                 rows.push_back({r.Text(0), r.Text(1), r.Text(2), int(r.Int(3)),
                                                 int(r.Int(4)), int(r.Int(5))});
                                 return core::Ok();
                               }));
    return rows;
  }

  // A good the headquarters' market buys and sells in lots of at least `units`, an
  // exchanged one if there is one; empty when there is none.
  std::string HeadquartersGood(int units) {
    api::Market market =
        DATA(rig_.API().GetMarketWithResponse({}, rig_.SystemSymbol(), rig_.Headquarters()));
    std::string good;
    for (const auto& g : market.TradeGoods.value_or(std::vector<api::MarketTradeGood>{})) {
      if (g.Symbol == "FUEL" || g.TradeVolume < units || g.Type == "IMPORT") continue;
      if (good.empty() || g.Type == "EXCHANGE") good = g.Symbol;
    }
    return good;
  }

  // The agent's purchases and sales in the sim's ledger, as trade history rows made at
  // `waypoint`.
  std::vector<TradeRow> LedgerTrades(const std::string& agent, const std::string& waypoint) {
    nlohmann::json ledger = CALL(rig_.SimGet("/_sim/ledger?agent=" + agent))["data"];
    std::vector<TradeRow> out;
    for (const auto& e : ledger["entries"]) {
      const std::string kind = e["kind"];
      if (kind != "purchase" && kind != "sale") continue;
      out.push_back({waypoint, e["good"], kind == "purchase" ? "PURCHASE" : "SELL",
                     e["units"].get<int>(), e["pricePerUnit"].get<int>(),
                     std::abs(e["amount"].get<int>())});
    }
    return out;
  }

  // Records at ERROR level: a failed action, arrival or navigation of the runner, or a
  // call the dispatcher gave up on.
  std::vector<std::string> ErrorsLogged() const {
    std::vector<std::string> errors;
    for (const auto& l : rig_.LogOutput().Lines()) {
      if (l.find("\"level\":\"ERROR\"") != std::string::npos) errors.push_back(l);
    }
    return errors;
  }

  app::testing::SimRig rig_;
  ScriptedProvider provider_;
  ShipRunner* runner_ = nullptr;
};

Action Navigate(const std::string& to) {
  return {.Type = ActionType::kNavigate, .Destination = to};
}
Action Trade(const ActionType& type, const std::string& good, int units) {
  return {.Type = type, .Good = good, .Units = units};
}

// Flies to a market, scans it, buys in two batches, flies to a market that imports the
// good and sells it there. The money the game moved must be what the trade history
// says plus the fuel the arrivals bought.
TEST_F(RunnerSimTest, BuysAtOneMarketAndSellsAtAnother) {
  Join("TRADER");
  const std::string ship = "TRADER-1";
  const std::string probe = "TRADER-2";
  // A trade volume and a half of the good: two purchases and two sales, all in the
  // frigate's hold.
  constexpr int kHold = 40;

  // What each market trades, as the public listing says (prices need a ship there).
  std::map<std::string, std::set<std::string>> trades, imports, exports;
  for (const auto& w : rig_.Waypoints()) {
    if (!HasTrait(w, "MARKETPLACE")) continue;
    api::Market m = DATA(rig_.API().GetMarketWithResponse({}, rig_.SystemSymbol(), w.Symbol));
    for (const auto* list : {&m.Exports, &m.Imports, &m.Exchange}) {
      for (const auto& g : *list) trades[w.Symbol].insert(g.Symbol);
    }
    for (const auto& g : m.Imports) imports[w.Symbol].insert(g.Symbol);
    for (const auto& g : m.Exports) exports[w.Symbol].insert(g.Symbol);
  }
  // The nearest importer of `good` other than `from`.
  auto importer = [&](const std::string& from, const std::string& good) -> std::string {
    std::string best;
    for (const auto& [wp, goods] : imports) {
      if (wp == from || !goods.count(good)) continue;
      if (best.empty() || Distance(At(from), At(wp)) < Distance(At(from), At(best))) best = wp;
    }
    return best;
  };
  // Market A: the nearest one to headquarters, other than headquarters, with an
  // export someone else imports.
  std::string a;
  for (const auto& entry : exports) {
    const std::string& wp = entry.first;  // a plain name: lambdas cannot capture bindings
    const auto& goods = entry.second;
    if (wp == rig_.Headquarters()) continue;
    bool sellable = std::any_of(goods.begin(), goods.end(), [&](const std::string& g) {
      return g != "FUEL" && !importer(wp, g).empty();
    });
    if (sellable && (a.empty() || Distance(At(rig_.Headquarters()), At(wp)) <
                                      Distance(At(rig_.Headquarters()), At(a))))
      a = wp;
  }
  ASSERT_FALSE(a.empty()) << "no market exports a good another market imports";

  // The probe waits at A, so that A's transactions stay visible after the trader left.
  CALL(rig_.API().OrbitShipWithResponse({}, probe));
  api::NavFuelData parked = DATA(rig_.API().NavigateShipWithResponse({}, probe, a));

  StartRunner(ship);
  const int64_t credits_before = Credits();

  ASSERT_TRUE(provider_.Run({Navigate(a), {.Type = ActionType::kGetMarket}}));

  // The scan stored one price row per good A trades.
  auto prices = CALL(rig_.Markets().GetPricesAtWaypoint({}, a));
  std::set<std::string> scanned;
  for (const auto& p : prices) scanned.insert(p.TradeSymbol);
  EXPECT_EQ(scanned, trades[a]);

  // The good: an export of A, and its importer B. The trader buys a volume and a half,
  // or as much as the hold takes.
  std::string good, b;
  int volume = 0;
  for (const auto& p : prices) {
    if (p.Type != "EXPORT" || p.TradeSymbol == "FUEL" || p.TradeVolume < 2) continue;
    std::string to = importer(a, p.TradeSymbol);
    if (to.empty()) continue;
    if (b.empty() || Distance(At(a), At(to)) < Distance(At(a), At(b))) {
      good = p.TradeSymbol;
      b = to;
      volume = p.TradeVolume;
    }
  }
  ASSERT_FALSE(good.empty()) << "no export of " << a << " is imported elsewhere";
  const int units = std::min(kHold, volume + volume / 2);

  ASSERT_TRUE(provider_.Run({Trade(ActionType::kBuy, good, units),
                             Navigate(b),
                             {.Type = ActionType::kGetMarket},
                             Trade(ActionType::kSell, good, units)}));

  // Where the game has the ship, and what it holds.
  api::Ship after = Ship(ship);
  EXPECT_EQ(after.Nav.WaypointSymbol, b);
  EXPECT_EQ(after.Nav.Status, "DOCKED");
  for (const auto& item : after.Cargo.Inventory) EXPECT_NE(item.Symbol, good) << item.Units;
  EXPECT_EQ(runner_->WaypointSymbol(), b);

  // The trade history holds the game's own transactions: the purchases at A cut to
  // A's trade volume of the good, the sales at B (scanned on arrival) to B's.
  const int sale_volume = [&] {
    for (const auto& p : CALL(rig_.Markets().GetPricesAtWaypoint({}, b))) {
      if (p.TradeSymbol == good) return p.TradeVolume;
    }
    return 0;
  }();
  ASSERT_GT(sale_volume, 0);
  std::vector<std::pair<std::string, int>> want;
  for (int left = units; left > 0; left -= volume) {
    want.emplace_back("PURCHASE", std::min(left, volume));
  }
  for (int left = units; left > 0; left -= sale_volume) {
    want.emplace_back("SELL", std::min(left, sale_volume));
  }
  std::vector<TradeRow> rows = TradeRows(ship);
  std::vector<std::pair<std::string, int>> kinds;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Good, good);
    EXPECT_EQ(r.Waypoint, r.Type == "SELL" ? b : a);
    kinds.emplace_back(r.Type, r.Units);
  }
  EXPECT_EQ(kinds, want);

  // The probe's short hop ended long before the trader's two flights did.
  std::this_thread::sleep_until(parked.Nav.Route.Arrival);
  api::Ship waiting = Ship(probe);
  ASSERT_EQ(waiting.Nav.WaypointSymbol, a);
  ASSERT_NE(waiting.Nav.Status, "IN_TRANSIT");
  std::vector<api::MarketTransaction> game_trades;
  int64_t fuel_paid = 0;
  for (const std::string& wp : {a, b}) {
    for (const auto& t : Transactions(wp, ship)) {
      if (t.TradeSymbol == "FUEL") {
        fuel_paid += t.TotalPrice;
      } else {
        game_trades.push_back(t);
      }
    }
  }
  ASSERT_EQ(game_trades.size(), rows.size());
  int64_t bought = 0, sold = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Type, game_trades[i].Type);
    EXPECT_EQ(rows[i].Units, game_trades[i].Units);
    EXPECT_EQ(rows[i].PricePerUnit, game_trades[i].PricePerUnit);
    EXPECT_EQ(rows[i].TotalPrice, game_trades[i].TotalPrice);
    (rows[i].Type == "SELL" ? sold : bought) += rows[i].TotalPrice;
  }
  // The flights burnt fuel, but the tank stayed above half: no arrival bought any.
  EXPECT_EQ(fuel_paid, 0);
  EXPECT_LT(after.Fuel.Current, after.Fuel.Capacity);
  EXPECT_GE(after.Fuel.Current, after.Fuel.Capacity / 2);

  const int64_t credits_after = Credits();
  EXPECT_EQ(credits_after - credits_before, sold - bought - fuel_paid);
  EXPECT_EQ(provider_.Credits(), credits_after);

  // Arrival at A, scan, purchase, arrival at B, scan, sale: none of them left a
  // cooldown.
  const std::vector<ShipState> flight = {ShipState::kNavigating, ShipState::kArrived,
                                         ShipState::kActing, ShipState::kIdle};
  const std::vector<ShipState> action = {ShipState::kActing, ShipState::kIdle};
  std::vector<ShipState> expected;
  for (const auto* step : {&flight, &action, &action, &flight, &action, &action}) {
    expected.insert(expected.end(), step->begin(), step->end());
  }
  EXPECT_EQ(provider_.StateNames(), expected);
  EXPECT_TRUE(ErrorsLogged().empty());
}

// A mining ship at an asteroid extracts until its hold is full. Between extractions the
// runner waits out the reactor's cooldown, so the game never refuses one.
TEST_F(RunnerSimTest, ExtractsUntilTheHoldIsFull) {
  Join("MINER");
  const std::string ship = "MINER-1";
  api::Ship miner = Ship(ship);
  ASSERT_TRUE(std::any_of(miner.Mounts.begin(), miner.Mounts.end(), [](const api::ShipMount& m) {
    return m.Symbol.find("MINING_LASER") != std::string::npos;
  }));
  ASSERT_EQ(miner.Cargo.Units, 0);
  const int capacity = miner.Cargo.Capacity;
  ASSERT_GT(capacity, 0);

  std::string rock;
  for (const auto& w : rig_.Waypoints()) {
    if (w.Type == "ENGINEERED_ASTEROID") rock = w.Symbol;
  }
  ASSERT_FALSE(rock.empty());

  StartRunner(ship);
  ASSERT_TRUE(provider_.Run({Navigate(rock)}));
  const size_t states_before = provider_.States().size();

  // Each laser shot yields at least one unit, so this many always fill the hold; a
  // shot into a full hold would be refused, so the test asks for one at a time.
  int extractions = 0;
  while (!provider_.CargoFull() && extractions < capacity) {
    ASSERT_TRUE(provider_.Run({{.Type = ActionType::kExtract}}));
    ++extractions;
  }

  api::Ship full = Ship(ship);
  EXPECT_EQ(full.Nav.WaypointSymbol, rock);
  EXPECT_EQ(full.Cargo.Units, capacity);
  EXPECT_GE(extractions, 2);

  // Every extraction the game saw succeeded; none met a running cooldown.
  nlohmann::json calls = SimStats()["calls"];
  EXPECT_EQ(calls["byRoute"]["POST /v2/my/ships/{ship}/extract"],
            nlohmann::json({{"201", extractions}}))
      << calls.dump();
  EXPECT_FALSE(calls["refusalsByCode"].contains("4000")) << calls.dump();
  // The asteroid sells no fuel, as the waypoint cache knows: its arrival made no refuel
  // call (the game would only have refused it).
  ASSERT_FALSE(HasTrait(At(rock), "MARKETPLACE"));
  EXPECT_FALSE(calls["byRoute"].contains("POST /v2/my/ships/{ship}/refuel")) << calls.dump();

  // Each extraction went ACTING, then COOLDOWN until its expiry, then IDLE.
  std::vector<ScriptedProvider::StateNotice> states = provider_.States();
  ASSERT_EQ(states.size(), states_before + 3 * size_t(extractions));
  for (size_t i = states_before; i < states.size(); i += 3) {
    EXPECT_EQ(states[i].State, ShipState::kActing);
    EXPECT_EQ(states[i + 1].State, ShipState::kCooldown);
    EXPECT_FALSE(states[i + 1].Cooldown.empty());
    EXPECT_EQ(states[i + 2].State, ShipState::kIdle);
  }
  EXPECT_TRUE(ErrorsLogged().empty());
}

// The starting contract, accepted directly, is supplied by buying its good at its
// destination, delivered and fulfilled by the runner; the game pays the fulfilment.
TEST_F(RunnerSimTest, DeliversAndFulfilsAContract) {
  api::RegisterData joined = Join("CONTRACTOR");
  const std::string ship = "CONTRACTOR-1";
  const std::string id = joined.Contract.ID;

  const int64_t credits_offered = Credits();
  api::AgentContractData accepted = DATA(rig_.API().AcceptContractWithResponse({}, id));
  ASSERT_TRUE(accepted.Contract.Terms.Deliver && accepted.Contract.Terms.Deliver->size() == 1u);
  const api::ContractDeliverGood terms = accepted.Contract.Terms.Deliver->front();
  const api::ContractPayment pay = accepted.Contract.Terms.Payment;
  EXPECT_EQ(accepted.Agent.Credits, credits_offered + pay.OnAccepted);
  ASSERT_LE(terms.UnitsRequired, Ship(ship).Cargo.Capacity);

  StartRunner(ship);
  ASSERT_TRUE(provider_.Run({Navigate(terms.DestinationSymbol),
                             Trade(ActionType::kBuy, terms.TradeSymbol, terms.UnitsRequired),
                             {.Type = ActionType::kDeliverContract,
                              .Good = terms.TradeSymbol,
                              .Units = terms.UnitsRequired,
                              .ContractID = id}}));

  api::Contract delivered = Contract(id);
  ASSERT_TRUE(delivered.Terms.Deliver && delivered.Terms.Deliver->size() == 1u);
  EXPECT_EQ(delivered.Terms.Deliver->front().UnitsFulfilled, terms.UnitsRequired);
  EXPECT_FALSE(delivered.Fulfilled);
  api::Ship at = Ship(ship);
  EXPECT_EQ(at.Nav.WaypointSymbol, terms.DestinationSymbol);
  EXPECT_EQ(at.Cargo.Units, 0);
  EXPECT_EQ(runner_->Snapshot().CargoUnits, 0);  // the runner's hold follows the delivery

  const int64_t credits_delivered = Credits();
  ASSERT_TRUE(provider_.Run({{.Type = ActionType::kFulfillContract, .ContractID = id}}));

  EXPECT_TRUE(Contract(id).Fulfilled);
  const int64_t credits_paid = Credits();
  EXPECT_EQ(credits_paid - credits_delivered, pay.OnFulfilled);
  EXPECT_EQ(provider_.Credits(), credits_paid);
  EXPECT_TRUE(ErrorsLogged().empty());
}

// Halcyra's side on the timeline the sim runs on, at fifty times real time: a flight,
// a scan and a purchase carry the sim's virtual times into the ship's row and the trade
// history, and the one call per second of game time never meets the sim's limit of two.
class RunnerTimelineTest : public RunnerSimTest {
 protected:
  static constexpr double kRate = 50;
  RunnerTimelineTest() : RunnerSimTest(app::testing::SimTime::kTimeline, kRate) {}
};

TEST_F(RunnerTimelineTest, FliesAndTradesOnTheSimsVirtualTime) {
  Join("TIMELINE");
  const std::string ship = "TIMELINE-1";
  // The nearest market to headquarters, other than headquarters.
  std::string market;
  for (const auto& w : rig_.Waypoints()) {
    if (w.Symbol == rig_.Headquarters() || !HasTrait(w, "MARKETPLACE")) continue;
    if (market.empty() || Distance(At(rig_.Headquarters()), At(w.Symbol)) <
                              Distance(At(rig_.Headquarters()), At(market))) {
      market = w.Symbol;
    }
  }
  ASSERT_FALSE(market.empty());
  StartRunner(ship);
  ASSERT_TRUE(provider_.Run({Navigate(market), {.Type = ActionType::kGetMarket}}));
  std::string good;
  for (const auto& p : CALL(rig_.Markets().GetPricesAtWaypoint({}, market))) {
    if (p.Type == "EXPORT" && p.TradeSymbol != "FUEL") good = p.TradeSymbol;
  }
  ASSERT_FALSE(good.empty()) << market << " exports nothing";
  ASSERT_TRUE(provider_.Run({Trade(ActionType::kBuy, good, 1)}));
  EXPECT_TRUE(ErrorsLogged().empty());

  // Every stamp lies on the virtual timeline, months away from the real date.
  const core::TimePoint now = rig_.GameClock().Now();
  auto on_timeline = [&](core::TimePoint t) { return t <= now + 1s && t > now - 10min; };
  ASSERT_LT(now, *core::ParseRFC3339("2026-02-01T00:00:00Z"));

  // The row the arrival wrote names the arrival the sim announced, and its own stamp
  // is the database's 'now' on the same timeline.
  const api::Ship seen = Ship(ship);
  std::optional<core::TimePoint> row_arrival, row_updated;
  CALL(rig_.Database().QueryRow({}, "SELECT arrival_time, updated_at FROM ships WHERE symbol = ?",
                                {ship}, [&](const db::Row& r) -> core::Result<void> {
                                  auto arrival = r.OptTime(0);
                                  auto updated = r.Time(1);
                                  if (!arrival || !updated) return core::Fail("unreadable times");
                                  row_arrival = *arrival;
                                  row_updated = *updated;
                                  return core::Ok();
                                }));
  ASSERT_TRUE(row_arrival);
  EXPECT_EQ(*row_arrival, seen.Nav.Route.Arrival);
  EXPECT_TRUE(on_timeline(seen.Nav.Route.Arrival));
  ASSERT_TRUE(row_updated);
  EXPECT_TRUE(on_timeline(*row_updated)) << core::FormatRFC3339(*row_updated);

  // The purchase: the sim's transaction and the stored record, both virtual.
  std::vector<api::MarketTransaction> sold = Transactions(market, ship);
  std::erase_if(sold, [&](const api::MarketTransaction& t) { return t.TradeSymbol != good; });
  ASSERT_EQ(sold.size(), 1u);
  EXPECT_TRUE(on_timeline(sold[0].Timestamp));
  std::optional<core::TimePoint> recorded;
  CALL(rig_.Database().QueryRow({},
                                "SELECT transacted_at FROM trade_history WHERE ship_symbol = ? "
                                "AND trade_symbol = ?",
                                {ship, good}, [&](const db::Row& r) -> core::Result<void> {
                                  auto t = r.Time(0);
                                  if (!t) return core::Fail("unreadable time");
                                  recorded = *t;
                                  return core::Ok();
                                }));
  ASSERT_TRUE(recorded);
  EXPECT_LE(*recorded - sold[0].Timestamp, 5s);
  EXPECT_LE(sold[0].Timestamp - *recorded, 5s);

  // No call of the runner met the sim's rate limit.
  nlohmann::json stats = SimStats();
  for (const auto& [route, statuses] : stats["calls"]["byRoute"].items()) {
    EXPECT_FALSE(statuses.contains("429")) << route;
  }
  EXPECT_EQ(rig_.LogOutput().Text().find("429 rate limited"), std::string::npos);
}

// A runner that believes its ship elsewhere is sent to where the ship already is. The
// game answers "already at the destination" once; from then on the runner is where the
// game has its ship, so a strategy that follows the runner's waypoint does not ask for
// the same flight again, and the next action works at the right place.
TEST_F(RunnerSimTest, AlreadyAtTheDestinationCorrectsAStaleWaypoint) {
  Join("STALE");
  const std::string ship = "STALE-1";
  api::Ship start = Ship(ship);
  ASSERT_EQ(start.Nav.WaypointSymbol, rig_.Headquarters());
  ASSERT_TRUE(HasTrait(At(rig_.Headquarters()), "MARKETPLACE"));
  const std::string elsewhere = NearestToHeadquarters();
  ASSERT_FALSE(elsewhere.empty());
  StartRunner(ship, [&](ShipStatus& s) { s.Waypoint = elsewhere; });

  // What a strategy does: fly to the market unless the ship is there, then scan it.
  for (int round = 0; round < 3; ++round) {
    const std::string dest = rig_.Headquarters();
    if (runner_->WaypointSymbol() != dest) {
      ASSERT_TRUE(provider_.Run({Navigate(dest)}));
    } else {
      ASSERT_TRUE(provider_.Run({{.Type = ActionType::kGetMarket}}));
    }
  }

  EXPECT_EQ(runner_->WaypointSymbol(), Ship(ship).Nav.WaypointSymbol);
  EXPECT_EQ(runner_->WaypointSymbol(), rig_.Headquarters());
  nlohmann::json calls = SimStats()["calls"];
  EXPECT_EQ(calls["byRoute"]["POST /v2/my/ships/{ship}/navigate"], nlohmann::json({{"400", 1}}))
      << calls.dump();
  EXPECT_EQ(calls["refusalsByCode"]["4204"], 1) << calls.dump();
  // The scans ran at the ship's market and stored its prices.
  EXPECT_FALSE(CALL(rig_.Markets().GetPricesAtWaypoint({}, rig_.Headquarters())).empty());
  EXPECT_TRUE(ErrorsLogged().empty());
}

// A trade whose answer is lost, or comes back undecodable, may or may not have been
// made. The runner tells from its cargo and the market's transactions: one the game
// made is recorded once, at the market's price, and one it did not make is not. The
// game's ledger and the trade history then agree trade by trade.
TEST_F(RunnerSimTest, ATradeWithoutAnAnswerIsRecordedOnceWhenTheGameMadeIt) {
  Join("ONCE");
  const std::string ship = "ONCE-1";
  constexpr int kUnits = 5;
  const std::string good = HeadquartersGood(kUnits);
  ASSERT_FALSE(good.empty());
  StartRunner(ship);
  ASSERT_TRUE(provider_.Run({{.Type = ActionType::kGetMarket}}));

  struct Case {
    std::string Name;
    ActionType Type;
    std::string Path;
    std::string Mode;
    bool Made;  // whether the game performed it
  };
  const Case cases[] = {
      {"a purchase made, its answer lost", ActionType::kBuy, "/v2/my/ships/*/purchase",
       "perform_then_drop", true},
      {"a purchase not made, its answer half", ActionType::kBuy, "/v2/my/ships/*/purchase",
       "malformed", false},
      {"a sale made, its answer lost", ActionType::kSell, "/v2/my/ships/*/sell",
       "perform_then_drop", true},
      {"a sale not made, its answer half", ActionType::kSell, "/v2/my/ships/*/sell", "malformed",
       false},
  };
  int recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ArmFault(c.Path, c.Mode);
    const int held_before = runner_->Snapshot().CargoUnits;
    provider_.Run({Trade(c.Type, good, kUnits)});
    const int moved = c.Type == ActionType::kBuy ? kUnits : -kUnits;
    EXPECT_EQ(Ship(ship).Cargo.Units, held_before + (c.Made ? moved : 0));
    recorded += c.Made;
    EXPECT_EQ(static_cast<int>(TradeRows(ship).size()), recorded);
    // The faulted call was made once: the sim answered no second purchase or sale.
    nlohmann::json rules = CALL(rig_.SimGet("/_sim/faults"));
    EXPECT_EQ(rules["data"]["rules"][0]["remaining"], 0) << rules.dump();
  }

  // Trade by trade, the ledger's purchases and sales are the trade history's rows.
  const std::vector<TradeRow> from_ledger = LedgerTrades("ONCE", rig_.Headquarters());
  EXPECT_EQ(TradeRows(ship), from_ledger);
  EXPECT_EQ(from_ledger.size(), 2u);
}

// The hold the runner believes in can be stale when a purchase's answer is lost (a
// change it did not count): the market's record of the purchase decides, and the
// purchase is recorded once all the same.
TEST_F(RunnerSimTest, ALostPurchaseIsRecordedEvenWhenTheRunnersHoldWasStale) {
  Join("HOLD");
  const std::string ship = "HOLD-1";
  constexpr int kUnits = 5;
  const std::string good = HeadquartersGood(kUnits);
  ASSERT_FALSE(good.empty());
  ASSERT_EQ(Ship(ship).Cargo.Units, 0);
  StartRunner(ship, [](ShipStatus& s) { s.CargoUnits = 2 * kUnits; });

  ArmFault("/v2/my/ships/*/purchase", "perform_then_drop");
  ASSERT_TRUE(provider_.Run({Trade(ActionType::kBuy, good, kUnits)}));

  EXPECT_EQ(Ship(ship).Cargo.Units, kUnits);
  EXPECT_EQ(runner_->Snapshot().CargoUnits, kUnits);
  const std::vector<TradeRow> from_ledger = LedgerTrades("HOLD", rig_.Headquarters());
  ASSERT_EQ(from_ledger.size(), 1u);
  EXPECT_EQ(TradeRows(ship), from_ledger);
}

// A purchase the game made whose answer is lost just as the fleet stops is settled all
// the same: the reads that tell it happened are not cut short by the stop, and the
// purchase is recorded before the runner ends.
TEST_F(RunnerSimTest, APurchaseLostAsTheFleetStopsIsStillRecorded) {
  Join("LATE");
  const std::string ship = "LATE-1";
  constexpr int kUnits = 5;
  const std::string good = HeadquartersGood(kUnits);
  ASSERT_FALSE(good.empty());
  StartRunner(ship);
  ASSERT_TRUE(provider_.Run({{.Type = ActionType::kGetMarket}}));
  // The purchase is made and its answer dropped; the first read of the ship that
  // follows hangs long enough for the stop to come while it is on its way.
  CALL(rig_.SimPost("/_sim/faults", {{"rules",
                                      {{{"method", "POST"},
                                        {"path", "/v2/my/ships/*/purchase"},
                                        {"count", 1},
                                        {"mode", "perform_then_drop"}},
                                       {{"method", "GET"},
                                        {"path", "/v2/my/ships/*"},
                                        {"count", 1},
                                        {"mode", "hang"},
                                        {"hang_ms", 1000}}}}}));
  provider_.Give({Trade(ActionType::kBuy, good, kUnits)});
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (LedgerTrades("LATE", rig_.Headquarters()).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the purchase was never made";
    std::this_thread::sleep_for(10ms);
  }
  rig_.StopRunners();

  nlohmann::json rules = CALL(rig_.SimGet("/_sim/faults"));
  EXPECT_EQ(rules["data"]["rules"][1]["remaining"], 0) << rules.dump();  // the read hung
  const std::vector<TradeRow> from_ledger = LedgerTrades("LATE", rig_.Headquarters());
  ASSERT_EQ(from_ledger.size(), 1u);
  EXPECT_EQ(TradeRows(ship), from_ledger);
}

// A dock on arrival whose answer does not decode leaves the runner unsure where its ship
// is and how: it reads the ship again before it chooses its next action, instead of
// planning from a picture the game may not share.
TEST_F(RunnerSimTest, AnUndecodableAnswerHasTheShipReadAgain) {
  Join("UNSURE");
  const std::string ship = "UNSURE-1";
  const std::string elsewhere = NearestToHeadquarters();
  ASSERT_FALSE(elsewhere.empty());
  StartRunner(ship);
  ArmFault("/v2/my/ships/*/dock", "malformed");
  ASSERT_TRUE(provider_.Run({Navigate(elsewhere)}));

  const std::string log = rig_.LogOutput().Text();
  const size_t failed = log.find("arrival handling failed");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_NE(log.find("ship re-read from the game", failed), std::string::npos);
  api::Ship game = Ship(ship);
  const ShipStatus believed = runner_->Snapshot();
  EXPECT_EQ(believed.Waypoint, game.Nav.WaypointSymbol);
  EXPECT_EQ(believed.NavStatus, game.Nav.Status);
  EXPECT_EQ(believed.FuelCurrent, game.Fuel.Current);
}

}  // namespace
}  // namespace ship
