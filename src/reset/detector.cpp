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
                             DetectorTimings timings, api::CallCounter* status_reads)
    : base_url_(std::move(base_url)),
      fleet_(fleet),
      cancel_root_(std::move(cancel_root)),
      drain_writes_(std::move(drain_writes)),
      exit_(std::move(exit)),
      clock_(clock),
      log_(std::move(log)),
      timings_(timings),
      status_reads_(status_reads),
      stored_date_(StoredDateOrEmpty(database)) {}

void ResetDetector::Run(std::stop_token stop) {
  core::Duration interval = timings_.PollInterval;
  std::optional<core::Ticker> ticker(std::in_place, clock_, interval);
  while (ticker->Wait(stop)) {
    const core::Duration next = Poll(stop, interval);
    if (next != interval) {
      interval = next;
      ticker.emplace(clock_, interval);
    }
  }
}

core::Duration ResetDetector::IntervalFor(const std::optional<core::TimePoint>& announced) const {
  if (!announced) return timings_.PollInterval;
  const core::TimePoint now = clock_.Now();
  if (now > *announced && now - *announced <= timings_.FastPollWindow) {
    return timings_.FastPollInterval;
  }
  return timings_.PollInterval;
}

core::Duration ResetDetector::Poll(std::stop_token stop, core::Duration current) {
  auto status = FetchServerStatus(stop, base_url_, timings_.FetchTimeout, status_reads_);
  if (!status) {
    // A fetch cut short by the stop signal is the loop ending, not a failure.
    if (!stop.stop_requested()) {
      log_.Warn("reset-detector: failed to fetch server status", {{"error", status.error()}});
    }
    // The time last announced still says how often to look.
    return IntervalFor(announced_);
  }

  // An announced time that does not parse tells us nothing.
  announced_.reset();
  if (!status->NextReset.empty()) {
    if (auto next = core::ParseRFC3339(status->NextReset); next) announced_ = *next;
  }
  const core::Duration next = IntervalFor(announced_);
  if (next == timings_.FastPollInterval && current != next) {
    log_.Info(
        "reset-detector: scheduled reset time has passed, switching to fast poll",
        {{"next_reset", status->NextReset}, {"fast_poll_interval", timings_.FastPollInterval}});
  } else if (current == timings_.FastPollInterval && next != current) {
    log_.Info("reset-detector: announced reset has not come, back to the normal poll",
              {{"next_reset", status->NextReset}, {"poll_interval", timings_.PollInterval}});
  }

  if (status->ResetDate != stored_date_) {
    log_.Warn("reset-detector: resetDate changed",
              {{"stored", stored_date_}, {"server", status->ResetDate}});
    TriggerExit();
  }
  return next;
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
