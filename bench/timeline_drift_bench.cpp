// How far Halcyra's virtual clock and kosmara-sim's drift apart on one shared timeline.
// Starts the sim on a timeline, keeps a TimelineClock of the same description here, and
// every few seconds compares the sim's virtual now (its start instant plus its uptime,
// from /_sim/stats) with ours, taken at the middle of the request. Prints each sample
// and the largest difference; the request's own span bounds what can be told apart.
//
//   timeline_drift_bench [minutes=1] [rate=30]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/transport.h"
#include "core/testing/subprocess.h"
#include "core/time_text.h"
#include "core/timeline.h"

namespace {

using namespace std::chrono_literals;

double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "timeline_drift_bench: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
  const double rate = argc > 2 ? std::atof(argv[2]) : 30.0;
  if (!(minutes > 0) || !(rate > 0)) Die("usage: timeline_drift_bench [minutes] [rate]");

  const core::Timeline timeline(*core::ParseRFC3339("2026-01-01T00:00:00Z"),
                                core::RealClock().Now(), rate);
  core::TimelineClock ours(timeline, core::RealClock());
  auto sim = core::StartLocalSim(KOSMARA_SIM_PATH, {"--timeline", timeline.Format()});
  if (!sim) Die(sim.error().Message());
  const std::string stats_url = sim->BaseURL.substr(0, sim->BaseURL.rfind("/v2")) + "/_sim/stats";
  auto doer = api::NewHTTPClient(5s, 5s);

  std::printf("timeline %s, %.1f real minutes\n", timeline.Format().c_str(), minutes);
  std::printf("%10s %14s %14s %12s\n", "real_s", "virtual_s", "sim-ours_ms", "span_ms");
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(minutes * 60);
  double worst = 0, worst_span = 0;
  int samples = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto request = api::NewRequest("GET", stats_url);
    request->Repeatable = true;  // a read: it rides the kept connection
    const core::TimePoint before = ours.Now();
    auto answer = doer({}, *request);
    const core::TimePoint after = ours.Now();
    if (!answer) Die(answer.error().Message());
    const auto doc = nlohmann::json::parse((*answer)->Body, nullptr, false);
    if (doc.is_discarded()) Die("stats answer is not JSON");
    auto started = core::ParseRFC3339(doc["server"]["startedAt"].get<std::string>());
    if (!started) Die(started.error().Message());
    const double uptime = doc["server"]["uptimeSeconds"].get<double>();
    const core::TimePoint sim_now = *started + std::chrono::duration_cast<core::Duration>(
                                                   std::chrono::duration<double>(uptime));
    const core::TimePoint middle = before + (after - before) / 2;
    const double drift_ms = Seconds(sim_now - middle) * 1e3;
    const double span_ms = Seconds(after - before) * 1e3;
    worst = std::max(worst, std::abs(drift_ms));
    worst_span = std::max(worst_span, span_ms);
    ++samples;
    std::printf("%10.1f %14.1f %14.3f %12.3f\n", Seconds(std::chrono::steady_clock::now() - start),
                Seconds(middle - timeline.VirtualStart()), drift_ms, span_ms);
    std::fflush(stdout);
    std::this_thread::sleep_for(10s);
  }
  std::printf("samples %d, largest |sim - ours| %.3f virtual ms (largest request span %.3f ms)\n",
              samples, worst, worst_span);
  sim->Process->Stop(SIGTERM);
  return 0;
}
