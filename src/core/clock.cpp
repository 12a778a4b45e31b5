#include "core/clock.h"

#include <algorithm>
#include <mutex>

namespace core {

TimePoint SystemClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

bool SystemClock::SleepUntil(std::stop_token stop, TimePoint deadline) {
  // Nothing notifies this condition: only the stop signal or the time limit of each
  // wait ends it. The wall clock is re-read after every bounded wait, since a step of
  // the wall clock moves the deadline relative to the monotonic clock the wait uses.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    auto remaining = deadline - Now();
    if (remaining <= Duration::zero()) return true;
    cv.wait_for(lock, stop, std::min(remaining, kWallClockRecheck), [] { return false; });
  }
  return false;
}

bool SystemClock::SleepFor(std::stop_token stop, Duration d) {
  // The end is fixed on the monotonic clock once, so wall-clock steps do not matter.
  const auto end = std::chrono::steady_clock::now() + d;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() >= end) return true;
    cv.wait_until(lock, stop, end, [] { return false; });
  }
  return false;
}

SystemClock& RealClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: threads may outlive main
  return *clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(std::stop_token stop, TimePoint deadline) {
  MutexLock lock(mu_);
  if (now_ >= deadline) return !stop.stop_requested();
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();  // a WaitForSleepers caller may be waiting for this thread
  bool reached = cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return now_ >= deadline; });
  deadlines_.erase(it);
  return reached;
}

void ManualClock::Advance(Duration d) {
  MutexLock lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::Set(TimePoint t) {
  MutexLock lock(mu_);
  now_ = t;
  cv_.notify_all();
}

int ManualClock::PendingLocked() const {
  return static_cast<int>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

void ManualClock::WaitForSleepers(int n) {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return PendingLocked() >= n; });
}

int ManualClock::Sleepers() const {
  MutexLock lock(mu_);
  return PendingLocked();
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

bool Ticker::Wait(std::stop_token stop) {
  if (!clock_.SleepUntil(stop, next_)) return false;
  auto now = clock_.Now();
  next_ += period_;
  if (next_ <= now) {
    // Skip the ticks we slept through; the next one stays on the original grid.
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return true;
}

}  // namespace core
