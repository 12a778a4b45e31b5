#include "dispatcher/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/stop.h"

namespace dispatcher {

TokenBucket::TokenBucket(core::Clock& clock, double rate_per_second, int burst)
    : clock_(clock), rate_(rate_per_second), burst_(burst), tokens_(burst), last_(clock.Now()) {}

void TokenBucket::AdvanceLocked(core::TimePoint now) {
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
}

core::Result<void> TokenBucket::Wait(std::stop_token stop) {
  for (;;) {
    core::TimePoint wake;
    {
      core::MutexLock lock(mu_);
      // While the burst is 0 nothing can be taken: wait for it to come back.
      burst_changed_.wait(lock, stop, [this]() NO_THREAD_SAFETY_ANALYSIS { return burst_ > 0; });
      if (stop.stop_requested()) return core::Fail(core::kErrStopped);
      core::TimePoint now = clock_.Now();
      AdvanceLocked(now);
      if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return core::Ok();
      }
      auto missing = std::chrono::duration<double>((1.0 - tokens_) / rate_);
      wake = now + std::chrono::ceil<core::Duration>(missing);
    }
    if (!clock_.SleepUntil(stop, wake)) return core::Fail(core::kErrStopped);
  }
}

void TokenBucket::SetBurst(int burst) {
  core::MutexLock lock(mu_);
  core::TimePoint now = clock_.Now();
  if (burst_ == 0) {
    // Time spent at burst 0 still refills the bucket, up to the new burst: after a
    // pause one request may start at once.
    burst_ = burst;
    AdvanceLocked(now);
  } else {
    AdvanceLocked(now);
    burst_ = burst;
    tokens_ = std::min<double>(tokens_, burst_);
  }
  burst_changed_.notify_all();
}

int TokenBucket::Burst() const {
  core::MutexLock lock(mu_);
  return burst_;
}

}  // namespace dispatcher
