#include "strategy/router.h"

#include <unordered_set>
#include <utility>

namespace strategy {

void StrategyRouter::RegisterStrategy(const ShipRole& role,
                                      std::shared_ptr<ship::ActionProvider> provider) {
  if (!provider) return;
  Entry entry;
  ship::ActionProvider* p = provider.get();
  entry.location = dynamic_cast<LocationAware*>(p);
  entry.fuel = dynamic_cast<FuelAware*>(p);
  entry.buy = dynamic_cast<BuyListener*>(p);
  entry.sell = dynamic_cast<SellListener*>(p);
  entry.cargo = dynamic_cast<CargoListener*>(p);
  entry.market = dynamic_cast<MarketListener*>(p);
  entry.provider = std::move(provider);
  // The replaced entry is released after the lock, in case this was its last owner.
  Entry replaced;
  {
    core::WriterLock lock(mu_);
    Entry& slot = strategies_[role];
    replaced = std::exchange(slot, std::move(entry));
  }
}

void StrategyRouter::AssignRole(const std::string& ship, const ShipRole& role) {
  core::WriterLock lock(mu_);
  roles_[ship] = role;
}

ShipRole StrategyRouter::GetRole(const std::string& ship) const {
  core::ReaderLock lock(mu_);
  auto it = roles_.find(ship);
  return it == roles_.end() ? ShipRole() : it->second;
}

std::optional<StrategyRouter::Entry> StrategyRouter::entryFor(const std::string& ship) const {
  core::ReaderLock lock(mu_);
  auto role = roles_.find(ship);
  if (role == roles_.end()) return std::nullopt;
  auto entry = strategies_.find(role->second);
  if (entry == strategies_.end()) return std::nullopt;
  return entry->second;
}

std::optional<ship::Action> StrategyRouter::NextAction(const std::string& ship) {
  auto entry = entryFor(ship);
  if (!entry) return std::nullopt;
  return entry->provider->NextAction(ship);
}

void StrategyRouter::NotifyShipLocation(const std::string& ship, const std::string& waypoint,
                                        int fuel_current, int /*fuel_capacity*/) {
  core::ReaderLock lock(mu_);
  std::unordered_set<const ship::ActionProvider*> told;
  for (const auto& [role, entry] : strategies_) {
    if (!told.insert(entry.provider.get()).second) continue;
    if (entry.location) entry.location->SetShipLocation(ship, waypoint);
    if (entry.fuel) entry.fuel->SetShipFuel(ship, fuel_current);
  }
}

void StrategyRouter::NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                                       int64_t total_cost) {
  auto entry = entryFor(ship);
  if (entry && entry->buy) entry->buy->NotifyBuyComplete(ship, good, units, total_cost);
}

void StrategyRouter::NotifySellComplete(const std::string& ship, const std::string& good, int units,
                                        int64_t total_revenue) {
  auto entry = entryFor(ship);
  if (entry && entry->sell) entry->sell->NotifySellComplete(ship, good, units, total_revenue);
}

void StrategyRouter::NotifyCargoUpdate(const std::string& ship, bool cargo_full) {
  auto entry = entryFor(ship);
  if (entry && entry->cargo) entry->cargo->NotifyCargoUpdate(ship, cargo_full);
}

void StrategyRouter::NotifyMarketRefreshed(const std::string& ship, const std::string& waypoint) {
  auto entry = entryFor(ship);
  if (entry && entry->market) entry->market->NotifyMarketRefreshed(ship, waypoint);
}

}  // namespace strategy
