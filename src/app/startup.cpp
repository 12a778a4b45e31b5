#include "app/startup.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>

#include "app/game.h"
#include "app/options.h"
#include "app/services.h"
#include "app/signals.h"
#include "app/timeline.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/timeline.h"
#include "events/bus.h"
#include "obs/handler.h"
#include "obs/json_handler.h"
#include "obs/log.h"

namespace app {
namespace {

// Exit statuses.
constexpr int kExitOK = 0;
constexpr int kExitStartFailed = 1;

[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Everything the running process holds. Objects live for the whole process and are
// never destroyed (the process ends with _Exit).
class Process {
 public:
  explicit Process(GameWiring wiring) : wiring_(wiring) {}

  [[noreturn]] void Run(int argc, const char* const* argv) {
    ParseCommandLine(argc, argv);
    auto timeline = TimelineFromEnv(config::ProcessEnv(kTimelineEnv));
    if (timeline && *timeline) {
      timeline_clock_ = new core::TimelineClock(**timeline, core::RealClock());
      clock_ = timeline_clock_;
    }
    SetUpLogging();
    log_.Info("halcyra starting");
    if (!timeline) Fail("failed to set up the timeline", timeline.error());
    LoadConfig();
    CheckTimeline();
    EnsureAccountToken();
    StartServices();
    StartGame();
    // Signals are caught before the ready line, so a manager that stops the process
    // once it reports ready always gets an orderly shutdown.
    ShutdownSignal signal;
    if (!signal.Install()) {
      Fail("failed to install signal handlers", core::Error("cannot create signal pipe"));
    }
    game_->LogReady();
    int sig = signal.Wait();
    Shutdown(sig);
  }

 private:
  // The option parser prints its own complaints and usage.
  void ParseCommandLine(int argc, const char* const* argv) {
    ParsedOptions parsed = ParseOptions(argc, argv, std::cerr);
    if (!parsed.Options) Exit(parsed.ExitStatus);
    options_ = *parsed.Options;
  }

  // The bus comes first: the log handler publishes every record to it.
  void SetUpLogging() {
    obs::Level level = obs::ParseLevel(config::ProcessEnv("LOG_LEVEL"));
    bus_ = new events::EventBus(*clock_);
    auto lines = std::make_shared<obs::JSONLineHandler>(level, obs::StderrOutput());
    obs::SetDefault(obs::Logger(obs::NewHandler(lines, *bus_)));
    log_ = obs::Default();
  }

  void LoadConfig() {
    auto loaded = config::Load(options_.ConfigPath);
    if (!loaded) Fail("failed to load config", loaded.error());
    config_ = std::move(*loaded);
  }

  // An accelerated timeline is for a local universe only.
  void CheckTimeline() {
    if (timeline_clock_ == nullptr) return;
    if (auto local = CheckLoopback(config_.APIBaseURL); !local) {
      Fail("failed to set up the timeline", local.error());
    }
    const core::Timeline& t = timeline_clock_->GetTimeline();
    log_.Info("running on an accelerated timeline",
              {{"timeline", t.Format()}, {"rate", t.Rate()}, {"virtual_now", clock_->Now()}});
  }

  void EnsureAccountToken() {
    if (auto ok = config::EnsureAccountToken(config_); !ok) {
      Fail("failed to get account token", ok.error());
    }
  }

  // The database, the reset check, the write queue, authentication (prompting at the
  // terminal when the agent exists but its token is not stored), the dispatcher and
  // the game client. Every background loop observes the root stop signal; shutdown
  // fires it.
  void StartServices() {
    services_ = new Services(config_, *clock_, log_, *bus_, std::stop_source(), auth::AuthOptions{},
                             core::RetryPolicy{});
    if (auto started = services_->Start(); !started) {
      const core::Error& err = started.error();
      Fail(err.Text(), err.Cause() ? *err.Cause() : err);
    }
  }

  // The game-playing components on top of the services: strategies, fleet, contracts,
  // the dashboard and the background loops. Ends with the ready line.
  void StartGame() {
    game_ = new Game(*services_, *clock_, log_, reset::ExitProcess, wiring_);
    if (auto started = game_->Start(); !started) {
      const core::Error& err = started.error();
      Fail(err.Text(), err.Cause() ? *err.Cause() : err);
    }
  }

  [[noreturn]] void Shutdown(int sig) {
    log_.Info("shutdown signal received", {{"signal", sig}});
    game_->StopFleet();
    services_->Stop();
    services_->Dispatcher().LogAccount();
    services_->LogConnections();
    std::cout << "halcyra stopped" << std::endl;
    services_->Close();
    Exit(kExitOK);
  }

  [[noreturn]] void Fail(std::string_view msg, const core::Error& err) {
    log_.Error(msg, {{"error", err}});
    Exit(kExitStartFailed);
  }

  const GameWiring wiring_;
  // The process runs on the real clock, or on the timeline HALCYRA_TIMELINE names.
  core::Clock* clock_ = &core::RealClock();
  core::TimelineClock* timeline_clock_ = nullptr;
  Options options_;
  obs::Logger log_ = obs::Default();
  events::EventBus* bus_ = nullptr;
  config::Config config_;
  Services* services_ = nullptr;
  Game* game_ = nullptr;
};

}  // namespace

void Run(int argc, const char* const* argv, GameWiring wiring) {
  // Every ship, loop and dashboard worker is a thread of its own, and nearly all of them
  // spend their time waiting. Left to itself glibc gives such a process up to eight
  // malloc arenas per core, each keeping its own free memory; two serve it as well and
  // hold less. An operator's own MALLOC_ARENA_MAX is kept.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  auto* process = new Process(wiring);  // lives until _Exit
  process->Run(argc, argv);
}

}  // namespace app
