// The scout and probe strategies on a manual clock and a listed world kept in memory.
#include "strategy/scout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "obs/testing/memory_output.h"
#include "strategy/probe.h"

namespace strategy {
namespace {

using namespace std::chrono_literals;
using ship::Action;

// The waypoint lists of a few systems; any other system cannot be listed.
class FakeLister final : public WaypointLister {
 public:
  void Put(const std::string& system, std::vector<nav::WaypointData> waypoints) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    systems_[system] = std::move(waypoints);
  }
  core::Result<std::vector<nav::WaypointData>> ListBySystem(std::stop_token,
                                                            const std::string& system) override
      EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto it = systems_.find(system);
    if (it == systems_.end()) return core::Fail("list waypoints for system " + system + ": gone");
    return it->second;
  }

 private:
  core::Mutex mu_;
  std::map<std::string, std::vector<nav::WaypointData>> systems_ GUARDED_BY(mu_);
};

nav::WaypointData Market(const std::string& symbol, int x, int y) {
  return {.Symbol = symbol,
          .SystemSymbol = "X1-T",
          .Type = "PLANET",
          .X = x,
          .Y = y,
          .Traits = {"MARKETPLACE"},
          .HasMarketplace = true};
}
nav::WaypointData Plain(const std::string& symbol, int x, int y) {
  return {.Symbol = symbol, .SystemSymbol = "X1-T", .Type = "ASTEROID", .X = x, .Y = y};
}

Action Go(const std::string& to) {
  return {.Type = ship::ActionType::kNavigate, .Destination = to};
}
const Action kScan{.Type = ship::ActionType::kGetMarket};

std::string Show(const std::optional<Action>& a) {
  if (!a) return "nothing";
  const std::string type(ToText(a->Type));
  return a->Destination.empty() ? type : type + " " + a->Destination;
}

// The home system in listing order: A1 first and farthest from the empty spot C1,
// where the scouts start.
const std::vector<nav::WaypointData> kHome = {
    Market("X1-T-A1", 50, 0),
    Market("X1-T-B1", 10, 0),
    Plain("X1-T-C1", 0, 0),
    Market("X1-T-D1", 20, 0),
};
const std::string A1 = "X1-T-A1", B1 = "X1-T-B1", C1 = "X1-T-C1", D1 = "X1-T-D1";

class ScoutTest : public ::testing::Test {
 protected:
  ScoutTest() { lister_.Put("X1-T", kHome); }

  std::unique_ptr<ScoutStrategy> NewScout(const std::vector<ScoutOption>& options = {},
                                          const std::string& system = "X1-T") {
    return std::make_unique<ScoutStrategy>(lister_, system, clock_, obs::MemoryLogger(log_),
                                           ScoutStrategy::kDefaultRescanInterval, options);
  }

  // The log records, decoded.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : log_->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  FakeLister lister_;
  core::ManualClock clock_{core::TimePoint{} + 1000h};
  std::shared_ptr<obs::MemoryOutput> log_ = std::make_shared<obs::MemoryOutput>();
};

// One request of a scripted case: the ship first moves to `move_to` (unless empty),
// then asks for its next action.
struct Ask {
  std::string Ship;
  std::string MoveTo;
  std::optional<Action> Want;
};

struct WarmupCase {
  const char* Name;
  std::map<std::string, std::string> Start;  // ship -> waypoint
  std::vector<Ask> Asks;
};

