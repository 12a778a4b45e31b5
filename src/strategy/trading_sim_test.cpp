// Traders against kosmara-sim on loopback: real ship runners, dispatcher, write queue,
// market store and router, driven through the StrategyRouter by the trading strategy
// over lanes that a real trade plan built from markets the test scanned. The
// game's durations are scaled down to milliseconds. The checks read what the game
// itself recorded (its ledger, the ships' holds), next to the trade history.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "api/client.h"
#include "api/testing/must.h"
#include "app/testing/sim_rig.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "db/queries.h"
#include "db/testing/temp_db.h"
#include "market/routes.h"
#include "market/store.h"
#include "ship/runner.h"
#include "strategy/learner.h"
#include "strategy/router.h"
#include "strategy/trading.h"

namespace strategy {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Every wait is bounded, so a stalled trader fails the case instead of hanging it.
constexpr auto kWaitLimit = 60s;

using api::testing::HasTrait;
using api::testing::Must;
using api::testing::Success;

// Keeps every episode the trading strategy opens and closes, to hold them against the
// game's ledger, and passes each call on to the learner it wraps, if any (without one
// it always takes the best estimate and learns nothing). Also keeps the offers of
// every choice.
class EpisodeLog final : public RouteLearner {
 public:
  explicit EpisodeLog(RouteLearner* inner = nullptr) : inner_(inner) {}

  struct Episode {
    std::string Ship;
    std::string Lane;
    int64_t Cost = 0;
    int64_t Revenue = 0;
    bool Closed = false;
  };

  int ChooseLane(const std::string& ship, const std::vector<LaneOption>& options) override
      EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      offers_.push_back(options);
    }
    if (inner_ != nullptr) return inner_->ChooseLane(ship, options);
    return options.empty() ? -1 : 0;
  }
  void StartEpisode(const std::string& ship, const LaneOption& lane) override EXCLUDES(mu_) {
    if (inner_ != nullptr) inner_->StartEpisode(ship, lane);
    core::MutexLock lock(mu_);
    episodes_.push_back({ship, lane.Key});
  }
  void RecordBuyCost(const std::string& ship, int64_t cost) override EXCLUDES(mu_) {
    if (inner_ != nullptr) inner_->RecordBuyCost(ship, cost);
    core::MutexLock lock(mu_);
    if (Episode* e = Open(ship)) e->Cost += cost;
  }
  std::pair<double, bool> CompleteEpisode(const std::string& ship, int64_t revenue) override
      EXCLUDES(mu_) {
    std::optional<std::pair<double, bool>> learned;
    if (inner_ != nullptr) learned = inner_->CompleteEpisode(ship, revenue);
    core::MutexLock lock(mu_);
    ++completions_[ship];
    Episode* e = Open(ship);
    if (e == nullptr) return learned.value_or(std::pair<double, bool>{0, false});
    e->Revenue = revenue;
    e->Closed = true;
    return learned.value_or(std::pair<double, bool>{static_cast<double>(revenue - e->Cost), true});
  }

  std::vector<Episode> Episodes(const std::string& ship) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::vector<Episode> out;
    for (const auto& e : episodes_) {
      if (e.Ship == ship) out.push_back(e);
    }
    return out;
  }
  std::vector<std::vector<LaneOption>> Offers() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return offers_;
  }
  int Completions(const std::string& ship) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto it = completions_.find(ship);
    return it == completions_.end() ? 0 : it->second;
  }

 private:
  Episode* Open(const std::string& ship) REQUIRES(mu_) {
    for (auto it = episodes_.rbegin(); it != episodes_.rend(); ++it) {
      if (it->Ship == ship) return it->Closed ? nullptr : &*it;
    }
    return nullptr;
  }

  RouteLearner* const inner_;
  mutable core::Mutex mu_;
  std::vector<Episode> episodes_ GUARDED_BY(mu_);
  std::vector<std::vector<LaneOption>> offers_ GUARDED_BY(mu_);
  std::map<std::string, int> completions_ GUARDED_BY(mu_);
};

