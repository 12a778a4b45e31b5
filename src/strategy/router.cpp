#include "strategy/router.h"

#include <unordered_set>
#include <utility>

namespace strategy {

void StrategyRouter::RegisterStrategy(const ShipRole& role,
                                      std::shared_ptr<ship::ActionProvider> provider) {
  if (!provider) return;
  Entry entry;
  ship::ActionProvider* p = provider.get();
  entry.Location = dynamic_cast<LocationAware*>(p);
  entry.Fuel = dynamic_cast<FuelAware*>(p);
  entry.Buy = dynamic_cast<BuyListener*>(p);
  entry.Sell = dynamic_cast<SellListener*>(p);
  entry.Cargo = dynamic_cast<CargoListener*>(p);
  entry.Market = dynamic_cast<MarketListener*>(p);
  entry.Provider = std::move(provider);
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

std::optional<StrategyRouter::Entry> StrategyRouter::EntryFor(const std::string& ship) const {
  core::ReaderLock lock(mu_);
  auto role = roles_.find(ship);
  if (role == roles_.end()) return std::nullopt;
  auto entry = strategies_.find(role->second);
  if (entry == strategies_.end()) return std::nullopt;
  return entry->second;
}

std::optional<ship::Action> StrategyRouter::NextAction(const std::string& ship) {
  auto entry = EntryFor(ship);
  if (!entry) return std::nullopt;
  return entry->Provider->NextAction(ship);
}

void StrategyRouter::NotifyShipLocation(const std::string& ship, const std::string& waypoint,
                                        int fuel_current, int /*fuel_capacity*/) {
  core::ReaderLock lock(mu_);
  std::unordered_set<const ship::ActionProvider*> told;
  for (const auto& [role, entry] : strategies_) {
    if (!told.insert(entry.Provider.get()).second) continue;
    if (entry.Location) entry.Location->SetShipLocation(ship, waypoint);
    if (entry.Fuel) entry.Fuel->SetShipFuel(ship, fuel_current);
  }
}

void StrategyRouter::NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                                       int64_t total_cost) {
  auto entry = EntryFor(ship);
  if (entry && entry->Buy) entry->Buy->NotifyBuyComplete(ship, good, units, total_cost);
}

void StrategyRouter::NotifySellComplete(const std::string& ship, const std::string& good, int units,
                                        int64_t total_revenue) {
  auto entry = EntryFor(ship);
  if (entry && entry->Sell) entry->Sell->NotifySellComplete(ship, good, units, total_revenue);
}

void StrategyRouter::NotifyCargoUpdate(const std::string& ship, bool cargo_full) {
  auto entry = EntryFor(ship);
  if (entry && entry->Cargo) entry->Cargo->NotifyCargoUpdate(ship, cargo_full);
}

void StrategyRouter::NotifyMarketRefreshed(const std::string& ship, const std::string& waypoint) {
  auto entry = EntryFor(ship);
  if (entry && entry->Market) entry->Market->NotifyMarketRefreshed(ship, waypoint);
}

}  // namespace strategy