TEST_F(ScoutTest, WarmupSharesOutTheMarkets) {
  const std::vector<WarmupCase> cases = {
      {"a scout on an unvisited market scans it before going anywhere",
       {{"S1", B1}},
       {{"S1", "", kScan}, {"S1", "", Go(D1)}}},
      {"a market scanned where a scout stood is not scanned again by another",
       {{"S1", B1}, {"S2", B1}},
       {{"S1", "", kScan}, {"S2", "", Go(D1)}}},
      {"two scouts never head for the same market; a claim is kept until reached",
       {{"S1", C1}, {"S2", C1}, {"S3", C1}},
       {{"S1", "", Go(B1)}, {"S2", "", Go(D1)}, {"S1", "", Go(B1)}, {"S3", "", Go(A1)}}},
      {"each claim is scanned on arrival, then the next nearest is claimed",
       {{"S1", C1}},
       {{"S1", "", Go(B1)},
        {"S1", B1, kScan},
        {"S1", "", Go(D1)},
        {"S1", D1, kScan},
        {"S1", "", Go(A1)},
        {"S1", A1, kScan},
        // Nothing is left, and every market has just been scanned: nothing to rescan.
        {"S1", "", std::nullopt}}},
      {"the fourth of four scouts on three markets ends warm-up for all of them",
       {{"S1", C1}, {"S2", C1}, {"S3", C1}, {"S4", C1}},
       {{"S1", "", Go(B1)},
        {"S2", "", Go(D1)},
        {"S3", "", Go(A1)},
        // Nothing to claim, and every market is someone's in the rota now.
        {"S4", "", std::nullopt},
        // The others keep flying to their claims and scan them on arrival.
        {"S1", "", Go(B1)},
        {"S1", B1, kScan},
        {"S2", D1, kScan}}},
      {"a scout nowhere listed measures from the origin",
       {{"S1", "X1-T-ZZ"}},
       {{"S1", "", Go(B1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto scout = NewScout();
    for (const auto& [ship, wp] : c.Start) scout->SetShipLocation(ship, wp);
    for (size_t i = 0; i < c.Asks.size(); ++i) {
      const Ask& ask = c.Asks[i];
      if (!ask.MoveTo.empty()) scout->SetShipLocation(ask.Ship, ask.MoveTo);
      std::optional<Action> got = scout->NextAction(ask.Ship);
      EXPECT_EQ(Show(got), Show(ask.Want)) << "ask " << i << " by " << ask.Ship;
    }
  }
}

// A scout with fuel claims a market only if fuel >= trunc((round(d) + 1) * 1.2); 0 is
// unknown fuel and never holds it back. The scout stands on a market it scans first;
// when the other market is out of reach, warm-up ends, and the rota has nothing for it
// either: the market underfoot is fresh, the other still out of reach.
TEST_F(ScoutTest, FuelDecidesWhichMarketsCanBeClaimed) {
  struct Case {
    int X, Y;
    std::optional<int> Fuel;  // nullopt: never told
    bool Claims;
  };
  const std::vector<Case> cases = {
      {7, 3, 10, true},   // d 7.62: round 8, 9 * 1.2 = 10.8, 10 needed
      {8, 3, 10, false},  // d 8.54: round 9, 10 * 1.2 = 12 needed
      {8, 3, 11, false},
      {8, 3, 12, true},
      {4, 0, 6, true},  // d 4: 5 * 1.2 = 6 exactly
      {4, 0, 5, false},
      {3, 4, 7, true},  // d 5: 6 * 1.2 = 7.2, 7 needed
      {3, 4, 6, false},
      {200, 0, 0, true},  // unknown fuel
      {200, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "market at (" << c.X << "," << c.Y << ") fuel "
                                      << (c.Fuel ? std::to_string(*c.Fuel) : "never told"));
    lister_.Put("X1-F", {Market("X1-F-A1", 0, 0), Market("X1-F-B1", c.X, c.Y)});
    auto scout = NewScout({}, "X1-F");
    scout->SetShipLocation("S1", "X1-F-A1");
    if (c.Fuel) scout->SetShipFuel("S1", *c.Fuel);
    ASSERT_EQ(Show(scout->NextAction("S1")), Show(kScan));
    EXPECT_EQ(Show(scout->NextAction("S1")),
              Show(c.Claims ? std::optional<Action>(Go("X1-F-B1")) : std::nullopt));
  }
}

// Rescanning: the scouts share one rota. A free scout takes the market whose known
// prices are the oldest (never scanned first, ties in listing order) that no other
// scout is heading to, rests for the rescan interval after each scan, and leaves alone
// prices younger than that interval.
TEST_F(ScoutTest, RescanTakesTheOldestMarketNobodyIsHeadingTo) {
  auto scout = NewScout();
  // S1 scans B1, D1 a minute later and A1 half a minute after that; S2 ends warm-up
  // while S1 is still flying to A1.
  scout->SetShipLocation("S1", B1);
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(kScan));
  clock_.Advance(60s);
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(Go(D1)));
  scout->SetShipLocation("S1", D1);
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(kScan));
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(Go(A1)));
  for (const char* s : {"S2", "S3"}) scout->SetShipLocation(s, C1);
  EXPECT_FALSE(scout->NextAction("S2"));  // B1 and D1 are fresh, A1 is S1's
  clock_.Advance(30s);
  scout->SetShipLocation("S1", A1);
  EXPECT_EQ(Show(scout->NextAction("S1")), Show(kScan));  // its warm-up claim, kept
  EXPECT_FALSE(scout->NextAction("S1"));                  // resting

  // B1's prices come of age first, D1's a minute later, A1's half a minute after.
  clock_.Advance(210s);
  EXPECT_EQ(Show(scout->NextAction("S2")), Show(Go(B1)));
  EXPECT_FALSE(scout->NextAction("S3"));  // D1 is not old enough yet, B1 is S2's
  clock_.Advance(60s);
  EXPECT_EQ(Show(scout->NextAction("S3")), Show(Go(D1)));
  EXPECT_FALSE(scout->NextAction("S1"));  // still resting after its scan of A1
  clock_.Advance(30s);
  EXPECT_EQ(Show(scout->NextAction("S1")), Show(kScan));  // A1 is the one left, underfoot
  scout->SetShipLocation("S2", B1);
  EXPECT_EQ(Show(scout->NextAction("S2")), Show(kScan));
  EXPECT_FALSE(scout->NextAction("S2"));
}

