/*
 * Generates universes from many seeds and checks the rules that the rest of the simulation builds
 * on. The helpers test the shape of symbols and count or look up waypoints and goods; the two
 * parameterized tests then run once for each seed, one on the map and one on the markets. A last
 * test compares text digests to show that the seed alone decides the result.
 */
#include "src/universe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace sim {
namespace {

// Checks the half-open range [from, to). An empty range is refused, so a missing part of a symbol
// does not pass.
bool Letters(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (s[i] < 'A' || s[i] > 'Z') return false;
  }
  return to > from;
}

bool Digits(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return to > from;
}

// X1-AB12: two letters and one or two digits.
bool SystemShape(const std::string& s) {
  // The length is tested first, so the fixed positions after it exist: "X1-AB1" has 6 characters
  // and "X1-AB12" has 7.
  return s.size() >= 6 && s.size() <= 7 && s.rfind("X1-", 0) == 0 && Letters(s, 3, 5) &&
         Digits(s, 5, s.size());
}

// <system>-C12: one letter and a number.
bool WaypointShape(const std::string& s, const std::string& system) {
  if (s.rfind(system + "-", 0) != 0) return false;
  size_t start = system.size() + 1;
  // For system "X1-AB12" start is 8, so "X1-AB12-C12" has its letter at 8 and its digits from 9.
  // If nothing follows the dash, s[start] is the terminating null, Letters fails and Digits is not
  // asked.
  return Letters(s, start, start + 1) && Digits(s, start + 1, s.size());
}

int CountType(const Universe& u, const std::string& type) {
  return static_cast<int>(std::count_if(u.Waypoints.begin(), u.Waypoints.end(),
                                        [&](const Waypoint& w) { return w.Type == type; }));
}

int CountTrait(const Universe& u, const std::string& trait) {
  return static_cast<int>(std::count_if(u.Waypoints.begin(), u.Waypoints.end(),
                                        [&](const Waypoint& w) { return w.HasTrait(trait); }));
}

// Being listed is enough, whether the good is an export, an import or an exchange good. A waypoint
// without a market sells nothing.
bool SellsGood(const Universe& u, const std::string& waypoint, const std::string& good) {
  auto m = u.MarketAt(waypoint);
  if (!m) return false;
  for (const MarketGoodSpec& g : u.Markets[*m].Goods) {
    if (GoodCatalog()[static_cast<size_t>(g.Good)].Symbol == good) return true;
  }
  return false;
}

class SimUniverseSeeds : public ::testing::TestWithParam<uint64_t> {};

// The shape every universe must have for Halcyra to find work in it.
TEST_P(SimUniverseSeeds, HasTheHomeSystemHalcyraNeeds) {
  const Universe u = GenerateUniverse(GetParam());
  // Names the system in each failure message below.
  SCOPED_TRACE(u.System);
  EXPECT_TRUE(SystemShape(u.System));
  EXPECT_GE(u.Waypoints.size(), 25u);
  EXPECT_LE(u.Waypoints.size(), 40u);

  std::set<std::string> symbols;
  for (const Waypoint& w : u.Waypoints) {
    EXPECT_TRUE(symbols.insert(w.Symbol).second) << "duplicate " << w.Symbol;
    EXPECT_TRUE(WaypointShape(w.Symbol, u.System)) << w.Symbol;
    EXPECT_LE(std::abs(w.X), 250);
    EXPECT_LE(std::abs(w.Y), 250);
    if (!w.Orbits.empty()) {
      const Waypoint* parent = u.FindWaypoint(w.Orbits);
      // Fatal, because the parent is dereferenced right after.
      ASSERT_NE(parent, nullptr);
      EXPECT_EQ(parent->X, w.X);
      EXPECT_EQ(parent->Y, w.Y);
      // The link has to hold in both directions: the child names its parent and the parent lists
      // the child.
      EXPECT_NE(std::find(parent->Orbitals.begin(), parent->Orbitals.end(), w.Symbol),
                parent->Orbitals.end());
    }
    if (w.SellsFuel()) {
      // SellsFuel can be true through a trait alone, so this also demands that such a waypoint has
      // a market.
      EXPECT_TRUE(SellsGood(u, w.Symbol, "FUEL")) << w.Symbol;
    }
    EXPECT_EQ(u.MarketAt(w.Symbol).has_value(), w.HasTrait("MARKETPLACE")) << w.Symbol;
  }

  EXPECT_GE(CountType(u, "ASTEROID"), 3);
  for (const char* type : {"PLANET", "MOON", "ORBITAL_STATION", "ENGINEERED_ASTEROID", "GAS_GIANT",
                           "FUEL_STATION", "JUMP_GATE"}) {
    EXPECT_GE(CountType(u, type), 1) << type;
  }
  EXPECT_GE(CountTrait(u, "MARKETPLACE"), 10);
  EXPECT_LE(CountTrait(u, "MARKETPLACE"), 14);
  EXPECT_GE(CountTrait(u, "SHIPYARD"), 2);
  EXPECT_LE(CountTrait(u, "SHIPYARD"), 3);

  const Waypoint* hq = u.FindWaypoint(u.Headquarters);
  ASSERT_NE(hq, nullptr);
  EXPECT_TRUE(hq->HasTrait("MARKETPLACE"));

  bool remote_asteroid = false;
  for (const Waypoint& a : u.Waypoints) {
    if (a.Type != "ASTEROID") continue;
    // Waypoints without a marketplace pass at once, so this is true only for an asteroid more than
    // 180 away from every marketplace. One such asteroid is enough.
    bool far = std::all_of(u.Waypoints.begin(), u.Waypoints.end(), [&](const Waypoint& m) {
      return !m.HasTrait("MARKETPLACE") || Distance(a, m) > 180;
    });
    remote_asteroid = remote_asteroid || far;
  }
  EXPECT_TRUE(remote_asteroid);
}