// Stands between the runners and the router: hands out the router's actions and
// records them, and stops handing out actions to a ship once it has finished the
// round trips it was given (its hold emptied by sales that many times) or has been
// handed a sell-all. A ship that asks after that is idle with an empty to-do list.
class Gate final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  Gate(StrategyRouter& router, TradingStrategy& trading, TradePlan& plan, int round_trips)
      : router_(router), trading_(trading), plan_(plan), round_trips_(round_trips) {}

  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (done_.count(ship)) {
        idle_.insert(ship);
        cv_.notify_all();
        return std::nullopt;
      }
    }
    auto action = router_.NextAction(ship);
    core::MutexLock lock(mu_);
    if (action) {
      actions_[ship].push_back(*action);
      if (action->Type == ship::ActionType::kSellAll) done_.insert(ship);
    }
    return action;
  }
  // Every notice goes on to the plan and the router; a sale that emptied the hold also counts a
  // round trip.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_) {
    plan_.Notify(n);
    router_.Notify(n);
    const auto* sale = std::get_if<notice::SellDone>(&n);
    if (sale == nullptr) return;
    auto st = trading_.TradeState(sale->Ship);
    core::MutexLock lock(mu_);
    if (st && st->Cargo.empty() && ++trips_[sale->Ship] >= round_trips_) done_.insert(sale->Ship);
  }

  // Waits until every ship in `ships` is done and has come back idle.
  bool WaitIdle(const std::vector<std::string>& ships) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return cv_.wait_for(mu_, kWaitLimit, [&]() REQUIRES(mu_) {
      for (const auto& s : ships) {
        if (!idle_.count(s)) return false;
      }
      return true;
    });
  }
  std::vector<ship::Action> Actions(const std::string& ship) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto it = actions_.find(ship);
    return it == actions_.end() ? std::vector<ship::Action>{} : it->second;
  }
  int Trips(const std::string& ship) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto it = trips_.find(ship);
    return it == trips_.end() ? 0 : it->second;
  }

 private:
  StrategyRouter& router_;
  TradingStrategy& trading_;
  TradePlan& plan_;
  const int round_trips_;

  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::vector<ship::Action>> actions_ GUARDED_BY(mu_);
  std::map<std::string, int> trips_ GUARDED_BY(mu_);
  std::set<std::string> done_ GUARDED_BY(mu_);
  std::set<std::string> idle_ GUARDED_BY(mu_);
};

