#include "strategy/trading.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "db/testing/temp_db.h"
#include "obs/testing/memory_output.h"
#include "strategy/learner.h"
#include "strategy/router.h"

namespace ship {
void PrintTo(const Action& a, std::ostream* os) {
  *os << ToText(a.Type);
  if (!a.Destination.empty()) *os << " " << a.Destination;
  if (!a.Good.empty()) *os << " " << a.Good << " x" << a.Units;
}
}  // namespace ship

namespace strategy {

class TradingStrategyTestPeer {
 public:
  static void SetRoutes(TradingStrategy& s, std::vector<market::TradeRoute> routes) {
    core::MutexLock lock(s.mu_);
    s.cached_routes_ = std::move(routes);
  }
};

namespace {

using Json = nlohmann::json;
using market::MarketPrice;
using market::TradeRoute;

const std::string kShip = "S1";

TradeRoute Route(std::string buy, std::string sell, std::string good, int units, int margin,
                 double score, int buy_price) {
  TradeRoute r;
  r.BuyWaypoint = std::move(buy);
  r.SellWaypoint = std::move(sell);
  r.Good = std::move(good);
  r.Units = units;
  r.MarginPerUnit = margin;
  r.TravelSecs = 10;
  r.ScorePerSec = score;
  r.BuyPrice = buy_price;
  r.SellPrice = buy_price + margin;
  return r;
}

// Stored prices in memory, per market; the lists route scoring reads are derived from
// them. Reads can be made to fail.
class FakePrices final : public TradePrices {
 public:
  // Replaces (or adds) the row of `good` at `wp`.
  void Set(const std::string& wp, const std::string& good, const std::string& type, int purchase,
           int sell, int volume = 20) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto& rows = rows_[wp];
    MarketPrice p{wp, good, type, purchase, sell, "MODERATE", "", volume, {}};
    for (auto& r : rows) {
      if (r.TradeSymbol == good) {
        r = p;
        return;
      }
    }
    rows.push_back(p);
  }
  void SetFailing(bool fail) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    fail_ = fail;
  }

  core::Result<std::vector<MarketPrice>> GetAllExportPrices(std::stop_token) override {
    return OfType("EXPORT");
  }
  core::Result<std::vector<MarketPrice>> GetAllImportPrices(std::stop_token) override {
    return OfType("IMPORT");
  }
  core::Result<std::vector<MarketPrice>> GetPricesAtWaypoint(std::stop_token,
                                                             const std::string& wp) override
      EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (fail_) return core::Fail("database is locked");
    auto it = rows_.find(wp);
    return it == rows_.end() ? std::vector<MarketPrice>{} : it->second;
  }

 private:
  core::Result<std::vector<MarketPrice>> OfType(const std::string& type) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (fail_) return core::Fail("database is locked");
    std::vector<MarketPrice> out;
    for (const auto& [wp, rows] : rows_) {
      for (const auto& r : rows) {
        if (r.Type == type) out.push_back(r);
      }
    }
    return out;
  }

  core::Mutex mu_;
  std::map<std::string, std::vector<MarketPrice>> rows_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

// Every hop costs 9 units of fuel: a travel measure of 10.
class FlatEstimator final : public market::RouteEstimator {
 public:
  core::Result<int> EstimateFuelCost(const std::string&, const std::string&) override { return 9; }
};

// A learner that chooses a fixed index and writes down every call, learning nothing.
class FakeLearner final : public RouteLearner {
 public:
  int choice = 0;
  std::vector<std::string> calls;

  int ChooseRoute(const std::string&, const std::vector<TradeRoute>&) override {
    calls.push_back("choose");
    return choice;
  }
  void StartEpisode(const std::string& ship, const TradeRoute& route, bool exploit) override {
    calls.push_back(fmt::format("start {}->{}:{}{}", route.BuyWaypoint, route.SellWaypoint,
                                route.Good, exploit ? " exploit" : ""));
    open_[ship] = 0;
  }
  void RecordBuyCost(const std::string& ship, int64_t cost) override {
    calls.push_back(fmt::format("cost {}", cost));
    if (auto it = open_.find(ship); it != open_.end()) it->second += cost;
  }
  std::pair<double, bool> CompleteEpisode(const std::string& ship, int64_t revenue) override {
    calls.push_back(fmt::format("complete {}", revenue));
    auto it = open_.find(ship);
    if (it == open_.end()) return {0, false};
    double reward = static_cast<double>(revenue - it->second);
    open_.erase(it);
    return {reward, true};
  }

 private:
  std::map<std::string, int64_t> open_;
};

// The market world of the scripted trips. Markets A and C export IRON, B and D import
// it; A also exports the goods B buys for top-ups.
std::vector<TradeRoute> WorldRoutes() {
  return {
      Route("A", "B", "IRON", 20, 60, 120, 40),   // 0
      Route("A", "D", "IRON", 20, 50, 100, 40),   // 1
      Route("C", "B", "IRON", 20, 40, 80, 60),    // 2
      Route("A", "B", "ICE", 15, 0, 0, 30),       // 3: never worth a top-up
      Route("A", "B", "COPPER", 30, 10, 30, 10),  // 4
      Route("A", "B", "FUEL", 25, 5, 12.5, 10),   // 5
  };
}

