/*
 * Checks how waypoints are built from the game's listing, stored and read back. The trait mapping
 * is tested without a database; the fixture tests seed through the write queue, then read through
 * the cache or inspect columns with plain SQL. SQL also sets up states that Seed does not produce,
 * such as damaged traits or a dropped table. GoogleTest builds a new fixture for each test, so no
 * rows carry over from one to the next.
 */
#include "nav/waypoint_cache.h"

#include <gtest/gtest.h>

#include "nav/testing/world_db.h"

namespace nav {
namespace {

using testing::Wp;

// Keeps the order of its input, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> Symbols(const std::vector<WaypointData>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.Symbol);
  return out;
}

// Symbol, system and coordinates are fixed, and the mapping test expects exactly these. Each
// trait's name differs from its symbol, so copying the wrong field would show up in the comparison
// of Traits.
api::Waypoint GameWaypoint(const std::string& type, std::vector<std::string> traits) {
  api::Waypoint wp;
  wp.Symbol = "X1-A-B2";
  wp.SystemSymbol = "X1-A";
  wp.Type = type;
  wp.X = -7;
  wp.Y = 12;
  for (auto& t : traits) wp.Traits.push_back({t, "name of " + t});
  return wp;
}

TEST(WaypointDataFromTest, TraitsDecideMarketAndFuel) {
  struct Case {
    std::string Type;
    std::vector<std::string> Traits;
    bool Market, Fuel;
  };
  const Case cases[] = {
      {"PLANET", {"FUELED"}, false, true},
      {"PLANET", {"SHIPYARD", "MARKETPLACE"}, true, false},
      {"PLANET", {"MARKETPLACE", "FUEL_STATION"}, true, true},
      // The type says fuel station, but no trait does.
      {"FUEL_STATION", {}, false, false},
  };
  for (const Case& c : cases) {
    WaypointData w = WaypointDataFrom(GameWaypoint(c.Type, c.Traits));
    // Adds the type and traits to a failure message, since the expectations are shared by all
    // cases.
    SCOPED_TRACE(c.Type + " " + ::testing::PrintToString(c.Traits));
    EXPECT_EQ(w.Symbol, "X1-A-B2");
    EXPECT_EQ(w.SystemSymbol, "X1-A");
    EXPECT_EQ(w.Type, c.Type);
    EXPECT_EQ(w.X, -7);
    EXPECT_EQ(w.Y, 12);
    EXPECT_EQ(w.Traits, c.Traits);
    EXPECT_EQ(w.HasMarketplace, c.Market);
    EXPECT_EQ(w.HasFuelStation, c.Fuel);
  }
}

class WaypointCacheTest : public ::testing::Test {
 protected:
  testing::WorldDB world_{core::RealClock()};
  // Must stay below world_: members are initialized in declaration order, and this binds to a
  // cache that world_ owns.
  WaypointCache& cache_ = world_.Cache();
};

TEST_F(WaypointCacheTest, SeededWaypointsReadBackInSymbolOrder) {
  WaypointData fueled = WaypointDataFrom(GameWaypoint("PLANET", {"FUELED"}));
  WaypointData station_type = Wp("X1-A-C3", 1, 1);
  station_type.Type = "FUEL_STATION";
  WaypointData bare = Wp("X1-A-A1", 0, 0);  // no traits at all
  // Seeded as Z9, B2, C3, A1, so the ascending order below cannot come from insertion order. The
  // X1-B waypoint has both market and fuel and would appear in either list if the system were not
  // filtered.
  world_.Seed({Wp("X1-A-Z9", 5, 5, /*market=*/true), fueled, station_type, bare,
               Wp("X1-B-A1", 0, 0, true, true, "X1-B")});

  auto all = cache_.ListBySystem({}, "X1-A");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Symbols(*all), (std::vector<std::string>{"X1-A-A1", "X1-A-B2", "X1-A-C3", "X1-A-Z9"}));
  // Index 1 is B2. Comparing whole records covers type, coordinates, traits and both flags in one
  // step.
  EXPECT_EQ((*all)[1], fueled);

  // A marketplace without fuel still counts; the fuel-station type alone does not.
  auto refuel = cache_.GetRefuelPoints({}, "X1-A");
  ASSERT_TRUE(refuel) << refuel.error().Message();
  EXPECT_EQ(Symbols(*refuel), (std::vector<std::string>{"X1-A-B2", "X1-A-Z9"}));

  // Looks at the stored text itself, because "null" and "[]" would both read back as an empty
  // list.
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM waypoints WHERE symbol = 'X1-A-A1' AND "
                            "traits = 'null' AND reset_id = 'test'"),
            1);
  auto got = cache_.GetWaypoint({}, "X1-A-A1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, bare);
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM waypoints WHERE symbol = 'X1-A-Z9' AND "
                            "traits = '[\"MARKETPLACE\"]' AND has_marketplace = 1"),
            1);
}

