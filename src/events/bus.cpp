/*
 * Turns typed notices into events and offers each one to every subscriber's bounded queue. A
 * notification ends in Emit, which wraps the payload, stamps the time and calls Publish; Publish
 * hands one shared event pointer to each queue under the reader lock. Subscribing and
 * unsubscribing change the list under the writer lock and refresh the atomic count there, so Emit
 * can check for listeners without locking.
 */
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
  // The weak pointer keeps the closure from owning the queue, while the captured bus pointer
  // requires the bus to outlive it. Destroying a Subscription does not run this: until it is
  // called, the list holds the queue and Publish goes on offering to it.
  auto unsubscribe = [this, weak_queue = std::weak_ptr<EventQueue>(queue)] {
    auto q = weak_queue.lock();
    if (!q) return;
    core::WriterLock lock(mu_);
    auto it = std::find(subscribers_.begin(), subscribers_.end(), q);
    if (it == subscribers_.end()) return;  // already unsubscribed
    subscribers_.erase(it);
    subscriber_count_.store(subscribers_.size());
    // Still under the writer lock, so no Publish is halfway through the list. The local pointer q
    // keeps the queue alive after the erase above.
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
  // The caller has already built the payload map; returning here saves the shared copy, the clock
  // read and the lock.
  if (!HasSubscribers()) return;
  Publish(Event{type, ship, std::make_shared<const PayloadMap>(std::move(payload)), clock_.Now()});
}

void EventBus::Notify(const notice::Notice& n) {
  using namespace notice;
  // The visitor must accept every alternative of the notice, so the ones that publish nothing need
  // their empty handlers too.
  std::visit(
      Overloaded{
          [&](const ShipMoved& m) {
            Emit(kShipLocation, m.Ship,
                 {{"waypoint", m.Waypoint}, {"fuel", m.Fuel}, {"fuel_capacity", m.FuelCapacity}});
          },
          [&](const BuyDone& b) {
            Emit(kTradeBuy, b.Ship,
                 {{"good", b.Good}, {"units", b.Units}, {"total_cost", b.TotalPrice}});
          },
          [&](const SellDone& s) {
            Emit(kTradeSell, s.Ship,
                 {{"good", s.Good}, {"units", s.Units}, {"total_revenue", s.TotalPrice}});
          },
          [&](const CargoChanged& c) {
            Emit(kCargoUpdate, c.Ship, {{"cargo_full", c.Full}});
          },
          [&](const CargoListed& c) {
            // Starting from an explicit array makes an empty hold encode as [].
            core::Json inventory = core::Json::array();
            for (const auto& item : c.Items) {
              inventory.push_back({{"symbol", item.Symbol}, {"units", item.Units}});
            }
            Emit(kCargoUpdate, c.Ship,
                 {{"inventory", std::move(inventory)},
                  {"cargo_units", c.Units},
                  {"cargo_capacity", c.Capacity}});
          },
          [&](const CreditsSeen& c) {
            Emit(kCreditsUpdate, c.Ship, {{"credits", c.Credits}});
          },
          [&](const StateChanged& c) {
            Emit(kShipAction, c.Ship,
                 {{"state", std::string(ToText(c.State))},
                  {"arrival_time", c.ArrivalTime},
                  {"cooldown_expiry", c.CooldownExpiry},
                  {"nav_status", c.NavStatus}});
          },
          [](const MarketRead&) {},
          [](const FlightStarted&) {},
          [](const Refueled&) {},
      },
      n);
}

void EventBus::NotifyRouteUpdate(const std::vector<RouteSummary>& routes) {
  core::Json list = core::Json::array();
  for (const auto& r : routes) {
    list.push_back({{"from", r.From},
                    {"to", r.To},
                    {"good", r.Good},
                    {"margin", r.Margin},
                    {"ships", r.Ships}});
  }
  // The list belongs to no single ship, so the ship id is empty.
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
