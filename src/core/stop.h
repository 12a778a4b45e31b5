// Stop signals. A stop signal is a std::stop_token; the root source lives in main.
// A child signal fires when its parent fires or when it is stopped itself; a deadline
// signal also fires when its clock reaches a time limit.
#pragma once

#include <atomic>
#include <stop_token>

#include "core/clock.h"
#include "core/error.h"
#include "core/timer.h"

namespace core {

// What a wait or an operation returns when its stop signal fired first.
extern const Error kErrStopped;

class ChildStopSource {
 public:
  explicit ChildStopSource(std::stop_token parent);
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void Stop() { source_.request_stop(); }
  bool Stopped() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source Target;
    void operator()() const { Target.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> forward_;  // declared last: removed first
};

// A child signal that also fires once `clock` reaches `deadline`. A timer waits for
// the deadline; it ends when the signal fires or the object is destroyed.
class DeadlineStopSource {
 public:
  DeadlineStopSource(Clock& clock, std::stop_token parent, TimePoint deadline);
  DeadlineStopSource(const DeadlineStopSource&) = delete;
  DeadlineStopSource& operator=(const DeadlineStopSource&) = delete;

  std::stop_token Token() const { return child_.Token(); }
  // True once the time limit (not the parent) fired the signal.
  bool Expired() const { return expired_.load(); }

 private:
  ChildStopSource child_;
  std::atomic<bool> expired_{false};
  Timer timer_;  // declared last: stopped and joined first
};

}  // namespace core