void SeedWorldPrices(FakePrices& prices) {
  prices.Set("A", "IRON", "EXPORT", 40, 35);
  prices.Set("A", "COPPER", "EXPORT", 10, 8);
  prices.Set("A", "FUEL", "EXPORT", 10, 8);
  prices.Set("A", "ICE", "EXPORT", 30, 25);
  prices.Set("B", "IRON", "IMPORT", 110, 100);
  prices.Set("B", "COPPER", "IMPORT", 25, 20);
  prices.Set("B", "FUEL", "IMPORT", 18, 15);
  prices.Set("C", "IRON", "EXPORT", 60, 55);
  prices.Set("D", "IRON", "IMPORT", 95, 90);
}

struct Harness {
  std::shared_ptr<obs::MemoryOutput> Out = std::make_shared<obs::MemoryOutput>();
  FakePrices Prices;
  FlatEstimator Estimator;
  FakeLearner Learner;
  TradingStrategy Strategy;

  // Route-list updates go to `bus` when one is given.
  explicit Harness(events::EventBus* bus = nullptr)
      : Strategy(&Prices, Estimator, Learner, &Learner, bus, obs::MemoryLogger(Out)) {}

  std::string Phase() const {
    auto st = Strategy.TradeState(kShip);
    return st ? std::string(ToText(st->Phase)) : "<none>";
  }
  TradingStrategy::ShipTradeState State() const {
    auto st = Strategy.TradeState(kShip);
    return st ? *st : TradingStrategy::ShipTradeState{};
  }
  // Every logged record, parsed.
  std::vector<Json> Logs() const {
    std::vector<Json> records;
    for (const auto& line : Out->Lines()) records.push_back(Json::parse(line));
    return records;
  }
};

// --- Scripted trips -----------------------------------------------------------------

using Expect = std::optional<ship::Action>;

ship::Action Nav(std::string wp) {
  return {.Type = ship::ActionType::kNavigate, .Destination = wp};
}
ship::Action GetMarket() { return {.Type = ship::ActionType::kGetMarket}; }
ship::Action Buy(std::string good, int units) {
  return {.Type = ship::ActionType::kBuy, .Good = good, .Units = units};
}
ship::Action Sell(std::string good, int units) {
  return {.Type = ship::ActionType::kSell, .Good = good, .Units = units};
}
ship::Action SellAll() { return {.Type = ship::ActionType::kSellAll}; }
const Expect kNothing = std::nullopt;

struct Step {
  std::string Label;
  std::function<void(Harness&)> Run;
};
using Steps = std::vector<Step>;

// Asks for the next action; `phase` is the phase expected afterwards.
Step Next(Expect want, std::string phase) {
  std::string label = want ? ::testing::PrintToString(*want) : "nothing";
  return {"next -> " + label + " [" + phase + "]", [=](Harness& h) {
            EXPECT_EQ(h.Strategy.NextAction(kShip), want);
            EXPECT_EQ(h.Phase(), phase);
          }};
}
Step At(std::string wp) {
  return {"at " + wp, [=](Harness& h) { h.Strategy.SetShipLocation(kShip, wp); }};
}
// The market at `wp` was read; `phase` is the phase expected afterwards.
Step Market(std::string wp, std::string phase) {
  return {"market " + wp + " [" + phase + "]", [=](Harness& h) {
            h.Strategy.Notify(notice::MarketRead{kShip, wp});
            EXPECT_EQ(h.Phase(), phase);
          }};
}
Step Bought(std::string good, int units, int64_t cost) {
  return {fmt::format("bought {} {}", units, good), [=](Harness& h) {
            h.Strategy.Notify(notice::BuyDone{kShip, good, units, cost});
          }};
}
Step Sold(std::string good, int units, int64_t revenue) {
  return {fmt::format("sold {} {}", units, good), [=](Harness& h) {
            h.Strategy.Notify(notice::SellDone{kShip, good, units, revenue});
          }};
}
Step Price(std::string wp, std::string good, std::string type, int purchase, int sell) {
  return {fmt::format("price {} {} {}", wp, good, type),
          [=](Harness& h) { h.Prices.Set(wp, good, type, purchase, sell); }};
}
Step Check(std::string label, std::function<void(const TradingStrategy::ShipTradeState&)> f) {
  return {label, [=](Harness& h) { f(h.State()); }};
}

