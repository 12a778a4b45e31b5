#include "reset/detector.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "core/time_text.h"

namespace reset {
namespace {

// No stored date (a database that never recorded one, or one that cannot be read)
// counts as empty: the first date the game reports differs from it.
std::string StoredDateOrEmpty(db::DBTX& database) {
  auto stored = ReadStoredResetDate(std::stop_token{}, database);
  return stored ? *stored : std::string();
}

}  // namespace

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

ResetDetector::ResetDetector(db::DBTX& database, std::string base_url, FleetStopper& fleet,
                             std::function<void()> cancel_root, std::function<void()> drain_writes,
                             ExitFunc exit, core::Clock& clock, obs::Logger log,
                             DetectorTimings timings)
    : base_url_(std::move(base_url)),
      fleet_(fleet),
      cancel_root_(std::move(cancel_root)),
      drain_writes_(std::move(drain_writes)),
      exit_(std::move(exit)),
      clock_(clock),
      log_(std::move(log)),
      timings_(timings),
      stored_date_(StoredDateOrEmpty(database)) {}

void ResetDetector::Run(std::stop_token stop) {
  std::optional<core::Ticker> ticker(std::in_place, clock_, timings_.PollInterval);
  bool fast = false;
  while (ticker->Wait(stop)) {
    if (Poll(stop, fast)) {
      // There is no way back: once the announced time has passed, the reset may come
      // at any moment.
      fast = true;
      ticker.emplace(clock_, timings_.FastPollInterval);
    }
  }
}

bool ResetDetector::Poll(std::stop_token stop, bool fast) {
  auto status = FetchServerStatus(stop, base_url_, timings_.FetchTimeout);
  if (!status) {
    // A fetch cut short by the stop signal is the loop ending, not a failure.
    if (!stop.stop_requested()) {
      log_.Warn("reset-detector: failed to fetch server status", {{"error", status.error()}});
    }
    return false;
  }

  bool passed = false;
  if (!fast && !status->NextReset.empty()) {
    // An announced time that does not parse tells us nothing; polling stays as it is.
    if (auto next = core::ParseRFC3339(status->NextReset); next && clock_.Now() > *next) {
      passed = true;
      log_.Info(
          "reset-detector: scheduled reset time has passed, switching to fast poll",
          {{"next_reset", status->NextReset}, {"fast_poll_interval", timings_.FastPollInterval}});
    }
  }

  if (status->ResetDate != stored_date_) {
    log_.Warn("reset-detector: resetDate changed",
              {{"stored", stored_date_}, {"server", status->ResetDate}});
    TriggerExit();
  }
  return passed;
}

void ResetDetector::TriggerExit() {
  std::call_once(exit_once_, [this] {
    log_.Warn("reset-detector: server reset confirmed, exiting for process manager restart",
              {{"exit_code", kExitStatusReset}});
    // The runners stop before the loops they submit to, so none is left waiting on a
    // dispatcher or write queue that has already ended.
    fleet_.StopAll();
    cancel_root_();
    // The root signal has fired: this pause must not observe it.
    clock_.SleepFor(std::stop_token{}, timings_.ExitPause);
    // A confirmed sale or a learned value still queued would otherwise be lost with
    // the process; the drain is bounded by the write queue's grace period.
    if (drain_writes_) drain_writes_();
    exit_(kExitStatusReset);
  });
}

}  // namespace reset
