/*
 * Tells a mining ship what to do next in a cycle of flying to its asteroid, extracting, flying to
 * market and selling. NextAction is asked for one action at a time and moves the phase on as the
 * ship's known location allows; extraction alone ends from outside, when Notify hears that the
 * hold is full. A ship without a group gets one founded for it, at the asteroid and market that
 * make the shortest trip. The maps of roles, locations and phases are shared under mu_, which the
 * public methods take and the private helpers expect to be held already.
 */
#include "strategy/mining.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/enum_text.h"

namespace strategy {

std::string_view ToText(MinePhase phase) {
  switch (phase) {
    case MinePhase::kGoToAsteroid:
      return "GO_TO_ASTEROID";
    case MinePhase::kExtract:
      return "EXTRACT";
    case MinePhase::kGoToSell:
      return "GO_TO_SELL";
    case MinePhase::kSell:
      return "SELL";
  }
  return "";  // not reached: every phase is handled above
}

std::optional<MinePhase> MinePhaseFromText(std::string_view text) {
  return core::FromText(text, MinePhase::kSell);
}
namespace {

double Distance(int x1, int y1, int x2, int y2) {
  // Converted before subtracting, so coordinates far apart cannot overflow an int.
  const double dx = double(x2) - double(x1);
  const double dy = double(y2) - double(y1);
  return std::sqrt(dx * dx + dy * dy);
}

ship::Action NavigateTo(const std::string& waypoint) {
  return ship::Action{.Type = ship::ActionType::kNavigate, .Destination = waypoint};
}

}  // namespace

bool IsAsteroidType(const std::string& type) {
  std::string upper = type;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "ASTEROID" || upper == "ASTEROID_FIELD" || upper == "ENGINEERED_ASTEROID";
}

MiningStrategy::MiningStrategy(taskgroup::TaskGroupRegistry& registry,
                               std::shared_ptr<WaypointLister> waypoints, obs::Logger log,
                               std::stop_token stop)
    : registry_(registry),
      waypoints_(std::move(waypoints)),
      log_(std::move(log)),
      stop_(std::move(stop)) {}

// Until this is set to something other than an empty string, no groups are founded.
void MiningStrategy::SetSystemSymbol(const std::string& system_symbol) {
  core::MutexLock lock(mu_);
  system_symbol_ = system_symbol;
}

void MiningStrategy::SetShipRole(const std::string& ship, const ShipRole& role) {
  core::MutexLock lock(mu_);
  roles_[ship] = role;
}

void MiningStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  locations_[ship] = waypoint;
}

void MiningStrategy::Notify(const notice::Notice& n) {
  if (const auto* moved = std::get_if<notice::ShipMoved>(&n)) {
    // SetShipLocation takes mu_ itself, so this call has to come before the lock below.
    SetShipLocation(moved->Ship, moved->Waypoint);
    return;
  }
  const auto* cargo = std::get_if<notice::CargoChanged>(&n);
  if (cargo == nullptr) return;
  core::MutexLock lock(mu_);
  auto it = states_.find(cargo->Ship);
  // A full hold matters only while extracting; in any other phase the ship is already past that
  // step or not yet at it, and its phase must not jump.
  if (it == states_.end() || !cargo->Full || it->second.Phase != MinePhase::kExtract) return;
  if (registry_.GetGroupForShip(cargo->Ship)) it->second.Phase = MinePhase::kGoToSell;
}

// Returns nothing when the ship has nothing to do for now; asking again later may give an action.
// The lock is held throughout, including while waypoints are listed.
std::optional<ship::Action> MiningStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  std::optional<taskgroup::ExtractionGroup> group = registry_.GetGroupForShip(ship);
  if (!group) {
    auto role = roles_.find(ship);
    // Only a ship without a group is tested for its role. One with no role set may found a group.
    if (role != roles_.end() && role->second == kRoleHauler) return std::nullopt;
    group = FoundGroup(ship);
    if (!group) return std::nullopt;
  }
  // An existing state is kept as it is, so the cycle starts at the asteroid only for a ship seen
  // for the first time.
  MineState& state =
      states_.try_emplace(ship, MineState{MinePhase::kGoToAsteroid, group->ID}).first->second;
  const std::string here = LocationOf(ship);

  // A phase that is done at once falls through to the next one, so a ship standing
  // where it is sent acts there without being sent first.
  if (state.Phase == MinePhase::kGoToAsteroid) {
    // An unknown location is an empty string, which differs from the asteroid's symbol, so such a
    // ship is sent there first.
    if (here != group->LocationSymbol) return NavigateTo(group->LocationSymbol);
    state.Phase = MinePhase::kExtract;
  }
  if (state.Phase == MinePhase::kExtract) {
    // The phase stays the same, so repeated calls keep extracting until Notify moves the ship on.
    return ship::Action{.Type = ship::ActionType::kExtract, .SurveyKey = group->ActiveSurvey};
  }
  if (state.Phase == MinePhase::kGoToSell) {
    // Without a market the miner waits, full, until one is set for its group.
    if (group->SellWaypoint.empty()) return std::nullopt;
    if (here != group->SellWaypoint) return NavigateTo(group->SellWaypoint);
    state.Phase = MinePhase::kSell;
  }
  if (state.Phase == MinePhase::kSell) {
    // The phase advances as the sale is handed out, so the next call already heads back to the
    // asteroid.
    state.Phase = MinePhase::kGoToAsteroid;
    return ship::Action{.Type = ship::ActionType::kSellAll};
  }
  return std::nullopt;
}

