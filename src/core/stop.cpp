#include "core/stop.h"

namespace core {

const Error kErrStopped = Error::Fixed("operation stopped");

ChildStopSource::ChildStopSource(std::stop_token parent)
    : source_(), forward_(std::move(parent), Forward{source_}) {}

DeadlineStopSource::DeadlineStopSource(Clock& clock, std::stop_token parent, TimePoint deadline)
    : child_(std::move(parent)) {
  timer_ = std::jthread([this, &clock, deadline](std::stop_token own) {
    // Wake when the deadline passes, the object goes away, or the child fires.
    ChildStopSource wake(own);
    std::stop_callback on_child(child_.Token(), [&wake] { wake.Stop(); });
    if (clock.SleepUntil(wake.Token(), deadline)) {
      expired_.store(true);
      child_.Stop();
    }
  });
}

DeadlineStopSource::~DeadlineStopSource() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

}  // namespace core