// With a market watch, prices stored from anyone's scan or trade count: a market a
// trader has just read is left alone, one whose stored prices are old goes first.
TEST_F(ScoutTest, TheRotaWeighsTheStoredPricesAge) {
  struct Watch final : MarketWatch {
    std::map<std::string, core::Duration> Ages;
    std::optional<core::Duration> PriceAge(const std::string& waypoint) override {
      auto it = Ages.find(waypoint);
      if (it == Ages.end()) return std::nullopt;
      return it->second;
    }
    bool InUse(const std::string&) override { return false; }
  } watch;
  auto scout = NewScout({WithMarketWatch(&watch)});
  // Warm-up scans every market from B1 on; then a trader reads D1, and A1's and B1's
  // stored prices grow old at different paces.
  scout->SetShipLocation("S1", B1);
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(kScan));
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(Go(D1)));
  scout->SetShipLocation("S1", D1);
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(kScan));
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(Go(A1)));
  scout->SetShipLocation("S1", A1);
  ASSERT_EQ(Show(scout->NextAction("S1")), Show(kScan));
  clock_.Advance(1000s);
  watch.Ages = {{D1, 10s}, {A1, 700s}};  // B1's: only the scout's own scan, 1000 s ago
  for (const char* s : {"S2", "S3", "S4"}) scout->SetShipLocation(s, C1);
  EXPECT_EQ(Show(scout->NextAction("S2")), Show(Go(B1)));
  EXPECT_EQ(Show(scout->NextAction("S3")), Show(Go(A1)));
  EXPECT_FALSE(scout->NextAction("S4"));  // D1 is fresh
}

// Scouts stand down while 20 or more probes are deployed, a probe counting once it has
// asked for its first scan.
TEST_F(ScoutTest, ScoutsStandDownOnceTwentyProbesAreDeployed) {
  for (const size_t deployed : {size_t{19}, size_t{20}}) {
    SCOPED_TRACE(::testing::Message() << deployed << " probes");
    ProbeStrategy probes(clock_);
    // One more probe still flying to its post does not count.
    probes.SetTargetWaypoint("P-FLYING", B1);
    ASSERT_EQ(Show(probes.NextAction("P-FLYING")), Show(Go(B1)));
    for (size_t i = 0; i < deployed; ++i) {
      ASSERT_EQ(Show(probes.NextAction("P-" + std::to_string(i))), Show(kScan));
    }
    ASSERT_EQ(probes.DeployedCount(), deployed);

    auto scout = NewScout({WithProbeChecker(EnoughProbesDeployed(probes))});
    scout->SetShipLocation("S1", C1);
    if (deployed < kProbesToStandDown) {
      EXPECT_EQ(Show(scout->NextAction("S1")), Show(Go(B1)));
    } else {
      EXPECT_FALSE(scout->NextAction("S1"));
    }
  }
}

