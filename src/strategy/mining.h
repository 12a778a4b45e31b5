// MiningStrategy: what miners do. A miner works the asteroid of its extraction group:
// fly out, extract until the hold is full, sell, go back. It sells where the known
// prices pay most for what it carries, net of the fuel of the detour; what that market
// does not take goes on to a second market when that pays more than its fuel; a good
// no known market buys is thrown overboard at the asteroid, so it takes no room. A miner
// without a group gets one founded on the spot: the free asteroid and the market, each
// within one flight's reach, that make the shortest trip from where the ship is; the
// group's market is where it sells only while no prices are known. A hauler is never
// given a group here, and without one it gets nothing to do.
//
// Thread-safe: ship runners call in concurrently. One mutex guards the strategy's
// tables; the registry and the waypoint listing are called while it is held (lock
// order: this strategy, then the registry), and neither calls back.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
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

// What the miners need to know of the markets: what each known market pays for a good
// (what a seller gets per unit), and what a unit of fuel costs.
class MiningMarkets {
 public:
  virtual ~MiningMarkets() = default;
  // Market -> price per unit, for every known market that takes `good`.
  virtual std::map<std::string, int> Buyers(const std::string& good) = 0;
  // Whether any market's prices are known at all: until then no good counts as one
  // nobody buys.
  virtual bool AnyKnown() = 0;
  virtual double FuelPrice() = 0;
};

// Where a waypoint is, for the fuel estimates of a detour.
struct Spot {
  int X = 0;
  int Y = 0;
};

// One stop to sell at: the market, the goods aboard it takes (at its price), what they
// fetch, and the fuel in credits the detour to it costs on the way back to the asteroid.
struct SellStop {
  std::string Market;
  std::vector<notice::CargoItem> Goods;
  double Revenue = 0;
  double FuelCost = 0;
  double Net() const { return Revenue - FuelCost; }
};

// The market that pays most for `hold`, net of the fuel from `here` to it and on to
// `asteroid` beyond the fuel of flying there straight; nothing when no known market
// takes anything aboard. `buyers` is good -> market -> price; a market missing from
// `spots` is skipped. Pure.
std::optional<SellStop> BestSellStop(
    const std::vector<notice::CargoItem>& hold,
    const std::map<std::string, std::map<std::string, int>>& buyers,
    const std::map<std::string, Spot>& spots, const std::string& here, const std::string& asteroid,
    double fuel_price);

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

  // A miner restarted with at least this share of its hold filled goes to sell first.
  static constexpr double kSellFirstShare = 0.75;

  // `registry` must outlive the strategy. Without `waypoints` no group is ever founded.
  // Without `markets` (which must outlive the strategy) a miner sells everything at its
  // group's market. `stop` ends a waypoint listing early at shutdown.
  MiningStrategy(taskgroup::TaskGroupRegistry& registry, std::shared_ptr<WaypointLister> waypoints,
                 MiningMarkets* markets, obs::Logger log, std::stop_token stop);
  MiningStrategy(const MiningStrategy&) = delete;
  MiningStrategy& operator=(const MiningStrategy&) = delete;

  // The home system, once known; until then no group is founded.
  void SetSystemSymbol(const std::string& system_symbol) EXCLUDES(mu_);
  // The role the fleet gave the ship, on every change. A "HAULER" is never given a group
  // here; a ship that stops mining forgets where it was in its trip, and starts again
  // from what it carries when it mines again.
  void SetShipRole(const std::string& ship, const ShipRole& role) EXCLUDES(mu_);
  // What the ship carries when it joins the fleet, so a restarted miner with a full hold
  // sells before it extracts.
  void SetShipCargo(const std::string& ship, const std::vector<notice::CargoItem>& items, int units,
                    int capacity) EXCLUDES(mu_);

  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  // Hears where a ship now is, what its hold carries after each change, and, after each
  // extraction, whether its hold is full: a full hold sends an extracting miner to sell;
  // a hold with room left, or a notice in any other phase, changes nothing. Other
  // notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // "NAVIGATE" to the asteroid, "JETTISON" there of what no known market buys, "EXTRACT"
  // (with the group's survey), "NAVIGATE" to the best market once full, "GET_MARKET" on
  // arrival (so the sale is judged on today's prices), "SELL" there of
  // each good it takes (the next only once the hold shows the last one sold; a sale
  // that did not sell is not asked again there), then on to a second market or back;
  // without known prices "SELL_ALL" at the group's market. Nothing for a ship without a
  // group (when none can be founded) or whose group has no market yet.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

 private:
  // Where a miner is in its round trip, and the group it was started on.
  struct MineState {
    MinePhase Phase = MinePhase::kGoToAsteroid;
    std::string GroupID;
    std::string SellAt;  // the market of this stop; empty until chosen
    // The sale last asked for: the good ("" for a sell-all) and what the hold held of it.
    std::optional<std::pair<std::string, int>> Pending;
    std::set<std::string> Refused;  // goods the market of this stop did not take
    bool Scanned = false;           // the market of this stop was read on arrival
    std::set<std::string> Visited;  // the markets this trip has sold at
  };
  // What a ship's hold carries, as last heard.
  struct Hold {
    std::vector<notice::CargoItem> Items;
    int Units = 0;
    int Capacity = 0;
  };

  // The next action of a miner in its SELL or GO_TO_SELL phase, at `here`.
  std::optional<ship::Action> SellStep(const std::string& ship, MineState& state,
                                       const taskgroup::ExtractionGroup& group,
                                       const std::string& here) REQUIRES(mu_);
  // The buyers of every good aboard and where the system's waypoints are.
  std::map<std::string, std::map<std::string, int>> BuyersOf(const Hold& hold) REQUIRES(mu_);
  std::map<std::string, Spot> Spots() REQUIRES(mu_);
  int UnitsOf(const std::string& ship, const std::string& good) const REQUIRES(mu_);

  // Founds a solo group for `ship`, or logs why not and answers nothing.
  std::optional<taskgroup::ExtractionGroup> FoundGroup(const std::string& ship) REQUIRES(mu_);
  std::string LocationOf(const std::string& ship) const REQUIRES(mu_);

  // Constant after construction.
  taskgroup::TaskGroupRegistry& registry_;
  const std::shared_ptr<WaypointLister> waypoints_;
  MiningMarkets* const markets_;
  const obs::Logger log_;
  const std::stop_token stop_;

  // State below is protected by mu_.
  core::Mutex mu_;
  std::unordered_map<std::string, MineState> states_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> locations_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ShipRole> roles_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Hold> holds_ GUARDED_BY(mu_);
  std::string system_symbol_ GUARDED_BY(mu_);
};

}  // namespace strategy
