#include "strategy/trade_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "obs/testing/memory_output.h"

namespace strategy {
namespace {

using market::MarketPrice;

// What the market model knows, fixed by the test; nothing for the rest.
class FakeMarkets final : public MarketOutlook {
 public:
  void Set(const std::string& wp, const std::string& good, MarketFigures f) {
    figures_[{wp, good}] = f;
  }
  std::optional<MarketFigures> Figures(const std::string& wp, const std::string& good) override {
    auto it = figures_.find({wp, good});
    if (it == figures_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, MarketFigures> figures_;
};

// A hop takes 10 s plus its length times 4 in CRUISE or 2 in BURN, and burns its
// length in fuel at 1 credit a unit.
class FakeFlights final : public FlightOutlook {
 public:
  double Seconds(const std::string&, int distance, nav::FlightMode mode) override {
    return 10 + distance * (mode == nav::FlightMode::kBurn ? 2 : 4);
  }
  int Fuel(const std::string&, int distance, nav::FlightMode) override { return distance; }
  double FuelPrice() override { return 1; }
  double SecondsPerCall() override { return PerCall; }
  double PerCall = kSecondsPerCall;
};

// A fixed table of hop lengths, the same both ways; a pair not in it is unknown.
class FakeHops final : public market::RouteEstimator {
 public:
  void Set(const std::string& a, const std::string& b, int distance) {
    table_[{a, b}] = distance;
    table_[{b, a}] = distance;
  }
  core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to) override {
    auto it = table_.find({from, to});
    if (it == table_.end()) return core::Fail("unknown waypoint");
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, int> table_;
};

// Stored prices in memory.
class FakePrices final : public market::PriceLists {
 public:
  void Export(const std::string& wp, const std::string& good, int purchase) {
    rows_.push_back({wp, good, "EXPORT", purchase, purchase - 5, "MODERATE", "", 10, {}});
  }
  void Import(const std::string& wp, const std::string& good, int sell) {
    rows_.push_back({wp, good, "IMPORT", sell + 5, sell, "MODERATE", "", 10, {}});
  }
  core::Result<std::vector<MarketPrice>> GetAllExportPrices(std::stop_token) override {
    return OfType("EXPORT");
  }
  core::Result<std::vector<MarketPrice>> GetAllImportPrices(std::stop_token) override {
    return OfType("IMPORT");
  }

 private:
  std::vector<MarketPrice> OfType(const std::string& type) const {
    std::vector<MarketPrice> out;
    for (const auto& r : rows_) {
      if (r.Type == type) out.push_back(r);
    }
    return out;
  }
  std::vector<MarketPrice> rows_;
};

// Picks a fixed index and keeps the offers it was shown last.
class FixedPolicy final : public RoutePolicy {
 public:
  explicit FixedPolicy(int index) : index_(index) {}
  int ChooseLane(const std::string&, const std::vector<LaneOption>& options) override
      EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    offered_ = options;
    return index_;
  }
  std::vector<LaneOption> Offered() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return offered_;
  }

