// Scouts and a probe driven by real ship runners through the strategy router, against
// kosmara-sim on loopback: the real client, dispatcher, write queue and market store, on
// the real clock, with the game's durations scaled down to milliseconds. The cases check
// what the game served and what the market store holds, besides what the runners saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/client.h"
#include "api/testing/must.h"
#include "app/testing/sim_rig.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "ship/runner.h"
#include "strategy/probe.h"
#include "strategy/router.h"
#include "strategy/scout.h"

namespace strategy {
namespace {

using namespace std::chrono_literals;

// Every wait of a case is bounded by this, so a stalled fleet fails the case instead of
// hanging the binary. A healthy case finishes in a few seconds.
constexpr auto kWaitLimit = 30s;

using api::testing::HasTrait;
using api::testing::Must;
using api::testing::Success;

// Stands between the runners and the router, as the notifying provider does in the
// agent, and writes down what passed: each action handed out (nothing included) and
// each market scan the runners completed, in order.
class Recorder final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  struct Given {
    std::string Ship;
    std::optional<ship::Action> Action;
    // Real times just before the router was asked and just after it answered.
    core::TimePoint Asked, Answered;
  };
  struct Scan {
    std::string Ship, Waypoint;
    core::TimePoint At;  // real time the scan's notice arrived
  };

  explicit Recorder(StrategyRouter& router) : router_(router) {}

  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_) {
    const core::TimePoint asked = core::RealClock().Now();
    std::optional<ship::Action> action = router_.NextAction(ship);
    const core::TimePoint answered = core::RealClock().Now();
    core::MutexLock lock(mu_);
    given_.push_back({ship, action, asked, answered});
    cv_.notify_all();
    return action;
  }
  // Passes locations and market reads on; the scouts need nothing else.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_) {
    if (std::holds_alternative<notice::ShipMoved>(n)) router_.Notify(n);
    const auto* read = std::get_if<notice::MarketRead>(&n);
    if (read == nullptr) return;
    router_.Notify(n);
    core::MutexLock lock(mu_);
    scans_.push_back({read->Ship, read->Waypoint, core::RealClock().Now()});
    cv_.notify_all();
  }

  // Waits until `done` holds for what was recorded so far.
  ::testing::AssertionResult WaitFor(
      const std::function<bool(const std::vector<Given>&, const std::vector<Scan>&)>& done)
      EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (cv_.wait_for(mu_, kWaitLimit, [&]() REQUIRES(mu_) { return done(given_, scans_); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "not done within " << kWaitLimit.count() << "s; " << scans_.size() << " scans";
  }
  std::vector<Given> GivenActions() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return given_;
  }
  std::vector<Scan> Scans() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return scans_;
  }

 private:
  StrategyRouter& router_;
  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Given> given_ GUARDED_BY(mu_);
  std::vector<Scan> scans_ GUARDED_BY(mu_);
};

class ScoutSimTest : public ::testing::Test {
 protected:
  void SetUp() override { CALL(rig_.StartSim()); }
  void TearDown() override { rig_.StopRunners(); }

  // Registers an agent and seeds the waypoint cache with its home system, in the
  // cache's own order; the markets are listed in that order too.
  void Join(const std::string& symbol) {
    CALL(rig_.Join(symbol));
    waypoints_ = CALL(rig_.Cache().ListBySystem({}, rig_.SystemSymbol()));
    for (const auto& w : waypoints_) {
      if (w.HasMarketplace) markets_in_order_.push_back(w.Symbol);
    }
    ASSERT_GE(markets_in_order_.size(), 10u);
  }

  // Starts a runner for the ship as the game lists it, asking the recorder for actions.
  void StartRunner(const std::string& ship_symbol) {
    CALL(rig_.StartRunner(ship_symbol, recorder_, &recorder_));
  }

  // The number of market reads the sim served, by answer status.
  nlohmann::json MarketReads() {
    return CALL(rig_.SimGet("/_sim/stats"))["calls"]["byRoute"].value(
        "GET /v2/systems/{system}/waypoints/{waypoint}/market", nlohmann::json::object());
  }

  std::set<std::string> StoredMarkets() {
    std::set<std::string> stored;
    for (const auto& m : markets_in_order_) {
      if (!CALL(rig_.Markets().GetPricesAtWaypoint({}, m)).empty()) stored.insert(m);
    }
    return stored;
  }

  // A resting scout asks again soon, not ten seconds later.
  app::testing::SimRig rig_{{.IdleWait = 20ms, .FailureBackoff = 50ms, .UnreachableBackoff = 50ms}};
  WaypointCacheLister lister_{rig_.Cache()};
  StrategyRouter& router_ = rig_.StrategyRouter();
  Recorder recorder_{router_};

  std::vector<nav::WaypointData> waypoints_;  // in the cache's order
  std::vector<std::string> markets_in_order_;
};

