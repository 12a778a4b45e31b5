// Costs of logging and event publishing on the paths every ship thread takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "events/bus.h"
#include "obs/handler.h"
#include "obs/json_handler.h"
#include "obs/log.h"

namespace {

std::shared_ptr<obs::LineOutput> DevNull() {
  static auto out = std::make_shared<obs::FdOutput>(::open("/dev/null", O_WRONLY));
  return out;
}

// An INFO record that passes the level: one JSON line written and one "log" event
// published to a listening dashboard client.
void BM_InfoRecordWrittenAndPublished(benchmark::State& state) {
  events::EventBus bus(core::RealClock());
  auto sub = bus.Subscribe();
  obs::Logger log =
      obs::Logger(obs::NewHandler(
                      std::make_shared<obs::JSONLineHandler>(obs::Level::kInfo, DevNull()), bus))
          .With("ship_id", "HALCYRA-1");
  for (auto _ : state) {
    log.Info("ship docked", {{"waypoint", "X1-KQ7-B4"}, {"fuel", 312}});
    while (sub.Events->TryReceive()) {
    }
  }
}
BENCHMARK(BM_InfoRecordWrittenAndPublished);

// A DEBUG record below the level, its attributes included, as a call site writes it.
void BM_DebugRecordFiltered(benchmark::State& state) {
  events::EventBus bus(core::RealClock());
  obs::Logger log = obs::Logger(
      obs::NewHandler(std::make_shared<obs::JSONLineHandler>(obs::Level::kInfo, DevNull()), bus));
  int64_t i = 0;
  for (auto _ : state) {
    log.Debug("dispatcher: call", {{"priority", 0}, {"attempt", ++i}, {"ship", "HALCYRA-1"}});
  }
}
BENCHMARK(BM_DebugRecordFiltered);

// The hot-path form: check the level before building anything.
void BM_DebugRecordGuarded(benchmark::State& state) {
  events::EventBus bus(core::RealClock());
  obs::Logger log = obs::Logger(
      obs::NewHandler(std::make_shared<obs::JSONLineHandler>(obs::Level::kInfo, DevNull()), bus));
  int64_t i = 0;
  for (auto _ : state) {
    if (log.Enabled(obs::Level::kDebug)) {
      log.Debug("dispatcher: call", {{"priority", 0}, {"attempt", ++i}});
    }
    benchmark::DoNotOptimize(i);
  }
}
BENCHMARK(BM_DebugRecordGuarded);

// One event offered to eight subscribers that keep up.
void BM_PublishToEightSubscribers(benchmark::State& state) {
  events::EventBus bus(core::RealClock());
  std::vector<events::Subscription> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(bus.Subscribe());
  auto payload =
      std::make_shared<const events::PayloadMap>(events::PayloadMap{{"credits", int64_t{175000}}});
  auto event = std::make_shared<const events::Event>(
      events::Event{events::kCreditsUpdate, "HALCYRA-1", payload, core::TimePoint{}});
  size_t n = 0;
  for (auto _ : state) {
    bus.Publish(event);
    if (++n % events::kSubscriberCapacity == 0) {  // drain before the queues fill up
      state.PauseTiming();
      for (auto& s : subs)
        while (s.Events->TryReceive()) {
        }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PublishToEightSubscribers);

// The same, building the event as a notification does.
void BM_NotifyToEightSubscribers(benchmark::State& state) {
  events::EventBus bus(core::RealClock());
  std::vector<events::Subscription> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(bus.Subscribe());
  int64_t credits = 0;
  size_t n = 0;
  for (auto _ : state) {
    bus.Notify(notice::CreditsSeen{"HALCYRA-1", ++credits});
    if (++n % events::kSubscriberCapacity == 0) {  // drain before the queues fill up
      state.PauseTiming();
      for (auto& s : subs)
        while (s.Events->TryReceive()) {
        }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_NotifyToEightSubscribers);

}  // namespace

BENCHMARK_MAIN();
