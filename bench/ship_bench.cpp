// What a ship runner costs its own thread, and what a fleet of idle runners costs.
//
//   ship_bench              both measurements (the idle one takes a minute)
//   ship_bench action       CPU time of the runner thread per action
//   ship_bench idle [secs]  process CPU time of 50 idle runners over `secs` (default 60)
//
// The game answers at once from canned bodies through a real dispatcher, so the game
// call runs on the dispatcher's thread and the runner thread's CPU time is the
// runner's own work: preparing the call, waiting for it, the transition with its
// queued row write, the log records and the notices.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/temp_db.h"
#include "dispatcher/dispatcher.h"
#include "market/store.h"
#include "obs/json_handler.h"
#include "ship/runner.h"
#include "ship/testing/fakes.h"
#include "state/state_manager.h"

namespace {

using namespace std::chrono_literals;

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

obs::Logger NullLogger() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return obs::Logger(std::make_shared<obs::JSONLineHandler>(obs::Level::kInfo,
                                                            std::make_shared<obs::FdOutput>(fd)));
}

// What the benchmark's runners share: a migrated database in a fresh temporary
// directory with its write queue running, the market store over it, the pause registry
// and a fixed router; all removed again at the end.
struct Scratch {
  obs::Logger Log = NullLogger();
  db::testing::TempDir Dir;
  std::unique_ptr<db::Database> Database = db::testing::MigratedDB(Dir, core::RealClock());
  db::DBWriter Writer{*Database, core::RealClock()};
  std::jthread WriterLoop{[this](std::stop_token st) { Writer.Run(st); }};
  market::MarketStore Markets{*Database, Writer, core::RealClock()};
  state::StateManager States{core::RealClock(), Log};
  ship::FixedRouter Router;

  ship::RunnerDeps Deps(dispatcher::RequestDispatcher& dispatcher,
                        const api::ClientWithResponses& client, ship::ActionProvider& actions,
                        notice::NoticeSink* notices) {
    return {.Dispatcher = dispatcher,
            .Client = client,
            .States = States,
            .Writer = Writer,
            .Router = Router,
            .Markets = Markets,
            .Actions = actions,
            .Notices = notices,
            .Clock = core::RealClock(),
            .Log = Log};
  }
};

// Hands out `n` actions of the given kind, then stops the runner; it reads the runner
// thread's CPU clock at the first and the last question.
class TimedProvider final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  TimedProvider(ship::Action action, int n, std::stop_source& stop)
      : action_(std::move(action)), left_(n), stop_(stop) {}

  std::optional<ship::Action> NextAction(const std::string&) override {
    if (first_ < 0) first_ = ThreadCPUSeconds();
    if (left_-- > 0) return action_;
    last_ = ThreadCPUSeconds();
    stop_.request_stop();
    return std::nullopt;
  }
  void Notify(const notice::Notice&) override {}

  double Seconds() const { return last_ - first_; }

 private:
  ship::Action action_;
  int left_;
  std::stop_source& stop_;
  double first_ = -1;
  double last_ = 0;
};

void PerAction() {
  Scratch scratch;
  dispatcher::Dispatcher disp(core::RealClock(), 1e12, scratch.Log);
  std::jthread disp_loop([&](std::stop_token st) { disp.Run(st); });
  auto game = std::make_shared<ship::FakeGame>();
  api::ClientWithResponses client(game);

  // An extraction whose cooldown has already passed: IDLE -> ACTING -> IDLE, two row
  // writes and one game call per action.
  constexpr int kActions = 2000;
  const std::string answer =
      ship::ExtractAnswer("IRON_ORE", 3, ship::CargoJSON(3, 40, {{"IRON_ORE", 3}}),
                          ship::CooldownJSON(70, "2020-01-01T00:00:00Z"));
  for (int i = 0; i < kActions; ++i) game->Answer("ExtractResources", 201, answer);

  std::stop_source stop;
  TimedProvider provider({.Type = ship::ActionType::kExtract}, kActions, stop);
  ship::ShipRunner runner("BENCH-1", scratch.Deps(disp, client, provider, &provider),
                          ship::ShipStatus{.Waypoint = "X1-AB12-A1", .NavStatus = "IN_ORBIT"});
  auto wall = std::chrono::steady_clock::now();
  runner.Run(stop.get_token());
  double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("runner thread CPU per action: %.1f us (target 200 us); %d actions, %.2f s wall\n",
              provider.Seconds() / kActions * 1e6, kActions, wall_s);
}

class NothingToDo final : public ship::ActionProvider {
 public:
  std::optional<ship::Action> NextAction(const std::string&) override { return std::nullopt; }
};

void Idle(int seconds) {
  constexpr int kRunners = 50;
  Scratch scratch;
  ship::ImmediateDispatcher disp;  // never asked: nothing is to be done
  api::ClientWithResponses client(std::make_shared<ship::FakeGame>());
  NothingToDo provider;
  std::vector<std::unique_ptr<ship::ShipRunner>> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.push_back(std::make_unique<ship::ShipRunner>("IDLE-" + std::to_string(i),
                                                         scratch.Deps(disp, client, provider, {})));
  }
  std::vector<std::jthread> threads;
  for (auto& r : runners) threads.emplace_back([&r](std::stop_token st) { r->Run(st); });
  std::this_thread::sleep_for(1s);  // let every runner reach its first wait
  double before = ProcessCPUSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = ProcessCPUSeconds() - before;
  std::printf("%d idle runners over %d s: process CPU %.4f s (target 0.1 s per minute)\n", kRunners,
              seconds, used);
}

}  // namespace

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "all";
  if (std::strcmp(what, "action") == 0 || std::strcmp(what, "all") == 0) PerAction();
  if (std::strcmp(what, "idle") == 0 || std::strcmp(what, "all") == 0) {
    Idle(argc > 2 ? std::atoi(argv[2]) : 60);
  }
  return 0;
}
