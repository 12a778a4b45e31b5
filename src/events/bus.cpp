#include "events/bus.h"

#include <algorithm>

namespace events {

Subscription EventBus::Subscribe() {
  auto queue = std::make_shared<EventQueue>();
  {
    core::WriterLock lock(mu_);
    subscribers_.push_back(queue);
    subscriber_count_.store(subscribers_.size());
  }
  auto unsubscribe = [this, weak_queue = std::weak_ptr<EventQueue>(queue)] {
    auto q = weak_queue.lock();
    if (!q) return;
    core::WriterLock lock(mu_);
    auto it = std::find(subscribers_.begin(), subscribers_.end(), q);
    if (it == subscribers_.end()) return;  // already unsubscribed
    subscribers_.erase(it);
    subscriber_count_.store(subscribers_.size());
    q->queue_.Close();
  };
  return Subscription{std::move(queue), std::move(unsubscribe)};
}

void EventBus::Publish(Event event) { Publish(std::make_shared<const Event>(std::move(event))); }

void EventBus::Publish(EventPtr event) {
  core::ReaderLock lock(mu_);
  for (const auto& sub : subscribers_) {
    if (!sub->queue_.TryPush(event)) dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void EventBus::Emit(const char* type, const std::string& ship, PayloadMap payload) {
  if (!HasSubscribers()) return;
  Publish(Event{type, ship, std::make_shared<const PayloadMap>(std::move(payload)), clock_.Now()});
}

void EventBus::NotifyShipLocation(const std::string& ship, const std::string& waypoint, int fuel,
                                  int fuel_capacity) {
  Emit(kShipLocation, ship,
       {{"waypoint", waypoint}, {"fuel", fuel}, {"fuel_capacity", fuel_capacity}});
}

void EventBus::NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                                 int64_t total_cost) {
  Emit(kTradeBuy, ship, {{"good", good}, {"units", units}, {"total_cost", total_cost}});
}

void EventBus::NotifySellComplete(const std::string& ship, const std::string& good, int units,
                                  int64_t total_revenue) {
  Emit(kTradeSell, ship, {{"good", good}, {"units", units}, {"total_revenue", total_revenue}});
}

void EventBus::NotifyCargoUpdate(const std::string& ship, bool cargo_full) {
  Emit(kCargoUpdate, ship, {{"cargo_full", cargo_full}});
}

void EventBus::NotifyCargoDetail(const std::string& ship, const std::vector<CargoItem>& items,
                                 int units_held, int capacity) {
  core::Json inventory = core::Json::array();
  for (const auto& item : items) {
    inventory.push_back({{"symbol", item.Symbol}, {"units", item.Units}});
  }
  Emit(kCargoUpdate, ship,
       {{"inventory", std::move(inventory)},
        {"cargo_units", units_held},
        {"cargo_capacity", capacity}});
}

void EventBus::NotifyCreditsUpdate(const std::string& ship, int64_t credits) {
  Emit(kCreditsUpdate, ship, {{"credits", credits}});
}

void EventBus::NotifyShipAction(const std::string& ship, const std::string& state,
                                const std::string& arrival_time, const std::string& cooldown_expiry,
                                const std::string& nav_status) {
  Emit(kShipAction, ship,
       {{"state", state},
        {"arrival_time", arrival_time},
        {"cooldown_expiry", cooldown_expiry},
        {"nav_status", nav_status}});
}

void EventBus::NotifyRouteUpdate(const std::vector<RouteSummary>& routes) {
  core::Json list = core::Json::array();
  for (const auto& r : routes) {
    list.push_back({{"from", r.From}, {"to", r.To}, {"good", r.Good}, {"margin", r.Margin}});
  }
  Emit(kRouteUpdate, "", {{"routes", std::move(list)}});
}

void EventBus::NotifyRLEpisode(const std::string& route_key, double reward, double epsilon,
                               bool was_exploit, double q_delta) {
  Emit(kRLEpisode, "",
       {{"route_key", route_key},
        {"reward", reward},
        {"epsilon", epsilon},
        {"was_exploit", was_exploit},
        {"q_delta", q_delta}});
}

}  // namespace events
