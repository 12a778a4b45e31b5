// MiningStrategy: what miners (and haulers) do. A miner works the asteroid of its
// extraction group and sells at the group's market: fly out, extract until the hold is
// full, fly to the market, sell everything, go back. A miner without a group gets one
// founded on the spot: the free asteroid and the market, each within one flight's reach,
// that make the shortest trip from where the ship is. A hauler is never given a group
// here, and without one it gets nothing to do.
//
// Thread-safe: ship runners call in concurrently. One mutex guards the strategy's
// tables; the registry and the waypoint listing are called while it is held (lock
// order: this strategy, then the registry), and neither calls back.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "nav/waypoint_cache.h"
#include "notice/notice.h"
#include "obs/log.h"
#include "ship/action.h"
#include "strategy/role.h"
#include "strategy/waypoint_lister.h"
#include "taskgroup/registry.h"

namespace strategy {

// Whether a waypoint type (in any case) is one a mining laser works:
// "ASTEROID", "ASTEROID_FIELD" or "ENGINEERED_ASTEROID".
bool IsAsteroidType(const std::string& type);

// Where a miner is in its round trip.
enum class MinePhase {
  kGoToAsteroid,
  kExtract,
  kGoToSell,
  kSell,
};

// The phase's name in logs and tests, and the phase a name names.
std::string_view ToText(MinePhase phase);
std::optional<MinePhase> MinePhaseFromText(std::string_view text);

class MiningStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  // The farthest a founded group sends a ship in one flight: from where it stands to the
  // asteroid, and from the asteroid to the market.
  static constexpr double kMaxOneWayDistance = 180;

  // `registry` must outlive the strategy. Without `waypoints` no group is ever founded.
  // `stop` ends a waypoint listing early at shutdown.
  MiningStrategy(taskgroup::TaskGroupRegistry& registry, std::shared_ptr<WaypointLister> waypoints,
                 obs::Logger log, std::stop_token stop);
  MiningStrategy(const MiningStrategy&) = delete;
  MiningStrategy& operator=(const MiningStrategy&) = delete;

  // The home system, once known; until then no group is founded.
  void SetSystemSymbol(const std::string& system_symbol) EXCLUDES(mu_);
  // The role the fleet gave the ship. A "HAULER" is never given a group here.
  void SetShipRole(const std::string& ship, const ShipRole& role) EXCLUDES(mu_);

  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  // Hears where a ship now is and, after each extraction, whether its hold is full: a
  // full hold sends an extracting miner to its market; a hold with room left, or a
  // notice in any other phase, changes nothing. Other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // "NAVIGATE" to the asteroid, "EXTRACT" (with the group's survey) there, "NAVIGATE"
  // to the market once full, "SELL_ALL" there; nothing for a ship without a group
  // (when none can be founded) or whose group has no market yet.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

 private:
  // Where a miner is in its round trip, and the group it was started on.
  struct MineState {
    MinePhase Phase = MinePhase::kGoToAsteroid;
    std::string GroupID;
  };

  // Founds a solo group for `ship`, or logs why not and answers nothing.
  std::optional<taskgroup::ExtractionGroup> FoundGroup(const std::string& ship) REQUIRES(mu_);
  std::string LocationOf(const std::string& ship) const REQUIRES(mu_);

  // Constant after construction.
  taskgroup::TaskGroupRegistry& registry_;
  const std::shared_ptr<WaypointLister> waypoints_;
  const obs::Logger log_;
  const std::stop_token stop_;

  // State below is protected by mu_.
  core::Mutex mu_;
  std::unordered_map<std::string, MineState> states_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> locations_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ShipRole> roles_ GUARDED_BY(mu_);
  std::string system_symbol_ GUARDED_BY(mu_);
};

}  // namespace strategy