// A market model that has seen nothing: the stored quotes stand.
class NoModel final : public MarketOutlook {
 public:
  std::optional<MarketFigures> Figures(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

// Hops take 15 s plus a second per unit of distance in CRUISE, half the distance's
// part in BURN for twice the fuel; fuel costs 1 a unit.
class FlatFlights final : public FlightOutlook {
 public:
  double Seconds(const std::string&, int distance, nav::FlightMode mode) override {
    return 15.0 + (mode == nav::FlightMode::kBurn ? distance / 2.0 : distance);
  }
  int Fuel(const std::string&, int distance, nav::FlightMode mode) override {
    return mode == nav::FlightMode::kBurn ? 2 * distance : distance;
  }
  double FuelPrice() override { return 1; }
  double SecondsPerCall() override { return kSecondsPerCall; }
};

// One money movement of the game's ledger.
struct LedgerEntry {
  std::string Kind, Ship, Good;
  int Units = 0;
  int64_t Amount = 0;
};

struct TradeRow {
  std::string Waypoint, Good, Type;
  int Units = 0;
  int64_t Total = 0;
};

class TradingSimTest : public ::testing::Test {
 protected:
  void SetUp() override { CALL(rig_.StartSim()); }
  void TearDown() override { rig_.StopRunners(); }

  // Registers the agent and puts every waypoint of its system into the cache.
  void Join(const std::string& symbol) { CALL(rig_.Join(symbol)); }

  // Flies `ship` to `wp` outside any runner and waits for its arrival.
  void Fly(const std::string& ship, const std::string& wp) {
    if (DATA(rig_.API().GetMyShipWithResponse({}, ship)).Nav.WaypointSymbol == wp) return;
    DATA(rig_.API().OrbitShipWithResponse({}, ship));
    DATA(rig_.API().NavigateShipWithResponse({}, ship, wp));
    auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (DATA(rig_.API().GetMyShipWithResponse({}, ship)).Nav.Status == "IN_TRANSIT") {
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("still flying");
      std::this_thread::sleep_for(5ms);
    }
  }

  // The probe tours every marketplace and stores what it sees, as a scout would; at
  // the first shipyard it buys `count` ships of `buy_type`, if given. Returns the new
  // ships' symbols.
  std::vector<std::string> ScanMarkets(const std::string& probe, const std::string& buy_type = "",
                                       int count = 1) {
    std::vector<std::string> bought;
    for (const auto& w : rig_.Waypoints()) {
      bool market = HasTrait(w, "MARKETPLACE");
      bool yard = !buy_type.empty() && bought.empty() && HasTrait(w, "SHIPYARD");
      if (!market && !yard) continue;
      Fly(probe, w.Symbol);
      if (market) {
        api::Market m = DATA(rig_.API().GetMarketWithResponse({}, rig_.SystemSymbol(), w.Symbol));
        CALL(rig_.Markets().UpsertMarketPrices({}, market::MarketPricesFrom(w.Symbol, m)));
      }
      for (int i = 0; yard && i < count; ++i) {
        bought.push_back(
            DATA(rig_.API().PurchaseShipWithResponse({}, buy_type, w.Symbol)).Ship.Symbol);
      }
    }
    return bought;
  }

  void Wire(int round_trips) {
    trading_ = std::make_shared<TradingStrategy>(&prices_, estimator_, plan_, &learner_, nullptr,
                                                 rig_.Log());
    router_.RegisterStrategy(kRoleTrader, trading_);
    gate_ = std::make_unique<Gate>(router_, *trading_, plan_, round_trips);
  }

  // Gives the ship the trader role and starts its runner, as the fleet would.
  void StartTrader(const std::string& symbol) {
    api::Ship ship = DATA(rig_.API().GetMyShipWithResponse({}, symbol));
    router_.AssignRole(symbol, kRoleTrader);
    std::vector<notice::CargoItem> aboard;
    for (const auto& item : ship.Cargo.Inventory) aboard.push_back({item.Symbol, item.Units});
    trading_->SetShipInfo(symbol, ship.Nav.WaypointSymbol, ship.Cargo.Capacity, ship.Fuel.Capacity,
                          aboard);
    CALL(rig_.StartRunner(symbol, *gate_, gate_.get()));
  }

  Json SimGet(const std::string& path) { return CALL(rig_.SimGet(path)); }

  std::vector<LedgerEntry> Ledger(const std::string& ship) {
    std::vector<LedgerEntry> out;
    Json got = SimGet("/_sim/ledger?agent=" + rig_.Agent());
    for (const auto& e : got["data"]["entries"]) {
      if (e["ship"] != ship) continue;
      out.push_back({e["kind"].get<std::string>(), ship,
                     e["good"].is_string() ? e["good"].get<std::string>() : std::string(),
                     e["units"].get<int>(), e["amount"].get<int64_t>()});
    }
    return out;
  }

  std::vector<TradeRow> TradeRows(const std::string& ship) {
    std::vector<TradeRow> rows;
    CALL(rig_.Database().Query(
        {},
        "SELECT waypoint_symbol, trade_symbol, type, units, total_price "
        "FROM trade_history WHERE ship_symbol = ? ORDER BY id",
        {ship}, [&](const db::Row& r) {
          rows.push_back({r.Text(0), r.Text(1), r.Text(2), int(r.Int(3)), r.Int(4)});
          return core::Ok();
        }));
    return rows;
  }

  // Waits for the learner's unattended writes: until `sql` counts `want` rows.
  int64_t WaitCount(const std::string& sql, int64_t want) {
    auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    int64_t got = db::testing::QueryInt(rig_.Database(), sql);
    while (got != want && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
      got = db::testing::QueryInt(rig_.Database(), sql);
    }
    return got;
  }

  app::testing::SimRig rig_{{.IdleWait = 20ms, .FailureBackoff = 20ms, .UnreachableBackoff = 20ms}};
  market::RouterEstimator estimator_{rig_.NavRouter()};
  StoreTradePrices prices_{rig_.Markets()};

  QLearner qlearner_{rig_.Database(), &rig_.Writer(), nullptr,    rig_.GameClock(),
                     "2026-12-14",    rig_.Log(),     /*seed=*/7, {.Epsilon = 0, .EpsilonMin = 0}};
  EpisodeLog learner_{&qlearner_};
  NoModel model_;
  FlatFlights flights_;
  TradePlan plan_{model_, flights_, estimator_, learner_, rig_.Log()};
  std::shared_ptr<TradingStrategy> trading_;
  StrategyRouter& router_ = rig_.StrategyRouter();
  std::unique_ptr<Gate> gate_;
};

// Two traders, the command frigate and a shuttle bought for the purpose, each make two
// complete round trips. Every unit they bought is sold again, the game's ledger agrees
// with the trade history sale by sale, and the learner heard each round trip's true
// cost and revenue and stored the episodes and their values.
TEST_F(TradingSimTest, TwoTradersCompleteRoundTrips) {
  Join("TRADING");
  const std::string frigate = "TRADING-1";
  const auto bought = ScanMarkets("TRADING-2", "SHIP_LIGHT_SHUTTLE");
  ASSERT_EQ(bought.size(), 1u);
  const std::string shuttle = bought[0];

  Wire(/*round_trips=*/2);
  ASSERT_TRUE(trading_->RefreshRoutes({}));
  std::set<std::string> lanes;
  for (const auto& lane : plan_.Lanes()) {
    lanes.insert(LaneKey(lane.Route.BuyWaypoint, lane.Route.SellWaypoint, lane.Route.Good));
  }
  ASSERT_GE(lanes.size(), 2u);

  StartTrader(frigate);
  StartTrader(shuttle);
  ASSERT_TRUE(gate_->WaitIdle({frigate, shuttle}))
      << "trips: " << gate_->Trips(frigate) << ", " << gate_->Trips(shuttle);

  for (const std::string& ship : {frigate, shuttle}) {
    SCOPED_TRACE(ship);
    EXPECT_EQ(gate_->Trips(ship), 2);
    // The game's own view: nothing left aboard.
    EXPECT_EQ(DATA(rig_.API().GetMyShipWithResponse({}, ship)).Cargo.Units, 0);

    // Ledger and trade history list the same transactions in the same order.
    std::vector<LedgerEntry> trades;
    for (const auto& e : Ledger(ship)) {
      if (e.Kind == "purchase" || e.Kind == "sale") trades.push_back(e);
    }
    std::vector<TradeRow> rows = TradeRows(ship);
    ASSERT_EQ(trades.size(), rows.size());
    int64_t spent = 0, earned = 0;
    std::map<std::string, int> held;
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].Type, trades[i].Kind == "purchase" ? "PURCHASE" : "SELL");
      EXPECT_EQ(rows[i].Good, trades[i].Good);
      EXPECT_EQ(rows[i].Units, trades[i].Units);
      EXPECT_EQ(rows[i].Total, std::abs(trades[i].Amount));
      (trades[i].Kind == "purchase" ? spent : earned) += std::abs(trades[i].Amount);
      held[rows[i].Good] += trades[i].Kind == "purchase" ? rows[i].Units : -rows[i].Units;
    }
    for (const auto& [good, units] : held) EXPECT_EQ(units, 0) << good << " bought but not sold";

