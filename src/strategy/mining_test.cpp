#include "strategy/mining.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "obs/testing/memory_output.h"
#include "strategy/router.h"

namespace strategy {
namespace {

using nlohmann::json;
using ship::Action;

constexpr const char* kSystem = "X1-A";
constexpr const char* kShip = "M-1";

nav::WaypointData Waypoint(const std::string& symbol, const std::string& type, int x, int y,
                           bool market) {
  nav::WaypointData w;
  w.Symbol = symbol;
  w.SystemSymbol = kSystem;
  w.Type = type;
  w.X = x;
  w.Y = y;
  if (market) w.Traits.push_back("MARKETPLACE");
  w.HasMarketplace = market;
  return w;
}
nav::WaypointData Rock(const std::string& symbol, int x, int y,
                       const std::string& type = "ASTEROID") {
  return Waypoint(symbol, type, x, y, false);
}
nav::WaypointData Market(const std::string& symbol, int x, int y,
                         const std::string& type = "PLANET") {
  return Waypoint(symbol, type, x, y, true);
}
nav::WaypointData Plain(const std::string& symbol, int x, int y) {
  return Waypoint(symbol, "PLANET", x, y, false);
}

// A fixed listing. `before_call` runs at the start of each call with its number (1, 2,
// ...), for a case that changes the world between two listings; `fail_calls` lists
// the calls that fail.
class FakeLister final : public WaypointLister {
 public:
  explicit FakeLister(std::vector<nav::WaypointData> waypoints)
      : waypoints_(std::move(waypoints)) {}

  core::Result<std::vector<nav::WaypointData>> ListBySystem(std::stop_token,
                                                            const std::string& system) override {
    const int call = ++calls_;
    if (before_call) before_call(call);
    if (fail_calls.contains(call)) return core::Fail("database is locked");
    if (system != kSystem) return std::vector<nav::WaypointData>{};
    return waypoints_;
  }
  int Calls() const { return calls_.load(); }

  std::function<void(int)> before_call;
  std::set<int> fail_calls;

 private:
  const std::vector<nav::WaypointData> waypoints_;
  std::atomic<int> calls_{0};
};

Action Navigate(const std::string& to) {
  return {.Type = ship::ActionType::kNavigate, .Destination = to};
}
Action Extract(const std::string& survey = "") {
  return {.Type = ship::ActionType::kExtract, .SurveyKey = survey};
}
const Action kSellAll{.Type = ship::ActionType::kSellAll};

// A strategy over a fresh registry and a fixed world, logging into memory.
struct Rig {
  explicit Rig(std::vector<nav::WaypointData> world)
      : Lister(std::make_shared<FakeLister>(std::move(world))),
        Strategy(std::make_shared<MiningStrategy>(Registry, Lister, nullptr, obs::MemoryLogger(Out),
                                                  std::stop_token{})) {
    Strategy->SetSystemSymbol(kSystem);
  }

  // The records with this message, parsed, in the order they were written.
  std::vector<json> Records(const std::string& msg) const {
    std::vector<json> found;
    for (const auto& line : Out->Lines()) {
      json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (record.is_object() && record.value("msg", "") == msg) found.push_back(record);
    }
    return found;
  }

