// The changing state of a kosmara-sim universe: agents, their ships and contracts,
// and the prices of every market. Plain records (state.cpp holds their few methods);
// the Game owns them and guards them with its lock.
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
enum class ShipKind {
  kCommandFrigate,
  kProbe,
  kMiningDrone,
  kSiphonDrone,
  kLightHauler,
  kLightShuttle
};

struct CargoItem {
  int Good = 0;  // index into GoodCatalog()
  int Units = 0;
};

struct FuelUse {
  int Amount = 0;
  TimePoint Time;
};

struct Ship {
  std::string Symbol;
  ShipKind Kind = ShipKind::kProbe;
  std::string Role;  // registration role: COMMAND, SATELLITE, ...
  NavStatus Status = NavStatus::kDocked;
  std::string FlightMode = "CRUISE";
  // Where the ship is; while in transit, where it is going.
  std::string Waypoint;
  std::string Origin;
  TimePoint Departure;
  TimePoint Arrival;
  int EngineSpeed = 10;
  int Fuel = 0;
  int FuelCapacity = 0;
  int CargoCapacity = 0;
  std::vector<CargoItem> Cargo;
  std::optional<FuelUse> LastFuelUse;
  TimePoint CooldownUntil;          // zero: never cooled down
  core::Duration CooldownLength{};  // of the latest cooldown

  int CargoUnits() const;
  int UnitsOf(int good) const;
  // Adds `units` of `good` to the hold, beside what it already carries of it.
  void AddCargo(int good, int units);
  // Takes `units` of `good` out of the hold (the caller has checked they are there);
  // a good none of which is left disappears from the hold.
  void RemoveCargo(int good, int units);
};

struct Contract {
  std::string ID;
  std::string Type = "PROCUREMENT";
  int Good = 0;
  std::string Destination;
  int UnitsRequired = 0;
  int UnitsFulfilled = 0;
  int64_t OnAccepted = 0;
  int64_t OnFulfilled = 0;
  TimePoint Deadline;
  TimePoint DeadlineToAccept;
  bool Accepted = false;
  bool Fulfilled = false;
};

// A survey handed out by a surveyor: the deposits it found at a waypoint, weighted
// by repetition, good for a number of extractions until it expires.
struct Survey {
  std::string Signature;
  std::string Waypoint;
  std::vector<int> Deposits;  // goods, indices into GoodCatalog()
  std::string Size;           // SMALL, MODERATE or LARGE
  TimePoint Expiration;
  int UsesLeft = 0;
};

// One ship sold by a shipyard.
struct ShipSale {
  std::string Ship;
  std::string Type;
  std::string Agent;
  int64_t Price = 0;
  TimePoint Time;
};

struct CreditSample {
  TimePoint Time;
  int64_t Credits = 0;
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
  TimePoint Time;
  MoneyKind Kind = MoneyKind::kPurchase;
  std::string Ship;  // the ship that traded or refuelled, or the ship bought; empty for contracts
  int Good = -1;     // index into GoodCatalog(); -1 for a ship purchase
  std::string Contract;  // the contract, for acceptance and fulfilment
  std::string ShipType;  // the hull, for a ship purchase
  int Units = 0;
  int64_t PricePerUnit = 0;  // not used for contracts
  int64_t Amount = 0;        // the change of credits: negative when spent
  int64_t Credits = 0;       // the agent's credits after it
};

struct LedgerTotal {
  uint64_t Count = 0;
  int64_t Amount = 0;
};

// Every money movement of an agent, oldest first. The entries are capped (the oldest
// go first, counted in `dropped`); the totals always cover the whole run.
struct Ledger {
  std::deque<LedgerEntry> Entries;
  uint64_t Dropped = 0;
  int64_t Net = 0;
  std::map<MoneyKind, LedgerTotal> ByKind;
  std::map<std::string, LedgerTotal> ByShip;
};

struct Agent {
  std::string Symbol;
  std::string Token;
  std::string AccountID;
  std::string Faction;
  std::string Headquarters;
  int64_t Credits = 0;
  int64_t StartingCredits = 0;
  TimePoint Registered;
  int NextShipNumber = 1;
  std::vector<Ship> Ships;
  std::vector<Contract> Contracts;
  TimePoint NextOffer;  // when the next contract offer is due
  sim::Ledger Ledger;

  // Credits over time. One sample is kept every `sample_stride` sampling ticks;
  // when the series is full every other sample is dropped and the stride doubles,
  // so it always spans the whole run with a bounded number of points.
  std::vector<CreditSample> Series;
  uint64_t SampleStride = 1;
  uint64_t SampleTicks = 0;
};

struct Transaction {
  std::string Waypoint;
  std::string Ship;
  int Good = 0;
  std::string Type;  // PURCHASE or SELL
  int Units = 0;
  int PricePerUnit = 0;
  int64_t TotalPrice = 0;
  TimePoint Time;
};

// The moving part of one market: the price deviation of each of its goods (in the
// order of its MarketSpec) and its latest transactions.
struct MarketState {
  std::vector<double> Deviation;
  TimePoint Updated;  // when the deviations were last brought up to date
  std::deque<Transaction> Recent;
};

}  // namespace sim
