// CallAccount: what the dispatcher did with its budget of one game call a second.
// The fleet earns only while the budget is spent, so the account keeps, in fixed
// memory and for a few operations per call, the figures that tell whether it was:
//
// - calls: every game call performed (retries and repeats after a 429 included);
// - backlog: the time during which a request was waiting for the dispatcher, and the
//   calls made in it. A call is made under backlog when its request was queued before
//   the previous call went out; the stretch from that previous call to it counts as
//   backlog. With the budget fully used this gives one call per second of backlog.
// - lag: for a call under backlog that the rate limiter released, how long after its
//   slot (the instant the limiter had its token ready) the call actually went out.
//   Lag is the time a loaded machine, or a slow answer, took from the budget.
// - recent wait: how long the latest calls waited between being queued and going out,
//   as a running average; what one more call costs a ship now in waiting.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/mutex.h"

namespace dispatcher {

struct CallSummary {
  uint64_t Calls = 0;
  core::Duration Backlog{};  // time with a request waiting, on the dispatcher's clock
  uint64_t BacklogCalls = 0;
  uint64_t LaggedCalls = 0;  // calls under backlog whose lag was measured
  core::Duration LagTotal{};
  core::Duration LagP99{};  // within an eighth of the true value, never above lag_max
  core::Duration LagMax{};
  core::Duration RecentWait{};  // running average over about the last kRecentCalls calls

  // Calls per second of backlog; 0 without backlog.
  double BacklogRate() const;
  core::Duration LagMean() const;
};

class CallAccount {
 public:
  // The calls the recent wait mostly reflects: each new one weighs 1/kRecentCalls.
  static constexpr int kRecentCalls = 50;

  // A call goes out at `sent` for a request queued at `enqueued`. `slot` is the
  // instant the limiter released it, for a call the limiter paced (not a retry).
  void OnCall(core::TimePoint enqueued, std::optional<core::TimePoint> slot, core::TimePoint sent)
      EXCLUDES(mu_);

  CallSummary Summary() const EXCLUDES(mu_);

  // Lag is kept in buckets of microseconds: exact below 8, then eight buckets per
  // power of two, up to about three months.
  static constexpr size_t kBuckets = 8 + 40 * 8;
  static size_t BucketOf(uint64_t micros);
  // The largest value in bucket `i`.
  static uint64_t BucketTop(size_t i);

 private:
  mutable core::Mutex mu_;
  CallSummary totals_ GUARDED_BY(mu_);
  std::optional<core::TimePoint> last_sent_ GUARDED_BY(mu_);
  double recent_wait_seconds_ GUARDED_BY(mu_) = 0;
  std::array<uint64_t, kBuckets> lag_buckets_ GUARDED_BY(mu_){};
};

}  // namespace dispatcher