// Called with mu_ held. Each way of failing leaves the registry unchanged and returns nothing, so
// the search starts over the next time the ship asks.
std::optional<taskgroup::ExtractionGroup> MiningStrategy::FoundGroup(const std::string& ship) {
  // Before the home system is known there is nothing to choose from, and nothing
  // worth a log line every time the miner asks.
  if (!waypoints_ || system_symbol_.empty()) return std::nullopt;

  auto listed = waypoints_->ListBySystem(stop_, system_symbol_);
  if (!listed) {
    log_.Warn("mining: failed to list waypoints for auto-group", {{"error", listed.error()}});
    return std::nullopt;
  }
  // These point into `listed`, which must stay alive and unchanged until the end; the second
  // listing therefore goes into a variable of its own.
  std::vector<const nav::WaypointData*> markets;
  std::vector<const nav::WaypointData*> asteroids;
  for (const auto& w : *listed) {
    // An asteroid that has a marketplace counts only as an asteroid, never as a place to sell.
    if (IsAsteroidType(w.Type)) {
      if (!registry_.IsLocationOccupied(w.Symbol)) asteroids.push_back(&w);
    } else if (w.HasMarketplace) {
      markets.push_back(&w);
    }
  }
  if (asteroids.empty()) {
    log_.Warn("mining: no available asteroid for auto-group", {{"ship", ship}});
    return std::nullopt;
  }
  if (markets.empty()) {
    log_.Warn("mining: no marketplace found for sell target", {{"ship", ship}});
    return std::nullopt;
  }

  // Where the ship stands, read afresh: a ship whose waypoint is not listed counts as
  // being at the system's centre.
  const std::string here = LocationOf(ship);
  auto again = waypoints_->ListBySystem(stop_, system_symbol_);
  if (!again) {
    log_.Warn("mining: failed to list waypoints for auto-group", {{"error", again.error()}});
    return std::nullopt;
  }
  int x = 0;
  int y = 0;
  for (const auto& w : *again) {
    if (w.Symbol == here) {
      x = w.X;
      y = w.Y;
      break;
    }
  }

  // The shortest trip out and on to market, each leg within one flight's reach; on a
  // tie the pair met first stays.
  const nav::WaypointData* best_asteroid = nullptr;
  const nav::WaypointData* best_market = nullptr;
  double best_total = 0;
  for (const nav::WaypointData* a : asteroids) {
    // The limit applies to each leg and not to the sum: legs of 0.9 and 0.8 times the limit pass,
    // though together they exceed it.
    const double d1 = Distance(x, y, a->X, a->Y);
    if (d1 > kMaxOneWayDistance) continue;
    for (const nav::WaypointData* m : markets) {
      const double d2 = Distance(a->X, a->Y, m->X, m->Y);
      if (d2 > kMaxOneWayDistance) continue;
      if (best_asteroid == nullptr || d1 + d2 < best_total) {
        best_asteroid = a;
        best_market = m;
        best_total = d1 + d2;
      }
    }
  }
  if (best_asteroid == nullptr) {
    log_.Warn("mining: no reachable asteroid-market pair found",
              {{"ship", ship}, {"location", here}});
    return std::nullopt;
  }

  auto created = registry_.CreateGroup(taskgroup::kGroupMining, best_asteroid->Symbol, ship, "");
  if (!created) {
    log_.Warn("mining: failed to auto-create group", {{"ship", ship}, {"error", created.error()}});
    return std::nullopt;
  }
  registry_.SetSellWaypoint(created->ID, best_market->Symbol);
  // Set in the returned group too, because NextAction goes on working with this value in the same
  // call.
  created->SellWaypoint = best_market->Symbol;
  log_.Info("mining: auto-created solo group",
            {{"ship", ship},
             {"asteroid", best_asteroid->Symbol},
             {"sell", best_market->Symbol},
             {"total_distance", static_cast<int64_t>(best_total)}});
  return std::move(*created);
}

// Called with mu_ held. A ship never heard of gives an empty string.
std::string MiningStrategy::LocationOf(const std::string& ship) const {
  auto it = locations_.find(ship);
  return it == locations_.end() ? std::string() : it->second;
}

}  // namespace strategy
