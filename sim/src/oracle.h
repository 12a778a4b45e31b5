// The sustainable bound on trading profit. The plain oracle (Game::Oracle) answers
// what one ship would earn per hour if today's quotes held however much it traded;
// on a real universe that points at two orbitals a few seconds apart and a figure no
// player can approach. This one plays the sim's own rules forward instead: a ship
// repeats one cycle (buy a good at A, fly to B, sell it, fly back), each visit moves
// the prices as Game::Trade moves them, the prices recover between visits as
// Game::Refresh lets them, trades are cut to the good's trade volume, fuel is bought
// at the markets' prices, and the cycle lasts at least as long as the game calls it
// needs at the agent's call rate. Every choice the model makes is one a player could
// only do worse than, so the figure stays an upper bound; sim/README.md lists them.
//
// Pure functions over a snapshot of the prices: no locking, no clock. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/universe.h"

namespace sim {

struct TraderSpec {
  int Cargo = 40;
  int Speed = 30;
  int FuelCapacity = 400;       // 0: a hull that flies without fuel
  int64_t Credits = 0;          // no purchase of a visit may cost more
  double CallsPerSecond = 1.0;  // the agent's whole budget of game calls
};

// Game calls of one cycle. Refuels are a fraction: the tank is filled whole, once
// every so many cycles.
struct CycleCalls {
  int Dock = 0;
  int Market = 0;  // market scans, one on each arrival
  int Purchase = 0;
  int Sell = 0;
  int Orbit = 0;
  int Navigate = 0;
  int FlightMode = 0;  // PATCH nav, when the two legs fly in different modes
  double Refuel = 0.0;

  double Total() const {
    return Dock + Market + Purchase + Sell + Orbit + Navigate + FlightMode + Refuel;
  }
};

// One steady-state trade cycle: every figure is per cycle once the prices have
// settled into the rhythm the cycle imposes on them.
struct TradeCycle {
  int Good = 0;  // index into GoodCatalog()
  size_t BuyMarket = 0;
  size_t SellMarket = 0;
  int Units = 0;  // bought at A and sold at B on every cycle
  std::string ModeOut;
  std::string ModeBack;
  int PurchasePrice = 0;  // the quote at A on arrival
  int SellPrice = 0;      // the quote at B on arrival
  double PurchaseCost = 0;
  double SaleRevenue = 0;
  double FuelUnits = 0;  // tank units burnt
  double FuelCost = 0;
  double FlightSeconds = 0;
  double CycleSeconds = 0;  // flights, or the calls at the call rate if that is longer
  CycleCalls Calls;

  double Profit() const { return SaleRevenue - PurchaseCost - FuelCost; }
  double ProfitPerHour() const { return Profit() * 3600.0 / CycleSeconds; }
  double CallsPerSecond() const { return Calls.Total() / CycleSeconds; }
};

// The best cycle for one ship, or nothing when no cycle makes a profit.
// The steady state forgets the prices it started from (every deviation decays toward
// its resting level), so the answer depends on the layout and the trader alone.
// `at_rest` prices every visit at the resting quotes instead: the bound for a ship
// that spreads its visits over many lanes so that each has recovered fully.
std::optional<TradeCycle> BestSustainableCycle(const Universe& universe, const TraderSpec& trader,
                                               bool at_rest = false);

// `ships` traders sharing the call budget: cycles on distinct (good, buy market, sell
// market) choices, each priced as if it traded alone, taken best first while their
// summed call rate fits the budget; the last one taken is slowed down to the budget
// left when its fastest form does not fit. Two caps come with it: `ships` times the
// one-ship figure, and the whole call budget spent at the best profit per call any
// cycle can reach (prices fully recovered between visits).
struct FleetBound {
  std::vector<TradeCycle> Cycles;
  double ProfitPerHour = 0;
  double CallsPerSecond = 0;
  double ShipsCap = 0;
  double CallBudgetCap = 0;
};
FleetBound SustainableFleet(const Universe& universe, const TraderSpec& trader, int ships);

// One ship of a given fleet: its hold, engine speed and tank (0: no tank).
struct FleetHull {
  int Cargo = 0;
  int Speed = 0;
  int FuelCapacity = 0;
};

// The bound for a given fleet of traders sharing the call budget and the markets.
// Each ship is put on one lane (or left idle); ships whose lanes buy, or sell, the
// same good at the same market are priced together: the market sees all their visits,
// spread evenly in time, each moving the price as the smallest of them does, and no
// ship is priced above what it earns there alone. A ship's own cycle (units, flight
// modes, length) is the one it would fly alone. The assignment is searched in full
// over each hull's best lanes; a lane outside them is counted at the best figure
// left out, as if it met no other ship. The total is capped by the whole call budget
// spent at the best profit per call of any of the hulls.
struct ShipCycle {
  size_t Ship = 0;  // index into the hulls asked about
  TradeCycle Cycle;
  bool Shared = false;       // priced together with another ship's trades
  bool Elsewhere = false;    // on a lane outside the searched ones (Cycle is then empty)
  double ProfitPerHour = 0;  // as priced in the fleet
};
struct HullFleetBound {
  std::vector<ShipCycle> Ships;  // the trading ships; the others stay idle
  double ProfitPerHour = 0;      // the bound: the assignment's figure within CallBudgetCap
  double AssignmentProfitPerHour = 0;
  double CallsPerSecond = 0;  // of the ships' cycles, as flown alone
  double SoloSum = 0;         // every ship's one-ship figure, summed
  double CallBudgetCap = 0;
  bool Exhaustive = true;  // false: the search ran out of steps and the figure is SoloSum
};
HullFleetBound SustainableFleetOf(const Universe& universe, const std::vector<FleetHull>& hulls,
                                  int64_t credits, double calls_per_second);

// The steady state of one good at one market that a ship visits every
// `period_seconds` to buy (or sell) `units`, in transactions of at most the trade
// volume, largest first. Exposed for the tests.
struct SteadyVisit {
  double Money = 0;  // paid (buying) or received (selling) per visit
  double ArrivalDeviation = 0;
  double LowestDeviation = 0;  // right after the visit when selling, on arrival when buying
  int Transactions = 0;
};
SteadyVisit SteadyStateVisit(const MarketGoodSpec& good, int units, bool buying,
                             double period_seconds);

}  // namespace sim
