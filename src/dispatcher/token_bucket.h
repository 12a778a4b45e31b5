// A token-bucket rate limiter on the injected clock: tokens accrue at `rate` per
// second up to `burst`; Wait takes one, sleeping until it is there. The burst can be
// set to 0 (a waiter then waits, never fails) and back.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <stop_token>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"

namespace dispatcher {

class TokenBucket {
 public:
  // Full at creation.
  TokenBucket(core::Clock& clock, double rate_per_second, int burst);

  // Takes one token; fails with core::kErrStopped when `stop` fires first.
  core::Result<void> Wait(std::stop_token stop) EXCLUDES(mu_);

  void SetBurst(int burst) EXCLUDES(mu_);
  int Burst() const EXCLUDES(mu_);

  // The instant the token the last Wait took became available: when the bucket
  // reached one token, or the burst came back from 0, whichever was later. The
  // caller compares it with when it actually used the token.
  core::TimePoint LastSlot() const EXCLUDES(mu_);

 private:
  void AdvanceLocked(core::TimePoint now) REQUIRES(mu_);

  core::Clock& clock_;
  const double rate_;
  mutable core::Mutex mu_;
  std::condition_variable_any burst_changed_;
  int burst_ GUARDED_BY(mu_);
  double tokens_ GUARDED_BY(mu_);
  core::TimePoint last_ GUARDED_BY(mu_);
  core::TimePoint full_at_ GUARDED_BY(mu_);     // when the bucket last filled up
  core::TimePoint resumed_at_ GUARDED_BY(mu_);  // when the burst last came back from 0
  core::TimePoint last_slot_ GUARDED_BY(mu_);
};

}  // namespace dispatcher
