// TaskGroupRegistry: the one table of extraction groups. It makes sure no two groups
// work the same location, finds a ship's group, carries the signals by which an
// extractor and its hauler coordinate, and holds each group's current survey and sell
// waypoint. Kept in memory only: every start of the process begins with no groups.
//
// Thread-safe: one mutex guards the three tables and every operation holds it
// throughout. What the registry hands out are copies of its records taken under that
// lock, so a caller may read them from any thread; a group changes only through the
// operations below. The registry never calls out, so callers may hold their own lock
// while they call in (the mining and siphon strategies do).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "taskgroup/group.h"

namespace taskgroup {

class TaskGroupRegistry {
 public:
  TaskGroupRegistry() = default;
  TaskGroupRegistry(const TaskGroupRegistry&) = delete;
  TaskGroupRegistry& operator=(const TaskGroupRegistry&) = delete;

  // A new group at `location` with a fresh ID, both signals off, no survey and no sell
  // waypoint. `hauler` may be empty: a solo group. "location <location> is already
  // assigned to a group" when a group works there already (nothing changes then).
  //
  // A ship belongs to one group at a time: a ship that was in another group leaves it
  // for the new one (the old group then names no such extractor or hauler any more).
  core::Result<ExtractionGroup> CreateGroup(const GroupType& type, const std::string& location,
                                            const std::string& extractor, const std::string& hauler)
      EXCLUDES(mu_);

  // The group of which `ship` is the extractor or the hauler.
  std::optional<ExtractionGroup> GetGroupForShip(const std::string& ship) const EXCLUDES(mu_);
  bool IsLocationOccupied(const std::string& location) const EXCLUDES(mu_);
  // Every group, in no particular order.
  std::vector<ExtractionGroup> ListGroups() const EXCLUDES(mu_);

  // The signals of the ship's group. A ship without a group: the setter does nothing
  // and the readers answer false.
  void SignalHaulerReady(const std::string& ship) EXCLUDES(mu_);
  bool IsHaulerReady(const std::string& ship) const EXCLUDES(mu_);
  bool IsExtractorCargoFull(const std::string& ship) const EXCLUDES(mu_);

  // By group ID; an unknown ID changes nothing.
  void ClearSignals(const std::string& group_id) EXCLUDES(mu_);
  void SetSurvey(const std::string& group_id, const std::string& signature,
                 core::TimePoint expires_at) EXCLUDES(mu_);
  void SetSellWaypoint(const std::string& group_id, const std::string& waypoint) EXCLUDES(mu_);

  // Whether the tables agree: every group is listed under its location and under each
  // ship it names, and every entry of those indexes leads to a group that has that
  // location or names that ship. The first disagreement found is the error. For tests
  // and diagnostics; the operations above keep this true.
  core::Result<void> CheckConsistency() const EXCLUDES(mu_);

 private:
  // The ship's group in the table, or null.
  ExtractionGroup* GroupOf(const std::string& ship) REQUIRES(mu_);
  const ExtractionGroup* GroupOf(const std::string& ship) const REQUIRES(mu_);
  // Takes `ship` out of the group it is in, if any.
  void detach(const std::string& ship) REQUIRES(mu_);

  mutable core::Mutex mu_;
  std::unordered_map<std::string, ExtractionGroup> groups_ GUARDED_BY(mu_);   // by group ID
  std::unordered_map<std::string, std::string> by_ship_ GUARDED_BY(mu_);      // ship -> ID
  std::unordered_map<std::string, std::string> by_location_ GUARDED_BY(mu_);  // waypoint -> ID
};

}  // namespace taskgroup
