// Founding a miner's group in a system of 40 waypoints (10 asteroids, 14 markets, the
// rest neither), the waypoints read from a database file through the waypoint cache as
// in the running system. Target: at most 200 us per founding. The bare listing is
// measured beside it, since founding reads the system twice.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nav/testing/world_db.h"
#include "obs/testing/memory_output.h"
#include "strategy/mining.h"

namespace strategy {
namespace {

constexpr const char* kSystem = "X1-BENCH";

std::vector<nav::WaypointData> World() {
  std::vector<nav::WaypointData> wps;
  for (int i = 0; i < 40; ++i) {
    // A fixed scatter over roughly 200 x 200 units: every asteroid has markets in reach.
    const int x = (i * 37) % 211 - 105;
    const int y = (i * 91) % 197 - 98;
    const bool market = i % 3 == 0 && i < 42;  // 14 markets: 0, 3, ..., 39
    nav::WaypointData w =
        nav::testing::Wp("X1-BENCH-W" + std::to_string(i), x, y, market, false, kSystem);
    if (!market && i % 3 == 1 && i < 30) w.Type = "ASTEROID";  // 10 asteroids: 1, 4, ..., 28
    wps.push_back(w);
  }
  return wps;
}

void BM_FoundGroup(benchmark::State& state) {
  nav::testing::WorldDB world{core::RealClock()};
  world.Seed(World());
  auto lister = std::make_shared<WaypointCacheLister>(world.Cache());
  obs::Logger log = obs::MemoryLogger(std::make_shared<obs::MemoryOutput>(), obs::Level::kWarn);
  for (auto _ : state) {
    // A fresh registry each time: every founding finds all ten asteroids free.
    taskgroup::TaskGroupRegistry registry;
    MiningStrategy mining(registry, lister, nullptr, log, std::stop_token{});
    mining.SetSystemSymbol(kSystem);
    mining.SetShipLocation("M-1", "X1-BENCH-W0");
    auto action = mining.NextAction("M-1");
    if (!action || action->Type != ship::ActionType::kNavigate) {
      state.SkipWithError("no group founded");
      break;
    }
    benchmark::DoNotOptimize(action);
  }
  state.SetLabel("target <= 200 us");
}
BENCHMARK(BM_FoundGroup)->Unit(benchmark::kMicrosecond);

void BM_ListBySystem(benchmark::State& state) {
  nav::testing::WorldDB world{core::RealClock()};
  world.Seed(World());
  for (auto _ : state) {
    auto listed = world.Cache().ListBySystem({}, kSystem);
    if (!listed || listed->size() != 40) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListBySystem)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace strategy

BENCHMARK_MAIN();
