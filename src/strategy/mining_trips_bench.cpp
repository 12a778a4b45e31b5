// What a miner brings in: for kosmara-sim seeds 1, 2 and 3, the agent's probe first
// scans the system's markets (as the agent's warm-up does), then one miner (the agent's
// command frigate) founds its group and makes a few round trips on a timeline at a
// hundred times real time. Prints per seed the group chosen, the units mined, sold and
// thrown away (and whether any market buys what was thrown away), the share of mined
// units sold, and the credits each trip earned according to the sim's ledger (sales
// less refuels).
//
// Usage: mining_trips_bench [--trips=N]. Other flags (a benchmark runner's) are ignored.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "strategy/testing/mining_sim_rig.h"

namespace {

using namespace std::chrono_literals;

int RunSeed(int seed, int trips) {
  const auto began = std::chrono::steady_clock::now();
  auto rig = strategy::testing::MiningSim::Start(
      {.Seed = seed, .Rate = 100, .Agent = "DIGGER", .WarmUp = true});
  if (!rig) {
    std::printf("seed %d: %s\n", seed, rig.error().Message().c_str());
    return 1;
  }
  auto& sim = **rig;
  const core::TimePoint game_start = sim.GameClock().Now();
  auto run = sim.RunTrips(trips, 300s);
  const double game_minutes =
      std::chrono::duration<double>(sim.GameClock().Now() - game_start).count() / 60;
  const double real_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto group = sim.Registry().GetGroupForShip(sim.ShipSymbol());
  auto founded = sim.Records("mining: auto-created solo group");
  std::printf("seed %d  system %s  asteroid %s  sell %s  total_distance %lld\n", seed,
              sim.SystemSymbol().c_str(), group ? group->LocationSymbol.c_str() : "-",
              group ? group->SellWaypoint.c_str() : "-",
              founded.empty() ? -1LL : founded[0].value("total_distance", -1LL));
  if (!run) std::printf("  %s\n", run.error().Message().c_str());

  auto figures = sim.Trips();
  auto ledger = sim.Ledger();
  if (!figures || !ledger) {
    std::printf("  figures unavailable: %s\n",
                (!figures ? figures.error() : ledger.error()).Message().c_str());
    return 1;
  }
  int mined = 0, losing_trips = 0;
  for (size_t i = 0; i < figures->size(); ++i) {
    const auto& t = (*figures)[i];
    mined += t.Mined;
    losing_trips += t.Credits < 0;
    std::printf("  trip %zu: mined %3d  sold %3d  credits %+lld\n", i + 1, t.Mined, t.Sold,
                static_cast<long long>(t.Credits));
  }
  int sold = 0;
  int64_t sales = 0, refuels = 0;
  std::map<std::string, int> sold_by_good;
  for (const auto& e : (*ledger)["entries"]) {
    if (!e["ship"].is_string() || e["ship"] != sim.ShipSymbol()) continue;
    if (e["kind"] == "sale") {
      sold += e.value("units", 0);
      sales += e.value("amount", int64_t{0});
      sold_by_good[e.value("good", "")] += e.value("units", 0);
    } else if (e["kind"] == "refuel") {
      refuels += e.value("amount", int64_t{0});
    }
  }
  const int jettisoned = sim.UnitsJettisoned();
  const size_t n = figures->size();
  std::printf(
      "  total over %zu trips: mined %d  sold %d  jettisoned %d  sales %+lld  refuels %+lld  "
      "credits per trip %.0f\n",
      n, mined, sold, jettisoned, static_cast<long long>(sales), static_cast<long long>(refuels),
      n ? double(sales + refuels) / double(n) : 0.0);
  std::printf("  sold %.1f %% of mined units, %d trips at a loss\n",
              mined ? 100.0 * sold / mined : 0.0, losing_trips);
  std::printf("  sold by good:");
  for (const auto& [good, units] : sold_by_good) std::printf(" %s=%d", good.c_str(), units);
  const auto buyable = sim.GoodsSomeMarketBuys();
  std::printf("\n  jettisoned by good:");
  for (const auto& [good, units] : sim.UnitsJettisonedByGood()) {
    std::printf(" %s=%d%s", good.c_str(), units,
                buyable.count(good) ? " (a market buys it)" : " (no market buys it)");
  }
  std::printf("\n  game time %.1f min, real time %.1f s\n", game_minutes, real_seconds);
  return run ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int trips = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind("--trips=", 0) == 0) trips = std::atoi(arg.substr(8).data());
  }
  if (trips < 1) trips = 1;
  int status = 0;
  for (int seed : {1, 2, 3}) status |= RunSeed(seed, trips);
  return status;
}