Steps Join(std::initializer_list<Steps> parts) {
  Steps all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// From A with route 0 (A->B IRON) to a full hold: IRON, then top-ups of COPPER (ICE
// skipped: it scores 0) and FUEL, each bounded by the room left.
Steps LoadAtA() {
  return {
      Next(GetMarket(), "CHECK_BUY_PRICE"),
      Market("A", "BUY"),
      Next(Buy("IRON", 20), "BUY"),
      Bought("IRON", 20, 800),
      Check("room left", [](const auto& st) { EXPECT_EQ(st.RemainingCap, 20); }),
      Next(Buy("COPPER", 20), "FILL_CARGO"),
      Bought("COPPER", 15, 150),
      Next(Buy("FUEL", 5), "FILL_CARGO"),
      Bought("FUEL", 5, 50),
  };
}

// Route 1 (A->D IRON) from A: nothing tops up for D, so straight on to D's price check.
Steps LoadForDAndCheckAtD() {
  return {
      Next(GetMarket(), "CHECK_BUY_PRICE"),  Market("A", "BUY"),
      Next(Buy("IRON", 20), "BUY"),          Bought("IRON", 20, 800),
      Next(Nav("D"), "GO_TO_SELL"),          At("D"),
      Next(GetMarket(), "CHECK_SELL_PRICE"),
  };
}

struct Scenario {
  std::string Name;
  std::string Start;   // the ship's waypoint at start-up; empty: never given
  int CargoUnits = 0;  // aboard at start-up
  int Choice = 0;      // what the learner chooses
  std::vector<TradeRoute> Routes = WorldRoutes();
  strategy::Steps Steps;
  std::vector<std::string> LearnerCalls;
  std::vector<Json> Logs;  // each record must hold these members, in this order
};

std::vector<Scenario> Scenarios() {
  return {
      {.Name = "full round trip with top-ups",
       .Start = "X",
       .Steps = Join({{Next(Nav("A"), "GO_TO_BUY"), Next(Nav("A"), "GO_TO_BUY"), At("A")},
                      LoadAtA(),
                      {Next(Nav("B"), "GO_TO_SELL"), At("B"), Next(GetMarket(), "CHECK_SELL_PRICE"),
                       Next(GetMarket(), "CHECK_SELL_PRICE"), Market("B", "SELL"),
                       Next(Sell("IRON", 20), "SELL"), Sold("IRON", 20, 2000),
                       Next(Sell("COPPER", 15), "SELL"), Sold("COPPER", 15, 300),
                       Next(Sell("FUEL", 5), "SELL"), Sold("FUEL", 5, 75),
                       Check("round trip counted",
                             [](const auto& st) {
                               EXPECT_EQ(ToText(st.Phase), "SELECT_ROUTE");
                               EXPECT_EQ(st.ConsecutiveOk, 1);
                               EXPECT_EQ(st.BoughtUnits, 0);
                               EXPECT_EQ(st.TotalSellRevenue, 0);
                             }),
                       Next(Nav("A"), "GO_TO_BUY")}}),
       .LearnerCalls = {"choose", "start A->B:IRON", "cost 800", "cost 150", "cost 50",
                        "complete 2375", "choose", "start A->B:IRON"},
       .Logs = {{{"level", "DEBUG"},
                 {"msg", "rl episode complete"},
                 {"ship", "S1"},
                 {"reward", 1375.0}}}},

      {.Name = "cargo found at start-up is sold before the first route",
       .Start = "X",
       .CargoUnits = 7,
       .Steps = {Next(SellAll(), "SELECT_ROUTE"), Sold("GOLD", 4, 70), Sold("SILVER", 3, 30),
                 Check("each sale ends a round trip",
                       [](const auto& st) { EXPECT_EQ(st.ConsecutiveOk, 2); }),
                 Next(Nav("A"), "GO_TO_BUY")},
       .LearnerCalls = {"complete 70", "complete 30", "choose", "start A->B:IRON"}},

      {.Name = "standing at the buy market reads the market at once",
       .Start = "A",
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE")},
       .LearnerCalls = {"choose", "start A->B:IRON"}},

      {.Name = "an index the policy gets wrong becomes the top route",
       .Start = "X",
       .Choice = 99,
       .Steps = {Next(Nav("A"), "GO_TO_BUY")},
       .LearnerCalls = {"choose", "start A->B:IRON"}},

      {.Name = "no route: nothing to do",
       .Start = "X",
       .Routes = {},
       .Steps = {Next(kNothing, "SELECT_ROUTE"), Next(kNothing, "SELECT_ROUTE")}},

      {.Name = "a ship of unknown capacity buys one unit",
       .Start = "",
       .Steps = {At("A"), Next(GetMarket(), "CHECK_BUY_PRICE"), Market("A", "BUY"),
                 Next(Buy("IRON", 1), "BUY")},
       .LearnerCalls = {"choose", "start A->B:IRON"}},

      {.Name = "a failed price read repeats the market read",
       .Start = "A",
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE"),
                 {"reads fail", [](Harness& h) { h.Prices.SetFailing(true); }},
                 Market("A", "CHECK_BUY_PRICE"),
                 Next(GetMarket(), "CHECK_BUY_PRICE")},
       .LearnerCalls = {"choose", "start A->B:IRON"}},

      {.Name = "buy price risen by less than the margin still buys",
       .Start = "A",
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE"), Price("A", "IRON", "EXPORT", 99, 90),
                 Market("A", "BUY")},
       .LearnerCalls = {"choose", "start A->B:IRON"}},

      {.Name = "good no longer exported at the buy market: choose again",
       .Start = "A",
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE"), Price("A", "IRON", "EXCHANGE", 40, 35),
                 Market("A", "SELECT_ROUTE"),
                 Check("not excluded", [](const auto& st) { EXPECT_EQ(st.ExcludeWaypoint, ""); }),
                 Next(GetMarket(), "CHECK_BUY_PRICE")},
       .LearnerCalls = {"choose", "start A->B:IRON", "choose", "start A->B:IRON"}},

      {.Name = "margin inverted: the next choice buys elsewhere",
       .Start = "A",
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE"), Price("A", "IRON", "EXPORT", 100, 90),
                 Market("A", "SELECT_ROUTE"), Next(Nav("C"), "GO_TO_BUY"),
                 Check("exclusion used up",
                       [](const auto& st) {
                         EXPECT_EQ(st.ExcludeWaypoint, "");
                         EXPECT_EQ(st.OriginalBuyPrice, 60);
                       })},
       .LearnerCalls = {"choose", "start A->B:IRON", "choose", "start C->B:IRON"},
       .Logs = {{{"level", "INFO"},
                 {"msg", "trading: margin inverted, excluding waypoint from route selection"},
                 {"ship", "S1"},
                 {"excluded", "A"}}}},

      {.Name = "margin inverted and every route buys there: fly to sell without buying",
       .Start = "A",
       .Routes = {Route("A", "B", "IRON", 20, 60, 120, 40),
                  Route("A", "D", "IRON", 20, 50, 100, 40)},
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE"), Price("A", "IRON", "EXPORT", 100, 90),
                 Market("A", "SELECT_ROUTE"), Next(Nav("B"), "GO_TO_SELL"),
                 Check("exclusion cleared",
                       [](const auto& st) { EXPECT_EQ(st.ExcludeWaypoint, ""); }),
                 At("B"), Next(GetMarket(), "CHECK_SELL_PRICE"), Market("B", "SELL"),
                 Next(kNothing, "SELECT_ROUTE"), Next(Nav("A"), "GO_TO_BUY")},
       .LearnerCalls = {"choose", "start A->B:IRON", "choose", "choose", "start A->B:IRON"},
       .Logs = {{{"level", "INFO"},
                 {"msg",
                  "trading: margin inverted, all routes share excluded waypoint, forcing sell "
                  "navigation"},
                 {"ship", "S1"},
                 {"excluded", "A"}}}},

      {.Name = "fourth purchase without a buy notice abandons the route",
       .Start = "A",
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE"), Market("A", "BUY"),
                 Next(Buy("IRON", 20), "BUY"), Next(Buy("IRON", 20), "BUY"),
                 Next(Buy("IRON", 20), "BUY"), Next(kNothing, "SELECT_ROUTE")},
       .LearnerCalls = {"choose", "start A->B:IRON"},
       .Logs = {{{"level", "WARN"},
                 {"msg", "trading: buy failed 3 times, abandoning route"},
                 {"good", "IRON"},
                 {"buy_wp", "A"}}}},

      {.Name = "top-ups move on past one that was not bought",
       .Start = "A",
       .Steps = {Next(GetMarket(), "CHECK_BUY_PRICE"), Market("A", "BUY"),
                 Next(Buy("IRON", 20), "BUY"), Next(Buy("IRON", 20), "BUY"),
                 Bought("IRON", 20, 800), Next(Buy("COPPER", 20), "FILL_CARGO"),
                 Next(Buy("FUEL", 20), "FILL_CARGO"), Next(Nav("B"), "GO_TO_SELL")},
       .LearnerCalls = {"choose", "start A->B:IRON", "cost 800"}},

      {.Name = "sell price equal to the buy price: dump at the best market for the good",
       .Start = "A",
       .Choice = 1,
       .Steps = Join(
           {LoadForDAndCheckAtD(),
            {Price("D", "IRON", "IMPORT", 45, 40), Market("D", "DUMP_CARGO"),
             Next(Nav("B"), "DUMP_CARGO"), Next(Nav("B"), "DUMP_CARGO"), At("B"),
             Next(Sell("IRON", 20), "DUMP_CARGO"), Sold("IRON", 20, 1600),
             Check("round trip counted", [](const auto& st) { EXPECT_EQ(st.ConsecutiveOk, 1); })}}),
       .LearnerCalls = {"choose", "start A->D:IRON", "cost 800", "complete 1600"},
       .Logs = {{{"msg", "rl episode complete"}, {"reward", 800.0}}}},

      {.Name = "sell price one above the buy price sells",
       .Start = "A",
       .Choice = 1,
       .Steps = Join({LoadForDAndCheckAtD(),
                      {Price("D", "IRON", "IMPORT", 45, 41), Market("D", "SELL"),
                       Next(Sell("IRON", 20), "SELL")}}),
       .LearnerCalls = {"choose", "start A->D:IRON", "cost 800"}},

      {.Name = "good not imported at the sell market: dump",
       .Start = "A",
       .Choice = 1,
       .Steps = Join({LoadForDAndCheckAtD(),
                      {Price("D", "IRON", "EXPORT", 95, 90), Market("D", "DUMP_CARGO")}}),
       .LearnerCalls = {"choose", "start A->D:IRON", "cost 800"}},

      {.Name = "dump of a good no route carries: sell where the ship is",
       .Start = "A",
       .Choice = 1,
       .Steps = Join({LoadForDAndCheckAtD(),
                      {Price("D", "IRON", "IMPORT", 45, 40),
                       Market("D", "DUMP_CARGO"),
                       {"routes change",
                        [](Harness& h) {
                          TradingStrategyTestPeer::SetRoutes(
                              h.Strategy, {Route("A", "B", "COPPER", 30, 10, 30, 10)});
                        }},
                       Next(Sell("IRON", 20), "DUMP_CARGO")}}),
       .LearnerCalls = {"choose", "start A->D:IRON", "cost 800"}},

      {.Name = "a sale refused again and again ends in a sell-all",
       .Start = "A",
       .Steps =
           Join({LoadAtA(),
                 {Next(Nav("B"), "GO_TO_SELL"), At("B"), Next(GetMarket(), "CHECK_SELL_PRICE"),
                  Market("B", "SELL"), Next(Sell("IRON", 20), "SELL"), Sold("IRON", 20, 2000),
                  Next(Sell("COPPER", 15), "SELL"), Next(Sell("COPPER", 15), "SELL"),
                  Next(SellAll(), "SELECT_ROUTE"),
                  // What the sell-all sells belongs to no round trip.
                  Sold("COPPER", 15, 300), Sold("FUEL", 5, 75),
                  Check("streak and scale reset, hold forgotten",
                        [](const auto& st) {
                          EXPECT_TRUE(st.Cargo.empty());
                          EXPECT_EQ(st.ConsecutiveOk, 0);
                          EXPECT_EQ(st.VolumeScale, 1);
                          EXPECT_EQ(st.TotalSellRevenue, 0);
                        }),
                  Next(Nav("A"), "GO_TO_BUY"), At("A"), Next(GetMarket(), "CHECK_BUY_PRICE")}}),
       .LearnerCalls = {"choose", "start A->B:IRON", "cost 800", "cost 150", "cost 50",
                        "complete 2000", "choose", "start A->B:IRON"},
       .Logs = {{{"level", "WARN"},
                 {"msg", "trading: sell failed 3 times, selling all cargo"},
                 {"ship", "S1"},
                 {"good", "COPPER"},
                 {"market", "B"}},
                {{"msg", "rl episode complete"}, {"reward", 1000.0}}}},

      {.Name = "a dump sale refused again and again ends in a sell-all",
       .Start = "A",
       .Choice = 1,
       .Steps = Join({LoadForDAndCheckAtD(),
                      {Price("D", "IRON", "IMPORT", 45, 40), Market("D", "DUMP_CARGO"),
                       Next(Nav("B"), "DUMP_CARGO"), At("B"), Next(Sell("IRON", 20), "DUMP_CARGO"),
                       Next(Sell("IRON", 20), "DUMP_CARGO"), Next(SellAll(), "SELECT_ROUTE"),
                       Sold("IRON", 20, 1000),
                       Check("not a clean round trip",
                             [](const auto& st) { EXPECT_EQ(st.ConsecutiveOk, 0); })}}),
       .LearnerCalls = {"choose", "start A->D:IRON", "cost 800", "complete 0"},
       .Logs = {{{"level", "WARN"},
                 {"msg", "trading: sell failed 3 times, selling all cargo"},
                 {"ship", "S1"},
                 {"good", "IRON"},
                 {"market", "B"}},
                {{"msg", "rl episode complete"}, {"reward", -800.0}}}},
  };
}

class TradingScriptTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(TradingScriptTest, Runs) {
  const Scenario& sc = GetParam();
  Harness h;
  h.Learner.choice = sc.Choice;
  SeedWorldPrices(h.Prices);
  TradingStrategyTestPeer::SetRoutes(h.Strategy, sc.Routes);
  if (!sc.Start.empty()) h.Strategy.SetShipInfo(kShip, sc.Start, 40, sc.CargoUnits);

  for (size_t i = 0; i < sc.Steps.size(); ++i) {
    SCOPED_TRACE(fmt::format("step {}: {}", i, sc.Steps[i].Label));
    sc.Steps[i].Run(h);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(h.Learner.calls, sc.LearnerCalls);

  std::vector<Json> logs = h.Logs();
  ASSERT_EQ(logs.size(), sc.Logs.size()) << ::testing::PrintToString(h.Out->Lines());
  for (size_t i = 0; i < logs.size(); ++i) {
    for (const auto& [key, value] : sc.Logs[i].items()) {
      EXPECT_EQ(logs[i].value(key, Json()), value) << "record " << i << " member " << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trips, TradingScriptTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& param_info) {
                           std::string name;
                           for (char c : param_info.param.Name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// --- Purchase scaling ----------------------------------------------------------------

// Round trips on the one route A->B that end with an empty hold raise the scale from
// the third on, doubling up to the hold's capacity; a purchase that keeps failing
// resets it. The purchase itself stays within the route's units.
TEST(TradingScaleTest, CleanRoundTripsRaiseTheScaleAndAnAbandonedPurchaseResetsIt) {
  Harness h;
  SeedWorldPrices(h.Prices);
  TradingStrategyTestPeer::SetRoutes(h.Strategy, {Route("A", "B", "IRON", 20, 60, 120, 40)});
  h.Strategy.SetShipInfo(kShip, "A", 50, 0);

  std::vector<int> scales;
  for (int trip = 0; trip < 9; ++trip) {
    SCOPED_TRACE(fmt::format("trip {}", trip));
    h.Strategy.SetShipLocation(kShip, "A");
    ASSERT_EQ(h.Strategy.NextAction(kShip), GetMarket());
    h.Strategy.Notify(notice::MarketRead{kShip, "A"});
    ASSERT_EQ(h.Strategy.NextAction(kShip), Buy("IRON", 20));
    h.Strategy.Notify(notice::BuyDone{kShip, "IRON", 20, 800});
    ASSERT_EQ(h.Strategy.NextAction(kShip), Nav("B"));
    h.Strategy.SetShipLocation(kShip, "B");
    ASSERT_EQ(h.Strategy.NextAction(kShip), GetMarket());
    h.Strategy.Notify(notice::MarketRead{kShip, "B"});
    ASSERT_EQ(h.Strategy.NextAction(kShip), Sell("IRON", 20));
    h.Strategy.Notify(notice::SellDone{kShip, "IRON", 20, 2000});
    scales.push_back(h.State().VolumeScale);
  }
  EXPECT_THAT(scales, ::testing::ElementsAre(1, 1, 2, 4, 8, 16, 32, 50, 50));

  h.Strategy.SetShipLocation(kShip, "A");
  ASSERT_EQ(h.Strategy.NextAction(kShip), GetMarket());
  h.Strategy.Notify(notice::MarketRead{kShip, "A"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(h.Strategy.NextAction(kShip), Buy("IRON", 20));
  EXPECT_EQ(h.Strategy.NextAction(kShip), kNothing);
  EXPECT_EQ(h.State().VolumeScale, 1);
  EXPECT_EQ(h.State().ConsecutiveOk, 0);
}

// --- Route refresh -------------------------------------------------------------------

// 25 goods bought at A and sold at B, margins 125 down to 101, so the ranking is known.
void SeedManyRoutes(FakePrices& prices) {
  for (int i = 0; i < 25; ++i) {
    std::string good = fmt::format("G{:02}", i);
    prices.Set("A", good, "EXPORT", 100, 90, 10);
    prices.Set("B", good, "IMPORT", 230 - i, 225 - i, 10);
  }
}

TEST(TradingRefreshTest, KeepsAndPublishesTheBestTwentyInOrder) {
  core::ManualClock clock;
  events::EventBus bus(clock);
  auto sub = bus.Subscribe();
  Harness h(&bus);
  SeedManyRoutes(h.Prices);

  ASSERT_TRUE(h.Strategy.RefreshRoutes({}, 5));

  auto routes = h.Strategy.CachedRoutes();
  ASSERT_EQ(routes.size(), kMaxCachedRoutes);
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].Good, fmt::format("G{:02}", i));
    EXPECT_EQ(routes[i].Units, 5) << "scored for the capacity given";
  }

  auto event = sub.Events->TryReceive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->Type, events::kRouteUpdate);
  EXPECT_EQ((*event)->ShipID, "");
  const core::Json* list = (*event)->Payload->at("routes").If<core::Json>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), kMaxCachedRoutes);
  EXPECT_EQ((*list)[0], Json({{"from", "A"}, {"to", "B"}, {"good", "G00"}, {"margin", 125}}));
  EXPECT_EQ((*list)[19], Json({{"from", "A"}, {"to", "B"}, {"good", "G19"}, {"margin", 106}}));
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
}

TEST(TradingRefreshTest, ScoringErrorKeepsTheOldListAndPublishesNothing) {
  core::ManualClock clock;
  events::EventBus bus(clock);
  auto sub = bus.Subscribe();
  Harness h(&bus);
  SeedManyRoutes(h.Prices);
  ASSERT_TRUE(h.Strategy.RefreshRoutes({}, 5));
  ASSERT_TRUE(sub.Events->TryReceive().has_value());

  h.Prices.SetFailing(true);
  auto r = h.Strategy.RefreshRoutes({}, 5);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("get export prices: database is locked"));
  EXPECT_EQ(h.Strategy.CachedRoutes().size(), kMaxCachedRoutes);
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
}

