#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/options.h"
#include "app/signals.h"
#include "api/client.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/stop.h"
#include "db/database.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "events/bus.h"
#include "obs/handler.h"
#include "obs/json_handler.h"
#include "obs/log.h"
#include "reset/reset.h"

namespace app {
namespace {

// Exit statuses.
constexpr int kExitOK = 0;
constexpr int kExitStartFailed = 1;

constexpr size_t kWriteQueueCapacity = 100;
// How long past the writer's own grace period shutdown waits for it to return.
constexpr core::Duration kWriterExitSlack = std::chrono::seconds(1);
// How long shutdown waits for the database connection to be free before it ends anyway.
constexpr core::Duration kCloseLimit = std::chrono::seconds(2);

[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Everything the running process holds, built stage by stage. Objects live for the
// whole process and are never destroyed (the process ends with _Exit).
class Process {
 public:
  [[noreturn]] void Run(int argc, const char* const* argv) {
    ParseCommandLine(argc, argv);
    SetUpLogging();
    log_.Info("halcyra starting");
    LoadConfig();
    EnsureAccountToken();
    OpenDatabase();
    CheckForUniverseReset();
    CreateRootStopSignal();
    StartWriteQueue();
    Authenticate();
    StartDispatcher();
    CreateAPIClient();
    int sig = WaitForShutdownSignal();
    Shutdown(sig);
  }

 private:
  // The option parser prints its own complaints and usage.
  void ParseCommandLine(int argc, const char* const* argv) {
    ParsedOptions parsed = ParseOptions(argc, argv, std::cerr);
    if (!parsed.options) Exit(parsed.exit_status);
    options_ = *parsed.options;
  }

  // The bus comes first: the log handler publishes every record to it.
  void SetUpLogging() {
    obs::Level level = obs::ParseLevel(config::ProcessEnv("LOG_LEVEL"));
    bus_ = new events::EventBus(core::RealClock());
    auto lines = std::make_shared<obs::JSONLineHandler>(level, obs::StderrOutput());
    obs::SetDefault(obs::Logger(obs::NewHandler(lines, *bus_)));
    log_ = obs::Default();
  }

  void LoadConfig() {
    auto loaded = config::Load(options_.config_path);
    if (!loaded) Fail("failed to load config", loaded.error());
    config_ = std::move(*loaded);
  }

  void EnsureAccountToken() {
    if (auto ok = config::EnsureAccountToken(config_); !ok) {
      Fail("failed to get account token", ok.error());
    }
  }

  // Opening only prepares the handle: the file is created by the first statement,
  // so an unusable path shows up as a migration failure.
  void OpenDatabase() {
    auto opened = db::OpenDB(config_.DBPath);
    if (!opened) Fail("failed to open database", opened.error());
    db_ = opened->release();
    if (auto migrated = db::RunMigrations(*db_); !migrated) {
      Fail("failed to run migrations", migrated.error());
    }
    log_.Info("database ready", {{"path", config_.DBPath}});
  }

  // Runs before the root stop signal exists and cannot be cancelled: while the game
  // resets its universe this waits for it, giving up after about ten minutes.
  void CheckForUniverseReset() {
    auto checked = reset::CheckAndCleanupReset(std::stop_token{}, core::RealClock(), *db_,
                                               config_.APIBaseURL);
    if (!checked) Fail("reset cleanup failed", checked.error());
    was_reset_ = *checked;
    log_.Info("reset check complete", {{"was_reset", was_reset_}});
  }

  // Every background loop observes this signal; shutdown fires it.
  void CreateRootStopSignal() { root_stop_ = new std::stop_source(); }

  void StartWriteQueue() {
    writer_ = new db::DBWriter(*db_, core::RealClock(), kWriteQueueCapacity);
    writer_thread_ = new std::jthread([this] { writer_->Run(root_stop_->get_token()); });
  }

  int WaitForShutdownSignal() {
    ShutdownSignal signal;
    if (!signal.Install()) {
      Fail("failed to install signal handlers", core::Error("cannot create signal pipe"));
    }
    return signal.Wait();
  }

  // Reuses the stored agent token, or registers the agent (or asks for its token).
  void Authenticate() {
    queries_ = new db::Queries(*db_);
    auto token = auth::InitAuth(root_stop_->get_token(), config_, *queries_);
    if (!token) Fail("failed to authenticate", token.error());
    agent_token_ = std::move(*token);
    log_.Info("authenticated", {{"agent", config_.AgentSymbol}});
  }

  // Every game call of the fleet passes through the dispatcher, one per second.
  void StartDispatcher() {
    dispatcher_ = new dispatcher::Dispatcher(core::RealClock());
    dispatcher_thread_ =
        new std::jthread([this] { dispatcher_->Run(root_stop_->get_token()); });
  }

  // The client follows the configured API root, where the agent was registered.
  void CreateAPIClient() {
    auto client = api::NewAPIClient(config_.APIBaseURL, agent_token_);
    if (!client) Fail("failed to create API client", client.error());
    client_ = std::move(*client);
  }

  [[noreturn]] void Shutdown(int sig) {
    log_.Info("shutdown signal received", {{"signal", sig}});
    root_stop_->request_stop();
    std::cout << "halcyra stopped" << std::endl;
    // Writes already queued (a confirmed sale, a learned value) are performed before
    // the database closes; the writer gives up on them after its grace period.
    if (!writer_->WaitStopped(db::DBWriter::kDefaultShutdownGrace + kWriterExitSlack)) {
      log_.Warn("write queue did not stop in time; closing the database");
    }
    // A write stuck past the grace period must not hold the exit up for ever.
    core::DeadlineStopSource close_limit(core::RealClock(), std::stop_token{},
                                         core::RealClock().Now() + kCloseLimit);
    if (auto closed = db_->Close(close_limit.Token()); !closed) {
      log_.Error("failed to close database", {{"error", closed.error()}});
    }
    Exit(kExitOK);
  }

  [[noreturn]] void Fail(std::string_view msg, const core::Error& err) {
    log_.Error(msg, {{"error", err}});
    Exit(kExitStartFailed);
  }

  Options options_;
  obs::Logger log_ = obs::Default();
  events::EventBus* bus_ = nullptr;
  config::Config config_;
  db::Database* db_ = nullptr;
  bool was_reset_ = false;
  std::stop_source* root_stop_ = nullptr;
  db::DBWriter* writer_ = nullptr;
  std::jthread* writer_thread_ = nullptr;
  db::Queries* queries_ = nullptr;
  std::string agent_token_;
  dispatcher::Dispatcher* dispatcher_ = nullptr;
  std::jthread* dispatcher_thread_ = nullptr;
  std::shared_ptr<api::ClientWithResponses> client_;
};

}  // namespace

void Run(int argc, const char* const* argv) {
  auto* process = new Process();  // lives until _Exit
  process->Run(argc, argv);
}

}  // namespace app
