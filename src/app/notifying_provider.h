// The action provider every ship runner is given. It answers the runner's requests
// from the strategy router and tells both the router and the event bus what the
// runner reports, router first, so the dashboard sees what the strategies see. The
// agent's credits also go to `on_credits`, when given, which keeps their history; trades
// and credits go to the metrics' tally when one is given.
//
// Holds no state of its own: safe from every runner thread as far as the router and
// the bus are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/bus.h"
#include "metrics/trade_tally.h"
#include "ship/action.h"
#include "strategy/router.h"

namespace app {

class NotifyingProvider final : public ship::ActionProvider,
                                public ship::LocationNotifier,
                                public ship::StateNotifier,
                                public ship::TradeNotifier,
                                public ship::CreditsNotifier,
                                public ship::CargoNotifier,
                                public ship::CargoDetailNotifier,
                                public ship::MarketNotifier {
 public:
  NotifyingProvider(strategy::StrategyRouter& router, events::EventBus& bus,
                    metrics::TradeTally* tally = nullptr,
                    std::function<void(int64_t credits)> on_credits = {})
      : router_(router), bus_(bus), tally_(tally), on_credits_(std::move(on_credits)) {}

  std::optional<ship::Action> NextAction(const std::string& ship) override {
    return router_.NextAction(ship);
  }
  void NotifyShipLocation(const std::string& ship, const std::string& waypoint, int fuel,
                          int fuel_capacity) override {
    router_.NotifyShipLocation(ship, waypoint, fuel, fuel_capacity);
    bus_.NotifyShipLocation(ship, waypoint, fuel, fuel_capacity);
  }
  void NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                         int64_t total_cost) override {
    router_.NotifyBuyComplete(ship, good, units, total_cost);
    bus_.NotifyBuyComplete(ship, good, units, total_cost);
    if (tally_ != nullptr) tally_->NotifyBuyComplete(ship, good, units, total_cost);
  }
  void NotifySellComplete(const std::string& ship, const std::string& good, int units,
                          int64_t total_revenue) override {
    router_.NotifySellComplete(ship, good, units, total_revenue);
    bus_.NotifySellComplete(ship, good, units, total_revenue);
    if (tally_ != nullptr) tally_->NotifySellComplete(ship, good, units, total_revenue);
  }
  void NotifyCargoUpdate(const std::string& ship, bool cargo_full) override {
    router_.NotifyCargoUpdate(ship, cargo_full);
    bus_.NotifyCargoUpdate(ship, cargo_full);
  }
  void NotifyMarketRefreshed(const std::string& ship, const std::string& waypoint) override {
    router_.NotifyMarketRefreshed(ship, waypoint);
  }
  void NotifyCreditsUpdate(const std::string& ship, int64_t credits) override {
    if (on_credits_) on_credits_(credits);
    bus_.NotifyCreditsUpdate(ship, credits);
    if (tally_ != nullptr) tally_->NotifyCreditsUpdate(ship, credits);
  }
  void NotifyShipAction(const std::string& ship, const ship::ShipState& state,
                        const std::string& arrival_time, const std::string& cooldown_expiry,
                        const std::string& nav_status) override {
    bus_.NotifyShipAction(ship, state, arrival_time, cooldown_expiry, nav_status);
  }
  void NotifyCargoDetail(const std::string& ship, const std::vector<ship::CargoItem>& items,
                         int cargo_units, int cargo_capacity) override {
    bus_.NotifyCargoDetail(ship, items, cargo_units, cargo_capacity);
  }

 private:
  strategy::StrategyRouter& router_;
  events::EventBus& bus_;
  metrics::TradeTally* const tally_;
  const std::function<void(int64_t)> on_credits_;
};

}  // namespace app