TEST(TradingRefreshTest, WithoutPricesNothingIsRefreshedOrChecked) {
  FlatEstimator estimator;
  HeuristicPolicy policy;
  auto out = std::make_shared<obs::MemoryOutput>();
  TradingStrategy s(nullptr, estimator, policy, nullptr, nullptr, obs::MemoryLogger(out));
  TradingStrategyTestPeer::SetRoutes(s, {Route("A", "B", "IRON", 20, 60, 120, 40)});
  s.SetShipInfo(kShip, "A", 40, 0);

  EXPECT_TRUE(s.RefreshRoutes({}, 60));
  EXPECT_EQ(s.CachedRoutes().size(), 1u);

  // Without a learner the route is still taken; the price check never answers.
  EXPECT_EQ(s.NextAction(kShip), GetMarket());
  s.Notify(notice::MarketRead{kShip, "A"});
  EXPECT_EQ(s.NextAction(kShip), GetMarket());
}

// --- Many traders at once --------------------------------------------------------------

// Counts what the strategy tells it, per ship, under its own lock, and passes every
// call on to the learner it wraps.
class CountingLearner final : public RouteLearner {
 public:
  explicit CountingLearner(RouteLearner& inner) : inner_(inner) {}

  struct Tally {
    int Started = 0;
    int Completed = 0;
    int64_t Cost = 0;     // every purchase recorded
    int64_t Revenue = 0;  // of completed episodes
  };

