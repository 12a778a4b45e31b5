// Measures how many requests per second kosmara-sim serves on loopback and how much
// memory it holds while doing so. Starts the real binary, registers one agent per
// client, and has every client send a mix of reads and ship actions over one
// keep-alive connection for a fixed time.
//
// usage: sim_bench [clients] [seconds]
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/subprocess.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The client threads all add to one Tally without a lock, so both counters are atomic. The
// registration request adds to Failed when it goes wrong but not to Ok when it succeeds.
struct Tally {
  std::atomic<long> Ok{0};
  std::atomic<long> Failed{0};
};

// Runs in its own thread for one client. The index makes the agent symbol unique, so clients don't
// collide when they register. A failed registration counts as one failure and ends this client,
// since the requests below need its token.
void Drive(int port, int index, Clock::time_point until, Tally& tally) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  const std::string symbol = "BENCH" + std::to_string(index);
  auto reg = c.Post("/v2/register", {{"Authorization", "Bearer sim-account-token"}},
                    Json{{"faction", "COSMIC"}, {"symbol", symbol}}.dump(), "application/json");
  if (!reg || reg->status != 201) {
    ++tally.Failed;
    return;
  }
  Json data = Json::parse(reg->body)["data"];
  const httplib::Headers auth = {{"Authorization", "Bearer " + data["token"].get<std::string>()}};
  const std::string hq = data["agent"]["headquarters"];
  // The system is the waypoint symbol up to its last dash: "X1-AB12-C3" gives "X1-AB12".
  const std::string market =
      "/v2/systems/" + hq.substr(0, hq.rfind('-')) + "/waypoints/" + hq + "/market";
  const std::string ship = "/v2/my/ships/" + symbol + "-1";
  const std::string ships = "/v2/my/ships";

  // The deadline is tested between requests, so one already under way at that moment still
  // finishes and is counted.
  for (long i = 0; Clock::now() < until; ++i) {
    // Cycles through five requests: i = 7 gives 7 % 5 = 2, an orbit. Orbit comes right before
    // dock, so the two undo each other and the cycle can repeat.
    auto send = [&]() {
      switch (i % 5) {
        case 0:
          return c.Get(ship.c_str(), auth);
        case 1:
          return c.Get(market.c_str(), auth);
        case 2:
          return c.Post((ship + "/orbit").c_str(), auth, "", "application/json");
        case 3:
          return c.Post((ship + "/dock").c_str(), auth, "", "application/json");
        default:
          return c.Get(ships.c_str(), auth);
      }
    };
    httplib::Result r = send();
    if (r && r->status < 400) {
      ++tally.Ok;
    } else {
      ++tally.Failed;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto sim = core::StartLocalSim(KOSMARA_SIM_PATH, {"--rate", "1000000", "--burst", "1000000"});
  if (!sim) {
    std::fprintf(stderr, "sim_bench: %s\n", sim.error().Message().c_str());
    return 1;
  }
  const long rss_idle = sim->Process->ResidentKB().value_or(-1);

  Tally tally;
  const auto start = Clock::now();
  // One deadline serves all clients, so time spent registering comes out of the measured run.
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // i is captured by value because the loop changes it; the captured locals outlive the threads,
    // which are joined below.
    threads.emplace_back([&, i] { Drive(sim->Port, i, until, tally); });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_busy = sim->Process->ResidentKB().value_or(-1);

  std::printf("kosmara-sim loopback benchmark: %d clients, %.1f s\n", clients, elapsed);
  std::printf("  requests served: %ld (failed: %ld)\n", tally.Ok.load(), tally.Failed.load());
  std::printf("  requests/second: %.0f\n", static_cast<double>(tally.Ok.load()) / elapsed);
  std::printf("  server VmRSS: %ld kB idle, %ld kB after the run\n", rss_idle, rss_busy);
  std::fflush(stdout);
  sim->Process->Stop(SIGTERM);
  return tally.Failed.load() == 0 ? 0 : 1;
}
