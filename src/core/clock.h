// The clock every component reads the time from and waits on. Production code uses
// SystemClock; tests use ManualClock and advance it, so that a 30-second back-off or
// a 5-minute loop runs in milliseconds and no unit test sleeps for real.
//
// All operations are safe to call from any thread. Every wait ends early, returning
// false, when its stop signal fires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <stop_token>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace core {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Blocks until Now() >= deadline (returns true) or `stop` fires (returns false).
  // The deadline is a point on this clock's own timeline: if the clock jumps, the
  // sleep ends when Now() reaches the deadline, however long that takes.
  virtual bool SleepUntil(std::stop_token stop, TimePoint deadline) = 0;

  // Blocks for `d` (returns true) or until `stop` fires (returns false). A duration
  // is an amount of elapsed time, not a point on the timeline: a clock whose Now()
  // can jump measures it on a monotonic clock instead. The default suits clocks
  // whose Now() only moves forward steadily (the manual clock, an accelerated one).
  virtual bool SleepFor(std::stop_token stop, Duration d) {
    return SleepUntil(std::move(stop), Now() + d);
  }
};

// The real wall clock. Now() is the system's calendar time, which an operator or
// time synchronisation may step forwards or backwards. SleepFor lasts its duration
// on the monotonic clock, whatever the wall clock does meanwhile. SleepUntil re-reads
// the wall clock at least every kWallClockRecheck, so a step forward past the
// deadline ends it within that interval and a step backward extends it.
class SystemClock final : public Clock {
 public:
  static constexpr Duration kWallClockRecheck = std::chrono::seconds(1);

  TimePoint Now() const override;
  bool SleepUntil(std::stop_token stop, TimePoint deadline) override;
  bool SleepFor(std::stop_token stop, Duration d) override;
};

// The process-wide system clock.
SystemClock& RealClock();

// A clock that moves only when a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{});

  TimePoint Now() const override EXCLUDES(mu_);
  bool SleepUntil(std::stop_token stop, TimePoint deadline) override EXCLUDES(mu_);

  // Moves time forward (or to `t`) and wakes every sleeper whose deadline has come.
  void Advance(Duration d) EXCLUDES(mu_);
  void Set(TimePoint t) EXCLUDES(mu_);

  // Blocks until at least `n` threads are asleep in SleepUntil with a deadline still
  // ahead, so a test can advance time knowing the threads it drives have reached
  // their waits. A sleeper stops counting the moment time reaches its deadline, even
  // before its thread has woken up.
  void WaitForSleepers(int n) EXCLUDES(mu_);
  int Sleepers() const EXCLUDES(mu_);

 private:
  int PendingLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ GUARDED_BY(mu_);
  std::multiset<TimePoint> deadlines_ GUARDED_BY(mu_);  // of the threads asleep
};

// Fires at a fixed period: Wait() sleeps until the next multiple of the period after
// the start (missed ticks are skipped, never bunched) and returns false once `stop`
// has fired.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  bool Wait(std::stop_token stop);

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
};

}  // namespace core
