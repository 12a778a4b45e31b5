/*
 * Turns the times of each call into running totals and a histogram of lags, all under one mutex.
 * OnCall compares a call with the one sent before it, so calls must be reported in sending order.
 * Summary copies the totals under the same lock and derives the percentile from the histogram,
 * while the rate and mean are computed later from that copy.
 */
#include "dispatcher/call_account.h"

#include <algorithm>
#include <bit>
#include <chrono>

namespace dispatcher {

double CallSummary::BacklogRate() const {
  double seconds = std::chrono::duration<double>(Backlog).count();
  return seconds > 0 ? static_cast<double>(BacklogCalls) / seconds : 0.0;
}

core::Duration CallSummary::LagMean() const {
  if (LaggedCalls == 0) return core::Duration::zero();
  return LagTotal / static_cast<int64_t>(LaggedCalls);
}

// The top set bit picks the group of eight and the next three bits the place in it: 100 gives 8 +
// 3 * 8 + 4 = 36, which holds 96 to 103.
size_t CallAccount::BucketOf(uint64_t micros) {
  if (micros < 8) return static_cast<size_t>(micros);
  const int top_bit = std::bit_width(micros) - 1;  // at least 3
  const size_t sub = static_cast<size_t>(micros >> (top_bit - 3)) & 7;
  return std::min(kBuckets - 1, 8 + static_cast<size_t>(top_bit - 3) * 8 + sub);
}

uint64_t CallAccount::BucketTop(size_t i) {
  if (i < 8) return i;
  const int shift = static_cast<int>((i - 8) / 8);
  const uint64_t sub = (i - 8) % 8;
  return ((8 + sub + 1) << shift) - 1;
}

void CallAccount::OnCall(core::TimePoint enqueued, std::optional<core::TimePoint> slot,
                         core::TimePoint sent) {
  core::MutexLock lock(mu_);
  ++totals_.Calls;
  const double waited = std::max(0.0, std::chrono::duration<double>(sent - enqueued).count());
  // The average starts at zero, so a first wait of 20 s moves it only to 0.4 s.
  recent_wait_seconds_ += (waited - recent_wait_seconds_) / kRecentCalls;
  const std::optional<core::TimePoint> previous = last_sent_;
  // Replaced before the early returns, so a call without backlog still starts the next stretch.
  last_sent_ = sent;
  if (!previous || enqueued > *previous) return;
  totals_.Backlog += std::max(core::Duration::zero(), sent - *previous);
  ++totals_.BacklogCalls;
  if (!slot) return;
  const core::Duration lag = std::max(core::Duration::zero(), sent - *slot);
  ++totals_.LaggedCalls;
  totals_.LagTotal += lag;
  totals_.LagMax = std::max(totals_.LagMax, lag);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(lag).count();
  ++lag_buckets_[BucketOf(static_cast<uint64_t>(micros))];
}

CallSummary CallAccount::Summary() const {
  core::MutexLock lock(mu_);
  CallSummary s = totals_;
  s.RecentWait = std::chrono::duration_cast<core::Duration>(
      std::chrono::duration<double>(recent_wait_seconds_));
  if (s.LaggedCalls == 0) return s;
  // The smallest bucket below which at least 99 % of the lags lie.
  const uint64_t wanted = (s.LaggedCalls * 99 + 99) / 100;
  // The wanted count is rounded up: 1 for a single lag, 990 for 1000.
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += lag_buckets_[i];
    if (seen >= wanted) {
      s.LagP99 = std::min<core::Duration>(s.LagMax, std::chrono::microseconds(BucketTop(i)));
      break;
    }
  }
  return s;
}

}  // namespace dispatcher
