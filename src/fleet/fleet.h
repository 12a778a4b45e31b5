// FleetManager: the fleet as a whole. It learns the fleet from the game at start-up
// (Bootstrap), lets every ship join the fleet through one path, whether found at
// start-up or bought later, and grows the fleet (the scale loop). Its parts keep the
// other jobs: RunnerPool owns the runners and their threads, RolePolicy the role rules
// and the warm-up, FleetScaler (a ShipBuyer) chooses and buys ships, CreditsReader
// knows the credits.
//
// Thread-safety: every collaborator is given at construction and constant afterwards.
// Bootstrap runs on the start-up thread, before the loops start. Everything else may
// be called from any thread: the home system, the bootstrap's summaries and the scale
// loop's state are guarded by mu_; the parts guard their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/retry.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "fleet/credits.h"
#include "fleet/gains.h"
#include "fleet/roles.h"
#include "fleet/runners.h"
#include "fleet/scaler.h"
#include "fleet/summary.h"
#include "market/store.h"
#include "nav/fuel.h"
#include "nav/router.h"
#include "nav/waypoint_cache.h"
#include "notice/notice.h"
#include "obs/log.h"
#include "ship/runner.h"
#include "state/state_manager.h"
#include "strategy/role.h"

namespace fleet {

// What the fleet needs of the probe strategy: where each probe stands and which market
// it should watch.
class ProbePoster {
 public:
  virtual ~ProbePoster() = default;
  virtual void SetShipLocation(const std::string& ship, const std::string& waypoint) = 0;
  virtual void SetTargetWaypoint(const std::string& ship, const std::string& waypoint) = 0;
};

// What the fleet tells the rest of the system: the home system once the bootstrap has
// named it, and every ship that joins the fleet, with its role, before its runner
// starts (at start-up and after a purchase alike).
class FleetListener {
 public:
  virtual ~FleetListener() = default;
  virtual void SystemIdentified(const std::string& system) = 0;
  virtual void ShipJoined(const ShipSummary& ship, const strategy::ShipRole& role) = 0;
};

// A market the probes may watch: how old its stored prices are (kNeverScanned when it
// has none), and whether a lane being worked buys or sells there.
struct WatchedMarket {
  static constexpr core::Duration kNeverScanned = core::Duration::max();
  std::string Waypoint;
  core::Duration Age{};
  bool InUse = false;

  bool NeverScanned() const { return Age == kNeverScanned; }
};

// Orders markets for watching: those never scanned first, then those of worked lanes,
// then the rest, the oldest prices first within each.
void OrderForWatching(std::vector<WatchedMarket>& markets);

// What the fleet's growth needs to know of the work waiting for a new ship (the trade
// plan and the market store behind it).
class WorkOutlook {
 public:
  virtual ~WorkOutlook() = default;
  // The expected profit per game hour of the best lane no trader works, for a hull.
  virtual double TradingPerHour(int cargo, int fuel_capacity) = 0;
  // What the traders will still spend on the cargo they plan to buy next.
  virtual double WorkingCapital() = 0;
  // The home system's markets in the order probes should watch them: those of worked
  // lanes first, then the rest, the oldest prices first within each.
  virtual std::vector<WatchedMarket> MarketsToWatch(std::stop_token stop) = 0;
};

// The periods of the fleet's loops and the waits handed to every runner. The defaults
// are the system's; only tests pass others.
struct FleetTimings {
  core::Duration ScaleInterval = std::chrono::seconds(60);
  core::Duration WarmupInterval = std::chrono::seconds(30);
  core::Duration RunnerIdleWait = std::chrono::seconds(10);
  core::Duration RunnerFailureBackoff = std::chrono::seconds(30);
  core::Duration RunnerUnreachableBackoff = std::chrono::seconds(60);
  // A page of the bootstrap's waypoint listing that failed without an answer, with an
  // answer that did not decode, or with 5xx or 429, is fetched again: it is a read.
  core::RetryPolicy BootstrapRetry;
};

// Everything the fleet hands its runners or calls itself. The references and the
// collaborators pointed to must outlive the manager.
struct FleetDeps {
  dispatcher::RequestDispatcher& Dispatcher;
  state::StateManager& States;
  db::DBWriter& Writer;
  nav::Router& Router;
  nav::WaypointCache& Cache;
  std::shared_ptr<api::ClientWithResponses> Client;
  // Every runner's action provider.
  ship::ActionProvider& Actions;
  market::MarketStore& Markets;
  CreditsReader& Credits;
  core::Clock& Clock;
  obs::Logger Log;
  // Each of these may be null, which leaves its part of the work undone.
  notice::NoticeSink* Notices = nullptr;  // nobody hears the runners' notices
  RoleBook* Roles = nullptr;              // no role work at all
  ShipBuyer* Buyer = nullptr;             // the fleet never grows
  WorkOutlook* Work = nullptr;            // no work is known: nothing is bought, no probe placed
  WarmupCheck* Warmup = nullptr;          // no warm-up scouting
  SurveyGroups* Groups = nullptr;         // surveys are not recorded
  ProbePoster* Probes = nullptr;          // probes are not posted
  FleetListener* Listener = nullptr;      // nobody hears of the system or of new ships
};

class FleetManager {
 public:
  static constexpr int kPageSize = 20;
  // A ship is bought only when its expected profit repays its price within this much
  // game time. The figure it is held to is what the best free lane pays at today's
  // prices, which the ship's own trades then wear down, so the horizon is short.
  static constexpr core::Duration kPaybackHorizon = std::chrono::hours(2);
  // A shipyard's offers are read again after this long; in between the scaler decides
  // on the offers it read.
  static constexpr core::Duration kOfferMaxAge = std::chrono::minutes(30);
  // The scale loop decides on credits heard up to this long ago (the ships' trades report
  // them); only an older figure costs a read of the agent.
  static constexpr core::Duration kCreditsMaxAge = std::chrono::minutes(5);
  // A market whose prices are older than this, and that no probe watches, wants a probe.
  static constexpr core::Duration kStaleMarketAge = std::chrono::minutes(20);
  // A probe earns nothing itself and takes a place in the fleet: at most one per this
  // many ships.
  static constexpr int kShipsPerProbe = 5;

