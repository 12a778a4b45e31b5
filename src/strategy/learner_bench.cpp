// Route choice as a trader's runner asks for it: 20 ranked routes against a learned
// table of 10,000 values, 20 of which lie under the top route's situation. Exploiting
// (epsilon 0) walks every candidate; exploring (epsilon 1) adds the random pick.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/clock.h"
#include "db/queries.h"
#include "db/testing/temp_db.h"
#include "obs/testing/memory_output.h"
#include "strategy/learner.h"

namespace strategy {
namespace {

market::TradeRoute BenchRoute(int i) {
  market::TradeRoute r;
  r.BuyWaypoint = fmt::format("X1-BN-A{}", i);
  r.SellWaypoint = fmt::format("X1-BN-B{}", i % 7);
  r.Good = fmt::format("GOOD_{}", i % 13);
  r.MarginPerUnit = 50 + 37 * i;
  r.Units = 40;
  return r;
}

void BM_ChooseRoute(benchmark::State& state) {
  core::ManualClock clock;
  db::testing::TempDir dir;
  auto database = db::testing::MigratedDB(dir, clock);
  if (!database) {
    state.SkipWithError("no database");
    return;
  }
  std::vector<market::TradeRoute> routes;
  for (int i = 0; i < 20; ++i) routes.push_back(BenchRoute(i));

  // 500 situations of 20 routes each; the top route's situation holds the 20 offered.
  db::Queries queries(*database);
  const std::string top_state = StateKey(routes.front());
  for (int s = 0; s < 500; ++s) {
    for (int i = 0; i < 20; ++i) {
      std::string st = s == 0 ? top_state : fmt::format("X1-BN-S{}|X1-BN-T|GOOD|mid", s);
      std::string rk = s == 0 ? RouteKey(routes[i]) : fmt::format("X1-BN-S{}->X1-BN-T:G{}", s, i);
      if (auto r = queries.UpsertQValue({}, {st, rk, 10.0 * ((i * 7) % 20)}); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
  }

  QLearner::Tuning tuning;
  tuning.Epsilon = static_cast<double>(state.range(0));
  QLearner learner(*database, nullptr, nullptr, "",
                   obs::MemoryLogger(std::make_shared<obs::MemoryOutput>()), 1, tuning);
  if (auto r = learner.LoadQTable({}); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  int picked = 0;
  for (auto _ : state) {
    picked = learner.ChooseRoute("BENCH-1", routes);
    benchmark::DoNotOptimize(picked);
  }
  state.counters["values"] = 10000;
}
BENCHMARK(BM_ChooseRoute)->Arg(0)->Arg(1)->ArgName("epsilon")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace strategy

BENCHMARK_MAIN();