TEST_F(WaypointCacheTest, SeedingAgainReplacesTheRow) {
  world_.Seed({Wp("X1-A-A1", 0, 0, true)});
  // Differs from the first version in coordinates, traits and both flags, so a column left over
  // from the old row would break the equality below.
  WaypointData later = Wp("X1-A-A1", 3, 4, false, true);
  // Calls the cache directly to pass a different label; the fixture's Seed writes "test".
  ASSERT_TRUE(cache_.Seed({}, {later}, "bootstrap"));
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM waypoints"), 1);
  EXPECT_EQ(*cache_.GetWaypoint({}, "X1-A-A1"), later);
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM waypoints WHERE reset_id = 'bootstrap'"), 1);
}

TEST_F(WaypointCacheTest, DamagedTraitsReadAsNone) {
  world_.Seed({Wp("X1-A-A1", 0, 0, true), Wp("X1-A-A2", 0, 0, true), Wp("X1-A-A3", 0, 0, true),
               Wp("X1-A-A4", 0, 0, true)});
  // Three kinds of damage: an array cut off before its end, a valid array whose items are not
  // strings, and valid JSON that is not an array.
  world_.Exec("UPDATE waypoints SET traits = '[\"MARKETPLACE\",' WHERE symbol = 'X1-A-A1'");
  world_.Exec("UPDATE waypoints SET traits = '[1, 2]' WHERE symbol = 'X1-A-A2'");
  world_.Exec("UPDATE waypoints SET traits = '{\"a\": 1}' WHERE symbol = 'X1-A-A3'");
  // Nested past what any stored list holds: refused before the parser recurses.
  world_.Exec("UPDATE waypoints SET traits = '" + std::string(200000, '[') +
              std::string(200000, ']') + "' WHERE symbol = 'X1-A-A4'");
  auto all = cache_.ListBySystem({}, "X1-A");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 4u);
  for (const auto& w : *all) {
    EXPECT_TRUE(w.Traits.empty()) << w.Symbol;
    EXPECT_TRUE(w.HasMarketplace) << w.Symbol;  // the flag column still holds
  }
}

TEST_F(WaypointCacheTest, MissingWaypointIsNoRows) {
  auto got = cache_.GetWaypoint({}, "X1-A-NOPE");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), db::kErrNoRows));
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // wording of the cause open.
  EXPECT_EQ(got.error().Message().rfind("get waypoint X1-A-NOPE: ", 0), 0u)
      << got.error().Message();
  // A system without rows is a successful, empty list, unlike a single missing waypoint, which is
  // an error.
  EXPECT_TRUE(cache_.ListBySystem({}, "X1-NONE")->empty());
}

TEST_F(WaypointCacheTest, FirstBadWaypointEndsTheSeed) {
  WaypointData bad = Wp("X1-A-BAD", 0, 0);
  bad.Traits = {"\xff\xfe"};  // not UTF-8: cannot be written as JSON
  // Calls the cache directly because the fixture's Seed would report the expected failure as a
  // failure of the test. C1 is valid, so its absence below shows that the operation stopped at the
  // bad waypoint and did not skip it.
  auto r = cache_.Seed({}, {Wp("X1-A-A1", 0, 0), bad, Wp("X1-A-C1", 0, 0)}, "test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("marshal traits for X1-A-BAD: ", 0), 0u)
      << r.error().Message();
  // Each statement commits on its own: the waypoint before the bad one stays written.
  EXPECT_EQ(Symbols(*cache_.ListBySystem({}, "X1-A")), std::vector<std::string>{"X1-A-A1"});
}

TEST_F(WaypointCacheTest, DatabaseErrorsNameTheOperation) {
  // Without the table every query on it fails, which lets one test reach the error path of the
  // upsert and of both list reads.
  world_.Exec("DROP TABLE waypoints");
  // This waypoint has no traits, so encoding succeeds and the error comes from the upsert.
  auto seed = cache_.Seed({}, {Wp("X1-A-A1", 0, 0)}, "test");
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().Message().rfind("upsert waypoint X1-A-A1: ", 0), 0u)
      << seed.error().Message();
  auto list = cache_.ListBySystem({}, "X1-A");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message().rfind("list waypoints for system X1-A: ", 0), 0u)
      << list.error().Message();
  auto refuel = cache_.GetRefuelPoints({}, "X1-A");
  ASSERT_FALSE(refuel);
  EXPECT_EQ(refuel.error().Message().rfind("get refuel waypoints for system X1-A: ", 0), 0u)
      << refuel.error().Message();
}

}  // namespace
}  // namespace nav
