#include "db/writer.h"

#include <mutex>
#include <thread>

#include "core/stop.h"

namespace db {

const core::Error kErrWriterStopped = core::Error::Fixed("writer stopped");

void WriteResult::Put(core::Result<void> result) {
  core::MutexLock lock(mu_);
  if (!result_) result_ = std::move(result);
  cv_.notify_all();
}

core::Result<void> WriteResult::Wait(std::stop_token stop) {
  core::MutexLock lock(mu_);
  if (!cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return result_.has_value(); })) {
    return core::Fail(kErrCancelled);
  }
  return *result_;
}

DBWriter::DBWriter(Database& db, size_t capacity, core::Clock& clock, core::Duration shutdown_grace)
    : db_(db), clock_(clock), shutdown_grace_(shutdown_grace), queue_(capacity) {}

void DBWriter::Perform(WriteOp& op, std::stop_token stop) {
  core::Result<void> result = op.fn(std::move(stop), db_);
  if (op.done) op.done->Put(std::move(result));
}

void DBWriter::Run(std::stop_token stop) {
  // Operations run under the writer's own signal, which fires once the grace period
  // after `stop` has ended: a write the loop has accepted (a sale the game confirmed, a
  // learned value) is still performed by an orderly stop, but not for ever.
  std::stop_source op_stop;
  std::jthread grace_timer([&](std::stop_token done) {
    {
      core::ChildStopSource woken(done);
      std::stop_callback on_stop(stop, [&woken] { woken.Stop(); });
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, woken.Token(), [] { return false; });
    }
    if (clock_.SleepFor(done, shutdown_grace_)) op_stop.request_stop();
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
      if (op->done) op->done->Put(core::Fail(kErrWriterStopped));
      continue;
    }
    Perform(*op, op_stop.get_token());
  }
  grace_timer.request_stop();
  grace_timer.join();

  core::MutexLock lock(mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
}

core::Result<void> DBWriter::Exec(std::stop_token stop, WriteFn fn) {
  auto done = std::make_shared<WriteResult>();
  if (!queue_.Push(std::stop_token(), WriteOp{std::move(fn), done})) {
    return core::Fail(kErrWriterStopped);
  }
  return done->Wait(std::move(stop));
}

bool DBWriter::WaitStopped(core::Duration limit) {
  core::DeadlineStopSource deadline(clock_, std::stop_token(), clock_.Now() + limit);
  core::MutexLock lock(mu_);
  return stopped_cv_.wait(lock, deadline.Token(), [&]() REQUIRES(mu_) { return stopped_; });
}

}  // namespace db