 private:
  const int index_;
  mutable core::Mutex mu_;
  std::vector<LaneOption> offered_ GUARDED_BY(mu_);
};

// Five lanes, best first by what a unit earns; every hop is 20 long:
//   A->B:IRON (100 a unit), D->B:IRON (95), A->C:IRON (90), A->B:COPPER (30),
//   E->F:FUEL (25).
// The two IRON lanes after the first share its good at its buy or its sell market.
// D and C are not connected, so there is no D->C lane.
void FiveLanes(FakePrices& prices, FakeHops& hops) {
  prices.Export("A", "IRON", 100);
  prices.Export("D", "IRON", 105);
  prices.Import("B", "IRON", 200);
  prices.Import("C", "IRON", 190);
  prices.Export("A", "COPPER", 100);
  prices.Import("B", "COPPER", 130);
  prices.Export("E", "FUEL", 100);
  prices.Import("F", "FUEL", 125);
  for (auto [a, b] : {std::pair{"A", "B"}, {"A", "C"}, {"D", "B"}, {"E", "F"}}) hops.Set(a, b, 20);
}

// Two lanes that share nothing, each paying 100 a unit.
void TwoLanes(FakePrices& prices, FakeHops& hops) {
  prices.Export("A", "IRON", 100);
  prices.Import("B", "IRON", 200);
  prices.Export("C", "COPPER", 100);
  prices.Import("D", "COPPER", 200);
  hops.Set("A", "B", 20);
  hops.Set("C", "D", 20);
}

TraderAsk Trader(std::string ship, std::string avoid = "") {
  return {std::move(ship), "", 40, 0, std::move(avoid)};
}

bool Clash(const LaneAssignment& a, const LaneAssignment& b) {
  return a.Good == b.Good && (a.BuyWaypoint == b.BuyWaypoint || a.SellWaypoint == b.SellWaypoint);
}

struct Harness {
  std::shared_ptr<obs::MemoryOutput> Out = std::make_shared<obs::MemoryOutput>();
  FakeMarkets Markets;
  FakeFlights Flights;
  FakeHops Hops;
  FakePrices Prices;
  HeuristicPolicy Best;
  std::unique_ptr<TradePlan> Plan;

  explicit Harness(void (*world)(FakePrices&, FakeHops&), RoutePolicy* policy = nullptr) {
    world(Prices, Hops);
    Plan = std::make_unique<TradePlan>(Markets, Flights, Hops, policy ? *policy : Best,
                                       obs::MemoryLogger(Out));
  }
  void Refresh() { ASSERT_TRUE(Plan->Refresh({}, Prices)); }
  // Each lane's ships, by key.
  std::map<std::string, std::vector<std::string>> Ships() const {
    std::map<std::string, std::vector<std::string>> ships;
    for (const LaneView& v : Plan->Lanes()) {
      ships[LaneKey(v.Route.BuyWaypoint, v.Route.SellWaypoint, v.Route.Good)] = v.Ships;
    }
    return ships;
  }
};

TEST(TradePlanTest, TradersTakeLanesThatShareNoGoodAtAMarket) {
  Harness h(FiveLanes);
  h.Refresh();
  ASSERT_EQ(h.Plan->Lanes().size(), 5u);

  std::vector<LaneAssignment> got;
  for (const char* ship : {"S1", "S2", "S3"}) {
    auto a = h.Plan->Assign(Trader(ship));
    ASSERT_TRUE(a.has_value()) << ship;
    EXPECT_EQ(a->Economy.UnitsAheadBuy + a->Economy.UnitsAheadSell, 0) << ship;
    got.push_back(*a);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t j = i + 1; j < got.size(); ++j) {
      EXPECT_FALSE(Clash(got[i], got[j])) << got[i].Key() << " and " << got[j].Key();
    }
  }
  // The IRON lanes that earn more than COPPER and FUEL would clash with the first.
  EXPECT_EQ(got[0].Key(), "A->B:IRON");
  EXPECT_EQ(got[1].Key(), "A->B:COPPER");
  EXPECT_EQ(got[2].Key(), "E->F:FUEL");
  EXPECT_EQ(h.Out->Text().find("no free lane"), std::string::npos);