  taskgroup::TaskGroupRegistry Registry;
  std::shared_ptr<obs::MemoryOutput> Out = std::make_shared<obs::MemoryOutput>();
  std::shared_ptr<FakeLister> Lister;
  std::shared_ptr<MiningStrategy> Strategy;
};

// A record's level and attributes, without its time and message.
json Attrs(json record) {
  record.erase("time");
  record.erase("msg");
  return record;
}

// --- The round trip, from scripted notices -------------------------------------------

// One step of a script: a notice to the strategy, a change made to the group from
// outside (a survey, a redirected market), or a request with the answer expected.
struct Step {
  enum Kind { kAt, kCargo, kSurvey, kSellAt, kAsk } Kind;
  std::string Arg;
  bool Full = false;
  std::optional<Action> Want;
};
Step At(const std::string& wp) { return {Step::kAt, wp}; }
Step Cargo(bool full) { return {Step::kCargo, "", full}; }
Step Survey(const std::string& sig) { return {Step::kSurvey, sig}; }
Step SellAt(const std::string& wp) { return {Step::kSellAt, wp}; }
Step Ask(std::optional<Action> want) { return {Step::kAsk, "", false, std::move(want)}; }

struct PhaseCase {
  const char* Name;
  std::vector<Step> Steps;
};

constexpr const char* kHome = "X1-A-HQ";
constexpr const char* kRock = "X1-A-ROCK";
constexpr const char* kMarket = "X1-A-MKT";

const PhaseCase kPhaseCases[] = {
    {"round trip",
     {At(kHome), Ask(Navigate(kRock)), Ask(Navigate(kRock)), At(kRock), Ask(Extract()),
      Cargo(false), Ask(Extract()), Cargo(true), Ask(Navigate(kMarket)), Ask(Navigate(kMarket)),
      At(kMarket), Ask(kSellAll), Ask(Navigate(kRock)), At(kRock), Ask(Extract()), Cargo(true),
      Ask(Navigate(kMarket))}},
    {"a miner already at its asteroid extracts at once", {At(kRock), Ask(Extract())}},
    {"a ship whose location is unknown is sent out", {Ask(Navigate(kRock))}},
    {"a full hold outside extraction is ignored",
     {Cargo(true), At(kHome), Ask(Navigate(kRock)), Cargo(true), Ask(Navigate(kRock)), At(kRock),
      Ask(Extract()), Cargo(true), Ask(Navigate(kMarket)), Cargo(true), At(kMarket), Ask(kSellAll),
      Cargo(true), Ask(Navigate(kRock))}},
    {"the group's survey is used",
     {Survey("SIG-1"), At(kRock), Ask(Extract("SIG-1")), Survey("SIG-2"), Ask(Extract("SIG-2"))}},
    {"a market redirected on the way is followed",
     {At(kRock), Ask(Extract()), Cargo(true), Ask(Navigate(kMarket)), SellAt("X1-A-DEPOT"),
      Ask(Navigate("X1-A-DEPOT")), At("X1-A-DEPOT"), Ask(kSellAll), Ask(Navigate(kRock))}},
    {"a full miner without a market waits",
     {At(kRock), Ask(Extract()), SellAt(""), Cargo(true), Ask(std::nullopt), At(""),
      Ask(std::nullopt), SellAt(kMarket), Ask(Navigate(kMarket))}},
};

TEST(MiningStrategyTest, RoundTripPhases) {
  for (const PhaseCase& c : kPhaseCases) {
    SCOPED_TRACE(c.Name);
    Rig rig({});
    auto group = rig.Registry.CreateGroup(taskgroup::kGroupMining, kRock, kShip, "");
    ASSERT_TRUE(group);
    rig.Registry.SetSellWaypoint(group->ID, kMarket);
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      const Step& s = c.Steps[i];
      switch (s.Kind) {
        case Step::kAt:
          rig.Strategy->SetShipLocation(kShip, s.Arg);
          break;
        case Step::kCargo:
          rig.Strategy->Notify(notice::CargoChanged{kShip, s.Full});
          break;
        case Step::kSurvey:
          rig.Registry.SetSurvey(group->ID, s.Arg, core::TimePoint{});
          break;
        case Step::kSellAt:
          rig.Registry.SetSellWaypoint(group->ID, s.Arg);
          break;
        case Step::kAsk:
          EXPECT_EQ(rig.Strategy->NextAction(kShip), s.Want) << "step " << i;
          break;
      }
    }
    // The miner had its group: nothing was founded, nothing looked up, nothing logged.
    EXPECT_EQ(rig.Lister->Calls(), 0);
    EXPECT_EQ(rig.Registry.ListGroups().size(), 1u);
    EXPECT_TRUE(rig.Out->Lines().empty()) << rig.Out->Text();
  }
}

// The router finds the notices the strategy listens to, and serves both roles with it.
TEST(MiningStrategyTest, ServedThroughTheRouter) {
  Rig rig({Plain(kHome, 0, 0), Rock(kRock, 10, 0), Market(kMarket, 10, 10)});
  StrategyRouter router;
  router.RegisterStrategy(kRoleMiner, rig.Strategy);
  router.RegisterStrategy(kRoleHauler, rig.Strategy);
  router.AssignRole(kShip, kRoleMiner);
  router.Notify(notice::ShipMoved{kShip, kHome, 10, 100});
  EXPECT_EQ(router.NextAction(kShip), Navigate(kRock));
  router.Notify(notice::ShipMoved{kShip, kRock, 10, 100});
  EXPECT_EQ(router.NextAction(kShip), Extract());
  router.Notify(notice::CargoChanged{kShip, true});
  EXPECT_EQ(router.NextAction(kShip), Navigate(kMarket));
}

// --- Founding a group -----------------------------------------------------------------

struct FoundCase {
  const char* Name;
  std::vector<nav::WaypointData> Waypoints;
  std::string At;                  // the ship's reported waypoint; empty: never reported
  std::vector<std::string> Taken;  // asteroids other groups already work
  // The group founded, or else the warning logged (level and attributes).
  std::string Asteroid, Market;
  int64_t TotalDistance = 0;
  std::string Warning;
  json WarningAttrs;
};

const FoundCase kFoundCases[] = {
    {"both legs exactly at the limit",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 180, 0), Market("X1-A-M1", 180, 180)},
     kHome,
     {},
     "X1-A-R1",
     "X1-A-M1",
     360},
    // 180.0028 units: just past the limit, although it rounds to 180.
    {"the flight out just over the limit",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 180, 1), Market("X1-A-M1", 180, 181)},
     kHome,
     {},
     "",
     "",
     0,
     "mining: no reachable asteroid-market pair found",
     {{"level", "WARN"}, {"ship", kShip}, {"location", kHome}}},
    {"the flight to market just over the limit",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 10, 0), Market("X1-A-M1", 190, 1)},
     kHome,
     {},
     "",
     "",
     0,
     "mining: no reachable asteroid-market pair found",
     {{"level", "WARN"}, {"ship", kShip}, {"location", kHome}}},
    // Listing order decides ties, whatever the symbols.
    {"equal totals: the earlier asteroid wins",
     {Market(kHome, 0, 0), Rock("X1-A-R9", 10, 0), Rock("X1-A-R1", 0, 10)},
     kHome,
     {},
     "X1-A-R9",
     kHome,
     20},
    {"equal totals: the earlier market wins",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 10, 0), Market("X1-A-M9", 20, 0),
      Market("X1-A-M1", 10, 10)},
     kHome,
     {},
     "X1-A-R1",
     "X1-A-M9",
     20},
    // Totals 110, 195.1, 100.5 and 10: the best pair is the last one met.
    {"the shortest trip over every pair",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 100, 0), Rock("X1-A-R2", 5, 0),
      Market("X1-A-M1", 100, 10), Market("X1-A-M2", 5, 5)},
     kHome,
     {},
     "X1-A-R2",
     "X1-A-M2",
     10},
    // 2.83 + 1 units: the total is cut to a whole number, not rounded.
    {"the logged total is truncated",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 2, 2), Market("X1-A-M1", 2, 3)},
     kHome,
     {},
     "X1-A-R1",
     "X1-A-M1",
     3},
    // From the ship at (-100, 0) R2 is closest; from the centre it would be R1.
    {"distances start at the ship's waypoint",
     {Plain("X1-A-FAR", -100, 0), Rock("X1-A-R1", 10, 0), Market("X1-A-M1", 10, 10),
      Rock("X1-A-R2", -90, 0), Market("X1-A-M2", -90, 10)},
     "X1-A-FAR",
     {},
     "X1-A-R2",
     "X1-A-M2",
     20},
    {"a ship at an unlisted waypoint counts from the centre",
     {Rock("X1-A-R1", 10, 0), Market("X1-A-M1", 10, 10), Rock("X1-A-R2", -90, 0),
      Market("X1-A-M2", -90, 10)},
     "X1-B-ELSEWHERE",
     {},
     "X1-A-R1",
     "X1-A-M1",
     20},
    {"a ship never located counts from the centre",
     {Rock("X1-A-R1", 170, 0), Market("X1-A-M1", 170, 10)},
     "",
     {},
     "X1-A-R1",
     "X1-A-M1",
     180},
    // An asteroid with a marketplace is no market; a gas giant with one is.
    {"asteroid kinds, and markets are not asteroids",
     {Plain(kHome, 0, 0), Rock("X1-A-E1", 0, 5, "ENGINEERED_ASTEROID"),
      Market("X1-A-E2", 0, 3, "ENGINEERED_ASTEROID"), Rock("X1-A-F1", 0, 10, "asteroid_field"),
      Market("X1-A-G1", 100, 0, "GAS_GIANT")},
     kHome,
     {},
     "X1-A-E2",
     "X1-A-G1",
     103},
    {"the type is compared in capitals",
     {Plain(kHome, 0, 0), Rock("X1-A-F1", 0, 10, "Asteroid_Field"), Market("X1-A-M1", 0, 20)},
     kHome,
     {},
     "X1-A-F1",
     "X1-A-M1",
     20},
    {"an asteroid another group works is passed over",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 5, 0), Rock("X1-A-R2", 50, 0), Market("X1-A-M1", 5, 5)},
     kHome,
     {"X1-A-R1"},
     "X1-A-R2",
     "X1-A-M1",
     95},
    {"every asteroid taken",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 5, 0), Market("X1-A-M1", 5, 5)},
     kHome,
     {"X1-A-R1"},
     "",
     "",
     0,
     "mining: no available asteroid for auto-group",
     {{"level", "WARN"}, {"ship", kShip}}},
    {"no asteroid and no market: the asteroid is missed first",
     {Plain(kHome, 0, 0)},
     kHome,
     {},
     "",
     "",
     0,
     "mining: no available asteroid for auto-group",
     {{"level", "WARN"}, {"ship", kShip}}},
    {"no market",
     {Plain(kHome, 0, 0), Rock("X1-A-R1", 5, 0)},
     kHome,
     {},
     "",
     "",
     0,
     "mining: no marketplace found for sell target",
     {{"level", "WARN"}, {"ship", kShip}}},
};

