// The fleet against kosmara-sim on loopback: the real client, dispatcher, write queue,
// stores and runners, on the real clock with the game's durations scaled down. The
// cases check what the game itself reports (ships, ledger) as well as what the fleet
// believes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client.h"
#include "api/testing/must.h"
#include "app/adapters.h"
#include "app/testing/sim_rig.h"
#include "db/queries.h"
#include "fleet/fleet.h"
#include "market/warmup.h"
#include "nav/waypoint_cache.h"
#include "strategy/router.h"

namespace fleet {

class FleetManagerTestPeer {
 public:
  static void ScaleTick(FleetManager& fleet, std::stop_token stop) { fleet.ScaleTick(stop); }
};

namespace {

using namespace std::chrono_literals;

using api::testing::HasTrait;
using api::testing::Must;
using api::testing::Success;

// Polls `done` until it holds or 20 seconds have passed.
bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Work for the growth cases: every trading hull would earn 100000 an hour, so the
// cheapest hull with a hold repays itself soonest and is the one bought.
class TradingWork final : public WorkOutlook {
 public:
  double TradingPerHour(int, int) override { return 100000; }
  double WorkingCapital() override { return 0; }
  std::vector<WatchedMarket> MarketsToWatch(std::stop_token) override { return {}; }
};

class RecordingProbes final : public ProbePoster {
 public:
  void SetShipLocation(const std::string& ship, const std::string& wp) override {
    locations.push_back(ship + "@" + wp);
  }
  void SetTargetWaypoint(const std::string& ship, const std::string& wp) override {
    targets.push_back(ship + "->" + wp);
  }
  std::vector<std::string> locations, targets;
};

class RecordingListener final : public FleetListener {
 public:
  explicit RecordingListener(std::vector<std::string>& systems, std::vector<std::string>& joined)
      : systems_(systems), joined_(joined) {}
  void SystemIdentified(const std::string& system) override { systems_.push_back(system); }
  void ShipJoined(const ShipSummary& ship, const strategy::ShipRole& role) override {
    joined_.push_back(ship.Symbol + ":" + role);
  }

