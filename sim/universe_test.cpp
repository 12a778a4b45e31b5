#include "src/universe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace sim {
namespace {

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
  return s.size() >= 6 && s.size() <= 7 && s.rfind("X1-", 0) == 0 && Letters(s, 3, 5) &&
         Digits(s, 5, s.size());
}

// <system>-C12: one letter and a number.
bool WaypointShape(const std::string& s, const std::string& system) {
  if (s.rfind(system + "-", 0) != 0) return false;
  size_t start = system.size() + 1;
  return Letters(s, start, start + 1) && Digits(s, start + 1, s.size());
}

int CountType(const Universe& u, const std::string& type) {
  return static_cast<int>(std::count_if(u.waypoints.begin(), u.waypoints.end(),
                                        [&](const Waypoint& w) { return w.type == type; }));
}

int CountTrait(const Universe& u, const std::string& trait) {
  return static_cast<int>(std::count_if(u.waypoints.begin(), u.waypoints.end(),
                                        [&](const Waypoint& w) { return w.HasTrait(trait); }));
}

bool SellsGood(const Universe& u, const std::string& waypoint, const std::string& good) {
  auto m = u.MarketAt(waypoint);
  if (!m) return false;
  for (const MarketGoodSpec& g : u.markets[*m].goods) {
    if (GoodCatalog()[static_cast<size_t>(g.good)].symbol == good) return true;
  }
  return false;
}

class SimUniverseSeeds : public ::testing::TestWithParam<uint64_t> {};

// The shape every universe must have for Halcyra to find work in it.
TEST_P(SimUniverseSeeds, HasTheHomeSystemHalcyraNeeds) {
  const Universe u = GenerateUniverse(GetParam());
  SCOPED_TRACE(u.system);
  EXPECT_TRUE(SystemShape(u.system));
  EXPECT_GE(u.waypoints.size(), 25u);
  EXPECT_LE(u.waypoints.size(), 40u);

  std::set<std::string> symbols;
  for (const Waypoint& w : u.waypoints) {
    EXPECT_TRUE(symbols.insert(w.symbol).second) << "duplicate " << w.symbol;
    EXPECT_TRUE(WaypointShape(w.symbol, u.system)) << w.symbol;
    EXPECT_LE(std::abs(w.x), 250);
    EXPECT_LE(std::abs(w.y), 250);
    if (!w.orbits.empty()) {
      const Waypoint* parent = u.FindWaypoint(w.orbits);
      ASSERT_NE(parent, nullptr);
      EXPECT_EQ(parent->x, w.x);
      EXPECT_EQ(parent->y, w.y);
      EXPECT_NE(std::find(parent->orbitals.begin(), parent->orbitals.end(), w.symbol),
                parent->orbitals.end());
    }
    if (w.SellsFuel()) {
      EXPECT_TRUE(SellsGood(u, w.symbol, "FUEL")) << w.symbol;
    }
    EXPECT_EQ(u.MarketAt(w.symbol).has_value(), w.HasTrait("MARKETPLACE")) << w.symbol;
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

  const Waypoint* hq = u.FindWaypoint(u.headquarters);
  ASSERT_NE(hq, nullptr);
  EXPECT_TRUE(hq->HasTrait("MARKETPLACE"));

  bool remote_asteroid = false;
  for (const Waypoint& a : u.waypoints) {
    if (a.type != "ASTEROID") continue;
    bool far = std::all_of(u.waypoints.begin(), u.waypoints.end(), [&](const Waypoint& m) {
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
  std::map<int, std::set<std::string>> exporters, importers;
  for (const MarketSpec& m : u.markets) {
    int exports = 0, imports = 0;
    std::set<int> seen;
    for (const MarketGoodSpec& g : m.goods) {
      EXPECT_TRUE(seen.insert(g.good).second) << m.waypoint << " lists a good twice";
      EXPECT_GE(g.trade_volume, 10);
      if (g.type == TradeType::kExport) {
        ++exports;
        exporters[g.good].insert(m.waypoint);
      }
      if (g.type == TradeType::kImport) {
        ++imports;
        importers[g.good].insert(m.waypoint);
      }
    }
    const Waypoint* w = u.FindWaypoint(m.waypoint);
    ASSERT_NE(w, nullptr);
    if (w->type != "FUEL_STATION") {
      EXPECT_GE(exports, 1) << m.waypoint;
      EXPECT_GE(imports, 1) << m.waypoint;
    }
  }
  for (const auto& [good, where] : exporters) {
    const std::string& symbol = GoodCatalog()[static_cast<size_t>(good)].symbol;
    if (symbol == "FUEL") continue;
    EXPECT_FALSE(importers[good].empty()) << symbol << " is exported but imported nowhere";
  }
  for (const char* raw : {"IRON_ORE", "COPPER_ORE", "QUARTZ_SAND", "ICE_WATER", "LIQUID_HYDROGEN"}) {
    EXPECT_FALSE(importers[*GoodIndex(raw)].empty()) << raw;
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, SimUniverseSeeds, ::testing::Range<uint64_t>(1, 41));

TEST(SimUniverse, SameSeedSameUniverseOtherSeedOther) {
  auto digest = [](const Universe& u) {
    std::string out = u.system + u.headquarters;
    for (const Waypoint& w : u.waypoints) {
      out += w.symbol + w.type + std::to_string(w.x) + "," + std::to_string(w.y);
      for (const std::string& t : w.traits) out += t;
    }
    for (const MarketSpec& m : u.markets) {
      for (const MarketGoodSpec& g : m.goods) {
        out += std::to_string(g.good) + std::to_string(g.base_purchase) + std::to_string(g.rest);
      }
    }
    return out;
  };
  EXPECT_EQ(digest(GenerateUniverse(7)), digest(GenerateUniverse(7)));
  EXPECT_NE(digest(GenerateUniverse(7)), digest(GenerateUniverse(8)));
}

}  // namespace
}  // namespace sim