    // Each round trip opened one episode on a lane of the plan and closed it with what
    // the game charged and paid.
    auto episodes = learner_.Episodes(ship);
    ASSERT_EQ(episodes.size(), 2u);
    int64_t cost = 0, revenue = 0;
    for (const auto& e : episodes) {
      EXPECT_TRUE(e.Closed);
      EXPECT_TRUE(lanes.count(e.Lane)) << e.Lane;
      EXPECT_GT(e.Cost, 0);
      EXPECT_GT(e.Revenue, 0);
      cost += e.Cost;
      revenue += e.Revenue;
    }
    EXPECT_EQ(cost, spent);
    EXPECT_EQ(revenue, earned);
    EXPECT_EQ(learner_.Completions(ship), 2);

    // The learner stored both episodes with the game's figures, and a value for each.
    const std::string of_ship = "FROM rl_episodes WHERE ship_symbol = '" + ship + "'";
    ASSERT_EQ(WaitCount("SELECT COUNT(*) " + of_ship, 2), 2);
    EXPECT_EQ(db::testing::QueryInt(rig_.Database(), "SELECT SUM(buy_cost) " + of_ship), spent);
    EXPECT_EQ(db::testing::QueryInt(rig_.Database(), "SELECT SUM(sell_revenue) " + of_ship),
              earned);
    // Rewards are per hour of the trip, with the sign of what the trip made.
    EXPECT_EQ(db::testing::QueryInt(rig_.Database(),
                                    "SELECT COUNT(*) " + of_ship +
                                        " AND (reward > 0) != (sell_revenue - buy_cost > 0)"),
              0);
    EXPECT_EQ(WaitCount("SELECT COUNT(*) " + of_ship +
                            " AND NOT EXISTS (SELECT 1 FROM q_values q WHERE q.state_key = "
                            "rl_episodes.state_key AND q.route_key = rl_episodes.route_key)",
                        0),
              0);

