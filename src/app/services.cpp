#include "app/services.h"

#include <utility>

#include "core/stop.h"
#include "db/migrate.h"
#include "reset/reset.h"

namespace app {
namespace {

// The stage's log message as the error's own text, with what failed as its cause.
tl::unexpected<core::Error> StageFailed(std::string_view msg, core::Error cause) {
  return core::Fail(core::Wrap(std::move(cause), std::string(msg)));
}

}  // namespace

Services::Services(config::Config config, core::Clock& clock, obs::Logger log,
                   events::EventBus& bus, std::stop_source root_stop, auth::AuthOptions auth,
                   core::RetryPolicy retry)
    : config_(std::move(config)),
      clock_(clock),
      log_(std::move(log)),
      bus_(bus),
      root_stop_(std::move(root_stop)),
      auth_(std::move(auth)),
      retry_(retry) {}

Services::~Services() {
  // The loops observe the root signal, not their threads' own: fire it before the
  // threads are joined.
  Stop();
}

core::Result<void> Services::Start() {
  if (auto ok = OpenDatabase(); !ok) return ok;
  if (auto ok = CheckForUniverseReset(); !ok) return ok;
  StartWriteQueue();
  if (auto ok = Authenticate(); !ok) return ok;
  StartDispatcher();
  return CreateAPIClient();
}

// Opening reads the file as a database, so an unusable path or a file that is not a
// database is reported as what it is, under its name, and left as it was.
core::Result<void> Services::OpenDatabase() {
  auto opened = db::OpenDB(config_.DBPath, clock_);
  if (!opened) return StageFailed("failed to open database", opened.error());
  db_ = std::move(*opened);
  if (auto migrated = db::RunMigrations(*db_); !migrated) {
    return StageFailed("failed to run migrations", migrated.error());
  }
  log_.Info("database ready", {{"path", config_.DBPath}});
  return core::Ok();
}

// Runs before any loop and cannot be cancelled: while the game resets its universe this
// waits for it, giving up after about ten minutes of game time.
core::Result<void> Services::CheckForUniverseReset() {
  reset::ResetChecker checker(clock_, log_, reset::ResetCheckLimits{.Retry = retry_}, calls_.get());
  auto checked = checker.CheckAndCleanupReset(std::stop_token{}, *db_, config_.APIBaseURL);
  if (!checked) return StageFailed("reset cleanup failed", checked.error());
  was_reset_ = checked->Wiped;
  reset_date_ = checked->ResetDate;
  log_.Info("reset check complete", {{"was_reset", was_reset_}});
  return core::Ok();
}

// The writer's clock bounds only its shutdown grace and the wait for it to return:
// real limits on real writes, so it runs on the real clock.
void Services::StartWriteQueue() {
  writer_ = std::make_unique<db::DBWriter>(*db_, core::RealClock(), kWriteQueueCapacity,
                                           db::DBWriter::kDefaultShutdownGrace);
  writer_thread_ = std::jthread([this] { writer_->Run(root_stop_.get_token()); });
}

// Reuses the stored agent token, or registers the agent (or asks for its token).
core::Result<void> Services::Authenticate() {
  queries_ = std::make_unique<db::Queries>(*db_);
  auth::AuthOptions options = auth_;
  options.Retry = retry_;
  auto token = auth::InitAuth(root_stop_.get_token(), clock_, log_, config_, *queries_, options);
  if (!token) return StageFailed("failed to authenticate", token.error());
  agent_token_ = std::move(*token);
  log_.Info("authenticated", {{"agent", config_.AgentSymbol}});
  return core::Ok();
}

// Every game call of the fleet passes through the dispatcher, one per second of game
// time.
void Services::StartDispatcher() {
  dispatcher_ =
      std::make_unique<dispatcher::Dispatcher>(clock_, dispatcher::Dispatcher::kDefaultRate, log_);
  dispatcher_thread_ = std::jthread([this] { dispatcher_->Run(root_stop_.get_token()); });
}

// The client follows the configured API root, where the agent was registered.
core::Result<void> Services::CreateAPIClient() {
  auto client =
      api::NewAPIClient(config_.APIBaseURL, agent_token_, api::DoerOf(transport_), calls_);
  if (!client) return StageFailed("failed to create API client", client.error());
  client_ = std::move(*client);
  return core::Ok();
}

void Services::Stop() { root_stop_.request_stop(); }

void Services::LogConnections() const {
  // Status reads go out on a transport of their own.
  uint64_t calls = 0;
  for (const api::CallCount& c : calls_->Counts()) {
    if (c.Operation != reset::kStatusReadOperation) calls += c.Count;
  }
  log_.Info("game client connections",
            {{"connections_opened", static_cast<int64_t>(transport_->ConnectionsOpened())},
             {"calls", static_cast<int64_t>(calls)}});
}

void Services::Close() {
  Stop();
  // Writes already queued (a confirmed sale, a learned value) are performed before the
  // database closes; the writer gives up on them after its grace period.
  if (writer_ && !writer_->WaitStopped(db::DBWriter::kDefaultShutdownGrace + kWriterExitSlack)) {
    log_.Warn("write queue did not stop in time; closing the database");
  }
  if (!db_) return;
  // A write stuck past the grace period must not hold the close up for ever.
  core::DeadlineStopSource close_limit(core::RealClock(), std::stop_token{},
                                       core::RealClock().Now() + kCloseLimit);
  if (auto closed = db_->Close(close_limit.Token()); !closed) {
    log_.Error("failed to close database", {{"error", closed.error()}});
  }
}

}  // namespace app
