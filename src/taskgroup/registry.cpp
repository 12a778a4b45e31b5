/*
 * Keeps extraction groups in one table by ID, with two indexes that map a ship or a location to a
 * group ID. CreateGroup is the one operation that changes the indexes, and it moves ships between
 * groups through detach. Lookups by ship go through GroupOf, which follows the ship index into the
 * group table, while the operations given a group ID search that table directly. Public operations
 * take the mutex themselves; GroupOf and detach expect it to be held already.
 */
#include "taskgroup/registry.h"

#include <fmt/format.h>

#include "core/uuid.h"

namespace taskgroup {

core::Result<ExtractionGroup> TaskGroupRegistry::CreateGroup(const GroupType& type,
                                                             const std::string& location,
                                                             const std::string& extractor,
                                                             const std::string& hauler) {
  core::MutexLock lock(mu_);
  // Checked before any ship is detached, so a refused call leaves the ships in their present
  // groups.
  if (by_location_.contains(location)) {
    return core::Fail(core::Errorf("location {} is already assigned to a group", location));
  }
  ExtractionGroup group;
  // A clash of two random IDs is all but impossible; drawing again costs nothing and
  // keeps the table's keys unique even then.
  do {
    group.ID = core::NewUUID();
  } while (groups_.contains(group.ID));
  group.Type = type;
  group.LocationSymbol = location;
  group.ExtractorShipID = extractor;
  group.HaulerShipID = hauler;

  // The new group must not be in groups_ until this loop ends. When one ship is both extractor and
  // hauler, say MINER-3 twice, the second pass finds its index entry pointing to an ID that
  // groups_ lacks, so detach does nothing. Were the group already stored, that pass would blank
  // both of its ship fields.
  for (const std::string* ship : {&extractor, &hauler}) {
    if (ship->empty()) continue;
    detach(*ship);
    by_ship_[*ship] = group.ID;
  }
  groups_.emplace(group.ID, group);
  by_location_.emplace(location, group.ID);
  return group;
}

std::optional<ExtractionGroup> TaskGroupRegistry::GetGroupForShip(const std::string& ship) const {
  core::MutexLock lock(mu_);
  const ExtractionGroup* group = GroupOf(ship);
  if (group == nullptr) return std::nullopt;
  return *group;
}

bool TaskGroupRegistry::IsLocationOccupied(const std::string& location) const {
  core::MutexLock lock(mu_);
  return by_location_.contains(location);
}

std::vector<ExtractionGroup> TaskGroupRegistry::ListGroups() const {
  core::MutexLock lock(mu_);
  std::vector<ExtractionGroup> all;
  all.reserve(groups_.size());
  for (const auto& [id, group] : groups_) all.push_back(group);
  return all;
}

void TaskGroupRegistry::SignalHaulerReady(const std::string& ship) {
  core::MutexLock lock(mu_);
  // Either ship of the group may be passed, as the flag belongs to the group and not to the ship.
  if (ExtractionGroup* group = GroupOf(ship)) group->HaulerReady = true;
}

bool TaskGroupRegistry::IsHaulerReady(const std::string& ship) const {
  core::MutexLock lock(mu_);
  const ExtractionGroup* group = GroupOf(ship);
  return group != nullptr && group->HaulerReady;
}

bool TaskGroupRegistry::IsExtractorCargoFull(const std::string& ship) const {
  core::MutexLock lock(mu_);
  const ExtractionGroup* group = GroupOf(ship);
  return group != nullptr && group->ExtractorCargoFull;
}

void TaskGroupRegistry::ClearSignals(const std::string& group_id) {
  core::MutexLock lock(mu_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return;
  // Only the two flags are reset; ships, survey and sell waypoint stay as they were.
  it->second.ExtractorCargoFull = false;
  it->second.HaulerReady = false;
}

void TaskGroupRegistry::SetSurvey(const std::string& group_id, const std::string& signature,
                                  core::TimePoint expires_at) {
  core::MutexLock lock(mu_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return;
  // Signature and expiry change under one lock, so no reader sees a new survey with the old
  // expiry. The expiry is stored as given and not compared with the clock.
  it->second.ActiveSurvey = signature;
  it->second.SurveyExpiresAt = expires_at;
}

void TaskGroupRegistry::SetSellWaypoint(const std::string& group_id, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return;
  it->second.SellWaypoint = waypoint;
}

core::Result<void> TaskGroupRegistry::CheckConsistency() const {
  core::MutexLock lock(mu_);
  // This pass goes from groups to indexes and finds missing or misdirected entries. It cannot see
  // leftover entries that no group names, which the two loops after it look for.
  for (const auto& [id, group] : groups_) {
    if (group.ID != id) {
      return core::Fail(core::Errorf("group {} is filed under {}", group.ID, id));
    }
    auto loc = by_location_.find(group.LocationSymbol);
    if (loc == by_location_.end() || loc->second != id) {
      return core::Fail(
          core::Errorf("location {} does not lead to group {}", group.LocationSymbol, id));
    }
    for (const std::string* ship : {&group.ExtractorShipID, &group.HaulerShipID}) {
      if (ship->empty()) continue;
      auto s = by_ship_.find(*ship);
      if (s == by_ship_.end() || s->second != id) {
        return core::Fail(core::Errorf("ship {} does not lead to group {}", *ship, id));
      }
    }
  }
  for (const auto& [location, id] : by_location_) {
    auto g = groups_.find(id);
    if (g == groups_.end() || g->second.LocationSymbol != location) {
      return core::Fail(core::Errorf("location {} leads to {}, which is not there", location, id));
    }
  }
  for (const auto& [ship, id] : by_ship_) {
    auto g = groups_.find(id);
    if (g == groups_.end() ||
        (g->second.ExtractorShipID != ship && g->second.HaulerShipID != ship)) {
      return core::Fail(core::Errorf("ship {} leads to {}, which does not name it", ship, id));
    }
  }
  return core::Ok();
}

// The pointer leads into groups_ itself, so use it only while mu_ is held and copy the group
// before handing it out.
ExtractionGroup* TaskGroupRegistry::GroupOf(const std::string& ship) {
  auto s = by_ship_.find(ship);
  if (s == by_ship_.end()) return nullptr;
  auto g = groups_.find(s->second);
  return g == groups_.end() ? nullptr : &g->second;
}

const ExtractionGroup* TaskGroupRegistry::GroupOf(const std::string& ship) const {
  auto s = by_ship_.find(ship);
  if (s == by_ship_.end()) return nullptr;
  auto g = groups_.find(s->second);
  return g == groups_.end() ? nullptr : &g->second;
}

void TaskGroupRegistry::detach(const std::string& ship) {
  ExtractionGroup* old = GroupOf(ship);
  if (old == nullptr) return;
  // Both fields are tested because one ship may fill both roles. `ship` must not refer to a field
  // of this group, or clearing it would also empty the key that the erase below needs. The group
  // stays in the table and keeps its location even with no ships left.
  if (old->ExtractorShipID == ship) old->ExtractorShipID.clear();
  if (old->HaulerShipID == ship) old->HaulerShipID.clear();
  by_ship_.erase(ship);
}

}  // namespace taskgroup