// Two scouts, both starting at headquarters, share out the home system's markets:
// between them every market is scanned exactly once (a claim still being flown to when
// warm-up ends is kept in the rota). Then every market's prices are fresher than the
// rescan interval, and the scouts are handed nothing.
TEST_F(ScoutSimTest, TwoScoutsShareOutTheMarketsAndLeaveFreshPricesAlone) {
  Join("SCOUTS");
  constexpr auto kRescan = std::chrono::hours(1);
  auto scout = std::make_shared<ScoutStrategy>(lister_, "", core::RealClock(), rig_.Log(), kRescan);
  scout->SetSystemSymbol(rig_.SystemSymbol());  // as the bootstrap does once it knows the system
  auto probes = std::make_shared<ProbeStrategy>(core::RealClock());
  router_.RegisterStrategy(kRoleScout, scout);
  router_.RegisterStrategy(kRoleProbe, probes);
  const std::vector<std::string> ships = {"SCOUTS-1", "SCOUTS-2"};
  for (const auto& s : ships) router_.AssignRole(s, kRoleScout);
  for (const auto& s : ships) StartRunner(s);

  // Each scout is asked a few times after the last market was scanned, and handed
  // nothing each time.
  const size_t markets = markets_in_order_.size();
  ASSERT_TRUE(recorder_.WaitFor([&](const auto& given, const auto& scans) {
    if (scans.size() < markets) return false;
    for (const auto& s : ships) {
      int asked_after = 0;
      for (const auto& g : given) asked_after += g.Ship == s && g.Asked > scans.back().At;
      if (asked_after < 5) return false;
    }
    return true;
  }));
  const std::vector<Recorder::Scan> scans = recorder_.Scans();
  std::multiset<std::string> times_scanned;
  std::set<std::string> scouts_scanning;
  for (const auto& scan : scans) {
    times_scanned.insert(scan.Waypoint);
    scouts_scanning.insert(scan.Ship);
  }
  EXPECT_EQ(times_scanned.size(), markets);
  for (const auto& m : markets_in_order_) EXPECT_EQ(times_scanned.count(m), 1u) << m;
  EXPECT_EQ(scouts_scanning.size(), ships.size());
  for (const auto& g : recorder_.GivenActions()) {
    if (g.Asked > scans.back().At) {
      EXPECT_FALSE(g.Action) << g.Ship;
    }
  }

  // Every scan the runners completed is one market read the sim served, and its prices
  // are in the store; the store holds no market that was not scanned.
  nlohmann::json reads = MarketReads();
  EXPECT_EQ(reads, nlohmann::json({{"200", recorder_.Scans().size()}})) << reads.dump();
  std::set<std::string> scanned;
  for (const auto& scan : recorder_.Scans()) scanned.insert(scan.Waypoint);
  EXPECT_EQ(StoredMarkets(), scanned);
}

// A probe posted at a market away from headquarters flies there, scans on arrival and
// then once per refresh interval; the game sees the ship at its post.
TEST_F(ScoutSimTest, AProbeFliesToItsPostAndScansOnTheInterval) {
  Join("PROBES");
  constexpr auto kRefresh = 400ms;
  auto scout =
      std::make_shared<ScoutStrategy>(lister_, rig_.SystemSymbol(), core::RealClock(), rig_.Log());
  auto probes = std::make_shared<ProbeStrategy>(core::RealClock(), kRefresh);
  router_.RegisterStrategy(kRoleScout, scout);
  router_.RegisterStrategy(kRoleProbe, probes);
  const std::string probe = "PROBES-2";  // the starting probe, at headquarters
  // The nearest market that is not at headquarters' place: a real flight.
  const nav::WaypointData home =
      *std::find_if(waypoints_.begin(), waypoints_.end(),
                    [&](const auto& w) { return w.Symbol == rig_.Headquarters(); });
  std::string post;
  double post_distance = 0;
  for (const auto& w : waypoints_) {
    const double d = std::hypot(w.X - home.X, w.Y - home.Y);
    if (!w.HasMarketplace || d == 0) continue;
    if (post.empty() || d < post_distance) {
      post = w.Symbol;
      post_distance = d;
    }
  }
  ASSERT_FALSE(post.empty());
  router_.AssignRole(probe, kRoleProbe);
  probes->SetTargetWaypoint(probe, post);
  StartRunner(probe);

  constexpr size_t kScans = 3;
  ASSERT_TRUE(
      recorder_.WaitFor([&](const auto&, const auto& scans) { return scans.size() >= kScans; }));
  for (const auto& scan : recorder_.Scans()) {
    EXPECT_EQ(scan.Ship, probe);
    EXPECT_EQ(scan.Waypoint, post);
  }
  // Scans were asked for no sooner than the interval after the one before: the later
  // answer came at least that long after the earlier question.
  std::vector<Recorder::Given> scan_requests;
  for (const auto& g : recorder_.GivenActions()) {
    if (g.Action && g.Action->Type == ship::ActionType::kGetMarket) scan_requests.push_back(g);
  }
  ASSERT_GE(scan_requests.size(), kScans);
  for (size_t i = 1; i < scan_requests.size(); ++i) {
    EXPECT_GE(scan_requests[i].Answered - scan_requests[i - 1].Asked, kRefresh) << i;
  }
  EXPECT_EQ(probes->DeployedCount(), 1u);

  // The first action it was handed was the flight; it never flew again.
  std::vector<Recorder::Given> given = recorder_.GivenActions();
  ASSERT_FALSE(given.empty());
  ASSERT_TRUE(given.front().Action);
  EXPECT_EQ(given.front().Action->Type, ship::ActionType::kNavigate);
  EXPECT_EQ(given.front().Action->Destination, post);
  EXPECT_EQ(std::count_if(given.begin(), given.end(),
                          [](const Recorder::Given& g) {
                            return g.Action && g.Action->Type == ship::ActionType::kNavigate;
                          }),
            1);

  api::Ship seen = DATA(rig_.API().GetMyShipWithResponse({}, probe));
  EXPECT_EQ(seen.Nav.WaypointSymbol, post);
  EXPECT_FALSE(CALL(rig_.Markets().GetPricesAtWaypoint({}, post)).empty());
  EXPECT_TRUE(CALL(rig_.Markets().GetPricesAtWaypoint({}, rig_.Headquarters())).empty());
  nlohmann::json reads = MarketReads();
  EXPECT_EQ(reads["200"], recorder_.Scans().size()) << reads.dump();
}

}  // namespace
}  // namespace strategy
