// Route scoring over 40 marketplaces, each exporting 8 and importing 8 of 30 goods,
// with prices and waypoints read from a database file as in the running system.
#include <benchmark/benchmark.h>

#include "core/clock.h"
#include "market/routes.h"
#include "market/testing/fixed_markets.h"
#include "nav/testing/world_db.h"

namespace market {
namespace {

void BM_FindProfitableRoutes(benchmark::State& state) {
  core::ManualClock clock;
  nav::testing::WorldDB world(clock);
  MarketStore store(world.DB(), world.Writer(), clock);
  testing::MarketData data = testing::FixedMarkets(40);
  world.Seed(data.Waypoints);
  if (auto r = store.UpsertMarketPrices({}, data.Prices); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  nav::DijkstraRouter router(world.Cache());
  RouterEstimator estimator(router);
  size_t routes = 0;
  for (auto _ : state) {
    auto r = FindProfitableRoutes({}, store, estimator, 40);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    routes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["routes"] = static_cast<double>(routes);
}
BENCHMARK(BM_FindProfitableRoutes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace market

BENCHMARK_MAIN();