// The home system may be named only after construction; until it can be listed the
// scouts do nothing. The debug records say what each tick saw.
TEST_F(ScoutTest, ListsTheSystemItIsGivenAndLogsEachTick) {
  auto scout = NewScout({}, "");
  scout->SetShipLocation("S1", C1);
  EXPECT_FALSE(scout->NextAction("S1"));
  scout->SetSystemSymbol("X1-T");
  EXPECT_EQ(Show(scout->NextAction("S1")), Show(Go(B1)));
  scout->SetShipLocation("S1", B1);
  EXPECT_EQ(Show(scout->NextAction("S1")), Show(kScan));

  std::vector<nlohmann::json> records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["level"], "DEBUG");
  EXPECT_EQ(records[0]["msg"], "scout: ListBySystem error");
  EXPECT_EQ(records[0]["system"], "");
  EXPECT_EQ(records[0]["error"], "list waypoints for system : gone");
  for (int i : {1, 2}) {
    EXPECT_EQ(records[i]["level"], "DEBUG");
    EXPECT_EQ(records[i]["msg"], "scout: warmup tick");
    EXPECT_EQ(records[i]["ship"], "S1");
    EXPECT_EQ(records[i]["system"], "X1-T");
    EXPECT_EQ(records[i]["waypoints"], 4);
    EXPECT_EQ(records[i]["markets"], 3);
  }
  // Counted before this tick's scan.
  EXPECT_EQ(records[1]["visited"], 0);
  EXPECT_EQ(records[2]["visited"], 0);

  // A system listed before it had markets: warm-up ends at once with nothing to do,
  // and rescanning lists the system again until markets show up.
  lister_.Put("X1-E", {Plain("X1-E-A1", 0, 0)});
  auto early = NewScout({}, "X1-E");
  early->SetShipLocation("S1", "X1-E-A1");
  EXPECT_FALSE(early->NextAction("S1"));
  EXPECT_FALSE(early->NextAction("S1"));
  lister_.Put("X1-E", {Plain("X1-E-A1", 0, 0), Market("X1-E-B1", 0, 1)});
  EXPECT_EQ(Show(early->NextAction("S1")), Show(Go("X1-E-B1")));
}

// Many scouts on many markets ask at the same moments. Every market is claimed by
// exactly one of them, in warm-up or (a claim held when warm-up ended) in the rota, and
// scanned; then every market's prices are fresh and the scouts rest.
TEST_F(ScoutTest, ConcurrentScoutsNeverShareAClaim) {
  constexpr int kScouts = 8;
  constexpr int kMarkets = 30;
  std::vector<nav::WaypointData> world;
  for (int i = 0; i < kMarkets; ++i) {
    world.push_back(Market(fmt::format("X1-C-M{:02}", i), (i * 37) % 101 - 50, (i * 53) % 89));
  }
  lister_.Put("X1-C", world);
  auto scout = NewScout({}, "X1-C");

  // In each round every scout asks at the same moment, and none moves on before all
  // have their answer, so every claim is made while the others hold theirs.
  std::vector<std::vector<Action>> seen(kScouts);
  std::barrier round(kScouts);
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < kScouts; ++s) {
      threads.emplace_back([&, s] {
        const std::string ship = "S" + std::to_string(s);
        // Bounded: a scout scans at most every market once in warm-up, plus once more.
        for (int step = 0; step < 4 * kMarkets; ++step) {
          std::optional<Action> a = scout->NextAction(ship);
          if (!a) break;
          seen[s].push_back(*a);
          round.arrive_and_wait();
          if (a->Type == ship::ActionType::kNavigate) scout->SetShipLocation(ship, a->Destination);
        }
        round.arrive_and_drop();
      });
    }
  }

  // A scout moves onto its claim as soon as it flies, so every flight is one claim.
  std::map<std::string, int> claims;
  for (int s = 0; s < kScouts; ++s) {
    SCOPED_TRACE(s);
    ASSERT_GE(seen[s].size(), 2u);
    for (const Action& a : seen[s]) {
      if (a.Type == ship::ActionType::kNavigate) ++claims[a.Destination];
    }
    // Each ended with the scan of its last claim.
    EXPECT_EQ(Show(seen[s].back()), Show(kScan));
  }
  EXPECT_EQ(claims.size(), size_t(kMarkets));
  for (const auto& [market, n] : claims) EXPECT_EQ(n, 1) << market;
}