 private:
  std::vector<std::string>& systems_;
  std::vector<std::string>& joined_;
};

class FleetSimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fleet_) fleet_->StopAll();
    loop_ = {};
    fleet_.reset();
  }

  // Starts the sim with `args`, registers `agent` and builds the fleet manager over it.
  // The waypoint cache stays empty: filling it is the fleet's start-up.
  void Start(const std::string& agent, std::vector<std::string> args = {}) {
    CALL(rig_.StartSim(args));
    CALL(rig_.Join(agent, app::testing::CacheSeeding::kLeaveEmpty));
    hq_ = rig_.Headquarters();
    system_ = rig_.SystemSymbol();
    for (const auto& w : rig_.Waypoints()) waypoints_.push_back(nav::WaypointDataFrom(w));
    for (const auto& w : waypoints_) {
      if (std::find(w.Traits.begin(), w.Traits.end(), "SHIPYARD") != w.Traits.end()) {
        shipyards_.push_back(w.Symbol);
      }
    }
    // In the cache's order, which is the order the scaler walks them in.
    std::sort(shipyards_.begin(), shipyards_.end());
    ASSERT_GE(shipyards_.size(), 2u);

    scaler_ = std::make_unique<FleetScaler>(api_, dispatcher_, &rig_.Database(), cache_,
                                            core::RealClock(), log_);
    credits_ = std::make_unique<CreditsReader>(api_, dispatcher_, rig_.GameClock());
    fleet_ = std::make_unique<FleetManager>(FleetDeps{.Dispatcher = dispatcher_,
                                                      .States = states_,
                                                      .Writer = writer_,
                                                      .Router = nav_router_,
                                                      .Cache = cache_,
                                                      .Client = api_,
                                                      .Actions = roles_,
                                                      .Markets = markets_,
                                                      .Credits = *credits_,
                                                      .Clock = core::RealClock(),
                                                      .Log = log_,
                                                      .Notices = &roles_,
                                                      .Roles = &book_,
                                                      .Buyer = scaler_.get(),
                                                      .Work = &work_,
                                                      .Warmup = &warmup_check_,
                                                      .Probes = &probes_,
                                                      .Listener = &listener_},
                                            FleetTimings{.WarmupInterval = 10ms,
                                                         .RunnerIdleWait = 10ms,
                                                         .RunnerFailureBackoff = 50ms,
                                                         .RunnerUnreachableBackoff = 50ms});
  }

  // Every marketplace of the home system gets a price row, so the warm-up is complete.
  void CoverAllMarkets() {
    std::vector<market::MarketPrice> prices;
    for (const auto& w : waypoints_) {
      if (w.HasMarketplace) {
        prices.push_back({.WaypointSymbol = w.Symbol, .TradeSymbol = "FUEL", .Type = "EXCHANGE"});
      }
    }
    CALL(markets_.UpsertMarketPrices({}, prices));
  }

  // Flies a ship to `to` through the game itself and waits for its arrival.
  void Fly(const std::string& ship, const std::string& to) {
    CALL(api_->OrbitShipWithResponse({}, ship));
    api::NavFuelData flown = DATA(api_->NavigateShipWithResponse({}, ship, to));
    std::this_thread::sleep_until(flown.Nav.Route.Arrival + 5ms);
    CALL(api_->DockShipWithResponse({}, ship));
  }

  int ShipPurchasesInLedger() {
    auto ledger = CALL(rig_.SimGet("/_sim/ledger?agent=" + rig_.Agent()));
    return ledger["data"]["totals"]["byKind"]["ship_purchase"]["count"].get<int>();
  }

  std::vector<db::Ship> Rows() { return CALL(db::Queries(rig_.Database()).ListShips({})); }
  bool Logged(const std::string& msg, const std::string& attrs = "") const {
    for (const auto& line : rig_.LogOutput().Lines()) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos &&
          line.find(attrs) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  size_t LineOf(const std::string& msg) const {
    const auto lines = rig_.LogOutput().Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("\"msg\":\"" + msg + "\"") != std::string::npos) return i;
    }
    return std::string::npos;
  }

  app::testing::SimRig rig_;
  // The rig's components, under the names the cases use.
  dispatcher::Dispatcher& dispatcher_ = rig_.Dispatcher();
  state::StateManager& states_ = rig_.States();
  db::DBWriter& writer_ = rig_.Writer();
  market::MarketStore& markets_ = rig_.Markets();
  nav::WaypointCache& cache_ = rig_.Cache();
  nav::DijkstraRouter& nav_router_ = rig_.NavRouter();
  strategy::StrategyRouter& roles_ = rig_.StrategyRouter();
  const std::shared_ptr<api::ClientWithResponses>& api_ = rig_.SharedAPI();
  const obs::Logger& log_ = rig_.Log();

  std::string hq_, system_;
  std::vector<nav::WaypointData> waypoints_;
  std::vector<std::string> shipyards_;
  market::WarmupMonitor warmup_{markets_, cache_};
  app::WarmupForFleet warmup_check_{warmup_};
  app::RouterForFleet book_{roles_, nullptr};
  RecordingProbes probes_;
  TradingWork work_;

  std::vector<std::string> told_system_, purchased_;
  RecordingListener listener_{told_system_, purchased_};
  std::unique_ptr<FleetScaler> scaler_;
  std::unique_ptr<CreditsReader> credits_;
  std::unique_ptr<FleetManager> fleet_;
  std::jthread loop_;
};