TEST(MiningStrategyTest, FoundsTheGroupWithTheShortestTrip) {
  for (const FoundCase& c : kFoundCases) {
    SCOPED_TRACE(c.Name);
    Rig rig(c.Waypoints);
    for (const auto& rock : c.Taken) {
      ASSERT_TRUE(rig.Registry.CreateGroup(taskgroup::kGroupMining, rock, "OTHER-" + rock, ""));
    }
    if (!c.At.empty()) rig.Strategy->SetShipLocation(kShip, c.At);

    auto action = rig.Strategy->NextAction(kShip);
    auto group = rig.Registry.GetGroupForShip(kShip);
    auto founded = rig.Records("mining: auto-created solo group");
    EXPECT_EQ(rig.Out->Lines().size(), 1u) << rig.Out->Text();
    if (c.Asteroid.empty()) {
      EXPECT_EQ(action, std::nullopt);
      EXPECT_FALSE(group);
      auto warned = rig.Records(c.Warning);
      ASSERT_EQ(warned.size(), 1u) << rig.Out->Text();
      EXPECT_EQ(Attrs(warned[0]), c.WarningAttrs);
      continue;
    }
    ASSERT_TRUE(group) << rig.Out->Text();
    EXPECT_EQ(group->Type, taskgroup::kGroupMining);
    EXPECT_EQ(group->LocationSymbol, c.Asteroid);
    EXPECT_EQ(group->ExtractorShipID, kShip);
    EXPECT_EQ(group->HaulerShipID, "");
    EXPECT_EQ(group->SellWaypoint, c.Market);
    EXPECT_EQ(action, Navigate(c.Asteroid));
    ASSERT_EQ(founded.size(), 1u) << rig.Out->Text();
    EXPECT_EQ(Attrs(founded[0]), (json{{"level", "INFO"},
                                       {"ship", kShip},
                                       {"asteroid", c.Asteroid},
                                       {"sell", c.Market},
                                       {"total_distance", c.TotalDistance}}));
    EXPECT_TRUE(rig.Registry.CheckConsistency());
  }
}

