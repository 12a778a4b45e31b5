#include "db/writer.h"

#include "core/stop.h"
#include "core/timer.h"

namespace db {

const core::Error kErrWriterStopped = core::Error::Fixed("writer stopped");
const core::Error kErrWriteExpired = core::Error::Fixed("write expired before its turn");

DBWriter::DBWriter(Database& db, core::Clock& clock, size_t capacity, core::Duration shutdown_grace)
    : db_(db), clock_(clock), shutdown_grace_(shutdown_grace), queue_(capacity) {}

void DBWriter::Perform(WriteOp& op, std::stop_token stop) {
  if (op.SubmittedAt) {
    // An unattended write that waited too long is stale: its submitter has moved on
    // and a newer write may already be behind it.
    const core::Duration waited = clock_.Now() - *op.SubmittedAt;
    if (waited > op.StartWithin) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      op.Log->Warn("db-writer: write started too late, dropped",
                   {{"write", op.What}, {"waited", waited}, {"limit", op.StartWithin}});
      if (op.Done) op.Done->Put(core::Fail(kErrWriteExpired));
      return;
    }
  }
  core::Result<void> result = op.Fn(std::move(stop), db_);
  if (!result && op.Log) {
    op.Log->Warn("db-writer: write failed", {{"write", op.What}, {"error", result.error()}});
  }
  if (op.Done) op.Done->Put(std::move(result));
}

void DBWriter::Run(std::stop_token stop) {
  // Operations run under the writer's own signal, which fires once the grace period
  // after `stop` has ended: a write the loop has accepted (a sale the game confirmed, a
  // learned value) is still performed by an orderly stop, but not for ever.
  std::stop_source op_stop;
  {
    core::Timer grace;
    // Runs on the thread that fires `stop`, or here at once if it has fired already.
    std::stop_callback start_grace(stop, [&] {
      grace.Start(clock_, clock_.Now() + shutdown_grace_, std::stop_token(),
                  [&op_stop] { op_stop.request_stop(); });
    });

    while (!stop.stop_requested()) {
      auto op = queue_.Pop(stop);
      if (!op) break;
      Perform(*op, op_stop.get_token());
      // Nothing waiting: a good moment for the log's disk flushes, which would otherwise
      // fall on some later write.
      if (queue_.Size() == 0) (void)db_.CheckpointIfLarge(stop, kIdleCheckpointPages);
    }

    // No further submission enters; what is queued is performed until the grace period
    // ends, and whatever is left after that is answered without being performed.
    queue_.Close();
    while (auto op = queue_.TryPop()) {
      if (op_stop.stop_requested()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (op->Done) op->Done->Put(core::Fail(kErrWriterStopped));
        if (op->Log) {
          op->Log->Warn("db-writer: writer stopped, write dropped", {{"write", op->What}});
        }
        continue;
      }
      Perform(*op, op_stop.get_token());
    }
    // start_grace goes first (it may be starting the timer on another thread), then the
    // timer, cancelled if the grace period has not ended.
  }

  core::MutexLock lock(mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
}

core::Result<void> DBWriter::Exec(std::stop_token stop, WriteFn fn) {
  auto done = std::make_shared<core::OneShot<core::Result<void>>>();
  if (!queue_.Push(std::stop_token(), WriteOp{std::move(fn), done})) {
    return core::Fail(kErrWriterStopped);
  }
  auto result = done->Wait(std::move(stop));
  if (!result) return core::Fail(kErrCancelled);
  return std::move(*result);
}

bool DBWriter::TrySubmit(std::string what, WriteFn fn, core::Duration start_within,
                         const obs::Logger& log) {
  WriteOp op{std::move(fn), nullptr, what, clock_.Now(), start_within, log};
  if (queue_.TryPush(std::move(op))) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (queue_.Closed()) {
    log.Warn("db-writer: writer stopped, write dropped", {{"write", what}});
  } else {
    log.Warn("db-writer: queue full, write dropped",
             {{"write", what}, {"capacity", queue_.Capacity()}});
  }
  return false;
}

bool DBWriter::WaitStopped(core::Duration limit) {
  core::DeadlineStopSource deadline(clock_, std::stop_token(), clock_.Now() + limit);
  core::MutexLock lock(mu_);
  return stopped_cv_.wait(lock, deadline.Token(), [&]() REQUIRES(mu_) { return stopped_; });
}

}  // namespace db
