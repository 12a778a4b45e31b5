// What a trade lane earns: carrying one good from a market that exports it to one that
// imports it. A purchase raises the price paid for the next one and a sale lowers the
// price of the next, each by a share of the price per trade volume traded (the
// market's impact); a trip is worth its profit per hour of the time it takes: both
// legs flown and one second per game call. Its profit counts what its moves on the
// prices will cost the fleet's later trades at the same markets. Pure functions, safe
// from any thread.
#pragma once

#include <limits>
#include <string>

#include "nav/flight.h"

namespace strategy {

// The time a trip's game calls take when no other call is waiting: the fleet's calls go
// out at about one a second.
inline constexpr double kSecondsPerCall = 1.0;
// Calls on each leg a trip flies, whatever it carries: a flight-mode change, an orbit, a
// navigation, a dock, a refuel and a market read on arrival.
inline constexpr int kCallsPerLeg = 6;
// A trip from the market where the trader already stands has no way out to fly: its
// first leg is only the market read of the buy check.
inline constexpr int kCallsAtBuyMarket = 1;
// The least return on its cost a purchase must promise, after impact and fuel.
inline constexpr double kMinReturn = 0.03;

// One side of a lane: the price a buyer pays at the buy market or a seller gets at the
// sell market, the units of one transaction there, how far one transaction of that many
// units moves the price (0.03: by 3 %), and the units the fleet's later trades there are
// expected to add up to while that move wears off: each of them pays for it.
struct LaneMarket {
  int Price = 0;
  int TradeVolume = 0;
  double Impact = 0;
  double LaterUnits = 0;
};

// A lane as it stands for one trader: its two markets and what other traders already
// plan to buy at its buy market and sell at its sell market of the same good.
struct LaneEconomy {
  LaneMarket Buy;
  LaneMarket Sell;
  int UnitsAheadBuy = 0;
  int UnitsAheadSell = 0;
};

// The flights of one trip: from where the trader is to the buy market (0 seconds and
// fuel, and no leg's calls, when it is there) and on to the sell market; and how long each of its
// game calls keeps the trader waiting (more than kSecondsPerCall while the fleet's calls queue up,
// which makes trips that need fewer calls for their profit the better ones).
struct TripLegs {
  double OutSeconds = 0;
  double LoadedSeconds = 0;
  int Fuel = 0;
  double FuelPrice = 0;  // credits per unit of fuel
  double SecondsPerCall = kSecondsPerCall;
};

// The trip that pays best on a lane for one hold.
struct TripPlan {
  int Units = 0;  // 0: no number of units pays
  double Cost = 0;
  double Revenue = 0;
  double FuelCost = 0;
  // What the trip's moves on the two prices will cost the fleet's later trades there.
  double LaterCost = 0;
  double Seconds = 0;

  double Profit() const { return Revenue - Cost - FuelCost - LaterCost; }
  double PerHour() const { return Seconds > 0 ? Profit() * 3600.0 / Seconds : 0; }
};

// What `units` cost bought in transactions of the market's trade volume after
// `ahead` units were bought there; what they bring sold after `ahead` were sold.
double PurchaseCost(const LaneMarket& buy, int ahead, int units);
double SaleRevenue(const LaneMarket& sell, int ahead, int units);
// What trading `units` at `m` will cost the fleet's later trades there.
double LaterCost(const LaneMarket& m, int units);

// The number of units, up to `capacity` and to what `budget` credits buy, whose trip
// earns most per hour and returns at least kMinReturn on its cost; Units 0 when none
// does.
TripPlan BestTrip(const LaneEconomy& lane, const TripLegs& legs, int capacity,
                  double budget = std::numeric_limits<double>::infinity());

// BURN for a leg when the time it saves, at `per_hour`, is worth more than the extra
// fuel it burns; CRUISE otherwise.
nav::FlightMode PickMode(double cruise_seconds, double burn_seconds, int cruise_fuel, int burn_fuel,
                         double fuel_price, double per_hour);

// A lane's name in the learner's table and on the dashboard: "buy->sell:good".
std::string LaneKey(const std::string& buy, const std::string& sell, const std::string& good);

}  // namespace strategy