// Listing failures, and the asteroid taken between the look and the claim, leave the
// miner without a group and say why; the next request tries again.
TEST(MiningStrategyTest, FoundingFailuresAreLoggedAndRetried) {
  const std::vector<nav::WaypointData> world = {Plain(kHome, 0, 0), Rock(kRock, 5, 0),
                                                Market(kMarket, 5, 5)};
  struct Case {
    const char* Name;
    std::set<int> FailCalls;
    bool RockTakenMeanwhile;
    std::string Msg;
    json Attrs;
  } cases[] = {
      {"the listing fails",
       {1},
       false,
       "mining: failed to list waypoints for auto-group",
       {{"level", "WARN"}, {"error", "database is locked"}}},
      {"the second listing fails",
       {2},
       false,
       "mining: failed to list waypoints for auto-group",
       {{"level", "WARN"}, {"error", "database is locked"}}},
      {"the asteroid is claimed meanwhile",
       {},
       true,
       "mining: failed to auto-create group",
       {{"level", "WARN"},
        {"ship", kShip},
        {"error", "location X1-A-ROCK is already assigned to a group"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig(world);
    rig.Lister->fail_calls = c.FailCalls;
    // The second listing is the one made after the free asteroids were picked.
    if (c.RockTakenMeanwhile) {
      rig.Lister->before_call = [&rig](int call) {
        if (call == 2) (void)rig.Registry.CreateGroup(taskgroup::kGroupMining, kRock, "RIVAL", "");
      };
    }
    rig.Strategy->SetShipLocation(kShip, kHome);
    EXPECT_EQ(rig.Strategy->NextAction(kShip), std::nullopt);
    auto warned = rig.Records(c.Msg);
    ASSERT_EQ(warned.size(), 1u) << rig.Out->Text();
    EXPECT_EQ(Attrs(warned[0]), c.Attrs);
    EXPECT_FALSE(rig.Registry.GetGroupForShip(kShip));

    // Asked again, with the listing working (the rival keeps the asteroid).
    rig.Lister->fail_calls.clear();
    rig.Lister->before_call = nullptr;
    auto again = rig.Strategy->NextAction(kShip);
    if (c.RockTakenMeanwhile) {
      EXPECT_EQ(again, std::nullopt);
      EXPECT_EQ(rig.Records("mining: no available asteroid for auto-group").size(), 1u);
    } else {
      EXPECT_EQ(again, Navigate(kRock));
      EXPECT_EQ(rig.Records("mining: auto-created solo group").size(), 1u);
    }
  }
}

TEST(MiningStrategyTest, SecondMinerWithOneAsteroidGetsNone) {
  Rig rig({Plain(kHome, 0, 0), Rock(kRock, 5, 0), Market(kMarket, 5, 5)});
  rig.Strategy->SetShipLocation("M-1", kHome);
  rig.Strategy->SetShipLocation("M-2", kHome);
  EXPECT_EQ(rig.Strategy->NextAction("M-1"), Navigate(kRock));
  EXPECT_EQ(rig.Strategy->NextAction("M-2"), std::nullopt);
  auto warned = rig.Records("mining: no available asteroid for auto-group");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Attrs(warned[0]), (json{{"level", "WARN"}, {"ship", "M-2"}}));
  // The first miner keeps its group and is not founded a second one.
  EXPECT_EQ(rig.Strategy->NextAction("M-1"), Navigate(kRock));
  EXPECT_EQ(rig.Registry.ListGroups().size(), 1u);
  EXPECT_EQ(rig.Records("mining: auto-created solo group").size(), 1u);
}

// Before the home system is known, or without a waypoint cache, a miner quietly gets
// nothing; a hauler without a group gets nothing and no group, whatever is free.
TEST(MiningStrategyTest, NoFoundingWithoutSystemOrCacheOrForHaulers) {
  Rig rig({Plain(kHome, 0, 0), Rock(kRock, 5, 0), Market(kMarket, 5, 5)});
  MiningStrategy no_system(rig.Registry, rig.Lister, nullptr, obs::MemoryLogger(rig.Out),
                           std::stop_token{});
  MiningStrategy no_cache(rig.Registry, nullptr, nullptr, obs::MemoryLogger(rig.Out),
                          std::stop_token{});
  no_cache.SetSystemSymbol(kSystem);
  for (MiningStrategy* s : {&no_system, &no_cache}) {
    s->SetShipLocation(kShip, kHome);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s->NextAction(kShip), std::nullopt);
      s->Notify(notice::CargoChanged{kShip, true});
    }
  }

  rig.Strategy->SetShipRole("H-1", kRoleHauler);
  rig.Strategy->SetShipLocation("H-1", kHome);
  EXPECT_EQ(rig.Strategy->NextAction("H-1"), std::nullopt);
  EXPECT_EQ(rig.Lister->Calls(), 0);
  EXPECT_TRUE(rig.Registry.ListGroups().empty());
  EXPECT_TRUE(rig.Out->Lines().empty()) << rig.Out->Text();

  // Once it is a miner, it is founded a group like any miner.
  rig.Strategy->SetShipRole("H-1", kRoleMiner);
  EXPECT_EQ(rig.Strategy->NextAction("H-1"), Navigate(kRock));
}

