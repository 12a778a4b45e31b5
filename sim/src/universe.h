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
  std::string symbol;
  std::string name;
  std::string description;
};

struct Waypoint {
  std::string symbol;  // SECTOR-SYSTEM-WAYPOINT
  std::string type;
  int x = 0;
  int y = 0;
  std::vector<std::string> traits;    // trait symbols, in listing order
  std::vector<std::string> orbitals;  // symbols of the waypoints that orbit this one
  std::string orbits;                 // the waypoint this one orbits, or empty

  bool HasTrait(std::string_view trait) const;
  // A marketplace, or a waypoint with the trait FUEL_STATION or FUELED.
  bool SellsFuel() const;
};

struct GoodInfo {
  std::string symbol;
  std::string name;
  std::string description;
  int base_price = 0;  // credits per unit at a market that neither lacks nor floods it
};

enum class TradeType { kExport, kImport, kExchange };
std::string_view TradeTypeName(TradeType t);

// One good at one market, as laid out at generation.
struct MarketGoodSpec {
  int good = 0;  // index into GoodCatalog()
  TradeType type = TradeType::kExchange;
  int trade_volume = 10;
  int base_purchase = 1;  // purchase price (what a buyer pays) at the resting level
  double spread = 0.08;   // the sell price is this fraction below the purchase price
  double rest = 0.0;      // resting price deviation the market drifts back to
  std::string activity;   // empty for exchange goods
};

struct MarketSpec {
  std::string waypoint;
  std::vector<MarketGoodSpec> goods;
};

struct Universe {
  uint64_t seed = 0;
  std::string sector;         // "X1"
  std::string system;         // "X1-KQ7"
  std::string system_type;    // star type
  int system_x = 0;
  int system_y = 0;
  std::string headquarters;   // waypoint where new agents start
  std::vector<Waypoint> waypoints;
  std::vector<MarketSpec> markets;

  const Waypoint* FindWaypoint(std::string_view symbol) const;
  // Index of the market at a waypoint, if it has one.
  std::optional<size_t> MarketAt(std::string_view waypoint) const;

  // Built by GenerateUniverse; maps symbols to positions in the vectors above.
  std::unordered_map<std::string, size_t> waypoint_index;
  std::unordered_map<std::string, size_t> market_index;
};

// Deterministic: the same seed gives the same universe.
Universe GenerateUniverse(uint64_t seed);

const std::vector<GoodInfo>& GoodCatalog();
std::optional<int> GoodIndex(std::string_view symbol);
const Trait& TraitInfo(std::string_view symbol);

double Distance(const Waypoint& a, const Waypoint& b);

}  // namespace sim
