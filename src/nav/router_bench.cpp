// Refuel routing in a system of 40 waypoints, half of them selling fuel, read from a
// database file as in the running system.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nav/router.h"
#include "nav/testing/world_db.h"

namespace nav {
namespace {

void BM_NearestRefuelPoint(benchmark::State& state) {
  testing::WorldDB world{core::RealClock()};
  std::vector<WaypointData> wps;
  for (int i = 0; i < 40; ++i) {
    // A fixed scatter over roughly 200 x 200 units.
    int x = (i * 37) % 211 - 105;
    int y = (i * 91) % 197 - 98;
    wps.push_back(
        testing::Wp("X1-BENCH-W" + std::to_string(i), x, y, i % 2 == 0, i % 4 == 1, "X1-BENCH"));
  }
  world.Seed(wps);
  DijkstraRouter router(world.Cache());
  int i = 0;
  for (auto _ : state) {
    auto hop = router.NearestRefuelPoint("X1-BENCH-W" + std::to_string(i++ % 40), 400, 400);
    if (!hop) state.SkipWithError(hop.error().Message().c_str());
    benchmark::DoNotOptimize(hop);
  }
}
BENCHMARK(BM_NearestRefuelPoint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nav

BENCHMARK_MAIN();
