// DBWriter: the one ordered path by which the running system changes the database.
// A submitter hands over a small operation and waits for its result; one loop performs
// the operations strictly one at a time, in the order they entered the queue, so no
// caller holds a database lock of its own and SQLite writes never overlap.
//
// A submitter that must not wait (one holding its own lock, say) hands its operation
// over with TrySubmit instead: it is dropped, with a warning, when the queue has no
// room or when its turn comes too late to be worth performing.
//
// Exec and TrySubmit may be called from any number of threads; Run is called once, on
// its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/one_shot.h"
#include "core/thread_annotations.h"
#include "db/database.h"
#include "obs/log.h"

namespace db {

// The writer has ended: the submission was not performed, or will not be.
extern const core::Error kErrWriterStopped;
// The operation's turn came later than its submitter allowed; it was not performed.
extern const core::Error kErrWriteExpired;

// One operation: it is given the writer's stop signal (not the submitter's) and the
// database. It runs no transaction of its own; each statement commits by itself.
using WriteFn = std::function<core::Result<void>(std::stop_token stop, Database& db)>;

struct WriteOp {
  WriteFn Fn;
  // Where the operation's result goes; optional: without it the result is dropped.
  std::shared_ptr<core::OneShot<core::Result<void>>> Done;

  // Set for an unattended submission (TrySubmit): what the write is, for the log; when
  // it was submitted and how long it may wait for its turn, on the writer's clock; and
  // the logger that reports its drop or failure, since no submitter is listening.
  std::string What;
  std::optional<core::TimePoint> SubmittedAt;
  core::Duration StartWithin{};
  std::optional<obs::Logger> Log;
};

class DBWriter {
 public:
  static constexpr size_t kDefaultCapacity = 100;
  static constexpr core::Duration kDefaultShutdownGrace = std::chrono::seconds(5);
  // The write-ahead log size from which an idle writer copies it back to the database.
  static constexpr int kIdleCheckpointPages = 1000;

  // `capacity` operations may wait in the queue; further submitters wait for room, in
  // the order they arrived. `shutdown_grace` bounds the time spent, once Run's stop
  // signal has fired, on operations that were already queued.
  DBWriter(Database& db, core::Clock& clock, size_t capacity = kDefaultCapacity,
           core::Duration shutdown_grace = kDefaultShutdownGrace);
  DBWriter(const DBWriter&) = delete;
  DBWriter& operator=(const DBWriter&) = delete;

  // The writer loop, until `stop` fires. Operations are given the writer's own stop
  // signal, which fires only when the grace period after `stop` ends. Once `stop` has
  // fired no submission enters any more (submitters waiting for room, and later ones,
  // get kErrWriterStopped at once); what is already queued is performed until the
  // grace period ends, the rest is answered with kErrWriterStopped, and Run returns.
  void Run(std::stop_token stop) EXCLUDES(mu_);

  // Submits `fn` and waits for its result: the operation's own error, unchanged;
  // kErrCancelled when `stop` fires first (the operation stays queued and is still
  // performed, its result dropped); kErrWriterStopped when the writer has ended. The
  // wait for room in a full queue does not observe `stop`.
  core::Result<void> Exec(std::stop_token stop, WriteFn fn);

  // Queues `fn` without waiting and without a result: true if it entered the queue.
  // When the queue is full (or submitters are already waiting for room) or the writer
  // has ended, the write is dropped at once and a warning goes to `log`. A write whose
  // turn comes more than `start_within` after this call, on the writer's clock, is
  // dropped with a warning instead of being performed; one that fails is reported to
  // `log` as well. `what` names the write in those warnings.
  bool TrySubmit(std::string what, WriteFn fn, core::Duration start_within, const obs::Logger& log);

  // Waits until Run has returned, at most `limit` on the writer's clock; true if it has.
  // The shutdown calls this before closing the database.
  bool WaitStopped(core::Duration limit) EXCLUDES(mu_);

  // Operations waiting in the queue (not counting the one being performed).
  size_t QueueLength() const { return queue_.Size(); }

  // Writes handed over but never performed since the writer was built: refused for a
  // full queue, started too late, or left over when the writer ended. Only grows.
  uint64_t DroppedWrites() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Perform(WriteOp& op, std::stop_token stop);

  // Constant after construction.
  Database& db_;
  core::Clock& clock_;
  const core::Duration shutdown_grace_;

  core::BoundedQueue<WriteOp> queue_;
  std::atomic<uint64_t> dropped_{0};

  // State below is protected by mu_.
  core::Mutex mu_;
  std::condition_variable_any stopped_cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace db
