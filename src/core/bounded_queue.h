// A bounded blocking queue for passing work between threads. Producers blocked on a
// full queue enter in the order in which they started waiting: the write queue
// relies on this to keep submissions in order. Close() ends it: producers fail at
// once, consumers take what is left and then get nothing.
//
// Thread-safe; any number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <stop_token>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace core {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, in arrival order. False when the queue is closed or `stop` fires
  // first; the item is then not enqueued.
  bool Push(std::stop_token stop, T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const uint64_t ticket = next_ticket_++;
    bool entered = cv_.wait(lock, stop, [&]() NO_THREAD_SAFETY_ANALYSIS {
      return closed_ || (ticket == serving_ && items_.size() < capacity_);
    });
    if (!entered || closed_) {
      GiveUp(ticket);
      return false;
    }
    items_.push_back(std::move(item));
    Advance();
    cv_.notify_all();
    return true;
  }

  // Enqueues without waiting; false when full, closed, or producers are waiting.
  bool TryPush(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_ || next_ticket_ != serving_) return false;
    items_.push_back(std::move(item));
    ++next_ticket_;
    ++serving_;
    cv_.notify_all();
    return true;
  }

  // Waits for an item. Empty when `stop` fires first, or when closed and drained.
  std::optional<T> Pop(std::stop_token stop) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Takes an item if one is there.
  std::optional<T> TryPop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return TakeLocked();
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();  // a waiting producer may now have room
    return item;
  }

  // The producer holding `ticket` leaves without entering; later ones must not wait
  // for it.
  void GiveUp(uint64_t ticket) REQUIRES(mu_) {
    if (ticket == serving_) {
      Advance();
    } else {
      abandoned_.insert(ticket);
    }
    cv_.notify_all();
  }

  void Advance() REQUIRES(mu_) {
    ++serving_;
    while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
      abandoned_.erase(abandoned_.begin());
      ++serving_;
    }
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;  // tickets handed to producers
  uint64_t serving_ GUARDED_BY(mu_) = 0;      // the ticket allowed to enter next
  std::set<uint64_t> abandoned_ GUARDED_BY(mu_);
};

}  // namespace core
