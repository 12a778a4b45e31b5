#include "strategy/siphon.h"

namespace strategy {
namespace {

const std::string kGoToGiant = "GO_TO_GIANT";
const std::string kSiphon = "SIPHON";
const std::string kGoToSell = "GO_TO_SELL";
const std::string kSell = "SELL";

ship::Action NavigateTo(const std::string& waypoint) {
  return ship::Action{.Type = ship::kActionNavigate, .Destination = waypoint};
}

}  // namespace

void SiphonStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  locations_[ship] = waypoint;
}

void SiphonStrategy::NotifyCargoUpdate(const std::string& ship, bool cargo_full) {
  core::MutexLock lock(mu_);
  auto it = states_.find(ship);
  if (it == states_.end() || !cargo_full || it->second.Phase != kSiphon) return;
  if (registry_.GetGroupForShip(ship)) it->second.Phase = kGoToSell;
}

std::optional<ship::Action> SiphonStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  std::optional<taskgroup::ExtractionGroup> group = registry_.GetGroupForShip(ship);
  if (!group) return std::nullopt;
  SiphonState& state = states_.try_emplace(ship, SiphonState{kGoToGiant, group->ID}).first->second;
  auto at = locations_.find(ship);
  const std::string here = at == locations_.end() ? std::string() : at->second;

  // A phase that is done at once falls through to the next one.
  if (state.Phase == kGoToGiant) {
    if (here != group->LocationSymbol) return NavigateTo(group->LocationSymbol);
    state.Phase = kSiphon;
  }
  if (state.Phase == kSiphon) return ship::Action{.Type = ship::kActionSiphon};
  if (state.Phase == kGoToSell) {
    if (group->SellWaypoint.empty()) return std::nullopt;
    if (here != group->SellWaypoint) return NavigateTo(group->SellWaypoint);
    state.Phase = kSell;
  }
  if (state.Phase == kSell) {
    state.Phase = kGoToGiant;
    return ship::Action{.Type = ship::kActionSellAll};
  }
  return std::nullopt;
}

}  // namespace strategy
