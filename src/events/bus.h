// EventBus: the in-process fan-out from whatever has something to show (ship runners,
// strategies, the route learner, the log) to the dashboard's live stream.
// Fire-and-forget: Publish never waits; a subscriber that falls 32 events behind
// misses events until it catches up.
//
// Thread-safe: publishers share a reader lock and publish in parallel; Subscribe and
// unsubscribing take the writer lock, so no publisher ever offers to a closed queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "events/event.h"
#include "notice/notice.h"

namespace events {

inline constexpr size_t kSubscriberCapacity = 32;

// The receiving end of a subscription.
class EventQueue {
 public:
  EventQueue() : queue_(kSubscriberCapacity) {}
  // Waits for the next event; empty once `stop` fires or the queue is closed and empty.
  std::optional<EventPtr> Receive(std::stop_token stop) { return queue_.Pop(std::move(stop)); }
  std::optional<EventPtr> TryReceive() { return queue_.TryPop(); }
  bool Closed() const { return queue_.Closed(); }

 private:
  friend class EventBus;
  core::BoundedQueue<EventPtr> queue_;
};

struct Subscription {
  std::shared_ptr<EventQueue> Events;
  // Removes and closes the queue; calling it again does nothing.
  std::function<void()> Unsubscribe;
};

// One route of the trading strategy's list, as the route update event lists it.
struct RouteSummary {
  std::string From;
  std::string To;
  std::string Good;
  int Margin = 0;                  // per unit
  std::vector<std::string> Ships;  // the traders working it
};

// The bus lives for the whole process and must outlive its subscriptions.
class EventBus final : public notice::NoticeSink {
 public:
  // Events are stamped with `clock`'s time.
  explicit EventBus(core::Clock& clock) : clock_(clock) {}

  Subscription Subscribe() EXCLUDES(mu_);

  // Lets a publisher skip building an event nobody would receive.
  bool HasSubscribers() const { return subscriber_count_.load(std::memory_order_relaxed) > 0; }
  size_t SubscriberCount() const { return subscriber_count_.load(std::memory_order_relaxed); }
  // Deliveries lost to a full subscriber queue since the bus was built (one per
  // subscriber that missed an event). Only grows.
  uint64_t DroppedEvents() const { return dropped_.load(std::memory_order_relaxed); }

  // Offers the event to every subscriber without waiting; full queues drop it.
  void Publish(Event event) EXCLUDES(mu_);
  void Publish(EventPtr event) EXCLUDES(mu_);

  // Publishes a runner's notice as its event: "ship_location", "trade_buy",
  // "trade_sell", "cargo_update" (the full flag, or the hold's lines), "credits_update"
  // and "ship_action". A market read is not published.
  void Notify(const notice::Notice& n) override;
  void NotifyRouteUpdate(const std::vector<RouteSummary>& routes);
  void NotifyRLEpisode(const std::string& route_key, double reward, double epsilon,
                       bool was_exploit, double q_delta);

 private:
  void Emit(const char* type, const std::string& ship, PayloadMap payload);

  core::Clock& clock_;
  mutable core::SharedMutex mu_;
  std::vector<std::shared_ptr<EventQueue>> subscribers_ GUARDED_BY(mu_);
  std::atomic<size_t> subscriber_count_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace events
