// OneShot: a slot that receives one value, once, from one thread and hands it to any
// thread that waits for it: how a worker loop returns the outcome of a piece of work to
// the caller that submitted it. The first Put wins; later ones are ignored, so a loop
// may answer "stopped" without checking whether an answer was already given.
//
// Thread-safe: Put, Wait and TryGet may be called from any thread.
#pragma once

#include <condition_variable>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace core {

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Stores `value` and wakes every waiter; true if this call stored it, false if a
  // value was already there (it is kept and `value` is dropped).
  bool Put(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for the value and returns a copy of it; nothing when `stop` fires first.
  // The value stays in the slot.
  std::optional<T> Wait(std::stop_token stop) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!cv_.wait(lock, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return value_.has_value(); })) {
      return std::nullopt;
    }
    return value_;
  }

  // The value if it is there, without waiting.
  std::optional<T> TryGet() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

}  // namespace core
