// Timer: runs a callback once, on a thread the timer owns, when a clock reaches a
// deadline, unless the timer is cancelled or its stop signal fires first. The wait is
// a stop-aware sleep on the given Clock, so tests drive timers with a ManualClock;
// cancelling or destroying the timer ends the wait at once, and destruction joins the
// thread, so no timer thread outlives its owner or waits for a wake-up nobody sends.
//
// A timer holds one schedule at a time; Start replaces the previous one. A deadline
// already reached runs the callback at once on the timer's thread: that is how a
// caller hands work to another thread it still owns and joins.
//
// Thread-safe: Start, Cancel, Fired and Finished may be called from any thread. The
// callback must not Start, Cancel or destroy its own timer, since each of those waits
// for a running callback to return.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace core {

class Timer {
 public:
  using Callback = std::function<void()>;

  // An idle timer: nothing is scheduled.
  Timer() = default;
  // A timer started at once, as by Start.
  Timer(Clock& clock, TimePoint deadline, std::stop_token stop, Callback callback);
  // Cancels the schedule; a callback that is running is waited for.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Schedules `callback` for when `clock` reaches `deadline`. It does not run if
  // `stop` fires first or the timer is cancelled. A schedule still pending is cancelled
  // first, and a callback still running is waited for. `clock` must outlive the
  // schedule.
  void Start(Clock& clock, TimePoint deadline, std::stop_token stop, Callback callback)
      EXCLUDES(mu_);

  // Ends the schedule: a callback that has not begun never runs; one that has begun is
  // waited for. Once Cancel returns, the callback is not running and will not run.
  void Cancel() EXCLUDES(mu_);

  // The current schedule's callback has begun (it may still be running).
  bool Fired() const { return fired_.load(); }
  // The current schedule is over: its callback has returned, or it ended without
  // running. An idle timer is finished.
  bool Finished() const { return finished_.load(); }

 private:
  void CancelLocked() REQUIRES(mu_);

  Mutex mu_;
  std::jthread thread_ GUARDED_BY(mu_);  // the current schedule's waiter
  // Written by the schedule's thread, and by Start once the previous thread is joined.
  std::atomic<bool> fired_{false};
  std::atomic<bool> finished_{true};
};

}  // namespace core