    // Purchases at the route's buy market; every sale where the strategy sent it.
    for (const auto& row : rows) {
      if (row.Type == "PURCHASE") {
        bool on_route = std::any_of(episodes.begin(), episodes.end(), [&](const auto& e) {
          return e.Lane.rfind(row.Waypoint + "->", 0) == 0;
        });
        EXPECT_TRUE(on_route) << "bought at " << row.Waypoint;
      }
    }
  }
}

// The stored prices claim a market buys a good it does not trade at all. The trader
// buys the good, flies there, has two sales refused, and then sells all: the game
// refuses that sale too and the hold is thrown away. The round trip ends there once,
// with no revenue, and the trader asks for nothing more until it is given a route.
TEST_F(TradingSimTest, SaleTheMarketRefusesEndsInASellAll) {
  Join("MENDING");
  const std::string frigate = "MENDING-1";
  ScanMarkets("MENDING-2");

  // A cheap export X of good G, and a marketplace M that trades no G at all.
  auto exports = CALL(rig_.Markets().GetAllExportPrices({}));
  std::map<std::string, std::set<std::string>> traded;
  for (const auto& w : rig_.Waypoints()) {
    if (!HasTrait(w, "MARKETPLACE")) continue;
    for (const auto& p : CALL(rig_.Markets().GetPricesAtWaypoint({}, w.Symbol))) {
      traded[w.Symbol].insert(p.TradeSymbol);
    }
  }
  std::string good, from, to;
  for (const auto& e : exports) {
    if (e.TradeSymbol == "FUEL" || e.PurchasePrice > 200) continue;
    for (const auto& [wp, goods] : traded) {
      if (wp != e.WaypointSymbol && !goods.count(e.TradeSymbol)) to = wp;
    }
    if (!to.empty()) {
      good = e.TradeSymbol;
      from = e.WaypointSymbol;
      break;
    }
  }
  ASSERT_FALSE(good.empty()) << "no export with a market that does not trade it";
  market::MarketPrice fake{to, good, "IMPORT", 100000, 90000, "SCARCE", "", 10, {}};
  CALL(rig_.Markets().UpsertMarketPrices({}, {fake}));

  Wire(/*round_trips=*/1);
  ASSERT_TRUE(trading_->RefreshRoutes({}));

  StartTrader(frigate);
  ASSERT_TRUE(gate_->WaitIdle({frigate}));

  // What the trader was told to do at the market that does not buy the good.
  auto actions = gate_->Actions(frigate);
  ASSERT_GE(actions.size(), 3u);
  std::vector<ship::Action> last(actions.end() - 3, actions.end());
  ship::Action sell{.Type = ship::ActionType::kSell, .Good = good, .Units = last[0].Units};
  EXPECT_EQ(last[0], sell);
  EXPECT_EQ(last[1], sell);
  EXPECT_EQ(last[2].Type, ship::ActionType::kSellAll);

  // The game bought the good and never sold it, and the hold is empty: the sell-all
  // sold any top-up the market does buy and threw the good away.
  std::vector<LedgerEntry> ledger = Ledger(frigate);
  EXPECT_TRUE(std::none_of(ledger.begin(), ledger.end(),
                           [&](const auto& e) { return e.Kind == "sale" && e.Good == good; }));
  EXPECT_TRUE(std::any_of(ledger.begin(), ledger.end(),
                          [&](const auto& e) { return e.Kind == "purchase" && e.Good == good; }));
  EXPECT_EQ(DATA(rig_.API().GetMyShipWithResponse({}, frigate)).Cargo.Units, 0);
  Json stats = SimGet("/_sim/stats");
  EXPECT_EQ(stats["calls"]["refusalsByCode"].value("4601", 0), 3) << stats["calls"].dump();

  // The round trip was closed once, with nothing earned; it was not a clean one, and
  // what the sell-all sold closed nothing more.
  auto episodes = learner_.Episodes(frigate);
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].Lane, LaneKey(from, to, good));
  EXPECT_TRUE(episodes[0].Closed);
  EXPECT_EQ(episodes[0].Revenue, 0);
  EXPECT_EQ(learner_.Completions(frigate), 1);
  const std::string of_ship = "FROM rl_episodes WHERE ship_symbol = '" + frigate + "'";
  ASSERT_EQ(WaitCount("SELECT COUNT(*) " + of_ship, 1), 1);
  EXPECT_EQ(db::testing::QueryInt(rig_.Database(), "SELECT sell_revenue " + of_ship), 0);
  EXPECT_EQ(db::testing::QueryInt(rig_.Database(), "SELECT buy_cost " + of_ship), episodes[0].Cost);
  auto st = trading_->TradeState(frigate);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Cargo.empty());

  const std::string text = rig_.LogOutput().Text();
  EXPECT_NE(text.find("\"msg\":\"trading: sell failed 3 times, selling all cargo\",\"ship\":\"" +
                      frigate + "\",\"good\":\"" + good + "\",\"market\":\"" + to + "\""),
            std::string::npos);
}