// Every good a market sells to ships can be sold on elsewhere, so trade routes exist,
// and every market has something to sell and something to buy.
TEST_P(SimUniverseSeeds, MarketsFormTradeRoutes) {
  const Universe u = GenerateUniverse(GetParam());
  // Maps a good's catalogue index to the waypoints that export or import it.
  std::map<int, std::set<std::string>> exporters, importers;
  for (const MarketSpec& m : u.Markets) {
    int exports = 0, imports = 0;
    std::set<int> seen;
    for (const MarketGoodSpec& g : m.Goods) {
      // With each good listed once per market, a good's importer is a different listing from its
      // exporter, which gives the trade route tested below.
      EXPECT_TRUE(seen.insert(g.Good).second) << m.Waypoint << " lists a good twice";
      EXPECT_GE(g.TradeVolume, 10);
      if (g.Type == TradeType::kExport) {
        ++exports;
        exporters[g.Good].insert(m.Waypoint);
      }
      if (g.Type == TradeType::kImport) {
        ++imports;
        importers[g.Good].insert(m.Waypoint);
      }
    }
    const Waypoint* w = u.FindWaypoint(m.Waypoint);
    ASSERT_NE(w, nullptr);
    // Fuel stations are exempt: they need neither an export nor an import.
    if (w->Type != "FUEL_STATION") {
      EXPECT_GE(exports, 1) << m.Waypoint;
      EXPECT_GE(imports, 1) << m.Waypoint;
    }
  }
  for (const auto& [good, where] : exporters) {
    const std::string& symbol = GoodCatalog()[static_cast<size_t>(good)].Symbol;
    if (symbol == "FUEL") continue;
    // For a good nobody imports, operator[] adds an empty set, which then fails the check as
    // intended.
    EXPECT_FALSE(importers[good].empty()) << symbol << " is exported but imported nowhere";
  }
  for (const char* raw :
       {"IRON_ORE", "COPPER_ORE", "QUARTZ_SAND", "ICE_WATER", "LIQUID_HYDROGEN"}) {
    EXPECT_FALSE(importers[*GoodIndex(raw)].empty()) << raw;
  }
}

// The end of the range is excluded, so seeds 1 to 40 are run.
INSTANTIATE_TEST_SUITE_P(Sim, SimUniverseSeeds, ::testing::Range<uint64_t>(1, 41));

TEST(SimUniverse, SameSeedSameUniverseOtherSeedOther) {
  // Joins places, traits, goods, base prices and resting levels in their stored order, so a
  // changed order counts as a difference too. Trade volumes, spreads and activities are not
  // covered.
  auto digest = [](const Universe& u) {
    std::string out = u.System + u.Headquarters;
    for (const Waypoint& w : u.Waypoints) {
      out += w.Symbol + w.Type + std::to_string(w.X) + "," + std::to_string(w.Y);
      for (const std::string& t : w.Traits) out += t;
    }
    for (const MarketSpec& m : u.Markets) {
      for (const MarketGoodSpec& g : m.Goods) {
        out += std::to_string(g.Good) + std::to_string(g.BasePurchase) + std::to_string(g.Rest);
      }
    }
    return out;
  };
  EXPECT_EQ(digest(GenerateUniverse(7)), digest(GenerateUniverse(7)));
  EXPECT_NE(digest(GenerateUniverse(7)), digest(GenerateUniverse(8)));
}

}  // namespace
}  // namespace sim