  explicit FleetManager(FleetDeps deps, FleetTimings timings = {});
  // Stops every runner and waits for their threads.
  ~FleetManager() = default;
  FleetManager(const FleetManager&) = delete;
  FleetManager& operator=(const FleetManager&) = delete;

  // Learns the fleet and the home system from the game, seeds the waypoint cache and
  // the markets where ships are docked, settles every ship's role (from its equipment,
  // then the start-of-game role rules), and lets every ship join and starts its
  // runner. Failing to fetch the ships or the waypoints, to name the home system or to
  // seed the cache is fatal; the rest is best effort.
  core::Result<void> Bootstrap(std::stop_token stop) EXCLUDES(mu_);

  std::string SystemSymbol() const EXCLUDES(mu_);

  // Signals every runner to stop and forgets them; does not wait for them to end.
  void StopAll();
  // StopAll, then waits up to `limit` (real time) for the runners to end, so a game
  // call already with the game is answered and recorded before the process stops;
  // false when some runner had not ended by then.
  bool StopAllAndWait(core::Duration limit);
  int ShipCount() const;
  std::map<std::string, std::shared_ptr<ship::ShipRunner>> GetShipRunners() const;
  // Ship -> current waypoint, for ships whose runner knows one.
  std::map<std::string, std::string> ShipLocations() const;
  // Role -> number of registered ships the role book gives it.
  RoleCounts CountRoles() const;

  // Background loops, until `stop` fires.
  // Once the home system's markets are covered, gives every scout its role back and
  // ends; until then it checks every interval.
  void RunWarmupTransition(std::stop_token stop) EXCLUDES(mu_);
  // One scale tick every interval, the first one interval after the start.
  void RunScaleLoop(std::stop_token stop) EXCLUDES(mu_);

  // Holds the fleet against the game's list of ships: a ship it does not drive (a
  // purchase whose answer was lost) is taken in, and a runner whose waypoint or
  // navigation status differs from the list re-reads its ship when it is next idle.
  // True when it found anything to mend.
  core::Result<bool> SyncWithGame(std::stop_token stop) EXCLUDES(mu_, join_mu_);

  // Copies for inspection; only tests read them.
  // The summaries the bootstrap read, in fleet order.
  std::vector<ShipSummary> ShipSummaries() const EXCLUDES(mu_);
  // The roles recorded before warm-up scouting, by ship.
  std::map<std::string, strategy::ShipRole> OriginalRoles() const;
  // Ships bought whose registration failed and is still to be retried.
  std::vector<std::string> PendingRegistrations() const EXCLUDES(mu_);

 private:
  // Tests run the loops' steps one at a time.
  friend class FleetManagerTestPeer;

  // A ship joins the fleet with its settled role: the role book, the probe strategy (for
  // a probe) and the listener hear of it. Bootstrap and purchases both come through
  // here, before the ship's runner starts.
  void Welcome(const ShipSummary& ship, const strategy::ShipRole& role);
  // Makes a ship just bought part of the fleet: reads it, then takes it in.
  core::Result<void> RegisterNewShip(std::stop_token stop, const std::string& symbol) EXCLUDES(mu_);
  // Makes a ship the fleet did not drive part of it: stored row, runner, role, start.
  void TakeIn(std::stop_token stop, const api::Ship& ship) EXCLUDES(mu_);