  int ChooseRoute(const std::string& ship, const std::vector<TradeRoute>& routes) override {
    return inner_.ChooseRoute(ship, routes);
  }
  void StartEpisode(const std::string& ship, const TradeRoute& route, bool exploit) override
      EXCLUDES(mu_) {
    inner_.StartEpisode(ship, route, exploit);
    core::MutexLock lock(mu_);
    ++tallies_[ship].Started;
    open_[ship] = true;
  }
  void RecordBuyCost(const std::string& ship, int64_t cost) override EXCLUDES(mu_) {
    inner_.RecordBuyCost(ship, cost);
    core::MutexLock lock(mu_);
    tallies_[ship].Cost += cost;
  }
  std::pair<double, bool> CompleteEpisode(const std::string& ship, int64_t revenue) override
      EXCLUDES(mu_) {
    auto learned = inner_.CompleteEpisode(ship, revenue);
    core::MutexLock lock(mu_);
    EXPECT_EQ(learned.second, open_[ship]) << ship;
    if (!open_[ship]) return learned;
    open_[ship] = false;
    ++tallies_[ship].Completed;
    tallies_[ship].Revenue += revenue;
    return learned;
  }
  Tally Of(const std::string& ship) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return tallies_[ship];
  }

 private:
  RouteLearner& inner_;
  core::Mutex mu_;
  std::map<std::string, Tally> tallies_ GUARDED_BY(mu_);
  std::map<std::string, bool> open_ GUARDED_BY(mu_);
};