// Many miners ask at once for fewer asteroids than they are: each asteroid goes to one
// miner, and a miner is only ever sent to its own asteroid or to the market.
TEST(MiningStrategyTest, ConcurrentMinersShareOutTheAsteroids) {
  constexpr int kMiners = 8;
  constexpr int kRocks = 5;
  std::vector<nav::WaypointData> world = {Plain(kHome, 0, 0), Market(kMarket, 0, 5)};
  for (int i = 0; i < kRocks; ++i) world.push_back(Rock("X1-A-R" + std::to_string(i), i, 0));
  Rig rig(world);
  std::vector<std::jthread> miners;
  for (int m = 0; m < kMiners; ++m) {
    miners.emplace_back([&rig, m] {
      const std::string ship = "M-" + std::to_string(m);
      rig.Strategy->SetShipRole(ship, kRoleMiner);
      for (int i = 0; i < 50; ++i) {
        rig.Strategy->SetShipLocation(ship, i % 2 ? kHome : kMarket);
        auto action = rig.Strategy->NextAction(ship);
        rig.Strategy->Notify(notice::CargoChanged{ship, i % 3 == 0});
        auto group = rig.Registry.GetGroupForShip(ship);
        if (!group) {
          EXPECT_EQ(action, std::nullopt);
        } else if (action && action->Type == ship::ActionType::kNavigate) {
          EXPECT_TRUE(action->Destination == group->LocationSymbol ||
                      action->Destination == kMarket)
              << action->Destination;
        }
      }
    });
  }
  miners.clear();
  auto groups = rig.Registry.ListGroups();
  ASSERT_EQ(groups.size(), size_t(kRocks));
  std::set<std::string> rocks, ships;
  for (const auto& g : groups) {
    rocks.insert(g.LocationSymbol);
    ships.insert(g.ExtractorShipID);
    EXPECT_EQ(g.SellWaypoint, kMarket);
  }
  EXPECT_EQ(rocks.size(), size_t(kRocks));
  EXPECT_EQ(ships.size(), size_t(kRocks));
  EXPECT_EQ(rig.Records("mining: auto-created solo group").size(), size_t(kRocks));
  EXPECT_TRUE(rig.Registry.CheckConsistency());
}

