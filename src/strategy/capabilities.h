// What a strategy may want to hear besides being asked for actions. Each is a small
// interface a strategy implements only if it needs that notice; the router finds out
// which ones a strategy offers when it is registered.
//
// The router calls these on ship runner threads, concurrently; implementations do
// their own locking and must not call back into the router.
#pragma once

#include <cstdint>
#include <string>

namespace strategy {

// Where a ship now is. Sent to every registered strategy, whatever the ship's role.
class LocationAware {
 public:
  virtual ~LocationAware() = default;
  virtual void SetShipLocation(const std::string& ship, const std::string& waypoint) = 0;
};

// The ship's fuel in units, sent along with its location.
class FuelAware {
 public:
  virtual ~FuelAware() = default;
  virtual void SetShipFuel(const std::string& ship, int fuel) = 0;
};

// The notices below reach only the strategy of the ship's current role.

class BuyListener {
 public:
  virtual ~BuyListener() = default;
  virtual void NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                                 int64_t total_cost) = 0;
};

class SellListener {
 public:
  virtual ~SellListener() = default;
  virtual void NotifySellComplete(const std::string& ship, const std::string& good, int units,
                                  int64_t total_revenue) = 0;
};

// After each extraction or siphoning: whether the hold is now full.
class CargoListener {
 public:
  virtual ~CargoListener() = default;
  virtual void NotifyCargoUpdate(const std::string& ship, bool cargo_full) = 0;
};

// After a market read whose prices are stored.
class MarketListener {
 public:
  virtual ~MarketListener() = default;
  virtual void NotifyMarketRefreshed(const std::string& ship, const std::string& waypoint) = 0;
};

}  // namespace strategy