// One trader's runner, in memory: carries out each action at once and tells the router
// what happened, keeping the hold and the money as the game would.
struct MiniRunner {
  std::string Ship;
  std::string Location;
  std::map<std::string, int> Hold;
  int64_t Spent = 0;
  int64_t Earned = 0;     // in round trips that emptied the hold
  int64_t TripSales = 0;  // in the round trip under way
  int Trips = 0;

  void Step(StrategyRouter& router) {
    auto action = router.NextAction(Ship);
    if (!action) return;
    const ship::Action& a = *action;
    if (a.Type == ship::ActionType::kNavigate) {
      Location = a.Destination;
      router.Notify(notice::ShipMoved{Ship, Location, 100, 100});
    } else if (a.Type == ship::ActionType::kGetMarket) {
      router.Notify(notice::MarketRead{Ship, Location});
    } else if (a.Type == ship::ActionType::kBuy) {
      Hold[a.Good] += a.Units;
      Spent += int64_t{a.Units} * 10;
      router.Notify(notice::BuyDone{Ship, a.Good, a.Units, int64_t{a.Units} * 10});
    } else if (a.Type == ship::ActionType::kSell) {
      SellFromHold(router, a.Good, std::min(a.Units, Hold[a.Good]));
    } else if (a.Type == ship::ActionType::kSellAll) {
      auto all = Hold;
      for (const auto& [good, units] : all) SellFromHold(router, good, units);
    }
  }