// Each phase has its name in logs and tests, and reads back from it.
TEST(MinePhaseTest, TextsRoundTrip) {
  const std::pair<MinePhase, std::string_view> kTexts[] = {
      {MinePhase::kGoToAsteroid, "GO_TO_ASTEROID"},
      {MinePhase::kExtract, "EXTRACT"},
      {MinePhase::kGoToSell, "GO_TO_SELL"},
      {MinePhase::kSell, "SELL"}};
  for (const auto& [phase, text] : kTexts) {
    EXPECT_EQ(ToText(phase), text);
    EXPECT_EQ(MinePhaseFromText(text), phase) << text;
  }
  EXPECT_EQ(MinePhaseFromText("SIPHON"), std::nullopt);
}

// --- Selling where it pays -------------------------------------------------------------

// Known prices by good and market, and a fuel price.
class FakeMarkets final : public MiningMarkets {
 public:
  std::map<std::string, int> Buyers(const std::string& good) override {
    auto it = Prices.find(good);
    return it == Prices.end() ? std::map<std::string, int>{} : it->second;
  }
  bool AnyKnown() override { return !Prices.empty(); }
  double FuelPrice() override { return Fuel; }
  std::map<std::string, std::map<std::string, int>> Prices;  // good -> market -> price
  double Fuel = 1;
};

