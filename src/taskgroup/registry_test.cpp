#include "taskgroup/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace taskgroup {
namespace {

using namespace std::chrono_literals;

// Checks the registry's tables agree, both as it checks itself and as its answers show:
// each listed group is found through its location and through each ship it names.
void ExpectAgrees(const TaskGroupRegistry& reg) {
  auto consistent = reg.CheckConsistency();
  EXPECT_TRUE(consistent) << consistent.error().Message();
  for (const auto& g : reg.ListGroups()) {
    EXPECT_TRUE(reg.IsLocationOccupied(g.LocationSymbol)) << g.LocationSymbol;
    for (const std::string& ship : {g.ExtractorShipID, g.HaulerShipID}) {
      if (ship.empty()) continue;
      auto found = reg.GetGroupForShip(ship);
      ASSERT_TRUE(found) << ship;
      EXPECT_EQ(*found, g) << ship;
    }
  }
}

ExtractionGroup MustCreate(TaskGroupRegistry& reg, const std::string& location,
                           const std::string& extractor, const std::string& hauler = "") {
  auto g = reg.CreateGroup(kGroupMining, location, extractor, hauler);
  EXPECT_TRUE(g) << g.error().Message();
  return g ? *g : ExtractionGroup{};
}

bool LooksLikeUUID(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;  // 9th, 14th, 19th, 24th
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

TEST(TaskGroupRegistryTest, CreatedGroupIsFoundByItsShipsAndLocation) {
  TaskGroupRegistry reg;
  ExtractionGroup a = MustCreate(reg, "X1-A-B1", "MINER-1", "HAULER-1");
  ExtractionGroup b = MustCreate(reg, "X1-A-B2", "MINER-2");
  ExpectAgrees(reg);

  EXPECT_TRUE(LooksLikeUUID(a.ID)) << a.ID;
  EXPECT_TRUE(LooksLikeUUID(b.ID)) << b.ID;
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.Type, kGroupMining);
  EXPECT_EQ(a.LocationSymbol, "X1-A-B1");
  EXPECT_EQ(a.ExtractorShipID, "MINER-1");
  EXPECT_EQ(a.HaulerShipID, "HAULER-1");
  EXPECT_FALSE(a.ExtractorCargoFull || a.HaulerReady);
  EXPECT_TRUE(a.ActiveSurvey.empty() && a.SellWaypoint.empty());

  EXPECT_EQ(reg.GetGroupForShip("HAULER-1"), a);
  EXPECT_EQ(reg.GetGroupForShip("MINER-2"), b);
  // A solo group maps only its extractor: nobody, not even "", is its hauler.
  EXPECT_FALSE(reg.GetGroupForShip(""));
  EXPECT_FALSE(reg.GetGroupForShip("HAULER-2"));
  EXPECT_FALSE(reg.IsLocationOccupied("X1-A-B3"));
  EXPECT_EQ(reg.ListGroups().size(), 2u);
}

TEST(TaskGroupRegistryTest, OccupiedLocationIsRefusedAndNothingChanges) {
  TaskGroupRegistry reg;
  ExtractionGroup a = MustCreate(reg, "X1-A-B1", "MINER-1");
  auto again = reg.CreateGroup(kGroupMining, "X1-A-B1", "MINER-2", "HAULER-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "location X1-A-B1 is already assigned to a group");
  EXPECT_EQ(reg.ListGroups(), std::vector<ExtractionGroup>{a});
  EXPECT_FALSE(reg.GetGroupForShip("MINER-2"));
  EXPECT_FALSE(reg.GetGroupForShip("HAULER-2"));
  ExpectAgrees(reg);
}

TEST(TaskGroupRegistryTest, SignalsSurveyAndSellWaypoint) {
  TaskGroupRegistry reg;
  ExtractionGroup g = MustCreate(reg, "X1-A-B1", "MINER-1", "HAULER-1");
  const core::TimePoint expiry = core::TimePoint{} + 1000h;

  // Ships without a group answer false and change nothing.
  reg.SignalHaulerReady("STRANGER");
  EXPECT_FALSE(reg.IsHaulerReady("STRANGER"));
  EXPECT_FALSE(reg.IsExtractorCargoFull("STRANGER"));
  EXPECT_FALSE(reg.IsHaulerReady("MINER-1"));

  // The hauler's signal is its group's: the extractor sees it too.
  reg.SignalHaulerReady("HAULER-1");
  EXPECT_TRUE(reg.IsHaulerReady("MINER-1"));
  EXPECT_FALSE(reg.IsExtractorCargoFull("MINER-1"));

  // Unknown group IDs change nothing.
  const auto before = reg.ListGroups();
  reg.SetSurvey("no-such-group", "SIG", expiry);
  reg.SetSellWaypoint("no-such-group", "X1-A-M1");
  reg.ClearSignals("no-such-group");
  EXPECT_EQ(reg.ListGroups(), before);

  reg.SetSurvey(g.ID, "SIG-1", expiry);
  reg.SetSellWaypoint(g.ID, "X1-A-M1");
  reg.ClearSignals(g.ID);
  auto now = reg.GetGroupForShip("MINER-1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->ActiveSurvey, "SIG-1");
  EXPECT_EQ(now->SurveyExpiresAt, expiry);
  EXPECT_EQ(now->SellWaypoint, "X1-A-M1");
  EXPECT_FALSE(now->HaulerReady);
  EXPECT_FALSE(now->ExtractorCargoFull);
  EXPECT_FALSE(reg.IsHaulerReady("HAULER-1"));
  ExpectAgrees(reg);
}

TEST(TaskGroupRegistryTest, HandsOutCopies) {
  TaskGroupRegistry reg;
  ExtractionGroup g = MustCreate(reg, "X1-A-B1", "MINER-1");
  g.SellWaypoint = "X1-A-M1";
  auto listed = reg.ListGroups();
  listed[0].HaulerReady = true;
  auto found = reg.GetGroupForShip("MINER-1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->SellWaypoint.empty());
  EXPECT_FALSE(found->HaulerReady);
}

// A ship belongs to one group: joining a new group takes it out of the old one, and
// the old group still holds its location.
TEST(TaskGroupRegistryTest, ShipJoiningANewGroupLeavesItsOldOne) {
  TaskGroupRegistry reg;
  ExtractionGroup old = MustCreate(reg, "X1-A-B1", "MINER-1", "HAULER-1");
  ExtractionGroup moved = MustCreate(reg, "X1-A-B2", "HAULER-1", "MINER-1");
  ExpectAgrees(reg);
  EXPECT_EQ(reg.GetGroupForShip("MINER-1")->ID, moved.ID);
  EXPECT_EQ(reg.GetGroupForShip("HAULER-1")->ID, moved.ID);
  EXPECT_TRUE(reg.IsLocationOccupied("X1-A-B1"));
  for (const auto& g : reg.ListGroups()) {
    if (g.ID != old.ID) continue;
    EXPECT_TRUE(g.ExtractorShipID.empty());
    EXPECT_TRUE(g.HaulerShipID.empty());
  }
  // A ship that is both extractor and hauler of its group.
  MustCreate(reg, "X1-A-B3", "MINER-3", "MINER-3");
  ExpectAgrees(reg);
}

// A long random run of every operation over a few ships and locations, so ships move
// between groups and locations clash; the tables must agree after each step.
TEST(TaskGroupRegistryTest, TablesAgreeAfterEveryOperation) {
  TaskGroupRegistry reg;
  std::mt19937 rng(7);
  auto pick = [&](const char* prefix, int n) {
    return std::string(prefix) + std::to_string(std::uniform_int_distribution<>(0, n - 1)(rng));
  };
  std::set<std::string> ids;
  int created = 0;
  for (int step = 0; step < 3000; ++step) {
    auto groups = reg.ListGroups();
    const std::string some_id = groups.empty() ? "none" : groups[rng() % groups.size()].ID;
    switch (rng() % 6) {
      case 0:
      case 1: {
        const std::string hauler = rng() % 2 ? pick("S", 8) : "";
        const std::string location = pick("W", 12);
        const bool occupied = reg.IsLocationOccupied(location);
        auto g = reg.CreateGroup(kGroupMining, location, pick("S", 8), hauler);
        ASSERT_EQ(bool(g), !occupied) << step;
        if (g) {
          ++created;
          ids.insert(g->ID);
        }
        break;
      }
      case 2:
        reg.SignalHaulerReady(pick("S", 9));
        break;
      case 3:
        reg.ClearSignals(some_id);
        break;
      case 4:
        reg.SetSurvey(some_id, pick("SIG", 5), core::TimePoint{} + 1h);
        break;
      case 5:
        reg.SetSellWaypoint(some_id, pick("M", 3));
        break;
    }
    ExpectAgrees(reg);
    if (HasFatalFailure() || HasFailure()) FAIL() << "after step " << step;
  }
  EXPECT_EQ(reg.ListGroups().size(), 12u);  // every location ends up taken
  EXPECT_EQ(int(ids.size()), created);
}

// Many threads found groups (several aiming at the same locations), signal and read
// at once. Each location is won exactly once and the tables agree at the end.
TEST(TaskGroupRegistryTest, ConcurrentUse) {
  TaskGroupRegistry reg;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  constexpr int kLocations = 40;
  std::atomic<int> won{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string ship = "S" + std::to_string(t) + "-" + std::to_string(i % 7);
        const std::string location = "W" + std::to_string((i * 7 + t) % kLocations);
        if (auto g = reg.CreateGroup(kGroupMining, location, ship, i % 3 ? "" : ship + "H")) {
          won.fetch_add(1);
          reg.SetSellWaypoint(g->ID, "M" + std::to_string(t));
          reg.SetSurvey(g->ID, "SIG", core::TimePoint{} + std::chrono::seconds(i));
        }
        reg.SignalHaulerReady(ship + "H");
        (void)reg.IsHaulerReady(ship);
        (void)reg.IsExtractorCargoFull(ship);
        if (auto mine = reg.GetGroupForShip(ship)) reg.ClearSignals(mine->ID);
        (void)reg.IsLocationOccupied(location);
        (void)reg.ListGroups();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(won.load(), kLocations);
  auto groups = reg.ListGroups();
  ASSERT_EQ(groups.size(), size_t(kLocations));
  std::set<std::string> locations;
  for (const auto& g : groups) locations.insert(g.LocationSymbol);
  EXPECT_EQ(locations.size(), size_t(kLocations));
  ExpectAgrees(reg);
}

}  // namespace
}  // namespace taskgroup