  void SellFromHold(StrategyRouter& router, const std::string& good, int units) {
    if (units <= 0) return;
    Hold[good] -= units;
    if (Hold[good] == 0) Hold.erase(good);
    TripSales += int64_t{units} * 20;
    router.Notify(notice::SellDone{Ship, good, units, int64_t{units} * 20});
    if (Hold.empty()) {
      ++Trips;
      Earned += TripSales;
      TripSales = 0;
    }
  }
};

// Eight traders walk their round trips through the router from their own threads while
// another thread keeps rescoring the routes over moving prices and a third reads the
// strategy's state, all through the real learner. No update is lost: the learner heard every
// purchase, and closed exactly the round trips each runner saw end with an empty hold, with their
// revenue.
TEST(TradingConcurrencyTest, TradersRefreshAndReadersAtOnce) {
  FakePrices prices;
  SeedWorldPrices(prices);
  prices.Set("C", "COPPER", "EXPORT", 5, 4);
  prices.Set("D", "COPPER", "IMPORT", 40, 38);
  FlatEstimator estimator;
  auto out = std::make_shared<obs::MemoryOutput>();
  core::ManualClock clock;
  db::testing::TempDir dir;
  auto database = db::testing::MigratedDB(dir, clock);
  ASSERT_NE(database, nullptr);
  QLearner qlearner(*database, nullptr, nullptr, "", obs::MemoryLogger(out, obs::Level::kInfo), 1);
  CountingLearner learner(qlearner);
  events::EventBus bus(clock);
  auto sub = bus.Subscribe();
  auto trading = std::make_shared<TradingStrategy>(&prices, estimator, learner, &learner, &bus,
                                                   obs::MemoryLogger(out, obs::Level::kInfo));
  ASSERT_TRUE(trading->RefreshRoutes({}, 40));

  StrategyRouter router;
  router.RegisterStrategy(kRoleTrader, trading);
  constexpr int kTraders = 8;
  constexpr int kSteps = 400;
  std::vector<MiniRunner> runners(kTraders);
  for (int i = 0; i < kTraders; ++i) {
    runners[i].Ship = fmt::format("T{}", i);
    runners[i].Location = "X";
    router.AssignRole(runners[i].Ship, kRoleTrader);
    trading->SetShipInfo(runners[i].Ship, "X", 40, 0);
  }

  std::atomic<int> running{kTraders};
  std::vector<std::jthread> threads;
  for (auto& r : runners) {
    threads.emplace_back([&router, &running, &r] {
      for (int step = 0; step < kSteps; ++step) r.Step(router);
      --running;
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; running > 0; ++n) {
      // Prices move under the traders: the IRON margin at A sometimes vanishes.
      prices.Set("A", "IRON", "EXPORT", n % 3 == 0 ? 120 : 40, 35);
      EXPECT_TRUE(trading->RefreshRoutes({}, 40));
      while (sub.Events->TryReceive()) {
      }
    }
  });
  threads.emplace_back([&] {
    while (running > 0) {
      EXPECT_LE(trading->CachedRoutes().size(), kMaxCachedRoutes);
      for (const auto& r : runners) {
        if (auto st = trading->TradeState(r.Ship)) {
          EXPECT_GE(st->VolumeScale, 1);
        }
      }
      router.AssignRole("T0", kRoleTrader);
    }
  });
  threads.clear();

  int total_trips = 0;
  for (const auto& r : runners) {
    SCOPED_TRACE(r.Ship);
    CountingLearner::Tally t = learner.Of(r.Ship);
    EXPECT_EQ(t.Cost, r.Spent);
    EXPECT_EQ(t.Completed, r.Trips);
    EXPECT_EQ(t.Revenue, r.Earned);
    EXPECT_GE(t.Started, t.Completed);
    total_trips += r.Trips;
  }
  EXPECT_GT(total_trips, kTraders) << "the traders hardly traded";
}

// Each phase has its name in logs and tests, and reads back from it.
TEST(TradingPhaseTest, TextsRoundTrip) {
  using Phase = TradingStrategy::Phase;
  const std::pair<Phase, std::string_view> kTexts[] = {{Phase::kSelectRoute, "SELECT_ROUTE"},
                                                       {Phase::kGoToBuy, "GO_TO_BUY"},
                                                       {Phase::kCheckBuyPrice, "CHECK_BUY_PRICE"},
                                                       {Phase::kBuy, "BUY"},
                                                       {Phase::kFillCargo, "FILL_CARGO"},
                                                       {Phase::kGoToSell, "GO_TO_SELL"},
                                                       {Phase::kCheckSellPrice, "CHECK_SELL_PRICE"},
                                                       {Phase::kSell, "SELL"},
                                                       {Phase::kDumpCargo, "DUMP_CARGO"}};
  for (const auto& [phase, text] : kTexts) {
    EXPECT_EQ(ToText(phase), text);
    EXPECT_EQ(TradingPhaseFromText(text), phase) << text;
  }
  EXPECT_EQ(TradingPhaseFromText("sell"), std::nullopt);
}

}  // namespace
}  // namespace strategy
