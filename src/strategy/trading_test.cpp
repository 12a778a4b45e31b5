#include "strategy/trading.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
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
  if (!a.Destination.empty()) *os << " " << a.Destination << " " << ToText(a.Mode);
  if (!a.Good.empty()) *os << " " << a.Good << " x" << a.Units;
}
}  // namespace ship

namespace strategy {
namespace {

using Json = nlohmann::json;
using market::MarketPrice;
using nav::FlightMode;

const std::string kShip = "S1";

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

// Every hop costs 9 units of fuel.
class FlatEstimator final : public market::RouteEstimator {
 public:
  core::Result<int> EstimateFuelCost(const std::string&, const std::string&) override { return 9; }
};

// A model that has seen nothing: the stored quotes stand.
class NoModel final : public MarketOutlook {
 public:
  std::optional<MarketFigures> Figures(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

// CRUISE takes 10 s plus a second per unit of distance and burns the distance in fuel;
// BURN halves the distance's part and burns twice the fuel. Fuel costs 1 a unit.
class SimpleFlights final : public FlightOutlook {
 public:
  double Seconds(const std::string&, int distance, FlightMode mode) override {
    return 10.0 + (mode == FlightMode::kBurn ? distance / 2.0 : distance);
  }
  int Fuel(const std::string&, int distance, FlightMode mode) override {
    return mode == FlightMode::kBurn ? 2 * distance : distance;
  }
  double FuelPrice() override { return 1; }
  double SecondsPerCall() override { return kSecondsPerCall; }
};

// A learner that chooses a fixed index and writes down every call, learning nothing.
class FakeLearner final : public RouteLearner {
 public:
  int choice = 0;
  std::vector<std::string> calls;

  int ChooseLane(const std::string&, const std::vector<LaneOption>&) override {
    calls.push_back("choose");
    return choice;
  }
  void StartEpisode(const std::string& ship, const LaneOption& lane) override {
    calls.push_back("start " + lane.Key);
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

// The market world of the scripted trips. A and C export IRON, B and D import it (B
// pays best); A also exports COPPER, which B buys.
void SeedWorldPrices(FakePrices& prices) {
  prices.Set("A", "IRON", "EXPORT", 40, 35);
  prices.Set("A", "COPPER", "EXPORT", 10, 8);
  prices.Set("B", "IRON", "IMPORT", 110, 100);
  prices.Set("B", "COPPER", "IMPORT", 25, 20);
  prices.Set("C", "IRON", "EXPORT", 60, 55);
  prices.Set("D", "IRON", "IMPORT", 95, 90);
}

struct Harness {
  std::shared_ptr<obs::MemoryOutput> Out = std::make_shared<obs::MemoryOutput>();
  FakePrices Prices;
  FlatEstimator Estimator;
  NoModel Model;
  SimpleFlights Flights;
  FakeLearner Learner;
  TradePlan Plan;
  TradingStrategy Strategy;

  // Route-list updates go to `bus` when one is given.
  explicit Harness(events::EventBus* bus = nullptr)
      : Plan(Model, Flights, Estimator, Learner, obs::MemoryLogger(Out)),
        Strategy(&Prices, Estimator, Plan, &Learner, bus, obs::MemoryLogger(Out)) {
    SeedWorldPrices(Prices);
  }

  std::string Phase(const std::string& ship = kShip) const {
    auto st = Strategy.TradeState(ship);
    return st ? std::string(ToText(st->Phase)) : "<none>";
  }
  TradingStrategy::ShipTradeState State() const {
    auto st = Strategy.TradeState(kShip);
    return st ? *st : TradingStrategy::ShipTradeState{};
  }
  bool Logged(const std::string& msg) const {
    for (const auto& line : Out->Lines()) {
      if (Json::parse(line).value("msg", "") == msg) return true;
    }
    return false;
  }
};

// --- Scripted trips -----------------------------------------------------------------

using Expect = std::optional<ship::Action>;

ship::Action Nav(std::string wp, FlightMode mode) {
  return {.Type = ship::ActionType::kNavigate, .Destination = wp, .Mode = mode};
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
            h.Strategy.Notify(notice::BuyDone{kShip, good, units, cost, ""});
          }};
}
Step Sold(std::string good, int units, int64_t revenue) {
  return {fmt::format("sold {} {}", units, good), [=](Harness& h) {
            h.Strategy.Notify(notice::SellDone{kShip, good, units, revenue, ""});
          }};
}
// A listing of the hold, as a trade's answer or a role change brings one.
Step Listed(std::vector<notice::CargoItem> items) {
  int units = 0;
  for (const auto& i : items) units += i.Units;
  return {fmt::format("hold lists {} units", units), [=](Harness& h) {
            h.Strategy.Notify(notice::CargoListed{kShip, items, units, 40});
          }};
}
Step Price(std::string wp, std::string good, std::string type, int purchase, int sell) {
  return {fmt::format("price {} {} {}", wp, good, type),
          [=](Harness& h) { h.Prices.Set(wp, good, type, purchase, sell); }};
}
Step Logged(std::string msg) {
  return {"logged " + msg, [=](Harness& h) { EXPECT_TRUE(h.Logged(msg)) << msg; }};
}
Step Learned(std::vector<std::string> calls) {
  return {"learner calls", [=](Harness& h) { EXPECT_EQ(h.Learner.calls, calls); }};
}

Steps Join(std::initializer_list<Steps> parts) {
  Steps all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// From X to A on the best lane (A->B IRON), where the price check passes and two
// transactions of 20 fill the 40-unit hold.
Steps LoadAtA() {
  return {
      Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY"),
      At("A"),
      Next(GetMarket(), "CHECK_BUY_PRICE"),
      Market("A", "BUY"),
      Next(Buy("IRON", 20), "BUY"),
      Bought("IRON", 20, 800),
      Next(Buy("IRON", 20), "BUY"),
      Bought("IRON", 20, 824),
  };
}

// On to B with the hold full, and B's price check.
Steps ToB(std::string phase_after_check) {
  return {
      Next(Nav("B", FlightMode::kBurn), "GO_TO_SELL"),
      At("B"),
      Next(GetMarket(), "CHECK_SELL_PRICE"),
      Market("B", phase_after_check),
  };
}

struct Scenario {
  std::string Name;
  int FuelCapacity = 100;
  std::vector<notice::CargoItem> Aboard;
  Steps Script;
  std::function<void(FakePrices&)> MorePrices;  // before the lanes are built
};

std::vector<Scenario> Scenarios() {
  return {
      {"FullRoundTrip",
       100,
       {},
       Join({LoadAtA(),
             ToB("SELL"),
             {Next(Sell("IRON", 40), "SELL"), Sold("IRON", 40, 3940),
              Learned({"choose", "start A->B:IRON", "cost 800", "cost 824", "complete 3940"})}})},
      // The first transaction moved the price far more than expected: the second would
      // not pay, so the room left goes to COPPER for the same market instead.
      {"PriceClimbsSoTheRoomGoesToTopUps",
       100,
       {},
       {Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY"), At("A"),
        Next(GetMarket(), "CHECK_BUY_PRICE"), Market("A", "BUY"), Next(Buy("IRON", 20), "BUY"),
        Bought("IRON", 20, 1900), Next(Buy("COPPER", 20), "FILL_CARGO"),
        Logged("trading: further purchases no longer pay"), Bought("COPPER", 20, 200),
        Next(Nav("B", FlightMode::kBurn), "GO_TO_SELL")}},
      // The price at A turned: no purchase pays, A is avoided at the next choice.
      {"BuyCheckFailsAndTheNextLaneAvoidsTheMarket",
       100,
       {},
       {Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY"), At("A"),
        Next(GetMarket(), "CHECK_BUY_PRICE"), Price("A", "IRON", "EXPORT", 99, 95),
        Market("A", "SELECT_ROUTE"), Next(Nav("C", FlightMode::kBurn), "GO_TO_BUY"),
        Logged("trading: buy check failed, price no longer pays")}},
      // B now pays less than the cargo cost: it goes on to D, which pays more.
      {"LosingSaleIsCarriedToABuyerThatPays",
       100,
       {},
       Join({LoadAtA(),
             {Price("B", "IRON", "IMPORT", 35, 30)},
             ToB("DUMP_CARGO"),
             {Logged("trading: sale would lose money, carrying cargo on"),
              Next(Nav("D", FlightMode::kCruise), "DUMP_CARGO"), At("D"),
              Next(Sell("IRON", 40), "DUMP_CARGO"), Sold("IRON", 40, 3600),
              Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY")}})},
      // D lies beyond a 5-unit tank: the loss is taken where the ship is.
      {"LosingSaleWithNoBuyerInReachSellsHere",
       5,
       {},
       Join({{Next(Nav("A", FlightMode::kCruise), "GO_TO_BUY"), At("A"),
              Next(GetMarket(), "CHECK_BUY_PRICE"), Market("A", "BUY"),
              Next(Buy("IRON", 20), "BUY"), Bought("IRON", 20, 800), Next(Buy("IRON", 20), "BUY"),
              Bought("IRON", 20, 824), Next(Nav("B", FlightMode::kCruise), "GO_TO_SELL"), At("B"),
              Next(GetMarket(), "CHECK_SELL_PRICE"), Price("B", "IRON", "IMPORT", 35, 30),
              Market("B", "SELL"),
              Logged("trading: selling at a loss, no buyer within reach pays more"),
              Next(Sell("IRON", 40), "SELL")}})},
      // Cargo found aboard goes to the buyer that pays best, not sold where it stands.
      {"CargoAboardAtStartGoesToTheBestBuyer",
       100,
       {{"IRON", 10}},
       {Next(Nav("B", FlightMode::kCruise), "DUMP_CARGO"), At("B"),
        Next(Sell("IRON", 10), "DUMP_CARGO"), Sold("IRON", 10, 1000),
        Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY")}},
      // Two goods aboard, each taken to where it sells best: IRON to B, COPPER to D.
      {"TwoGoodsAboardGoEachToItsBestBuyer",
       100,
       {{"IRON", 10}, {"COPPER", 5}},
       {Next(Nav("B", FlightMode::kCruise), "DUMP_CARGO"), At("B"),
        Next(Sell("IRON", 10), "DUMP_CARGO"), Sold("IRON", 10, 1000),
        Next(Nav("D", FlightMode::kCruise), "DUMP_CARGO"), At("D"),
        Next(Sell("COPPER", 5), "DUMP_CARGO"), Sold("COPPER", 5, 150),
        Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY")},
       [](FakePrices& p) { p.Set("D", "COPPER", "IMPORT", 35, 30); }},
      // Between trips the hold lists IRON the strategy never bought (a contract run left
      // it): it is sold where it pays best before the next lane, as at start-up.
      {"CargoListedBetweenTripsIsSoldFirst",
       100,
       {},
       {Listed({{"IRON", 10}}), Next(Nav("B", FlightMode::kCruise), "DUMP_CARGO"), At("B"),
        Next(Sell("IRON", 10), "DUMP_CARGO"), Sold("IRON", 10, 1000), Listed({}),
        Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY")}},
      // The hold lists 30 of the 40 counted: the room left takes COPPER, and the sale is
      // of what is aboard.
      {"AListingStandsOverTheCount",
       100,
       {},
       Join({LoadAtA(),
             {Listed({{"IRON", 30}}), Next(Buy("COPPER", 10), "FILL_CARGO"),
              Bought("COPPER", 10, 100)},
             ToB("SELL"),
             {Next(Sell("IRON", 30), "SELL")}})},
      // No market is known to buy it: what X takes is sold and the rest thrown away.
      {"CargoNoMarketBuysIsSoldWhereItStands",
       100,
       {{"GOLD", 5}},
       {Next(SellAll(), "SELECT_ROUTE"), Next(Nav("A", FlightMode::kBurn), "GO_TO_BUY")}},
      // B refuses the sale three times: a sell-all ends the round trip.
      {"RefusedSalesEndInASellAll",
       100,
       {},
       Join({LoadAtA(),
             ToB("SELL"),
             {Next(Sell("IRON", 40), "SELL"), Next(Sell("IRON", 40), "SELL"),
              Next(SellAll(), "SELECT_ROUTE"),
              Logged("trading: sell failed 3 times, selling all cargo"),
              Learned({"choose", "start A->B:IRON", "cost 800", "cost 824", "complete 0"})}})},
  };
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.Name; }

class TradingScriptTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(TradingScriptTest, Runs) {
  const Scenario& sc = GetParam();
  Harness h;
  if (sc.MorePrices) sc.MorePrices(h.Prices);
  ASSERT_TRUE(h.Strategy.RefreshRoutes({}));
  h.Strategy.SetShipInfo(kShip, "X", 40, sc.FuelCapacity, sc.Aboard);
  for (const Step& step : sc.Script) {
    SCOPED_TRACE(step.Label);
    step.Run(h);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Trips, TradingScriptTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& p) { return p.param.Name; });

// --- The fleet's plan ------------------------------------------------------------------

// Two traders never work the same good at the same buy or sell market while another
// lane pays: the second takes C->D IRON, not A->D or C->B.
TEST(TradingPlanTest, TwoTradersWorkLanesThatShareNoMarketForTheirGood) {
  Harness h;
  ASSERT_TRUE(h.Strategy.RefreshRoutes({}));
  h.Strategy.SetShipInfo("S1", "X", 40, 100, {});
  h.Strategy.SetShipInfo("S2", "X", 40, 100, {});
  EXPECT_EQ(h.Strategy.NextAction("S1"), Nav("A", FlightMode::kBurn));
  EXPECT_EQ(h.Strategy.NextAction("S2"), Nav("C", FlightMode::kBurn));
  EXPECT_EQ(h.Strategy.TradeState("S2")->Lane.Key(), "C->D:IRON");
}

// --- Route refresh -------------------------------------------------------------------

TEST(TradingRefreshTest, PublishesTheLanesWithTheTradersWorkingThem) {
  core::ManualClock clock;
  events::EventBus bus(clock);
  auto sub = bus.Subscribe();
  Harness h(&bus);
  ASSERT_TRUE(h.Strategy.RefreshRoutes({}));
  ASSERT_TRUE(sub.Events->TryReceive().has_value());
  h.Strategy.SetShipInfo(kShip, "X", 40, 100, {});
  ASSERT_TRUE(h.Strategy.NextAction(kShip));

  ASSERT_TRUE(h.Strategy.RefreshRoutes({}));
  auto event = sub.Events->TryReceive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->Type, events::kRouteUpdate);
  const core::Json* list = (*event)->Payload->at("routes").If<core::Json>();
  ASSERT_NE(list, nullptr);
  bool found = false;
  for (const auto& lane : *list) {
    if (lane["from"] == "A" && lane["to"] == "B" && lane["good"] == "IRON") {
      EXPECT_EQ(
          lane,
          Json({{"from", "A"}, {"to", "B"}, {"good", "IRON"}, {"margin", 60}, {"ships", {"S1"}}}));
      found = true;
    } else {
      EXPECT_EQ(lane["ships"], Json::array()) << lane;
    }
  }
  EXPECT_TRUE(found);
}

TEST(TradingRefreshTest, ReadErrorKeepsTheOldLanesAndPublishesNothing) {
  core::ManualClock clock;
  events::EventBus bus(clock);
  auto sub = bus.Subscribe();
  Harness h(&bus);
  ASSERT_TRUE(h.Strategy.RefreshRoutes({}));
  ASSERT_TRUE(sub.Events->TryReceive().has_value());
  const size_t lanes = h.Plan.Lanes().size();
  ASSERT_GT(lanes, 0u);

  h.Prices.SetFailing(true);
  auto r = h.Strategy.RefreshRoutes({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("get export prices: database is locked"));
  EXPECT_EQ(h.Plan.Lanes().size(), lanes);
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
}

TEST(TradingRefreshTest, WithoutPricesThereIsNoLaneToWork) {
  FlatEstimator estimator;
  NoModel model;
  SimpleFlights flights;
  HeuristicPolicy policy;
  auto out = std::make_shared<obs::MemoryOutput>();
  TradePlan plan(model, flights, estimator, policy, obs::MemoryLogger(out));
  TradingStrategy s(nullptr, estimator, plan, nullptr, nullptr, obs::MemoryLogger(out));
  s.SetShipInfo(kShip, "A", 40, 100, {});
  EXPECT_TRUE(s.RefreshRoutes({}));
  EXPECT_EQ(s.NextAction(kShip), kNothing);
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

  int ChooseLane(const std::string& ship, const std::vector<LaneOption>& options) override {
    return inner_.ChooseLane(ship, options);
  }
  void StartEpisode(const std::string& ship, const LaneOption& lane) override EXCLUDES(mu_) {
    inner_.StartEpisode(ship, lane);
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
      router.Notify(notice::BuyDone{Ship, a.Good, a.Units, int64_t{a.Units} * 10, Location});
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
    router.Notify(notice::SellDone{Ship, good, units, int64_t{units} * 20, Location});
    if (Hold.empty()) {
      ++Trips;
      Earned += TripSales;
      TripSales = 0;
    }
  }
};

// Eight traders walk their round trips through the router from their own threads while
// another thread keeps rebuilding the lanes over moving prices and a third reads the
// plan and the strategy's state, all through the real learner. No update is lost: the
// learner heard every purchase, and closed exactly the round trips each runner saw end
// with an empty hold, with their revenue; no two traders work the same good at the same
// market while a free lane pays.
TEST(TradingConcurrencyTest, TradersRefreshAndReadersAtOnce) {
  FakePrices prices;
  SeedWorldPrices(prices);
  prices.Set("C", "COPPER", "EXPORT", 5, 4);
  prices.Set("D", "COPPER", "IMPORT", 40, 38);
  FlatEstimator estimator;
  NoModel model;
  SimpleFlights flights;
  auto out = std::make_shared<obs::MemoryOutput>();
  core::ManualClock clock;
  db::testing::TempDir dir;
  auto database = db::testing::MigratedDB(dir, clock);
  ASSERT_NE(database, nullptr);
  QLearner qlearner(*database, nullptr, nullptr, clock, "",
                    obs::MemoryLogger(out, obs::Level::kInfo), 1);
  CountingLearner learner(qlearner);
  events::EventBus bus(clock);
  auto sub = bus.Subscribe();
  TradePlan plan(model, flights, estimator, learner, obs::MemoryLogger(out, obs::Level::kInfo));
  auto trading = std::make_shared<TradingStrategy>(&prices, estimator, plan, &learner, &bus,
                                                   obs::MemoryLogger(out, obs::Level::kInfo));
  ASSERT_TRUE(trading->RefreshRoutes({}));

  StrategyRouter router;
  router.RegisterStrategy(kRoleTrader, trading);
  constexpr int kTraders = 8;
  constexpr int kSteps = 400;
  std::vector<MiniRunner> runners(kTraders);
  for (int i = 0; i < kTraders; ++i) {
    runners[i].Ship = fmt::format("T{}", i);
    runners[i].Location = "X";
    router.AssignRole(runners[i].Ship, kRoleTrader);
    trading->SetShipInfo(runners[i].Ship, "X", 40, 100, {});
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
      EXPECT_TRUE(trading->RefreshRoutes({}));
      while (sub.Events->TryReceive()) {
      }
    }
  });
  threads.emplace_back([&] {
    while (running > 0) {
      size_t working = 0;
      for (const auto& lane : plan.Lanes()) working += lane.Ships.size();
      EXPECT_LE(working, static_cast<size_t>(kTraders));
      EXPECT_LE(plan.MarketsInUse().size(), 2u * kTraders);
      for (const auto& r : runners) (void)trading->TradeState(r.Ship);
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
