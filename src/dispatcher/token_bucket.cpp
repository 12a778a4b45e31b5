#include "dispatcher/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/stop.h"

namespace dispatcher {

TokenBucket::TokenBucket(core::Clock& clock, double rate_per_second, int burst)
    : clock_(clock),
      rate_(rate_per_second),
      burst_(burst),
      tokens_(burst),
      last_(clock.Now()),
      full_at_(last_),
      resumed_at_(last_),
      last_slot_(last_) {}

namespace {

core::Duration SecondsToDuration(double seconds) {
  return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void TokenBucket::AdvanceLocked(core::TimePoint now) {
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (tokens_ < burst_ && tokens_ + elapsed * rate_ >= burst_) {
      full_at_ = last_ + SecondsToDuration((burst_ - tokens_) / rate_);
    }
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
        // The bucket held one token (burst - 1) tokens' worth of time before it filled,
        // or (tokens - 1) tokens' worth before now.
        core::TimePoint one_token = tokens_ >= burst_
                                        ? full_at_ - SecondsToDuration((burst_ - 1) / rate_)
                                        : now - SecondsToDuration((tokens_ - 1.0) / rate_);
        last_slot_ = std::max(one_token, resumed_at_);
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
    resumed_at_ = now;
  } else {
    AdvanceLocked(now);
    burst_ = burst;
    tokens_ = std::min<double>(tokens_, burst_);
  }
  burst_changed_.notify_all();
}

core::TimePoint TokenBucket::LastSlot() const {
  core::MutexLock lock(mu_);
  return last_slot_;
}

int TokenBucket::Burst() const {
  core::MutexLock lock(mu_);
  return burst_;
}

}  // namespace dispatcher
