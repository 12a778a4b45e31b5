/*
 * Gives each schedule its own thread, which sleeps on the clock and then may run the callback.
 * Start and Cancel hold the mutex while they join, so two schedules never overlap. The waiting
 * thread takes no lock and reports through two atomics.
 */
#include "core/timer.h"

#include "core/stop.h"

namespace core {

Timer::Timer(Clock& clock, TimePoint deadline, std::stop_token stop, Callback callback) {
  Start(clock, deadline, std::move(stop), std::move(callback));
}

Timer::~Timer() { Cancel(); }

void Timer::Start(Clock& clock, TimePoint deadline, std::stop_token stop, Callback callback) {
  MutexLock lock(mu_);
  CancelLocked();
  // Reset only after the join, or the old thread could still overwrite these flags.
  fired_.store(false);
  finished_.store(false);
  thread_ = std::jthread([this, &clock, deadline, stop = std::move(stop),
                          callback = std::move(callback)](std::stop_token own) {
    bool due;
    {
      // The sleep ends at the deadline, on Cancel (own), or when the caller's signal fires.
      ChildStopSource wake(own);
      std::stop_callback follow(stop, [&wake] { wake.Stop(); });
      // A stop may arrive just as the deadline is reached, so it is checked again.
      due = clock.SleepUntil(wake.Token(), deadline) && !wake.Stopped();
    }
    if (due) {
      fired_.store(true);
      callback();
    }
    finished_.store(true);
  });
}

void Timer::Cancel() {
  MutexLock lock(mu_);
  CancelLocked();
}

void Timer::CancelLocked() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace core
