// The dispatcher's own cost per call, and its pace on the real clock.
//
//   dispatcher_bench            both measurements (the pace takes about a minute)
//   dispatcher_bench overhead   only the per-call overhead
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "obs/testing/memory_output.h"

namespace {

using Clock = std::chrono::steady_clock;

api::HTTPResponsePtr OkAnswer() {
  auto r = std::make_shared<api::HTTPResponse>();
  r->StatusCode = 200;
  r->Method = "POST";
  r->URL = "http://127.0.0.1/v2/my/ships/S-1/dock";
  r->Body = "{}";
  return r;
}

// Submit-to-reply time of a call that does nothing, with a limiter that never waits:
// what the dispatcher adds beyond the limiter and the call itself.
void Overhead() {
  dispatcher::Dispatcher d(core::RealClock(), 1e12,
                           obs::MemoryLogger(std::make_shared<obs::MemoryOutput>(),
                                             obs::Level::kInfo));
  std::jthread loop([&](std::stop_token st) { d.Run(st); });
  auto answer = OkAnswer();
  auto fn = [&](std::stop_token) -> core::Result<api::HTTPResponsePtr> { return answer; };
  constexpr int kCalls = 20000;
  for (int i = 0; i < 1000; ++i) (void)d.Submit({}, dispatcher::PriorityNormal, fn);  // warm up
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) (void)d.Submit({}, dispatcher::PriorityNormal, fn);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
  std::printf("dispatcher overhead per call (submit to reply, no-op call): %.1f us (target <= 50 us)\n",
              us);
}

// With the system's limiter and a backlog of queued calls, the calls per second
// actually performed.
void Pace() {
  dispatcher::Dispatcher d(core::RealClock());
  std::jthread loop([&](std::stop_token st) { d.Run(st); });
  constexpr int kCalls = 61;  // 60 intervals
  std::vector<Clock::time_point> at;
  at.reserve(kCalls);
  std::atomic<int> done{0};
  auto answer = OkAnswer();
  auto fn = [&](std::stop_token) -> core::Result<api::HTTPResponsePtr> {
    at.push_back(Clock::now());  // the loop thread performs every call
    return answer;
  };
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      (void)d.Submit({}, dispatcher::PriorityNormal, fn);
      done++;
    });
  }
  for (auto& c : callers) c.join();
  double seconds = std::chrono::duration<double>(at.back() - at.front()).count();
  double rate = (kCalls - 1) / seconds;
  std::printf("dispatcher pace under a backlog: %d calls in %.3f s = %.4f calls/s "
              "(target 1.00 +/- 2%%)\n",
              kCalls - 1, seconds, rate);
}

}  // namespace

int main(int argc, char** argv) {
  Overhead();
  if (argc > 1 && std::strcmp(argv[1], "overhead") == 0) return 0;
  Pace();
  return 0;
}
