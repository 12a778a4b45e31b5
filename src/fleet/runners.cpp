/*
 * Builds a runner for each ship, runs it on a thread of its own and stops it again. Build wires
 * the pool's dependencies into a runner and stores the ship's first state; Start then registers
 * the runner and launches its thread. Three locks split the state: mu_ guards the runners and
 * their cancel functions, live_mu_ the number of threads still running, threads_mu_ the thread
 * handles. StopAll only signals, WaitEnded waits for a limited time, and the destructor joins.
 */
#include "fleet/runners.h"

#include <utility>

#include "core/stop.h"
#include "db/queries.h"

namespace fleet {

// The callback keeps a reference, so groups must outlive each runner that holds it. A survey by a
// ship that belongs to no group is dropped.
ship::SurveyCompleteFunc SurveyRecorder(SurveyGroups& groups) {
  return
      [&groups](const std::string& ship, const std::string& signature, core::TimePoint expires_at) {
        if (auto group = groups.GetGroupForShip(ship))
          groups.SetSurvey(group->ID, signature, expires_at);
      };
}

ship::RescueFunc RescueRecorder(db::DBWriter& writer, obs::Logger log) {
  return [&writer, log = std::move(log)](const std::string& ship, const std::string& waypoint) {
    log.Error("ship stranded, queueing rescue", {{"ship_id", ship}, {"waypoint", waypoint}});
    // Nothing reads the queue back yet; a failed write is not worth more than the line
    // above.
    (void)writer.Exec({}, [ship, waypoint](std::stop_token stop, db::Database& db) {
      return db::Queries(db).InsertRescueRequest(stop,
                                                 {.ShipSymbol = ship, .StrandedAt = waypoint});
    });
  };
}

RunnerPool::RunnerPool(RunnerPoolDeps deps)
    : disp_(deps.Dispatcher),
      states_(deps.States),
      writer_(deps.Writer),
      nav_router_(deps.Router),
      client_(std::move(deps.Client)),
      actions_(deps.Actions),
      notices_(deps.Notices),
      markets_(deps.Markets),
      clock_(deps.Clock),
      log_(std::move(deps.Log)),
      roles_(deps.Roles),
      groups_(deps.Groups),
      idle_wait_(deps.IdleWait),
      failure_backoff_(deps.FailureBackoff),
      unreachable_backoff_(deps.UnreachableBackoff) {}

// The threads use this pool and the dependencies it holds, so they must all have ended before its
// members go. StopAll signals the registered runners together first, so the joins below do not
// wait for one full shutdown after another.
RunnerPool::~RunnerPool() {
  StopAll();
  std::vector<std::jthread> threads;
  {
    core::MutexLock lock(threads_mu_);
    // Taking the handles out lets the joins run without threads_mu_ held.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
}

// The runner is returned idle: nothing runs until Start gets it. Without survey groups it receives
// an empty survey callback. A failed write of the first state is logged and does not keep the ship
// from getting its runner.
std::shared_ptr<ship::ShipRunner> RunnerPool::Build(std::stop_token stop, const api::Ship& ship,
                                                    const ShipSummary& summary,
                                                    const std::string& system) {
  ship::RunnerDeps deps{
      .Dispatcher = disp_,
      .Client = *client_,
      .States = states_,
      .Writer = writer_,
      .Router = nav_router_,
      .Markets = markets_,
      .Actions = actions_,
      .Notices = notices_,
      .Clock = clock_,
      .Log = log_,
      .SystemSymbol = system,
      .Roles = roles_,
      .RegistrationRole = summary.Role,
      .Rescue = RescueRecorder(writer_, log_),
      .OnSurveyComplete = groups_ ? SurveyRecorder(*groups_) : ship::SurveyCompleteFunc{},
      .IdleWait = idle_wait_,
      .FailureBackoff = failure_backoff_,
      .UnreachableBackoff = unreachable_backoff_};
  auto runner = std::make_shared<ship::ShipRunner>(summary.Symbol, std::move(deps),
                                                   ship::InitialShip(ship, clock_.Now()));
  PersistShipState(stop, summary);
  return runner;
}

void RunnerPool::PersistShipState(std::stop_token stop, const ShipSummary& s) {
  const core::TimePoint now = clock_.Now();
  // An expiry equal to now counts as over. Only a cooldown still running is stored, so a past one
  // leaves no expiry in the row.
  const bool cooling = s.CooldownExpiry > now;
  db::UpsertShipParams p{.Symbol = s.Symbol,
                         .Role = s.Role,
                         .Status = "IDLE",
                         .WaypointSymbol = s.WaypointSymbol,
                         .FuelCurrent = s.FuelCurrent,
                         .FuelCapacity = s.FuelCapacity,
                         .CargoUsed = s.CargoUsed,
                         .CargoCapacity = s.CargoCapacity};
  // A ship that cools down while in orbit stays IDLE here, but its expiry is still stored below.
  // One in transit is stored as navigating whether it cools down or not.
  if (s.NavStatus == "DOCKED" && cooling) p.Status = ship::ToText(ship::ShipState::kCooldown);
  if (s.NavStatus == "IN_TRANSIT") p.Status = ship::ToText(ship::ShipState::kNavigating);
  // A default time point means no arrival is known, so the field stays unset instead of holding
  // the clock's epoch.
  if (s.ArrivalTime != core::TimePoint{}) p.ArrivalTime = s.ArrivalTime;
  if (cooling) p.CooldownExpiry = s.CooldownExpiry;
  auto written = writer_.Exec(stop, [p](std::stop_token st, db::Database& db) {
    return db::Queries(db).UpsertShip(st, p);
  });
  if (!written) {
    log_.Warn("bootstrap: failed to persist ship state",
              {{"ship", s.Symbol}, {"error", written.error()}});
  }
}

void RunnerPool::Start(std::stop_token stop, std::shared_ptr<ship::ShipRunner> runner) {
  auto child = std::make_shared<core::ChildStopSource>(std::move(stop));
  const std::string symbol = runner->ShipID();
  {
    core::MutexLock lock(mu_);
    ships_[symbol] = runner;
    cancels_[symbol] = [child] { child->Stop(); };
  }
  // The thread shares the runner and its signal, so both outlive StopAll forgetting them.
  // The thread's own signal (the destructor's) stops the runner too, also one whose
  // entry a later runner of the same ship replaced.
  {
    core::MutexLock lock(live_mu_);
    // Counted before the thread exists, so WaitEnded cannot see zero between the launch and the
    // runner's first step.
    ++live_;
  }
  std::jthread thread([this, runner, child](std::stop_token own) {
    {
      // If the thread was already asked to stop, the callback fires at once and Run starts with
      // its signal set. The inner scope removes the callback before the thread reports its end.
      std::stop_callback forward(own, [&child] { child->Stop(); });
      runner->Run(child->Token());
    }
    core::MutexLock lock(live_mu_);
    if (--live_ == 0) live_cv_.notify_all();
  });
  core::MutexLock lock(threads_mu_);
  threads_.push_back(std::move(thread));
}

// Returns without waiting: the runners may still be finishing while Count already gives 0. A
// second call finds the maps empty and does nothing.
void RunnerPool::StopAll() {
  core::MutexLock lock(mu_);
  for (auto& [symbol, cancel] : cancels_) cancel();
  ships_.clear();
  cancels_.clear();
}

bool RunnerPool::WaitEnded(core::Duration limit) {
  // The limit is measured on the real clock, not on clock_, so a clock passed in by the caller
  // does not change how long this waits.
  core::DeadlineStopSource deadline(core::RealClock(), std::stop_token{},
                                    core::RealClock().Now() + limit);
  core::MutexLock lock(live_mu_);
  // live_ counts threads, not entries in ships_, so runners that StopAll has already forgotten are
  // still waited for.
  return live_cv_.wait(lock, deadline.Token(), [this]() REQUIRES(live_mu_) { return live_ == 0; });
}

int RunnerPool::Count() const {
  core::MutexLock lock(mu_);
  return int(ships_.size());
}

std::map<std::string, std::shared_ptr<ship::ShipRunner>> RunnerPool::Runners() const {
  core::MutexLock lock(mu_);
  // The copy shares ownership, so a caller's runners stay valid after StopAll clears the map,
  // though they may have been told to stop.
  return ships_;
}

std::vector<std::string> RunnerPool::Symbols() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> symbols;
  symbols.reserve(ships_.size());
  for (const auto& [symbol, runner] : ships_) symbols.push_back(symbol);
  return symbols;
}

std::map<std::string, std::string> RunnerPool::Locations() const {
  core::MutexLock lock(mu_);
  std::map<std::string, std::string> locations;
  for (const auto& [symbol, runner] : ships_) {
    std::string wp = runner->WaypointSymbol();
    // A ship whose runner knows no waypoint is left out, so the result can hold fewer ships than
    // Symbols.
    if (!wp.empty()) locations[symbol] = std::move(wp);
  }
  return locations;
}

}  // namespace fleet
