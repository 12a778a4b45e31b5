/*
 * Links stop signals: a parent's stop reaches the child through a callback, and a deadline timer
 * stops that same child.
 */
#include "core/stop.h"

namespace core {

const Error kErrStopped = Error::Fixed("operation stopped");

ChildStopSource::ChildStopSource(std::stop_token parent)
    : source_(), forward_(std::move(parent), Forward{source_}) {}

DeadlineStopSource::DeadlineStopSource(Clock& clock, std::stop_token parent, TimePoint deadline)
    : child_(std::move(parent)), timer_(clock, deadline, child_.Token(), [this] {
        // Set before Stop(), so code woken by the timeout already finds Expired() true.
        expired_.store(true);
        child_.Stop();
      }) {}

}  // namespace core
