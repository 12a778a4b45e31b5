// CreditsRecorder: keeps the agent's credits over time for the dashboard. It hears
// every credits notice the ship runners raise and stores at most one sample a minute,
// the minute's last value, through the write queue; samples older than the retention
// period are deleted as new ones are written. A minute in which the credits did not
// change stores nothing.
//
// The value of the current minute is held back until the minute is over: the next
// notice of a later minute, or Run's once-a-minute wake-up, writes it. Flush writes it
// at once, for the orderly shutdown; notices after a Flush are written as they come.
//
// Thread-safe: Record and Flush may be called from any thread and never wait for the
// database; Run is called once, on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "db/writer.h"
#include "notice/notice.h"
#include "obs/log.h"

namespace history {

inline constexpr core::Duration kSampleInterval = std::chrono::minutes(1);
inline constexpr core::Duration kCreditsRetention = std::chrono::hours(24 * 30);

// The start of the sampling minute `t` falls in.
core::TimePoint MinuteOf(core::TimePoint t);

class CreditsRecorder final : public notice::NoticeSink {
 public:
  // How long a sample may wait in the write queue before it is no longer worth writing.
  static constexpr core::Duration kWriteWithin = std::chrono::minutes(10);

  // `writer`, `clock` and the database behind the writer must outlive the recorder.
  CreditsRecorder(db::DBWriter& writer, core::Clock& clock, obs::Logger log,
                  core::Duration retention = kCreditsRetention);
  CreditsRecorder(const CreditsRecorder&) = delete;
  CreditsRecorder& operator=(const CreditsRecorder&) = delete;

  // The agent's credits as a notice reported them, at the clock's current time.
  void Record(int64_t credits) EXCLUDES(mu_);
  // Records the credits a credits notice reports; other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // Wakes once a minute until `stop` fires and writes the held value once its minute
  // is over, so a quiet spell does not keep the last change unwritten.
  void Run(std::stop_token stop) EXCLUDES(mu_);

  // Writes the held value now; from here on every change is written as it comes.
  void Flush() EXCLUDES(mu_);

 private:
  struct Sample {
    core::TimePoint Minute;
    int64_t Credits = 0;
  };

  // Queues the held sample (unless it repeats the last value written) and forgets it.
  void WriteHeldLocked() REQUIRES(mu_);

  // Constant after construction.
  db::DBWriter& writer_;
  core::Clock& clock_;
  const obs::Logger log_;
  const core::Duration retention_;

  // State below is protected by mu_.
  core::Mutex mu_;
  std::optional<Sample> held_ GUARDED_BY(mu_);
  std::optional<int64_t> last_written_ GUARDED_BY(mu_);
  bool flushed_ GUARDED_BY(mu_) = false;
};

}  // namespace history
