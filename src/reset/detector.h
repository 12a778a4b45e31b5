// ResetDetector: notices, while the system runs, that the game has reset its universe
// under it. It polls the game's status document and compares the reset date with the
// one stored at start-up; on a change, or when the dispatcher reports that the game no
// longer knows our agent token, it stops the fleet, fires the root stop signal, lets the
// write queue perform what it still holds and ends the process with status 2. The
// process manager starts us again and the start-up reset check wipes the stale state.
//
// For a while after the game's announced time of the next reset, polling tightens from
// every 30 seconds to every 5, so the reset is caught soon after it happens; a reset
// that has not come by the end of that window was postponed, and polling goes back to
// every 30 seconds.
//
// Thread-safe: Run runs on one thread; TriggerExit may be called from any thread at
// any time, and only its first call acts.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "db/database.h"
#include "obs/log.h"
#include "reset/reset.h"

namespace reset {

using namespace std::chrono_literals;

// The exit status that tells the process manager the universe was reset.
inline constexpr int kExitStatusReset = 2;

// What the detector needs of the fleet: stop every ship runner without waiting for them.
class FleetStopper {
 public:
  virtual ~FleetStopper() = default;
  virtual void StopAll() = 0;
};

// Ends the process with the given status. Production passes ExitProcess; tests pass a
// function that records the status and returns.
using ExitFunc = std::function<void(int status)>;

// Flushes standard output and error, then ends the process at once with `status`,
// without unwinding or running destructors.
[[noreturn]] void ExitProcess(int status);

struct DetectorTimings {
  core::Duration PollInterval = 30s;
  core::Duration FastPollInterval = 5s;  // once the announced reset time has passed
  // How long after the announced time the fast polling lasts: ten minutes of it cost
  // 120 reads, against 20 at the normal pace.
  core::Duration FastPollWindow = std::chrono::minutes(10);
  // Between firing the root stop signal and draining the writes: the loops and
  // runners get a moment to notice the signal.
  core::Duration ExitPause = 100ms;
  core::Duration FetchTimeout = kStatusFetchTimeout;
};

class ResetDetector {
 public:
  // Reads the stored reset date from `database` once, here; when none can be read the
  // stored date is empty, so the first successful poll sees a change. `cancel_root`
  // fires the root stop signal. `drain_writes` waits, bounded by the write queue's own
  // grace period, until the queue has performed what it held when the root signal
  // fired: the orderly shutdown's drain. `exit` ends the process. Every status read
  // is counted in `status_reads` when given.
  ResetDetector(db::DBTX& database, std::string base_url, FleetStopper& fleet,
                std::function<void()> cancel_root, std::function<void()> drain_writes,
                ExitFunc exit, core::Clock& clock, obs::Logger log = obs::Default(),
                DetectorTimings timings = {}, api::CallCounter* status_reads = nullptr);
  ResetDetector(const ResetDetector&) = delete;
  ResetDetector& operator=(const ResetDetector&) = delete;

  // Polls until `stop` fires: the first poll one interval after the start, then one
  // per interval (missed ticks are skipped, never bunched). Failed fetches are logged
  // and polling goes on; it never returns before `stop` fires.
  void Run(std::stop_token stop);

  // The exit sequence: log, stop the fleet, fire the root signal, pause, drain the
  // writes, exit with status 2. Only the first call runs it; a call arriving while it
  // runs waits for it (in production the process ends meanwhile), later calls return
  // at once.
  void TriggerExit();

  const std::string& StoredDate() const { return stored_date_; }

 private:
  // One status fetch and comparison; the interval to the next one.
  core::Duration Poll(std::stop_token stop, core::Duration current);
  // The interval the announced reset time calls for now.
  core::Duration IntervalFor(const std::optional<core::TimePoint>& announced) const;

  // Constant after construction.
  const std::string base_url_;
  FleetStopper& fleet_;
  const std::function<void()> cancel_root_;
  const std::function<void()> drain_writes_;
  const ExitFunc exit_;
  core::Clock& clock_;
  const obs::Logger log_;
  const DetectorTimings timings_;
  api::CallCounter* const status_reads_;  // optional
  const std::string stored_date_;  // fixed for the detector's life: a change is acted on once
  // Owned by the thread that runs Run: the next reset the game last announced.
  std::optional<core::TimePoint> announced_;

  std::once_flag exit_once_;
};

}  // namespace reset
