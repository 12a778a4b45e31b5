// StrategyRouter: the one action provider behind every ship runner. It keeps the role
// of each ship and the strategy that serves each role, hands a runner's request for
// its next action to the strategy of the ship's role, and passes the runners' notices
// on to the strategies that asked for them (capabilities.h).
//
// Thread-safe. The tables are guarded by one reader/writer lock. The lock is released
// before a strategy is asked for an action or told of a purchase, sale, cargo or
// market refresh, so a strategy may take its own lock and cause a role change without
// deadlock; location notices are fanned out under the read lock, and the location and
// fuel setters must take only the strategies' own locks. The router never calls into
// the fleet manager, which calls it while holding its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/mutex.h"
#include "ship/action.h"
#include "strategy/capabilities.h"
#include "strategy/role.h"

namespace strategy {

class StrategyRouter final : public ship::ActionProvider,
                             public ship::LocationNotifier,
                             public ship::TradeNotifier,
                             public ship::CargoNotifier,
                             public ship::MarketNotifier,
                             public ship::RoleReader {
 public:
  StrategyRouter() = default;
  StrategyRouter(const StrategyRouter&) = delete;
  StrategyRouter& operator=(const StrategyRouter&) = delete;

  // Serves `role` with `provider` from now on, replacing an earlier one. The router
  // shares ownership, so a replaced strategy stays alive until the calls already made
  // into it have returned. The notices `provider` hears are those of capabilities.h
  // that it implements. A null provider is ignored.
  void RegisterStrategy(const ShipRole& role, std::shared_ptr<ship::ActionProvider> provider)
      EXCLUDES(mu_);
  void AssignRole(const std::string& ship, const ShipRole& role) EXCLUDES(mu_);
  // The ship's role; empty when it has none.
  ShipRole GetRole(const std::string& ship) const override EXCLUDES(mu_);

  // Nothing for a ship without a role or whose role no strategy serves.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // To every registered strategy once (one serving two roles hears it once): its
  // location and, to those that want it, its fuel. The capacity is not passed on.
  void NotifyShipLocation(const std::string& ship, const std::string& waypoint, int fuel_current,
                          int fuel_capacity) override EXCLUDES(mu_);

  // To the strategy of the ship's role, if it listens; otherwise dropped.
  void NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                         int64_t total_cost) override EXCLUDES(mu_);
  void NotifySellComplete(const std::string& ship, const std::string& good, int units,
                          int64_t total_revenue) override EXCLUDES(mu_);
  void NotifyCargoUpdate(const std::string& ship, bool cargo_full) override EXCLUDES(mu_);
  void NotifyMarketRefreshed(const std::string& ship, const std::string& waypoint) override
      EXCLUDES(mu_);

 private:
  // A registered strategy with the notices it listens to (null: not offered).
  struct Entry {
    std::shared_ptr<ship::ActionProvider> Provider;
    LocationAware* Location = nullptr;
    FuelAware* Fuel = nullptr;
    BuyListener* Buy = nullptr;
    SellListener* Sell = nullptr;
    CargoListener* Cargo = nullptr;
    MarketListener* Market = nullptr;
  };

  // The entry serving the ship's role, copied so that it outlives the lock.
  std::optional<Entry> EntryFor(const std::string& ship) const EXCLUDES(mu_);

  mutable core::SharedMutex mu_;
  std::unordered_map<std::string, ShipRole> roles_ GUARDED_BY(mu_);
  std::unordered_map<ShipRole, Entry> strategies_ GUARDED_BY(mu_);
};

}  // namespace strategy
