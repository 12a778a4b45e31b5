// kosmara-sim: a local universe that speaks the Kosmara game API, for Halcyra's
// demo runs, integration tests and benchmarks.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/timeline.h"
#include "src/api.h"
#include "src/game.h"
#include "src/http_server.h"
#include "src/options.h"
#include "src/rate_limiter.h"
#include "src/stats.h"
#include "src/universe.h"

namespace {

// Enough workers for dozens of clients that each keep a connection open, with room
// to spare for calls held back by injected hangs.
constexpr size_t kWorkerThreads = 192;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = sim::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "kosmara-sim: %s\n%s", options.error().Message().c_str(),
                 sim::Usage().c_str());
    return 2;
  }
  if (options->Help) {
    std::fputs(sim::Usage().c_str(), stdout);
    return 0;
  }

  // SIGINT and SIGTERM are taken by the main thread alone, through sigwait; every
  // thread started from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The server's one clock: the wall clock, or the shared virtual timeline. Every
  // time, count of seconds, rate limit, cooldown, flight and expiry follows it.
  std::optional<core::TimelineClock> timeline_clock;
  if (options->Timeline) timeline_clock.emplace(*options->Timeline, core::RealClock());
  core::Clock& clock =
      timeline_clock ? static_cast<core::Clock&>(*timeline_clock) : core::RealClock();
  const sim::Universe universe = sim::GenerateUniverse(options->Seed);
  sim::GameConfig config;
  config.TimeScale = options->TimeScale;
  config.StartingCredits = options->Credits;
  config.AccountToken = options->AccountToken;
  config.ResetDate = options->ResetDate;
  if (options->Timeline) config.Timeline = options->Timeline->Format();
  sim::Game game(universe, config, clock);
  sim::RateLimiter limiter(options->Rate, options->Burst, clock);
  sim::Stats stats;
  sim::Api api(game, limiter, stats, clock);
  sim::HttpServer http(api, kWorkerThreads);

  auto port = http.Bind(options->Host, options->Port);
  if (!port) {
    std::fprintf(stderr, "kosmara-sim: %s\n", port.error().Message().c_str());
    return 1;
  }
  std::thread serving([&http] { http.Serve(); });
  for (int i = 0; i < 5000 && !http.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http.Running()) {
    std::fprintf(stderr, "kosmara-sim: server did not start\n");
    std::_Exit(1);
  }

  http.WarmUp(options->Host, *port);

  std::jthread sampler([&game, &clock](std::stop_token stop) {
    auto period = std::max<core::Duration>(game.SamplePeriod(), std::chrono::milliseconds(1));
    while (clock.SleepFor(stop, period)) game.SampleCredits();
  });

  std::string host =
      options->Host.find(':') != std::string::npos ? "[" + options->Host + "]" : options->Host;
  std::printf("kosmara-sim listening on http://%s:%d/v2\n", host.c_str(), *port);
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  std::fprintf(stderr, "kosmara-sim: signal %d, stopping\n", sig);
  http.Stop();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still sit in a keep-alive wait; nothing of theirs needs to
  // finish, so the process ends here instead of unwinding.
  std::_Exit(0);
}