  auto ships = h.Ships();
  EXPECT_EQ(ships["A->B:IRON"], std::vector<std::string>{"S1"});
  EXPECT_EQ(ships["A->B:COPPER"], std::vector<std::string>{"S2"});
  EXPECT_EQ(ships["E->F:FUEL"], std::vector<std::string>{"S3"});
  EXPECT_TRUE(ships["D->B:IRON"].empty());
  EXPECT_TRUE(ships["A->C:IRON"].empty());
  EXPECT_EQ(h.Plan->MarketsInUse(), (std::set<std::string>{"A", "B", "E", "F"}));
}

TEST(TradePlanTest, WithNoFreeLaneTradersShareWithTheOthersCargoCounted) {
  Harness h(TwoLanes);
  h.Refresh();
  std::map<std::string, LaneAssignment> first;  // by lane key
  for (int i = 1; i <= 6; ++i) {
    const std::string ship = "S" + std::to_string(i);
    auto a = h.Plan->Assign(Trader(ship));
    ASSERT_TRUE(a.has_value()) << ship;
    auto [earlier, fresh] = first.try_emplace(a->Key(), *a);
    if (fresh) {
      EXPECT_EQ(a->Economy.UnitsAheadBuy + a->Economy.UnitsAheadSell, 0) << ship;
      EXPECT_EQ(a->Units, 40) << ship;
      continue;
    }
    SCOPED_TRACE(ship + " on " + a->Key());
    EXPECT_GT(a->Economy.UnitsAheadBuy, 0);
    EXPECT_GT(a->Economy.UnitsAheadSell, 0);
    EXPECT_TRUE(a->Units < earlier->second.Units || a->PerHour < earlier->second.PerHour)
        << a->Units << " units at " << a->PerHour << " an hour";
  }
  ASSERT_EQ(first.size(), 2u) << "the first two take the two lanes";
  EXPECT_NE(h.Out->Text().find("trade plan: no free lane, sharing one"), std::string::npos);

  size_t working = 0;
  for (const auto& [key, ships] : h.Ships()) working += ships.size();
  EXPECT_EQ(working, 6u);
}

TEST(TradePlanTest, ReleasedLaneGoesBackToThePool) {
  Harness h(TwoLanes);
  h.Refresh();
  EXPECT_GT(h.Plan->BestFreePerHour(40, 0), 0);
  auto s1 = h.Plan->Assign(Trader("S1"));
  ASSERT_TRUE(s1.has_value());
  EXPECT_GT(h.Plan->BestFreePerHour(40, 0), 0) << "one lane is still free";
  ASSERT_TRUE(h.Plan->Assign(Trader("S2")).has_value());
  EXPECT_EQ(h.Plan->BestFreePerHour(40, 0), 0) << "every lane is taken";

  h.Plan->Release("S1");
  EXPECT_GT(h.Plan->BestFreePerHour(40, 0), 0);
  auto s3 = h.Plan->Assign(Trader("S3"));
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(s3->Key(), s1->Key());
  EXPECT_EQ(s3->Economy.UnitsAheadBuy + s3->Economy.UnitsAheadSell, 0) << "nobody else on it";
  EXPECT_EQ(h.Ships()[s1->Key()], std::vector<std::string>{"S3"});

  // A trader asking again leaves its old lane for itself, not for a share of it.
  auto again = h.Plan->Assign(Trader("S3"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Key(), s1->Key());
  EXPECT_EQ(again->Economy.UnitsAheadBuy + again->Economy.UnitsAheadSell, 0);
}

TEST(TradePlanTest, AvoidsTheBuyMarketItIsToldTo) {
  Harness h(FiveLanes);
  h.Refresh();
  auto a = h.Plan->Assign(Trader("S1", "A"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Key(), "D->B:IRON") << "the best lane not bought at A";

  Harness two(TwoLanes);
  two.Refresh();
  auto b = two.Plan->Assign(Trader("S1", "A"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Key(), "C->D:COPPER");
  // Even a lane another works beats the market to avoid.
  EXPECT_EQ(two.Plan->Assign(Trader("S2", "C")).value_or(LaneAssignment{}).Key(), "A->B:IRON");
}

TEST(TradePlanTest, PolicyPicksAmongTheOffersBestFirst) {
  FixedPolicy second(1);
  Harness h(FiveLanes, &second);
  h.Refresh();
  auto a = h.Plan->Assign(Trader("S1"));
  ASSERT_TRUE(a.has_value());
  std::vector<LaneOption> offered = second.Offered();
  ASSERT_EQ(offered.size(), 5u);
  for (size_t i = 1; i < offered.size(); ++i) {
    EXPECT_GE(offered[i - 1].EstimatePerHour, offered[i].EstimatePerHour) << i;
  }
  EXPECT_EQ(offered[0].Key, "A->B:IRON");
  EXPECT_EQ(a->Key(), "D->B:IRON");
  EXPECT_EQ(a->Key(), offered[1].Key);
  EXPECT_DOUBLE_EQ(a->PerHour, offered[1].EstimatePerHour);

  FixedPolicy out_of_range(7);
  Harness h2(FiveLanes, &out_of_range);
  h2.Refresh();
  EXPECT_EQ(h2.Plan->Assign(Trader("S1")).value_or(LaneAssignment{}).Key(), "A->B:IRON")
      << "an index past the offers takes the best";
}

TEST(TradePlanTest, PlansTheTripForTheTradersHoldAndFlight) {
  Harness h(TwoLanes);
  h.Refresh();
  // From nowhere known the way out is taken to be as long as the lane.
  auto a = h.Plan->Assign({"S1", "", 40, 0, ""});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->OutMode, nav::FlightMode::kBurn) << "without fuel, BURN costs nothing";
  EXPECT_EQ(a->LoadedMode, nav::FlightMode::kBurn);
  EXPECT_DOUBLE_EQ(a->Legs.OutSeconds, 50);
  EXPECT_DOUBLE_EQ(a->Legs.LoadedSeconds, 50);
  EXPECT_EQ(a->Legs.Fuel, 0);

  // At the buy market there is no way out; a tank of 21 cannot leave a tenth in BURN
  // on the 20 hop.
  h.Plan->Release("S1");
  auto b = h.Plan->Assign({"S1", "A", 40, 21, ""});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Key(), "A->B:IRON");
  EXPECT_DOUBLE_EQ(b->Legs.OutSeconds, 0);
  EXPECT_EQ(b->LoadedMode, nav::FlightMode::kCruise);
  EXPECT_DOUBLE_EQ(b->Legs.LoadedSeconds, 90);
  EXPECT_EQ(b->Legs.Fuel, 20);
  EXPECT_DOUBLE_EQ(b->Legs.FuelPrice, 1);
  // Before fuel (what a trip's sales less purchases are held against), the trip of 90 s
  // and 15 calls (no leg out, one loaded, eight transactions) earns its 20 credits of
  // fuel an hour more.
  EXPECT_EQ(b->Units, 40);
  EXPECT_NEAR(b->GrossPerHour - b->PerHour, 20 * 3600.0 / 105, 1e-6);

  // A small hold carries less.
  h.Plan->Release("S1");
  EXPECT_EQ(h.Plan->Assign({"S1", "", 15, 0, ""}).value_or(LaneAssignment{}).Units, 15);
  // A position the hops do not know reaches no lane.
  h.Plan->Release("S1");
  EXPECT_FALSE(h.Plan->Assign({"S1", "Z", 40, 0, ""}).has_value());
  EXPECT_FALSE(h.Plan->Assign({"S1", "", 0, 0, ""}).has_value()) << "no hold";
}

TEST(TradePlanTest, ModelFiguresStandOverTheStoredQuotes) {
  Harness h(FiveLanes);
  // The model has seen B pay only 130 for IRON, and trades there move it little; the
  // fleet has sold IRON at C lately.
  h.Markets.Set("B", "IRON", {210, 130, 20, 0.01, 0.01});
  h.Markets.Set("C", "IRON", {195, 190, 10, 0.03, 0.03, 0, 7});
  h.Refresh();
  auto a = h.Plan->Assign(Trader("S1"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Key(), "A->C:IRON");
  EXPECT_EQ(a->Economy.Buy.Impact, kUnseenImpact);
  EXPECT_EQ(a->Economy.Sell.LaterUnits, 7);

  EXPECT_EQ(h.Plan->Buyers("IRON"),
            (std::vector<std::pair<std::string, int>>{{"C", 190}, {"B", 130}}));
  EXPECT_TRUE(h.Plan->Buyers("GOLD").empty());
  std::vector<market::TradeRoute> side = h.Plan->SideGoods("A", "B", "IRON");
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0].Good, "COPPER");
}

// A short lane that pays little a unit and a long one that pays three times as much, with
// the same calls: while calls go out at once the short one earns more an hour; while
// each call waits half a minute in the fleet's queue, the one that earns more a call.
TEST(TradePlanTest, QueuedCallsFavourTheLaneThatEarnsMoreACall) {
  Harness h([](FakePrices& prices, FakeHops& hops) {
    prices.Export("A", "IRON", 100);
    prices.Import("B", "IRON", 120);
    prices.Export("C", "COPPER", 100);
    prices.Import("D", "COPPER", 160);
    hops.Set("A", "B", 5);
    hops.Set("C", "D", 100);
  });
  h.Refresh();
  EXPECT_EQ(h.Plan->Assign(Trader("S1")).value_or(LaneAssignment{}).Key(), "A->B:IRON");
  h.Plan->Release("S1");
  h.Flights.PerCall = 30;
  EXPECT_EQ(h.Plan->Assign(Trader("S1")).value_or(LaneAssignment{}).Key(), "C->D:COPPER");
}

// A scan after the last refresh counts at once: a trader that just found A's IRON
// dearer is not sent back to buy it at the price the lanes were built on.
TEST(TradePlanTest, WhatTheModelSawSinceTheRefreshCountsAtOnce) {
  Harness h(TwoLanes);
  h.Refresh();
  auto first = h.Plan->Assign(Trader("S1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Key(), "A->B:IRON");
  h.Plan->Release("S1");

  h.Markets.Set("A", "IRON", {199, 190, 20, 0.03, 0.03});
  auto again = h.Plan->Assign(Trader("S1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Key(), "C->D:COPPER");
  EXPECT_EQ(again->Economy.Buy.Price, 100);
}

TEST(TradePlanTest, NothingToOfferBeforeARefreshOrWhenItFails) {
  Harness h(TwoLanes);
  EXPECT_FALSE(h.Plan->Assign(Trader("S1")).has_value());
  EXPECT_EQ(h.Plan->BestFreePerHour(40, 0), 0);
  EXPECT_TRUE(h.Plan->Lanes().empty());
}

// Traders take and give up lanes while the lanes are rebuilt and the dashboard reads
// them. Run under ThreadSanitizer in the tsan build.
TEST(TradePlanTest, ConcurrentTradersNeverHoldTwoLanes) {
  Harness h(FiveLanes);
  h.Refresh();
  constexpr int kTraders = 8, kRounds = 200;
  std::atomic<int> running = kTraders;
  std::vector<char> holds(kTraders, 0);  // by trader: whether its last ask got a lane
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kTraders; ++t) {
      threads.emplace_back([&, t] {
        const std::string ship = "S" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          auto a = h.Plan->Assign(Trader(ship, i % 3 == 0 ? "A" : ""));
          if (a && a->Units <= 0) ADD_FAILURE() << ship << " got a lane with no units";
          holds[t] = a.has_value();
          if (i % 2 == 0) h.Plan->Release(ship);
        }
        --running;
      });
    }
    threads.emplace_back([&] {
      while (running > 0) EXPECT_TRUE(h.Plan->Refresh({}, h.Prices));
    });
    threads.emplace_back([&] {
      while (running > 0) {
        for (const LaneView& v : h.Plan->Lanes()) {
          if (!std::is_sorted(v.Ships.begin(), v.Ships.end())) ADD_FAILURE() << "unsorted";
        }
        for (const std::string& m : h.Plan->MarketsInUse()) {
          if (m.size() != 1) ADD_FAILURE() << m;
        }
        h.Plan->BestFreePerHour(40, 0);
      }
    });
  }
  std::map<std::string, int> lanes_held;
  for (const auto& [key, ships] : h.Ships()) {
    for (const std::string& ship : ships) ++lanes_held[ship];
  }
  for (int t = 0; t < kTraders; ++t) {
    const std::string ship = "S" + std::to_string(t);
    EXPECT_EQ(lanes_held[ship], static_cast<int>(holds[t])) << ship << ": its last lane, once";
  }
}

}  // namespace
}  // namespace strategy
