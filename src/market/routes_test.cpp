#include "market/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "market/testing/fixed_markets.h"
#include "nav/testing/world_db.h"

namespace market {
namespace {

using nav::testing::Wp;

MarketPrice Row(const std::string& waypoint, const std::string& good, const std::string& type,
                int price, int volume, const std::string& supply = "MODERATE") {
  // An export is bought at its purchase price, an import sold at its sell price.
  return MarketPrice{waypoint, good, type, price, price, supply, "", volume, {}};
}

TEST(ScoreRouteTest, ProfitPerTravel) {
  const MarketPrice buy = Row("X1-A-A", "IRON_ORE", "EXPORT", 40, 60);
  struct Case {
    int SellPrice, SellVolume, Capacity;
    double Travel;
    int Units, Margin;
    double Score;
  };
  const Case cases[] = {
      {55, 30, 40, 20.0, 30, 15, 22.5},  {55, 30, 10, 20.0, 10, 15, 7.5},
      {55, 80, 100, 20.0, 60, 15, 45.0},  // the export's volume limits
      {40, 30, 40, 20.0, 0, 0, 0.0},      // no margin: no units, no score
      {30, 30, 40, 20.0, 0, -10, 0.0},   {55, 30, 0, 20.0, 0, 15, 0.0},
      {55, 30, 40, 0.0, 30, 15, 0.0},  // no travel measure: units but no score
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "sell " << c.SellPrice << " capacity " << c.Capacity << " travel " << c.Travel);
    TradeRoute r = ScoreRoute(buy, Row("X1-A-B", "IRON_ORE", "IMPORT", c.SellPrice, c.SellVolume),
                              c.Capacity, c.Travel);
    // Both markets' trade volumes are kept; the hop's length is set by the caller.
    EXPECT_EQ(r, (TradeRoute{"X1-A-A", "X1-A-B", "IRON_ORE", c.Units, c.Margin, c.Travel, c.Score,
                             40, c.SellPrice, 60, c.SellVolume, 0}));
  }

  // The trip's profit is multiplied out without overflowing.
  TradeRoute big = ScoreRoute(Row("X1-A-A", "GOLD", "EXPORT", 1, 100000),
                              Row("X1-A-B", "GOLD", "IMPORT", 100001, 100000), 100000, 2.0);
  EXPECT_DOUBLE_EQ(big.ScorePerSec, 5e9);
}

class RoutesTest : public ::testing::Test {
 protected:
  core::ManualClock clock_;
  nav::testing::WorldDB world_{clock_};
  MarketStore store_{world_.DB(), world_.Writer(), clock_};
  nav::DijkstraRouter router_{world_.Cache()};
  RouterEstimator estimator_{router_};

  void Upsert(const std::vector<MarketPrice>& prices) {
    auto r = store_.UpsertMarketPrices({}, prices);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::vector<TradeRoute> Find(int capacity) {
    auto r = FindProfitableRoutes({}, store_, estimator_, capacity);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::vector<TradeRoute>{});
  }
};

TEST_F(RoutesTest, OnlyPayingPairsOfKnownMarketsSurvive) {
  // Fuel estimates from A: B 19, C 10, E 6; D is not in the cache.
  world_.Seed({Wp("X1-A-A", 0, 0, true), Wp("X1-A-B", 18, 0, true), Wp("X1-A-C", 0, 9, true),
               Wp("X1-A-E", 3, 4, true)});
  Upsert({Row("X1-A-A", "IRON_ORE", "EXPORT", 40, 60), Row("X1-A-B", "IRON_ORE", "IMPORT", 55, 30),
          Row("X1-A-C", "IRON_ORE", "IMPORT", 40, 30),   // margin 0
          Row("X1-A-E", "IRON_ORE", "IMPORT", 30, 30),   // margin -10
          Row("X1-A-D", "IRON_ORE", "IMPORT", 100, 30),  // unknown waypoint
          Row("X1-A-A", "COPPER", "EXPORT", 10, 60),
          Row("X1-A-C", "COPPER", "IMPORT", 500, 60, "ABUNDANT"),
          Row("X1-A-E", "GOLD", "IMPORT", 500, 60)});  // nobody exports gold

  const TradeRoute want{"X1-A-A", "X1-A-B", "IRON_ORE", 30, 15, 20.0, 22.5, 40, 55, 60, 30, 19};
  EXPECT_EQ(Find(40), std::vector<TradeRoute>{want});
  TradeRoute small = want;
  small.Units = 10;
  small.ScorePerSec = 7.5;
  EXPECT_EQ(Find(10), std::vector<TradeRoute>{small});
  EXPECT_TRUE(Find(0).empty());

  // Once the import market is no longer flooded, copper pays: 490 x 60 / 11.
  Upsert({Row("X1-A-C", "COPPER", "IMPORT", 500, 60, "HIGH")});
  auto routes = Find(100);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Good, "COPPER");
  EXPECT_DOUBLE_EQ(routes[0].ScorePerSec, 490.0 * 60 / 11);
  EXPECT_EQ(routes[1].Good, "IRON_ORE");
}