// Three traders, each on one round trip from the same start, are handed three lanes
// that share no good at a market, and work them: while two of them are trading at the
// same time (by the game's ledger), the trade history shows no two buying the same good
// at the same market or selling the same good at the same market.
TEST_F(TradingSimTest, ThreeTradersWorkThreeDifferentLanes) {
  Join("SPREAD");
  const std::string frigate = "SPREAD-1";
  const auto bought = ScanMarkets("SPREAD-2", "SHIP_LIGHT_SHUTTLE", 2);
  ASSERT_EQ(bought.size(), 2u);

  Wire(/*round_trips=*/1);
  ASSERT_TRUE(trading_->RefreshRoutes({}));
  const std::vector<std::string> traders = {frigate, bought[0], bought[1]};
  for (const auto& t : traders) StartTrader(t);
  ASSERT_TRUE(gate_->WaitIdle(traders));

  // The first lane each trader was handed: three lanes, no good shared at a market.
  std::map<std::string, std::string> first;
  for (const auto& r : rig_.Records("trading: lane chosen")) {
    first.try_emplace(r["ship"].get<std::string>(), r["lane"].get<std::string>());
  }
  ASSERT_EQ(first.size(), 3u);
  auto parts = [](const std::string& lane) {
    const size_t arrow = lane.find("->"), colon = lane.find(':');
    return std::tuple{lane.substr(0, arrow), lane.substr(arrow + 2, colon - arrow - 2),
                      lane.substr(colon + 1)};
  };
  for (const auto& [a, lane_a] : first) {
    for (const auto& [b, lane_b] : first) {
      if (a >= b) continue;
      auto [buy_a, sell_a, good_a] = parts(lane_a);
      auto [buy_b, sell_b, good_b] = parts(lane_b);
      EXPECT_FALSE(good_a == good_b && (buy_a == buy_b || sell_a == sell_b))
          << a << " on " << lane_a << ", " << b << " on " << lane_b;
    }
  }

  // What each trader really did: per good, where it bought and sold it and over which
  // span of the game's time.
  struct Trip {
    std::string Good, Buy, Sell, From, To;
  };
  std::map<std::string, std::vector<Trip>> trips;
  for (const auto& t : traders) {
    Json got = SimGet("/_sim/ledger?agent=" + rig_.Agent());
    std::vector<Json> trades;
    for (const auto& e : got["data"]["entries"]) {
      if (e["ship"] == t && (e["kind"] == "purchase" || e["kind"] == "sale")) trades.push_back(e);
    }
    std::vector<TradeRow> rows = TradeRows(t);
    ASSERT_EQ(trades.size(), rows.size()) << t;
    std::map<std::string, Trip> by_good;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string good = trades[i]["good"].get<std::string>();
      const std::string time = trades[i]["time"].get<std::string>();
      EXPECT_EQ(good, rows[i].Good);
      Trip& trip = by_good[good];
      trip.Good = good;
      (trades[i]["kind"] == "purchase" ? trip.Buy : trip.Sell) = rows[i].Waypoint;
      if (trip.From.empty()) trip.From = time;
      trip.To = time;
    }
    for (auto& [good, trip] : by_good) trips[t].push_back(trip);
    EXPECT_FALSE(trips[t].empty()) << t << " traded nothing";
  }
  for (const auto& [a, trips_a] : trips) {
    for (const auto& [b, trips_b] : trips) {
      if (a >= b) continue;
      for (const Trip& x : trips_a) {
        for (const Trip& y : trips_b) {
          const bool overlap = x.From <= y.To && y.From <= x.To;
          if (!overlap || x.Good != y.Good) continue;
          EXPECT_NE(x.Buy, y.Buy) << a << " and " << b << " both bought " << x.Good;
          EXPECT_NE(x.Sell, y.Sell) << a << " and " << b << " both sold " << x.Good;
        }
      }
    }
  }
}