// 22 ships, listed over two pages: every one gets a runner and a row, the frigate is a
// miner by its laser and no early-game trader (the fleet is above ten ships), and while
// the markets are unknown every ship scouts; once they are covered the roles come back.
TEST_F(FleetSimTest, BootstrapsALargeFleetAndEndsTheWarmup) {
  Start("PAGER", {"--credits", "5000000"});
  const std::string frigate = "PAGER-1", probe = "PAGER-2";
  Fly(probe, shipyards_[0]);
  for (int i = 0; i < 20; ++i) {
    auto bought = CALL(api_->PurchaseShipWithResponse({}, "SHIP_PROBE", shipyards_[0]));
    ASSERT_TRUE(bought.JSON201) << bought.Body;
  }

  ASSERT_TRUE(fleet_->Bootstrap({}));
  EXPECT_EQ(fleet_->ShipCount(), 22);
  EXPECT_EQ(fleet_->SystemSymbol(), system_);
  EXPECT_EQ(told_system_, std::vector<std::string>{system_});
  const auto summaries = fleet_->ShipSummaries();
  ASSERT_EQ(summaries.size(), 22u);
  EXPECT_EQ(summaries[0].Symbol, frigate);

  // The whole listing is in the cache, and the docked ships' markets are stored.
  EXPECT_EQ(CALL(cache_.ListBySystem({}, system_)).size(), waypoints_.size());
  EXPECT_FALSE(CALL(markets_.GetPricesAtWaypoint({}, hq_)).empty());
  EXPECT_FALSE(CALL(markets_.GetPricesAtWaypoint({}, shipyards_[0])).empty());

  // Rows carry the game's roles.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 22u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.Role, r.Symbol == frigate ? "COMMAND" : "SATELLITE") << r.Symbol;
    EXPECT_EQ(r.Status, "IDLE") << r.Symbol;
  }

  EXPECT_FALSE(Logged("early-game override: COMMAND ship assigned TRADER"));
  for (const auto& s : summaries)
    EXPECT_EQ(roles_.GetRole(s.Symbol), strategy::kRoleScout) << s.Symbol;
  EXPECT_EQ(purchased_.size(), 22u);
  EXPECT_EQ(purchased_[0], frigate + ":SCOUT");
  EXPECT_TRUE(probes_.targets.empty());
  EXPECT_EQ(fleet_->OriginalRoles().at(frigate), strategy::kRoleMiner);

  // Not yet covered: the transition waits.
  loop_ = std::jthread([this](std::stop_token stop) { fleet_->RunWarmupTransition(stop); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(roles_.GetRole(frigate), strategy::kRoleScout);

  CoverAllMarkets();
  ASSERT_TRUE(Eventually([&] {
    return Logged("warmup transition: warm-up complete, all ships restored to original roles");
  }));
  EXPECT_EQ(roles_.GetRole(frigate), strategy::kRoleMiner);
  for (size_t i = 1; i < summaries.size(); ++i) {
    EXPECT_EQ(roles_.GetRole(summaries[i].Symbol), strategy::kRoleProbe) << summaries[i].Symbol;
  }

  // Once done, a ship made a scout again stays one.
  roles_.AssignRole(probe, strategy::kRoleScout);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(roles_.GetRole(probe), strategy::kRoleScout);
}

// A new agent with its markets known: the command ship trades from the start and the
// probe stands on its own market. The first scale tick finds no ship at any shipyard and
// sends the idle probe to one; the next buys a trading hull there, registers it and
// runs it.
TEST_F(FleetSimTest, ScaleTickSendsTheProbeThenBuysAtItsShipyard) {
  Start("GROWER");
  const std::string frigate = "GROWER-1", probe = "GROWER-2", bought = "GROWER-3";
  CALL(cache_.Seed({}, waypoints_, "test"));
  CoverAllMarkets();

  ASSERT_TRUE(fleet_->Bootstrap({}));
  EXPECT_TRUE(Logged("early-game override: COMMAND ship assigned TRADER",
                     R"("ship":")" + frigate + R"(","was":"MINER")"));
  EXPECT_EQ(roles_.GetRole(frigate), strategy::kRoleTrader);
  EXPECT_EQ(roles_.GetRole(probe), strategy::kRoleProbe);
  // The probe stands on the headquarters' market, a post of its own.
  EXPECT_TRUE(probes_.targets.empty());
  EXPECT_TRUE(Logged("distributeProbes: probe already at target",
                     R"("probe":")" + probe + R"(","waypoint":")" + hq_));

  FleetManagerTestPeer::ScaleTick(*fleet_, {});
  EXPECT_TRUE(Logged("fleet scale: dispatching probe to shipyard",
                     R"("probe":")" + probe + R"(","shipyard":")" + shipyards_[0]));
  EXPECT_TRUE(Logged("fleet scale: no ship available at shipyard, waiting for probe"));
  EXPECT_EQ(ShipPurchasesInLedger(), 0);

  auto probe_runner = fleet_->GetShipRunners().at(probe);
  ASSERT_TRUE(Eventually([&] {
    return probe_runner->WaypointSymbol() == shipyards_[0] &&
           probe_runner->State() == ship::ShipState::kIdle;
  }));

  FleetManagerTestPeer::ScaleTick(*fleet_, {});
  EXPECT_TRUE(Logged("fleet scale: purchased new ship", R"("ship":")" + bought + R"(")"));
  EXPECT_TRUE(Logged("fleet scale: purchased new ship",
                     R"("shipyard":")" + shipyards_[0] + R"(","role":"TRADER")"));
  EXPECT_TRUE(Logged("fleet scale: registered new ship", R"("ship":")" + bought + R"(")"));
  EXPECT_EQ(ShipPurchasesInLedger(), 1);
  EXPECT_EQ(fleet_->ShipCount(), 3);
  EXPECT_EQ(roles_.GetRole(bought), strategy::kRoleTrader);
  EXPECT_EQ(purchased_.back().rfind(bought + ":", 0), 0u);
  EXPECT_EQ(fleet_->ShipLocations().at(bought), shipyards_[0]);
  const auto rows = Rows();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const db::Ship& r) {
    return r.Symbol == bought && r.WaypointSymbol == shipyards_[0];
  }));
  // The new runner runs: it reports itself to the log.
  EXPECT_TRUE(Eventually([&] { return Logged("ship FSM started", R"("ship_id":")" + bought); }));
}

// A ship bought whose first reading the game refuses is owned but has no runner: the
// next ticks read it again before anything else, and no further ship is bought while
// it is still not driven.
TEST_F(FleetSimTest, RegistrationOfABoughtShipIsRetriedAtTheNextTicks) {
  Start("MENDER", {"--credits", "230000"});
  const std::string probe = "MENDER-2", bought = "MENDER-3";
  CALL(cache_.Seed({}, waypoints_, "test"));
  CoverAllMarkets();
  Fly(probe, shipyards_[0]);
  ASSERT_TRUE(fleet_->Bootstrap({}));
  CALL(rig_.SimPost(
      "/_sim/faults",
      nlohmann::json::parse(R"({"rules":[{"method":"GET","path":"/v2/my/ships/)" + bought +
                            R"(","count":2,"mode":"status","status":400}]})")));

  // Bought, but the game refuses to show the new ship.
  FleetManagerTestPeer::ScaleTick(*fleet_, {});
  EXPECT_EQ(ShipPurchasesInLedger(), 1);
  EXPECT_TRUE(Logged("fleet scale: failed to register new ship",
                     R"("ship":")" + bought + R"(","error":"fetch new ship )" + bought +
                         R"(: unexpected nil response")"));
  EXPECT_EQ(fleet_->ShipCount(), 2);
  EXPECT_EQ(fleet_->PendingRegistrations(), std::vector<std::string>{bought});

  // Refused once more: still pending, and the credits, though above the reserve of two
  // ships, buy nothing.
  FleetManagerTestPeer::ScaleTick(*fleet_, {});
  EXPECT_TRUE(Logged("fleet scale: registration retry failed", R"("ship":")" + bought));
  EXPECT_TRUE(Logged("fleet scale: purchase deferred until purchased ships are registered"));
  EXPECT_EQ(ShipPurchasesInLedger(), 1);
  EXPECT_EQ(fleet_->ShipCount(), 2);

  // Shown at last: registered, run and no longer pending.
  FleetManagerTestPeer::ScaleTick(*fleet_, {});
  EXPECT_TRUE(Logged("fleet scale: registered new ship", R"("ship":")" + bought + R"(")"));
  EXPECT_EQ(fleet_->ShipCount(), 3);
  EXPECT_TRUE(fleet_->PendingRegistrations().empty());
  EXPECT_EQ(roles_.GetRole(bought), strategy::kRoleTrader);
  EXPECT_EQ(ShipPurchasesInLedger(), 1);
  size_t retries = 0;
  for (const auto& l : rig_.LogOutput().Lines()) {
    retries += l.find("fleet scale: retrying registration of purchased ship") != std::string::npos;
  }
  EXPECT_EQ(retries, 2u);
  EXPECT_TRUE(Eventually([&] { return Logged("ship FSM started", R"("ship_id":")" + bought); }));
}

// A purchase the game performed but whose answer was lost: the scale loop's sync, run at
// once after the failure, finds the ship in the game's list and takes it in.
TEST_F(FleetSimTest, AShipWhosePurchaseAnswerWasLostIsTakenIn) {
  Start("LOSER", {"--credits", "230000"});
  const std::string probe = "LOSER-2", bought = "LOSER-3";
  CALL(cache_.Seed({}, waypoints_, "test"));
  CoverAllMarkets();
  Fly(probe, shipyards_[0]);
  ASSERT_TRUE(fleet_->Bootstrap({}));
  CALL(rig_.SimPost("/_sim/faults", nlohmann::json::parse(R"({"rules":[{"method":"POST",)"
                                                          R"("path":"/v2/my/ships","count":1,)"
                                                          R"("mode":"perform_then_drop"}]})")));

  FleetManagerTestPeer::ScaleTick(*fleet_, {});
  EXPECT_EQ(ShipPurchasesInLedger(), 1);
  EXPECT_TRUE(Logged("fleet scale: purchase failed"));
  EXPECT_TRUE(
      Logged("ship sync: taking in a ship the fleet did not drive", R"("ship":")" + bought));
  EXPECT_EQ(fleet_->ShipCount(), 3);
  EXPECT_EQ(roles_.GetRole(bought), strategy::kRoleTrader);
  EXPECT_TRUE(Eventually([&] { return Logged("ship FSM started", R"("ship_id":")" + bought); }));

  // The next sync finds nothing more to mend: nobody is taken in twice.
  auto again = fleet_->SyncWithGame({});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fleet_->ShipCount(), 3);
}

}  // namespace
}  // namespace fleet
