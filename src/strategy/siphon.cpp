/*
 * Answers each request from three things: the ship's stored phase, its last known waypoint and its
 * group as the registry holds it at that moment. NextAction moves the phase along by itself,
 * except out of siphoning, which only a full-hold notice to Notify ends. Both work under one
 * mutex, so a notice cannot change the phase halfway through a decision.
 */
#include "strategy/siphon.h"

#include "core/enum_text.h"

namespace strategy {

std::string_view ToText(SiphonPhase phase) {
  switch (phase) {
    case SiphonPhase::kGoToGiant:
      return "GO_TO_GIANT";
    case SiphonPhase::kSiphon:
      return "SIPHON";
    case SiphonPhase::kGoToSell:
      return "GO_TO_SELL";
    case SiphonPhase::kSell:
      return "SELL";
  }
  return "";  // not reached: every phase is handled above
}

std::optional<SiphonPhase> SiphonPhaseFromText(std::string_view text) {
  return core::FromText(text, SiphonPhase::kSell);
}
namespace {

ship::Action NavigateTo(const std::string& waypoint) {
  return ship::Action{.Type = ship::ActionType::kNavigate, .Destination = waypoint};
}

}  // namespace

void SiphonStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  locations_[ship] = waypoint;
}

void SiphonStrategy::Notify(const notice::Notice& n) {
  if (const auto* moved = std::get_if<notice::ShipMoved>(&n)) {
    // SetShipLocation takes mu_ itself, so this branch must finish before Notify locks it.
    SetShipLocation(moved->Ship, moved->Waypoint);
    return;
  }
  const auto* cargo = std::get_if<notice::CargoChanged>(&n);
  if (cargo == nullptr) return;
  core::MutexLock lock(mu_);
  auto it = states_.find(cargo->Ship);
  if (it == states_.end() || !cargo->Full || it->second.Phase != SiphonPhase::kSiphon) return;
  if (registry_.GetGroupForShip(cargo->Ship)) it->second.Phase = SiphonPhase::kGoToSell;
}

std::optional<ship::Action> SiphonStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  std::optional<taskgroup::ExtractionGroup> group = registry_.GetGroupForShip(ship);
  if (!group) return std::nullopt;
  // Only the first request made with a group starts a ship here; later ones keep the phase
  // reached.
  SiphonState& state =
      states_.try_emplace(ship, SiphonState{SiphonPhase::kGoToGiant, group->ID}).first->second;
  auto at = locations_.find(ship);
  const std::string here = at == locations_.end() ? std::string() : at->second;

  // A phase that is done at once falls through to the next one.
  if (state.Phase == SiphonPhase::kGoToGiant) {
    if (here != group->LocationSymbol) return NavigateTo(group->LocationSymbol);
    state.Phase = SiphonPhase::kSiphon;
  }
  if (state.Phase == SiphonPhase::kSiphon) return ship::Action{.Type = ship::ActionType::kSiphon};
  if (state.Phase == SiphonPhase::kGoToSell) {
    // Checked before the comparison: an unknown location is also empty and would otherwise count
    // as having arrived. The phase stays, so a market set later is picked up on the next request.
    if (group->SellWaypoint.empty()) return std::nullopt;
    if (here != group->SellWaypoint) return NavigateTo(group->SellWaypoint);
    state.Phase = SiphonPhase::kSell;
  }
  if (state.Phase == SiphonPhase::kSell) {
    // The phase moves on as the sale is handed out, so the next request already heads for the
    // giant.
    state.Phase = SiphonPhase::kGoToGiant;
    return ship::Action{.Type = ship::ActionType::kSellAll};
  }
  return std::nullopt;
}

}  // namespace strategy