TEST(SellStopTest, ChoosesByWhatTheHoldFetchesLessTheDetour) {
  // The rock at the origin; NEAR at 10, FAR at 100, OTHER at 30 the other way.
  const std::map<std::string, Spot> spots = {
      {"ROCK", {0, 0}}, {"NEAR", {10, 0}}, {"FAR", {100, 0}}, {"OTHER", {-30, 0}}};
  using Hold = std::vector<notice::CargoItem>;
  struct Case {
    const char* Name;
    Hold Cargo;
    std::map<std::string, std::map<std::string, int>> Buyers;
    double FuelPrice;
    std::string Want;  // empty: no stop
  };
  const Case cases[] = {
      {"the nearest buys nothing aboard",
       {{"IRON_ORE", 20}},
       {{"IRON_ORE", {{"FAR", 30}}}},
       1,
       "FAR"},
      {"two markets each buy part: the one the hold fetches more at",
       {{"IRON_ORE", 20}, {"COPPER_ORE", 20}},
       {{"IRON_ORE", {{"NEAR", 10}}}, {"COPPER_ORE", {{"OTHER", 50}}}},
       1,
       "OTHER"},
      {"a better price farther off loses to its fuel",
       {{"IRON_ORE", 10}},
       {{"IRON_ORE", {{"NEAR", 20}, {"FAR", 25}}}},
       1,
       "NEAR"},
      {"the same with cheap fuel wins",
       {{"IRON_ORE", 10}},
       {{"IRON_ORE", {{"NEAR", 20}, {"FAR", 25}}}},
       0.1,
       "FAR"},
      {"nothing aboard is bought anywhere",
       {{"ICE_WATER", 10}},
       {{"IRON_ORE", {{"NEAR", 20}}}},
       1,
       ""},
      {"a market whose place is unknown is skipped",
       {{"IRON_ORE", 10}},
       {{"IRON_ORE", {{"NOWHERE", 90}, {"NEAR", 20}}}},
       1,
       "NEAR"},
  };
  for (const auto& c : cases) {
    auto stop = BestSellStop(c.Cargo, c.Buyers, spots, "ROCK", "ROCK", c.FuelPrice);
    EXPECT_EQ(stop ? stop->Market : "", c.Want) << c.Name;
  }
  // From a market on the way back, the detour is what the second stop adds.
  auto second =
      BestSellStop({{"IRON_ORE", 10}}, {{"IRON_ORE", {{"OTHER", 20}}}}, spots, "NEAR", "ROCK", 1);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->FuelCost, (41 + 31 - 11) * 1.0);
  EXPECT_DOUBLE_EQ(second->Revenue, 200);
}

// A miner told of prices: what nobody buys goes overboard, the hold is sold good by
// good where it fetches most, the rest at a second market that pays for its detour.
struct PricedRig {
  PricedRig()
      : Lister(std::make_shared<FakeLister>(std::vector<nav::WaypointData>{
            Rock(kRock, 0, 0), Market(kMarket, 10, 0), Market("X1-A-FAR", 60, 0)})),
        Strategy(std::make_shared<MiningStrategy>(Registry, Lister, &Markets,
                                                  obs::MemoryLogger(Out), std::stop_token{})) {
    Strategy->SetSystemSymbol(kSystem);
    auto group = Registry.CreateGroup(taskgroup::kGroupMining, kRock, kShip, "");
    Registry.SetSellWaypoint(group->ID, kMarket);
    Markets.Prices = {{"IRON_ORE", {{kMarket, 20}}}, {"GOLD_ORE", {{"X1-A-FAR", 200}}}};
  }
  void Hold(std::vector<notice::CargoItem> items, int capacity = 40) {
    int units = 0;
    for (const auto& i : items) units += i.Units;
    Strategy->Notify(notice::CargoListed{kShip, std::move(items), units, capacity});
  }

