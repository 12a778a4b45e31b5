// Services: what the running process is made of, built in the start-up order from the
// configuration the process loaded: the database and its migrations, the reset check,
// the write queue and its loop, authentication, the dispatcher and its loop, and the
// game client. The game-playing components are wired on top of these. Building stops
// at the first stage that fails and hands back that stage's error; it never ends the
// process, so whoever built the services decides what a failure means.
//
// Game time is read only from the clock given here: every component that paces or
// waits on the game receives it. Limits that guard real resources (the write queue's
// shutdown grace, the wait for the database connection at close) stay on the real
// clock, so an accelerated clock cannot cut a write or a close short.
//
// Not thread-safe: Start, Stop and Close are called from one thread (the main thread).
// The components handed out are shared with other threads as their own headers say.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "api/client.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "events/bus.h"
#include "obs/log.h"

namespace app {

class Services {
 public:
  static constexpr size_t kWriteQueueCapacity = 100;
  // How long past the writer's own grace period Close waits for it to return.
  static constexpr core::Duration kWriterExitSlack = std::chrono::seconds(1);
  // How long Close waits for the database connection to be free before giving up.
  static constexpr core::Duration kCloseLimit = std::chrono::seconds(2);

  // `root_stop` is the signal every background loop observes; Stop fires it. `auth`
  // says where the agent-token prompt reads and writes (the terminal when empty).
  // `retry` is how the reset check's status fetch and the registration ride out a
  // passing failure (it replaces auth.Retry).
  Services(config::Config config, core::Clock& clock, obs::Logger log, events::EventBus& bus,
           std::stop_source root_stop, auth::AuthOptions auth, core::RetryPolicy retry);
  // Fires the root stop signal and waits for the loops started here to end.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Builds the services stage by stage, logging each stage's progress. On failure the
  // error's own text is the failed stage's log message ("failed to open database",
  // "failed to run migrations", "reset cleanup failed", "failed to authenticate",
  // "failed to create API client") and its cause is what failed; the stages already
  // built stay as they are (their loops keep running until Stop). Call once.
  core::Result<void> Start();

  // Fires the root stop signal: the write queue, the dispatcher and every loop bound
  // to the signal end at their next wake-up. Returns at once.
  void Stop();

  // After Stop (Close fires the root signal too, should it still be quiet): lets the
  // write queue perform the writes already queued, within its grace period (plus a
  // little slack), then closes the database, giving up on a connection still busy
  // after kCloseLimit. Both waits are on the real clock and are logged when they give
  // up. Does not wait for the dispatcher: its loop ends at its next wake-up.
  void Close();

  // Valid once Start has passed the stage that builds them.
  const config::Config& Config() const { return config_; }
  bool WasReset() const { return was_reset_; }
  // The game's reset date as the start-up reset check read it.
  const std::string& ResetDate() const { return reset_date_; }
  db::Database& Database() { return *db_; }
  db::DBWriter& Writer() { return *writer_; }
  dispatcher::Dispatcher& Dispatcher() { return *dispatcher_; }
  const std::shared_ptr<api::ClientWithResponses>& Client() const { return client_; }
  // Every call the client has made, by operation and outcome, and every read of the
  // status document; valid from construction.
  const api::CallCounter& Calls() const { return *calls_; }
  api::CallCounter& CallRecorder() { return *calls_; }
  // The game client's transport, whose figures the metrics read; valid from construction.
  const api::Transport& GameTransport() const { return *transport_; }
  // Logs "game client connections": the connections the game client opened and the
  // calls it made, for the record a run leaves behind.
  void LogConnections() const;
  events::EventBus& Bus() { return bus_; }
  std::stop_source RootStop() const { return root_stop_; }

 private:
  core::Result<void> OpenDatabase();
  core::Result<void> CheckForUniverseReset();
  void StartWriteQueue();
  core::Result<void> Authenticate();
  void StartDispatcher();
  core::Result<void> CreateAPIClient();

  // Constant after construction.
  const config::Config config_;
  core::Clock& clock_;
  const obs::Logger log_;
  events::EventBus& bus_;
  std::stop_source root_stop_;
  const auth::AuthOptions auth_;
  const core::RetryPolicy retry_;

  // Built by Start, in this order; each loop's thread is declared after what it runs,
  // so the threads are joined before their components are destroyed.
  std::unique_ptr<db::Database> db_;
  bool was_reset_ = false;
  std::string reset_date_;
  std::unique_ptr<db::DBWriter> writer_;
  std::jthread writer_thread_;
  std::unique_ptr<db::Queries> queries_;
  std::string agent_token_;
  std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
  std::jthread dispatcher_thread_;
  const std::shared_ptr<api::CallCounter> calls_ = std::make_shared<api::CallCounter>();
  const std::shared_ptr<api::Transport> transport_ =
      std::make_shared<api::Transport>(api::kDefaultRequestTimeout, api::kDefaultConnectTimeout);
  std::shared_ptr<api::ClientWithResponses> client_;
};

}  // namespace app