  // One pass of the scale loop: retries the registration of ships bought earlier,
  // posts every probe without a post at its own market, and buys the ship whose work
  // repays it soonest when the credits allow it.
  void ScaleTick(std::stop_token stop) EXCLUDES(mu_, join_mu_);
  // Buys `pick` and registers the ship; false when the purchase failed (it may still
  // have been made).
  bool BuyAndRegister(std::stop_token stop, const Candidate& pick, double payback_hours)
      EXCLUDES(mu_, join_mu_);
  // What the shipyards where a ship of ours rests now offer, weighed for the roles the
  // ships would take; reads a shipyard only when its offers are older than
  // kOfferMaxAge. Empty `at_rest_yards`: no shipyard can be read.
  // A trader is valued at the best free lane's estimate, or at `trader_cap` when that
  // is known and lower (see ScaleTick).
  std::vector<Candidate> Candidates(std::stop_token stop,
                                    const std::vector<std::string>& at_rest_yards,
                                    int wanted_probes, const ActivityStats& stats,
                                    std::optional<double> trader_cap) EXCLUDES(mu_);
  // The role of every ship the runners drive.
  std::map<std::string, strategy::ShipRole> RolesByShip() const;
  // Adds the home system's marketplaces that `markets` lacks (they have no stored
  // prices) as never scanned, in watching order.
  void AddUnscannedMarketplaces(std::stop_token stop, std::vector<WatchedMarket>& markets);
  // The markets no probe watches: those older than kStaleMarketAge (never scanned
  // included), and those never scanned.
  struct Unwatched {
    int Stale = 0;
    int NeverScanned = 0;
  };
  // Gives every probe without a post the first market of `markets` no probe watches;
  // what no probe watches then.
  Unwatched PlaceProbes(const std::vector<WatchedMarket>& markets) EXCLUDES(mu_);
  // Sends an idle probe to the first shipyard where no ship of ours is, so that its
  // offers can be read.
  void DispatchProbeToShipyard(std::stop_token stop,
                               const std::map<std::string, std::string>& locations);
  // The waypoints where a ship of ours (a probe, with `probes_only`) is docked or in
  // orbit now.
  std::set<std::string> WaypointsAtRest(bool probes_only) const;

  core::Result<std::vector<api::Ship>> FetchAllShips(std::stop_token stop);
  core::Result<std::vector<nav::WaypointData>> FetchAllWaypoints(std::stop_token stop,
                                                                 const std::string& system);
  void SeedAndPersistMarketData(std::stop_token stop, const std::string& waypoint);
  void DistributeProbes(std::stop_token stop, const std::string& system,
                        const std::vector<ShipSummary>& ships);

  // Constant after construction.
  dispatcher::RequestDispatcher& disp_;
  nav::WaypointCache& cache_;
  const std::shared_ptr<api::ClientWithResponses> client_;
  market::MarketStore& markets_;
  CreditsReader& credits_;
  core::Clock& clock_;
  const obs::Logger log_;
  const FleetTimings timings_;
  ShipBuyer* const buyer_;
  WorkOutlook* const work_;
  ProbePoster* const probes_;
  FleetListener* const listener_;
  RolePolicy roles_;

  // Held while a ship joins the fleet from outside the start-up: a purchase with its
  // registration, and the ship sync's list with what it takes in. Taken before mu_.
  core::Mutex join_mu_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::string system_symbol_ GUARDED_BY(mu_);
  std::vector<ShipSummary> last_bootstrap_ships_ GUARDED_BY(mu_);
  int64_t scale_tick_count_ GUARDED_BY(mu_) = 0;
  // Ships bought whose registration failed, in purchase order.
  std::vector<std::string> pending_registrations_ GUARDED_BY(mu_);
  // What each shipyard offered when it was last read.
  struct YardOffers {
    core::TimePoint ReadAt{};
    std::vector<ShipyardOffer> Offers;
  };
  std::map<std::string, YardOffers> offers_ GUARDED_BY(mu_);
  // The credits the ship the scaler wants needs, and since when: until then no
  // shipyard is read.
  int64_t waiting_for_credits_ GUARDED_BY(mu_) = 0;
  core::TimePoint waiting_since_ GUARDED_BY(mu_){};
  // Probe -> the market it is posted at.
  std::map<std::string, std::string> probe_posts_ GUARDED_BY(mu_);
  // What another trader has added to the fleet's trading, as the scale ticks saw it.
  TraderGains gains_ GUARDED_BY(mu_);

  // Declared last, so every runner has ended before anything above is destroyed.
  RunnerPool runners_;
};

}  // namespace fleet
