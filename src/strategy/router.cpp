/*
 * Resolves a ship to its role and the role to a strategy in one locked step, EntryFor, which both
 * action requests and role-directed notices go through. The entry comes back as a copy whose
 * shared_ptr keeps the strategy alive for the call made after the lock is gone. Registration and
 * role assignment change the same tables under the writer lock and finish their work outside it.
 */
#include "strategy/router.h"

#include <unordered_set>
#include <utility>

namespace strategy {

void StrategyRouter::RegisterStrategy(const ShipRole& role,
                                      std::shared_ptr<ship::ActionProvider> provider) {
  if (!provider) return;
  Entry entry;
  ship::ActionProvider* p = provider.get();
  // Both pointers in the entry refer to one object, so Notices stays valid as long as Provider
  // owns it. A provider that is no sink casts to null.
  entry.Notices = dynamic_cast<notice::NoticeSink*>(p);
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
  std::optional<notice::CargoListed> hold;
  {
    core::WriterLock lock(mu_);
    ShipRole& held = roles_[ship];
    if (held == role) return;
    held = role;
    if (auto it = holds_.find(ship); it != holds_.end()) hold = it->second;
  }
  if (!hold) return;
  // The role is looked up afresh, so if it changed again in between, the listing goes to the
  // latest role's strategy.
  auto entry = EntryFor(ship);
  if (entry && entry->Notices != nullptr) entry->Notices->Notify(*hold);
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

void StrategyRouter::Notify(const notice::Notice& n) {
  using namespace notice;
  enum class Reach { kEveryStrategy, kRoleStrategy, kNone };
  // Each notice type has its own case and there is no catch-all, so a type added to the variant
  // does not compile until its reach is chosen.
  const Reach reach = std::visit(Overloaded{
                                     [](const ShipMoved&) { return Reach::kEveryStrategy; },
                                     [](const BuyDone&) { return Reach::kRoleStrategy; },
                                     [](const SellDone&) { return Reach::kRoleStrategy; },
                                     [](const CargoChanged&) { return Reach::kRoleStrategy; },
                                     [](const MarketRead&) { return Reach::kRoleStrategy; },
                                     [](const StateChanged&) { return Reach::kNone; },
                                     [](const CreditsSeen&) { return Reach::kNone; },
                                     [](const CargoListed&) { return Reach::kRoleStrategy; },
                                     [](const FlightStarted&) { return Reach::kNone; },
                                     [](const Refueled&) { return Reach::kNone; },
                                 },
                                 n);
  if (reach == Reach::kEveryStrategy) {
    core::ReaderLock lock(mu_);
    std::unordered_set<const ship::ActionProvider*> told;
    for (const auto& [role, entry] : strategies_) {
      if (!told.insert(entry.Provider.get()).second) continue;
      if (entry.Notices != nullptr) entry.Notices->Notify(n);
    }
  } else if (reach == Reach::kRoleStrategy) {
    // The listing is stored before the role is looked up: a role change running alongside either
    // finds it in holds_ or is already visible to EntryFor, so the new strategy hears it either
    // way. The inner scope ends first because EntryFor locks mu_ itself.
    if (const auto* listed = std::get_if<CargoListed>(&n)) {
      core::WriterLock lock(mu_);
      holds_.insert_or_assign(listed->Ship, *listed);
    }
    auto entry = EntryFor(ShipOf(n));
    if (entry && entry->Notices != nullptr) entry->Notices->Notify(n);
  }
}

}  // namespace strategy
