// The fixed part of a kosmara-sim universe: one home system with its waypoints, the
// catalogue of trade goods and the layout of every market (which goods it exports,
// imports and exchanges, and at what resting prices). It is generated once from a
// seed, never changes afterwards and is shared read-only by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

struct Trait {
  std::string Symbol;
  std::string Name;
  std::string Description;
};

struct Waypoint {
  std::string Symbol;  // SECTOR-SYSTEM-WAYPOINT
  std::string Type;
  int X = 0;
  int Y = 0;
  std::vector<std::string> Traits;    // trait symbols, in listing order
  std::vector<std::string> Orbitals;  // symbols of the waypoints that orbit this one
  std::string Orbits;                 // the waypoint this one orbits, or empty

  bool HasTrait(std::string_view trait) const;
  // A marketplace, or a waypoint with the trait FUEL_STATION or FUELED.
  bool SellsFuel() const;
};

struct GoodInfo {
  std::string Symbol;
  std::string Name;
  std::string Description;
  int BasePrice = 0;  // credits per unit at a market that neither lacks nor floods it
};

enum class TradeType { kExport, kImport, kExchange };
std::string_view TradeTypeName(TradeType t);

// One good at one market, as laid out at generation.
struct MarketGoodSpec {
  int Good = 0;  // index into GoodCatalog()
  TradeType Type = TradeType::kExchange;
  int TradeVolume = 10;
  int BasePurchase = 1;  // purchase price (what a buyer pays) at the resting level
  double Spread = 0.08;  // the sell price is this fraction below the purchase price
  double Rest = 0.0;     // resting price deviation the market drifts back to
  std::string Activity;  // empty for exchange goods
};

struct MarketSpec {
  std::string Waypoint;
  std::vector<MarketGoodSpec> Goods;
};

struct Universe {
  uint64_t Seed = 0;
  std::string Sector;      // "X1"
  std::string System;      // "X1-KQ7"
  std::string SystemType;  // star type
  int SystemX = 0;
  int SystemY = 0;
  std::string Headquarters;  // waypoint where new agents start
  std::vector<Waypoint> Waypoints;
  std::vector<MarketSpec> Markets;

  const Waypoint* FindWaypoint(std::string_view symbol) const;
  // Index of the market at a waypoint, if it has one.
  std::optional<size_t> MarketAt(std::string_view waypoint) const;

  // Built by GenerateUniverse; maps symbols to positions in the vectors above.
  std::unordered_map<std::string, size_t> WaypointIndex;
  std::unordered_map<std::string, size_t> MarketIndex;
};

// Deterministic: the same seed gives the same universe.
Universe GenerateUniverse(uint64_t seed);

const std::vector<GoodInfo>& GoodCatalog();
std::optional<int> GoodIndex(std::string_view symbol);
const Trait& TraitInfo(std::string_view symbol);

double Distance(const Waypoint& a, const Waypoint& b);

}  // namespace sim