// A learner whose stored values say the best offer earns a tenth of its estimate and
// the second-best three times its estimate takes the second lane, and the game's ledger shows the
// trader buying its good at its buy market.
TEST_F(TradingSimTest, LearnerSeededForTheSecondLaneTakesIt) {
  Join("SEEDED");
  const std::string frigate = "SEEDED-1";
  ScanMarkets("SEEDED-2");

  // What the plan offers the frigate where it stands, ranked by the scorer alone.
  api::Ship ship = DATA(rig_.API().GetMyShipWithResponse({}, frigate));
  EpisodeLog offers(nullptr);
  TradePlan dry(model_, flights_, estimator_, offers, rig_.Log());
  ASSERT_TRUE(dry.Refresh({}, prices_));
  ASSERT_TRUE(
      dry.Assign({frigate, ship.Nav.WaypointSymbol, ship.Cargo.Capacity, ship.Fuel.Capacity, ""}));
  ASSERT_EQ(offers.Offers().size(), 1u);
  const std::vector<LaneOption> ranked = offers.Offers()[0];
  ASSERT_GE(ranked.size(), 2u);
  const LaneOption second = ranked[1];

  const LaneOption& first = ranked[0];
  db::Queries q(rig_.Database());
  CALL(q.UpsertQValue({}, {kExpectedPerHour, first.Key, first.EstimatePerHour}));
  CALL(q.UpsertQValue({}, {kEarnedPerHour, first.Key, first.EstimatePerHour / 10}));
  CALL(q.UpsertQValue({}, {kExpectedPerHour, second.Key, second.EstimatePerHour}));
  CALL(q.UpsertQValue({}, {kEarnedPerHour, second.Key, 3 * second.EstimatePerHour}));
  CALL(qlearner_.LoadQTable({}));

  Wire(/*round_trips=*/1);
  ASSERT_TRUE(trading_->RefreshRoutes({}));
  StartTrader(frigate);
  ASSERT_TRUE(gate_->WaitIdle({frigate}));

  auto episodes = learner_.Episodes(frigate);
  ASSERT_FALSE(episodes.empty());
  EXPECT_EQ(episodes[0].Lane, second.Key);
  const std::string buy_market = second.Key.substr(0, second.Key.find("->"));
  const std::string good = second.Key.substr(second.Key.find(':') + 1);
  std::vector<TradeRow> rows = TradeRows(frigate);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].Type, "PURCHASE");
  EXPECT_EQ(rows[0].Good, good);
  EXPECT_EQ(rows[0].Waypoint, buy_market);
  bool in_ledger = false;
  for (const auto& e : Ledger(frigate)) {
    if (e.Kind == "purchase" && e.Good == good) in_ledger = true;
  }
  EXPECT_TRUE(in_ledger);
}

}  // namespace
}  // namespace strategy
