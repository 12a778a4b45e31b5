// RunnerPool: owns the fleet's ship runners. It builds a ship's runner from the game's
// record of the ship (storing the ship's row as it goes), runs each runner on a thread
// of its own until its stop signal fires, and keeps the table of running ships.
//
// Thread-safe: every member may be called from any thread. The table is guarded by
// mu_, the threads by threads_mu_ (taken after mu_, never before). The destructor
// stops every runner and waits for its thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "fleet/summary.h"
#include "market/store.h"
#include "nav/router.h"
#include "notice/notice.h"
#include "obs/log.h"
#include "ship/runner.h"
#include "state/state_manager.h"
#include "taskgroup/group.h"

namespace fleet {

// What the survey recorder needs of the extraction group registry.
class SurveyGroups {
 public:
  virtual ~SurveyGroups() = default;
  virtual std::optional<taskgroup::ExtractionGroup> GetGroupForShip(const std::string& ship) = 0;
  virtual void SetSurvey(const std::string& group_id, const std::string& signature,
                         core::TimePoint expires_at) = 0;
};

// The runners' survey callback: a new survey becomes the active survey of the
// surveying ship's group; a ship without a group is ignored.
ship::SurveyCompleteFunc SurveyRecorder(SurveyGroups& groups);

// The runners' rescue function: files a stranded ship in the rescue queue. `writer`
// must outlive the function.
ship::RescueFunc RescueRecorder(db::DBWriter& writer, obs::Logger log);

// Everything a runner is built with. The references must outlive the pool.
struct RunnerPoolDeps {
  dispatcher::RequestDispatcher& Dispatcher;
  state::StateManager& States;
  db::DBWriter& Writer;
  nav::Router& Router;
  std::shared_ptr<api::ClientWithResponses> Client;
  // Every runner's action provider.
  ship::ActionProvider& Actions;
  market::MarketStore& Markets;
  core::Clock& Clock;
  obs::Logger Log;
  notice::NoticeSink* Notices = nullptr;    // may be null: nobody hears the runners
  const ship::RoleReader* Roles = nullptr;  // may be null
  SurveyGroups* Groups = nullptr;           // may be null: surveys are not recorded
  core::Duration IdleWait = std::chrono::seconds(10);
  core::Duration FailureBackoff = std::chrono::seconds(30);
  core::Duration UnreachableBackoff = std::chrono::seconds(60);
};

class RunnerPool {
 public:
  explicit RunnerPool(RunnerPoolDeps deps);
  ~RunnerPool();
  RunnerPool(const RunnerPool&) = delete;
  RunnerPool& operator=(const RunnerPool&) = delete;

  // The runner of a ship as the game reports it, at home in `system`. Stores the ship's
  // row (a failed write is logged); does not start the runner.
  std::shared_ptr<ship::ShipRunner> Build(std::stop_token stop, const api::Ship& ship,
                                          const ShipSummary& summary, const std::string& system);

  // Registers the runner (replacing, not stopping, an earlier one of the same ship) and
  // runs it on a thread of its own until `stop` fires or StopAll.
  void Start(std::stop_token stop, std::shared_ptr<ship::ShipRunner> runner)
      EXCLUDES(mu_, threads_mu_);
  // Signals every runner to stop and forgets them; does not wait for them to end.
  void StopAll() EXCLUDES(mu_);
  // Waits until every runner started has ended, or `limit` (real time) has passed;
  // true when they all ended. A runner whose game call is with the game ends once its
  // answer is in and recorded.
  bool WaitEnded(core::Duration limit) EXCLUDES(live_mu_);

  int Count() const EXCLUDES(mu_);
  std::map<std::string, std::shared_ptr<ship::ShipRunner>> Runners() const EXCLUDES(mu_);
  // The registered ships, in symbol order.
  std::vector<std::string> Symbols() const EXCLUDES(mu_);
  // Ship -> current waypoint, for ships whose runner knows one.
  std::map<std::string, std::string> Locations() const EXCLUDES(mu_);

  // Where the runners' notices go; null when nobody hears them.
  notice::NoticeSink* Notices() const { return notices_; }

 private:
  void PersistShipState(std::stop_token stop, const ShipSummary& ship);

  // Constant after construction.
  dispatcher::RequestDispatcher& disp_;
  state::StateManager& states_;
  db::DBWriter& writer_;
  nav::Router& nav_router_;
  const std::shared_ptr<api::ClientWithResponses> client_;
  ship::ActionProvider& actions_;
  notice::NoticeSink* const notices_;
  market::MarketStore& markets_;
  core::Clock& clock_;
  const obs::Logger log_;
  const ship::RoleReader* const roles_;
  SurveyGroups* const groups_;
  const core::Duration idle_wait_;
  const core::Duration failure_backoff_;
  const core::Duration unreachable_backoff_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<ship::ShipRunner>> ships_ GUARDED_BY(mu_);
  std::map<std::string, std::function<void()>> cancels_ GUARDED_BY(mu_);

  // Runner threads that have not ended yet.
  core::Mutex live_mu_;
  std::condition_variable_any live_cv_;
  int live_ GUARDED_BY(live_mu_) = 0;

  // The runners' threads, joined by the destructor; declared last so they end before
  // anything a runner uses is destroyed.
  core::Mutex threads_mu_ ACQUIRED_AFTER(mu_);
  std::vector<std::jthread> threads_ GUARDED_BY(threads_mu_);
};

}  // namespace fleet
