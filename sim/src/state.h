// The changing state of a kosmara-sim universe: agents, their ships and contracts,
// and the prices of every market. Plain records; the Game owns them and guards them
// with its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace sim {

using core::TimePoint;

enum class NavStatus { kDocked, kInOrbit, kInTransit };
std::string_view NavStatusName(NavStatus s);

// The kinds of hull the universe knows; each fixes frame, reactor, engine, modules
// and mounts (see hulls.cpp for their full description).
enum class ShipKind { kCommandFrigate, kProbe, kMiningDrone, kSiphonDrone, kLightHauler, kLightShuttle };

struct CargoItem {
  int good = 0;  // index into GoodCatalog()
  int units = 0;
};

struct FuelUse {
  int amount = 0;
  TimePoint time;
};

struct Ship {
  std::string symbol;
  ShipKind kind = ShipKind::kProbe;
  std::string role;  // registration role: COMMAND, SATELLITE, ...
  NavStatus status = NavStatus::kDocked;
  std::string flight_mode = "CRUISE";
  // Where the ship is; while in transit, where it is going.
  std::string waypoint;
  std::string origin;
  TimePoint departure;
  TimePoint arrival;
  int engine_speed = 10;
  int fuel = 0;
  int fuel_capacity = 0;
  int cargo_capacity = 0;
  std::vector<CargoItem> cargo;
  std::optional<FuelUse> last_fuel_use;
  TimePoint cooldown_until;  // zero: never cooled down
  core::Duration cooldown_length{};  // of the latest cooldown

  int CargoUnits() const;
  int UnitsOf(int good) const;
};

struct Contract {
  std::string id;
  std::string type = "PROCUREMENT";
  int good = 0;
  std::string destination;
  int units_required = 0;
  int units_fulfilled = 0;
  int64_t on_accepted = 0;
  int64_t on_fulfilled = 0;
  TimePoint deadline;
  TimePoint deadline_to_accept;
  bool accepted = false;
  bool fulfilled = false;
};

// A survey handed out by a surveyor: the deposits it found at a waypoint, weighted
// by repetition, good for a number of extractions until it expires.
struct Survey {
  std::string signature;
  std::string waypoint;
  std::vector<int> deposits;  // goods, indices into GoodCatalog()
  std::string size;           // SMALL, MODERATE or LARGE
  TimePoint expiration;
  int uses_left = 0;
};

// One ship sold by a shipyard.
struct ShipSale {
  std::string ship;
  std::string type;
  std::string agent;
  int64_t price = 0;
  TimePoint time;
};

struct CreditSample {
  TimePoint time;
  int64_t credits = 0;
};

// The kinds of money movement an agent's ledger records.
enum class MoneyKind {
  kPurchase,
  kSale,
  kRefuel,
  kContractAcceptance,
  kContractFulfilment,
  kShipPurchase
};
inline constexpr MoneyKind kMoneyKinds[] = {MoneyKind::kPurchase,
                                            MoneyKind::kSale,
                                            MoneyKind::kRefuel,
                                            MoneyKind::kContractAcceptance,
                                            MoneyKind::kContractFulfilment,
                                            MoneyKind::kShipPurchase};
std::string_view MoneyKindName(MoneyKind k);

// One movement of an agent's credits.
struct LedgerEntry {
  TimePoint time;
  MoneyKind kind = MoneyKind::kPurchase;
  std::string ship;  // the ship that traded or refuelled, or the ship bought; empty for contracts
  int good = -1;     // index into GoodCatalog(); -1 for a ship purchase
  std::string contract;   // the contract, for acceptance and fulfilment
  std::string ship_type;  // the hull, for a ship purchase
  int units = 0;
  int64_t price_per_unit = 0;  // not used for contracts
  int64_t amount = 0;          // the change of credits: negative when spent
  int64_t credits = 0;         // the agent's credits after it
};

struct LedgerTotal {
  uint64_t count = 0;
  int64_t amount = 0;
};

// Every money movement of an agent, oldest first. The entries are capped (the oldest
// go first, counted in `dropped`); the totals always cover the whole run.
struct Ledger {
  std::deque<LedgerEntry> entries;
  uint64_t dropped = 0;
  int64_t net = 0;
  std::map<MoneyKind, LedgerTotal> by_kind;
  std::map<std::string, LedgerTotal> by_ship;
};

struct Agent {
  std::string symbol;
  std::string token;
  std::string account_id;
  std::string faction;
  std::string headquarters;
  int64_t credits = 0;
  int64_t starting_credits = 0;
  TimePoint registered;
  int next_ship_number = 1;
  std::vector<Ship> ships;
  std::vector<Contract> contracts;
  TimePoint next_offer;  // when the next contract offer is due
  Ledger ledger;

  // Credits over time. One sample is kept every `sample_stride` sampling ticks;
  // when the series is full every other sample is dropped and the stride doubles,
  // so it always spans the whole run with a bounded number of points.
  std::vector<CreditSample> series;
  uint64_t sample_stride = 1;
  uint64_t sample_ticks = 0;
};

struct Transaction {
  std::string waypoint;
  std::string ship;
  int good = 0;
  std::string type;  // PURCHASE or SELL
  int units = 0;
  int price_per_unit = 0;
  int64_t total_price = 0;
  TimePoint time;
};

// The moving part of one market: the price deviation of each of its goods (in the
// order of its MarketSpec) and its latest transactions.
struct MarketState {
  std::vector<double> deviation;
  TimePoint updated;  // when the deviations were last brought up to date
  std::deque<Transaction> recent;
};

}  // namespace sim
