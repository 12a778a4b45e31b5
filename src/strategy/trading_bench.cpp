// The trading strategy under a full fleet of traders: the lanes the prices of 40
// marketplaces offer and 20 traders, each asking for its next action from its own
// thread, as the ship runners do, each lane handed out by one trade plan. Each trader's notices
// come from an in-memory stand-in for its runner, so the traders walk whole round trips through
// every phase.
//
// BM_NextAction times one request and the notice its action brings (the notice runs
// under the same lock, so this bounds the cost of a request as the fleet sees it);
// BM_NextActionOnly times requests of traders that stay on their way to the buy
// market. "Time" is the wall time of the run over the calls of all 20 threads (the
// fleet's throughput); "us_per_call" is what one trader waits for one call, averaged
// over the traders, waiting for a core included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "market/testing/fixed_markets.h"
#include "obs/testing/memory_output.h"
#include "strategy/trade_plan.h"
#include "strategy/trading.h"

namespace strategy {
namespace {

constexpr int kTraders = 20;

// The fixed markets, held in memory by market.
class MemoryPrices final : public TradePrices {
 public:
  explicit MemoryPrices(const std::vector<market::MarketPrice>& prices) {
    for (const auto& p : prices) {
      by_market_[p.WaypointSymbol].push_back(p);
      if (p.Type == "EXPORT") exports_.push_back(p);
      if (p.Type == "IMPORT") imports_.push_back(p);
    }
  }
  core::Result<std::vector<market::MarketPrice>> GetAllExportPrices(std::stop_token) override {
    return exports_;
  }
  core::Result<std::vector<market::MarketPrice>> GetAllImportPrices(std::stop_token) override {
    return imports_;
  }
  core::Result<std::vector<market::MarketPrice>> GetPricesAtWaypoint(
      std::stop_token, const std::string& wp) override {
    auto it = by_market_.find(wp);
    return it == by_market_.end() ? std::vector<market::MarketPrice>{} : it->second;
  }

 private:
  // Constant after construction.
  std::map<std::string, std::vector<market::MarketPrice>> by_market_;
  std::vector<market::MarketPrice> exports_, imports_;
};

class FlatEstimator final : public market::RouteEstimator {
 public:
  core::Result<int> EstimateFuelCost(const std::string&, const std::string&) override { return 20; }
};

// A market model that has seen nothing: the stored quotes stand.
class NoModel final : public MarketOutlook {
 public:
  std::optional<MarketFigures> Figures(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

// A hop takes 10 s plus 3 s a unit of its length in CRUISE, half that in BURN.
class PlainFlights final : public FlightOutlook {
 public:
  double Seconds(const std::string&, int distance, nav::FlightMode mode) override {
    return 10 + distance * (mode == nav::FlightMode::kBurn ? 1.5 : 3.0);
  }
  int Fuel(const std::string&, int distance, nav::FlightMode mode) override {
    return mode == nav::FlightMode::kBurn ? 2 * distance : distance;
  }
  double FuelPrice() override { return 1; }
  double SecondsPerCall() override { return kSecondsPerCall; }
};

// Spreads the traders over the offered lanes, as a learner exploring would.
class SpreadPolicy final : public RoutePolicy {
 public:
  int ChooseLane(const std::string& ship, const std::vector<LaneOption>& options) override {
    return options.empty() ? -1 : static_cast<int>(std::hash<std::string>{}(ship) % options.size());
  }
};

struct Fleet {
  market::testing::MarketData Data = market::testing::FixedMarkets(40);
  MemoryPrices Prices{Data.Prices};
  FlatEstimator Estimator;
  NoModel Model;
  PlainFlights Flights;
  SpreadPolicy Policy;
  obs::Logger Log = obs::MemoryLogger(std::make_shared<obs::MemoryOutput>(), obs::Level::kError);
  TradePlan Plan{Model, Flights, Estimator, Policy, Log};
  TradingStrategy Strategy{&Prices, Estimator, Plan, /*learner=*/nullptr, /*bus=*/nullptr, Log};
  size_t Lanes = 0;

  Fleet() {
    if (Strategy.RefreshRoutes({})) Lanes = Plan.Lanes().size();
    for (int i = 0; i < kTraders; ++i) {
      Strategy.SetShipInfo("TRADER-" + std::to_string(i), Data.Waypoints[i].Symbol, 60, 400, {});
    }
  }
};

std::unique_ptr<Fleet> fleet;

// Reports what one call took on this thread, in microseconds, averaged over threads.
class PerCall {
 public:
  PerCall() : start_(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state) const {
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start_;
    state.counters["us_per_call"] = benchmark::Counter(
        spent.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// What a runner would tell the strategy after carrying out `action`.
void Carry(TradingStrategy& s, const std::string& ship, std::string& location,
           const std::optional<ship::Action>& action) {
  if (!action) return;
  const ship::Action& a = *action;
  if (a.Type == ship::ActionType::kNavigate) {
    location = a.Destination;
    s.SetShipLocation(ship, location);
  } else if (a.Type == ship::ActionType::kGetMarket) {
    s.Notify(notice::MarketRead{ship, location});
  } else if (a.Type == ship::ActionType::kBuy) {
    s.Notify(notice::BuyDone{ship, a.Good, a.Units, int64_t{a.Units} * 60, location});
  } else if (a.Type == ship::ActionType::kSell) {
    s.Notify(notice::SellDone{ship, a.Good, a.Units, int64_t{a.Units} * 80, location});
  }
}

void SetUp(benchmark::State& state) {
  if (state.thread_index() == 0) {
    fleet = std::make_unique<Fleet>();
    if (fleet->Lanes < kTraders) state.SkipWithError("fewer lanes than traders");
  }
}

void BM_NextAction(benchmark::State& state) {
  SetUp(state);
  const std::string ship = "TRADER-" + std::to_string(state.thread_index());
  std::string location;
  int64_t actions = 0, sales = 0;
  PerCall per_call;
  for (auto _ : state) {
    auto action = fleet->Strategy.NextAction(ship);
    actions += action.has_value();
    sales += action && action->Type == ship::ActionType::kSell;
    Carry(fleet->Strategy, ship, location, action);
  }
  per_call.Report(state);
  state.counters["actions"] = benchmark::Counter(static_cast<double>(actions));
  state.counters["sales"] = benchmark::Counter(static_cast<double>(sales));
  if (state.thread_index() == 0) {
    state.counters["lanes"] = static_cast<double>(fleet->Lanes);
  }
}
BENCHMARK(BM_NextAction)->Threads(kTraders)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NextActionOnly(benchmark::State& state) {
  SetUp(state);
  const std::string ship = "TRADER-" + std::to_string(state.thread_index());
  PerCall per_call;
  for (auto _ : state) benchmark::DoNotOptimize(fleet->Strategy.NextAction(ship));
  per_call.Report(state);
}
BENCHMARK(BM_NextActionOnly)->Threads(kTraders)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace strategy

BENCHMARK_MAIN();