TEST_F(RoutesTest, BestScoreFirst) {
  world_.Seed({Wp("X1-A-A", 0, 0, true), Wp("X1-A-B", 18, 0, true)});
  // Travel 20 and 10 units each: margins 10, 25 and 14 score 5.0, 12.5 and 7.0.
  Upsert({Row("X1-A-A", "G1", "EXPORT", 10, 10), Row("X1-A-A", "G2", "EXPORT", 10, 10),
          Row("X1-A-A", "G3", "EXPORT", 10, 10), Row("X1-A-B", "G1", "IMPORT", 20, 10),
          Row("X1-A-B", "G2", "IMPORT", 35, 10), Row("X1-A-B", "G3", "IMPORT", 24, 10)});
  std::vector<double> scores;
  for (const TradeRoute& r : Find(50)) scores.push_back(r.ScorePerSec);
  EXPECT_EQ(scores, (std::vector<double>{12.5, 7.0, 5.0}));
}

// Price lists held in memory, for pairings the database cannot hold.
class ListedPrices final : public PriceLists {
 public:
  core::Result<std::vector<MarketPrice>> GetAllExportPrices(std::stop_token) override {
    return exports;
  }
  core::Result<std::vector<MarketPrice>> GetAllImportPrices(std::stop_token) override {
    if (import_error) return core::Fail(*import_error);
    return imports;
  }
  std::vector<MarketPrice> exports, imports;
  std::optional<core::Error> import_error;
};

TEST_F(RoutesTest, NoPairWithinOneMarket) {
  world_.Seed({Wp("X1-A-A", 0, 0, true), Wp("X1-A-B", 18, 0, true)});
  ListedPrices prices;
  prices.exports = {Row("X1-A-A", "IRON_ORE", "EXPORT", 40, 60)};
  prices.imports = {Row("X1-A-A", "IRON_ORE", "IMPORT", 400, 60),
                    Row("X1-A-B", "IRON_ORE", "IMPORT", 55, 30)};
  auto routes = FindProfitableRoutes({}, prices, estimator_, 40);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ(routes->at(0).SellWaypoint, "X1-A-B");
}

TEST_F(RoutesTest, PriceReadErrorsEndTheCall) {
  ListedPrices prices;
  prices.import_error = core::Error("disk on fire");
  auto imports = FindProfitableRoutes({}, prices, estimator_, 40);
  ASSERT_FALSE(imports);
  EXPECT_EQ(imports.error().Message(), "get import prices: disk on fire");

  world_.Exec("DROP TABLE market_prices");
  auto exports = FindProfitableRoutes({}, store_, estimator_, 40);
  ASSERT_FALSE(exports);
  EXPECT_EQ(exports.error().Message().rfind("get export prices: get all export prices: ", 0), 0u)
      << exports.error().Message();
}

// The router's estimates one at a time, without a batch.
class SingleEstimates final : public RouteEstimator {
 public:
  explicit SingleEstimates(nav::DijkstraRouter& router) : router_(router) {}
  core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to) override {
    return router_.EstimateFuelCost(from, to);
  }

 private:
  nav::DijkstraRouter& router_;
};

TEST_F(RoutesTest, BatchedEstimatesGiveTheSameRoutes) {
  testing::MarketData data = testing::FixedMarkets(24);
  // A few markets the cache does not know: their pairs drop out either way.
  data.Waypoints.resize(20);
  world_.Seed(data.Waypoints);
  Upsert(data.Prices);

  SingleEstimates single(router_);
  auto one_by_one = FindProfitableRoutes({}, store_, single, 40);
  auto batched = FindProfitableRoutes({}, store_, estimator_, 40);
  ASSERT_TRUE(one_by_one && batched);
  // Equal scores come in no defined order: compare as sets.
  auto key = [](const TradeRoute& r) {
    return std::tie(r.ScorePerSec, r.BuyWaypoint, r.SellWaypoint, r.Good);
  };
  auto by_key = [&](const TradeRoute& a, const TradeRoute& b) { return key(a) > key(b); };
  std::sort(one_by_one->begin(), one_by_one->end(), by_key);
  std::sort(batched->begin(), batched->end(), by_key);
  EXPECT_GT(batched->size(), 50u);
  EXPECT_EQ(*batched, *one_by_one);
}

}  // namespace
}  // namespace market
