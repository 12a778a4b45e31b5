#include "history/credits_recorder.h"

#include <utility>

namespace history {

namespace {

// Replacing by minute keeps one row a minute even when a minute is written twice (a
// restart within the minute, or changes after a Flush).
constexpr const char* kUpsertSample =
    "INSERT OR REPLACE INTO credit_samples (minute, credits) VALUES (?, ?)";
constexpr const char* kDeleteSamplesBefore = "DELETE FROM credit_samples WHERE minute < ?";

}  // namespace

core::TimePoint MinuteOf(core::TimePoint t) {
  return core::TimePoint(std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()));
}

CreditsRecorder::CreditsRecorder(db::DBWriter& writer, core::Clock& clock, obs::Logger log,
                                 core::Duration retention)
    : writer_(writer), clock_(clock), log_(std::move(log)), retention_(retention) {}

void CreditsRecorder::Record(int64_t credits) {
  const core::TimePoint minute = MinuteOf(clock_.Now());
  core::MutexLock lock(mu_);
  const std::optional<int64_t> latest = held_ ? std::optional(held_->Credits) : last_written_;
  if (latest == credits) return;
  if (held_ && held_->Minute != minute) WriteHeldLocked();
  held_ = Sample{minute, credits};
  if (flushed_) WriteHeldLocked();
}

void CreditsRecorder::Notify(const notice::Notice& n) {
  if (const auto* seen = std::get_if<notice::CreditsSeen>(&n)) Record(seen->Credits);
}

void CreditsRecorder::Run(std::stop_token stop) {
  core::Ticker tick(clock_, kSampleInterval);
  while (tick.Wait(stop)) {
    const core::TimePoint minute = MinuteOf(clock_.Now());
    core::MutexLock lock(mu_);
    if (held_ && held_->Minute < minute) WriteHeldLocked();
  }
}

void CreditsRecorder::Flush() {
  core::MutexLock lock(mu_);
  flushed_ = true;
  if (held_) WriteHeldLocked();
}

void CreditsRecorder::WriteHeldLocked() {
  const Sample sample = *held_;
  held_.reset();
  if (last_written_ == sample.Credits) return;
  const core::TimePoint cutoff = clock_.Now() - retention_;
  const bool queued = writer_.TrySubmit(
      "credit sample",
      [sample, cutoff](std::stop_token stop, db::Database& db) -> core::Result<void> {
        if (auto r = db.Exec(stop, kUpsertSample, {sample.Minute, sample.Credits}); !r) return r;
        return db.Exec(stop, kDeleteSamplesBefore, {cutoff});
      },
      kWriteWithin, log_);
  // A dropped write (already reported by the queue) must not hide the same value next
  // time it comes.
  if (queued) last_written_ = sample.Credits;
}

}  // namespace history
