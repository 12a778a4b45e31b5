// Lane choice as the trade plan asks for it: 8 offered lanes valued against a learned
// table of 10,000 figures (5,000 lanes, each earned and expected per hour), the 8
// offered among them. Exploiting (epsilon 0) values every offer; exploring (epsilon 1)
// adds the random pick.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/clock.h"
#include "db/queries.h"
#include "db/testing/temp_db.h"
#include "obs/testing/memory_output.h"
#include "strategy/learner.h"
#include "strategy/trade_plan.h"

namespace strategy {
namespace {

std::string BenchLane(int i) {
  return fmt::format("X1-BN-A{}->X1-BN-B{}:GOOD_{}", i, i % 7, i % 13);
}

void BM_ChooseLane(benchmark::State& state) {
  core::ManualClock clock;
  db::testing::TempDir dir;
  auto database = db::testing::MigratedDB(dir, clock);
  if (!database) {
    state.SkipWithError("no database");
    return;
  }
  std::vector<LaneOption> offers;
  for (int i = 0; i < static_cast<int>(kMaxOffers); ++i) {
    offers.push_back({BenchLane(i), 20000.0 - 1000 * i});
  }

  db::Queries queries(*database);
  for (int i = 0; i < 5000; ++i) {
    const std::string lane = BenchLane(i);
    const double expected = 1000.0 + 10 * (i % 50);
    const double earned = expected * (0.5 + 0.1 * ((i * 7) % 20));
    for (auto [situation, value] :
         {std::pair{kEarnedPerHour, earned}, {kExpectedPerHour, expected}}) {
      if (auto r = queries.UpsertQValue({}, {situation, lane, value}); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
  }

  QLearner::Tuning tuning;
  tuning.Epsilon = static_cast<double>(state.range(0));
  QLearner learner(*database, nullptr, nullptr, clock, "",
                   obs::MemoryLogger(std::make_shared<obs::MemoryOutput>()), 1, tuning);
  if (auto r = learner.LoadQTable({}); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  int picked = 0;
  for (auto _ : state) {
    picked = learner.ChooseLane("BENCH-1", offers);
    benchmark::DoNotOptimize(picked);
  }
  state.counters["values"] = 10000;
}
BENCHMARK(BM_ChooseLane)->Arg(0)->Arg(1)->ArgName("epsilon")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace strategy

BENCHMARK_MAIN();