// A probe flies to its post, scans on arrival and then once every refresh interval,
// wherever it is later; without a post it scans where it stands.
TEST(ProbeStrategyTest, FliesToItsPostThenScansOnTheInterval) {
  core::ManualClock clock(core::TimePoint{} + 1000h);
  ProbeStrategy probes(clock);
  probes.SetShipLocation("P1", C1);
  probes.SetTargetWaypoint("P1", B1);
  probes.SetTargetWaypoint("P2", D1);  // location not yet known

  EXPECT_EQ(Show(probes.NextAction("P1")), Show(Go(B1)));
  EXPECT_EQ(Show(probes.NextAction("P2")), Show(Go(D1)));
  clock.Advance(1h);
  EXPECT_EQ(Show(probes.NextAction("P1")), Show(Go(B1)));
  EXPECT_EQ(probes.DeployedCount(), 0u);

  probes.SetShipLocation("P1", B1);
  EXPECT_EQ(Show(probes.NextAction("P1")), Show(kScan));
  EXPECT_EQ(probes.DeployedCount(), 1u);
  EXPECT_FALSE(probes.NextAction("P1"));
  clock.Advance(179s);
  EXPECT_FALSE(probes.NextAction("P1"));
  clock.Advance(1s);
  EXPECT_EQ(Show(probes.NextAction("P1")), Show(kScan));
  EXPECT_FALSE(probes.NextAction("P1"));

  // The post is forgotten once reached: a probe moved elsewhere is not sent back.
  probes.SetShipLocation("P1", C1);
  clock.Advance(180s);
  EXPECT_EQ(Show(probes.NextAction("P1")), Show(kScan));

  // Posted nowhere: it scans at once.
  probes.SetShipLocation("P3", A1);
  EXPECT_EQ(Show(probes.NextAction("P3")), Show(kScan));
  EXPECT_EQ(probes.DeployedCount(), 2u);

  // A new post sends a deployed probe flying again.
  probes.SetTargetWaypoint("P1", D1);
  EXPECT_EQ(Show(probes.NextAction("P1")), Show(Go(D1)));
}

// With its market's age known, a probe scans only when the prices are older than the
// market deserves: three minutes where a worked lane trades, fifteen elsewhere; a scan
// someone else made there counts.
TEST(ProbeStrategyTest, ScansWhenThePricesAreOlderThanTheMarketDeserves) {
  struct Watch final : MarketWatch {
    std::optional<core::Duration> PriceAge(const std::string& wp) override {
      auto it = Ages.find(wp);
      return it == Ages.end() ? std::nullopt : std::optional(it->second);
    }
    bool InUse(const std::string& wp) override { return Used.count(wp) > 0; }
    std::map<std::string, core::Duration> Ages;
    std::set<std::string> Used;
  } watch;
  core::ManualClock clock(core::TimePoint{} + 1000h);
  ProbeStrategy probes(clock, 60s, &watch);
  probes.SetShipLocation("P1", B1);
  probes.SetShipLocation("P2", C1);
  watch.Used = {B1};
  EXPECT_EQ(Show(probes.NextAction("P1")), Show(kScan));  // the first scan on arrival
  EXPECT_EQ(Show(probes.NextAction("P2")), Show(kScan));
  clock.Advance(60s);

  struct Case {
    const char* Name;
    const char* Probe;
    std::optional<core::Duration> Age;
    bool Scans;
  };
  const Case cases[] = {
      {"worked lane, prices under three minutes old", "P1", 179s, false},
      {"worked lane, prices three minutes old", "P1", 180s, true},
      {"no lane, prices ten minutes old", "P2", 10min, false},
      {"no lane, prices fifteen minutes old", "P2", 15min, true},
      {"never stored", "P2", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const std::string wp = std::string(c.Probe) == "P1" ? B1 : C1;
    if (c.Age) {
      watch.Ages[wp] = *c.Age;
    } else {
      watch.Ages.erase(wp);
    }
    EXPECT_EQ(probes.NextAction(c.Probe).has_value(), c.Scans) << c.Name;
    clock.Advance(60s);  // past the refresh interval, so only the age decides
  }
  // Never twice within the refresh interval, whatever the age.
  watch.Ages[B1] = 1h;
  EXPECT_TRUE(probes.NextAction("P1"));
  EXPECT_FALSE(probes.NextAction("P1"));
}

}  // namespace
}  // namespace strategy