  taskgroup::TaskGroupRegistry Registry;
  FakeMarkets Markets;
  std::shared_ptr<obs::MemoryOutput> Out = std::make_shared<obs::MemoryOutput>();
  std::shared_ptr<FakeLister> Lister;
  std::shared_ptr<MiningStrategy> Strategy;
};

Action Sell(const std::string& good, int units) {
  return {.Type = ship::ActionType::kSell, .Good = good, .Units = units};
}
Action Jettison(const std::string& good, int units) {
  return {.Type = ship::ActionType::kJettison, .Good = good, .Units = units};
}
const Action kGetMarket{.Type = ship::ActionType::kGetMarket};

TEST(MiningStrategyTest, SellsWhatItMinesWhereItPays) {
  PricedRig rig;
  auto& s = *rig.Strategy;
  s.SetShipLocation(kShip, kRock);
  rig.Hold({{"ICE_WATER", 5}});
  EXPECT_EQ(s.NextAction(kShip), Jettison("ICE_WATER", 5));  // no known market buys it
  rig.Hold({});
  EXPECT_EQ(s.NextAction(kShip), Extract());
  rig.Hold({{"IRON_ORE", 30}, {"GOLD_ORE", 10}});
  s.Notify(notice::CargoChanged{kShip, true});
  // Gold at the far market fetches 2000 less about 120 of fuel; iron here 600 less 22.
  EXPECT_EQ(s.NextAction(kShip), Navigate("X1-A-FAR"));
  s.SetShipLocation(kShip, "X1-A-FAR");
  EXPECT_EQ(s.NextAction(kShip), kGetMarket);
  EXPECT_EQ(s.NextAction(kShip), Sell("GOLD_ORE", 10));
  rig.Hold({{"IRON_ORE", 30}});
  // The iron goes to the market that buys it, on the way back: 600 for a detour of 0.
  EXPECT_EQ(s.NextAction(kShip), Navigate(kMarket));
  s.SetShipLocation(kShip, kMarket);
  EXPECT_EQ(s.NextAction(kShip), kGetMarket);
  EXPECT_EQ(s.NextAction(kShip), Sell("IRON_ORE", 30));
  rig.Hold({});
  EXPECT_EQ(s.NextAction(kShip), Navigate(kRock));
}

TEST(MiningStrategyTest, ASaleNotSeenIsNotAskedAgainAndTheTripGoesOn) {
  PricedRig rig;
  auto& s = *rig.Strategy;
  s.SetShipLocation(kShip, kRock);
  EXPECT_EQ(s.NextAction(kShip), Extract());
  rig.Hold({{"IRON_ORE", 40}});
  s.Notify(notice::CargoChanged{kShip, true});
  EXPECT_EQ(s.NextAction(kShip), Navigate(kMarket));
  s.SetShipLocation(kShip, kMarket);
  EXPECT_EQ(s.NextAction(kShip), kGetMarket);
  EXPECT_EQ(s.NextAction(kShip), Sell("IRON_ORE", 40));
  // The sale failed: the hold still holds it. Not asked again here; nothing else buys it.
  EXPECT_EQ(s.NextAction(kShip), Navigate(kRock));
  EXPECT_EQ(rig.Out->Text().find("mining: sale did not go through") != std::string::npos, true);
}

// A miner that starts with a full hold (a restart, or mining again after scouting)
// sells before it extracts.
TEST(MiningStrategyTest, AMinerStartingWithAFullHoldSellsFirst) {
  PricedRig rig;
  auto& s = *rig.Strategy;
  s.SetShipLocation(kShip, kRock);
  s.SetShipCargo(kShip, {{"IRON_ORE", 38}}, 38, 40);
  EXPECT_EQ(s.NextAction(kShip), Navigate(kMarket));

  // Scouting drops the trip; back as a miner it starts from what it carries.
  s.SetShipRole(kShip, kRoleScout);
  rig.Hold({{"IRON_ORE", 10}});
  s.SetShipRole(kShip, kRoleMiner);
  EXPECT_EQ(s.NextAction(kShip), Extract());
}

}  // namespace
}  // namespace strategy
