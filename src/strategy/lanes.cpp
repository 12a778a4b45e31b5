/*
 * Estimates what trading a load between two markets costs and earns when each transaction moves
 * the price, and picks the load with the best hourly rate. BestTrip prices each candidate load
 * through PurchaseCost, SaleRevenue and LaterCost, then adds fuel, flight time and call time.
 */
#include "strategy/lanes.h"

#include <algorithm>
#include <cmath>

namespace strategy {

namespace {

// Transactions of at most `volume` units each; an unknown volume trades at once.
int Transactions(int units, int volume) {
  if (units <= 0) return 0;
  if (volume <= 0) return 1;
  // Rounds up: 45 units at a volume of 20 give 64 / 20 = 3 transactions.
  return (units + volume - 1) / volume;
}

// Sums the transactions of `units` after `ahead`, each at the price left by those
// before it: `direction` +1 for purchases (the price rises), -1 for sales.
double Traded(const LaneMarket& m, int ahead, int units, int direction) {
  const int volume = m.TradeVolume > 0 ? m.TradeVolume : std::max(units, 1);
  double total = 0;
  int done = 0;
  while (done < units) {
    const int part = std::min(volume, units - done);
    // With price 100, impact 0.05, volume 20 and 20 units ahead, buying 30 units costs 20 at 105
    // plus 10 at 110, or 3200.
    const double moved = m.Impact * static_cast<double>(ahead + done) / volume;
    // A long run of sales could push the price below zero, so it stops there.
    const double price = std::max(0.0, m.Price * (1.0 + direction * moved));
    total += price * part;
    done += part;
  }
  return total;
}

}  // namespace

double PurchaseCost(const LaneMarket& buy, int ahead, int units) {
  return Traded(buy, ahead, units, +1);
}

double SaleRevenue(const LaneMarket& sell, int ahead, int units) {
  return Traded(sell, ahead, units, -1);
}

double LaterCost(const LaneMarket& m, int units) {
  if (units <= 0 || m.LaterUnits <= 0) return 0;
  const int volume = m.TradeVolume > 0 ? m.TradeVolume : units;
  // At price 100, impact 0.05 and volume 20, trading 40 units shifts the price by 10; with 5 later
  // units that costs 50.
  return m.Impact * m.Price * static_cast<double>(units) / volume * m.LaterUnits;
}

TripPlan BestTrip(const LaneEconomy& lane, const TripLegs& legs, int capacity, double budget) {
  TripPlan best;
  // No more units than the budget buys.
  while (capacity > 0 && PurchaseCost(lane.Buy, lane.UnitsAheadBuy, capacity) > budget) --capacity;
  // Capacity is now what the budget allows. If nothing is affordable or a price is missing, the
  // default plan is returned.
  if (capacity <= 0 || lane.Buy.Price <= 0 || lane.Sell.Price <= 0) return best;
  const double flights = legs.OutSeconds + legs.LoadedSeconds;
  const double fuel_cost = legs.Fuel * legs.FuelPrice;
  const int fixed_calls = (legs.OutSeconds > 0 ? kCallsPerLeg : kCallsAtBuyMarket) + kCallsPerLeg;
  // Whole transactions of the smaller trade volume, and the full hold.
  int step = std::min(lane.Buy.TradeVolume > 0 ? lane.Buy.TradeVolume : capacity,
                      lane.Sell.TradeVolume > 0 ? lane.Sell.TradeVolume : capacity);
  // Keeps the step at 1 or more so the loop advances, and within the hold.
  step = std::clamp(step, 1, capacity);
  double best_rate = 0;
  // With a step of 20 and capacity 45 this tries 20, 40 and 45.
  for (int units = step;; units = std::min(units + step, capacity)) {
    TripPlan trip;
    trip.Units = units;
    trip.Cost = PurchaseCost(lane.Buy, lane.UnitsAheadBuy, units);
    trip.Revenue = SaleRevenue(lane.Sell, lane.UnitsAheadSell, units);
    trip.FuelCost = fuel_cost;
    trip.LaterCost = LaterCost(lane.Buy, units) + LaterCost(lane.Sell, units);
    const int calls = fixed_calls + Transactions(units, lane.Buy.TradeVolume) +
                      Transactions(units, lane.Sell.TradeVolume);
    trip.Seconds = flights + calls * std::max(legs.SecondsPerCall, kSecondsPerCall);
    // The strict comparison starting from zero rejects trips that earn nothing, and on a tie keeps
    // the smaller load.
    if (trip.Profit() >= kMinReturn * trip.Cost && trip.PerHour() > best_rate) {
      best_rate = trip.PerHour();
      best = trip;
    }
    // Needed to end the loop, since units stays at capacity once it gets there.
    if (units == capacity) break;
  }
  return best;
}

nav::FlightMode PickMode(double cruise_seconds, double burn_seconds, int cruise_fuel, int burn_fuel,
                         double fuel_price, double per_hour) {
  // Prices the time saved: 600 seconds at 60000 per hour are worth 10000, to be weighed against
  // the extra fuel.
  const double saved = (cruise_seconds - burn_seconds) * per_hour / 3600.0;
  const double spent = (burn_fuel - cruise_fuel) * fuel_price;
  // The second test keeps cruise when burning is no faster, even if it would use less fuel.
  return saved > spent && saved > 0 ? nav::FlightMode::kBurn : nav::FlightMode::kCruise;
}

std::string LaneKey(const std::string& buy, const std::string& sell, const std::string& good) {
  std::string key;
  key.reserve(buy.size() + sell.size() + good.size() + 3);
  key.append(buy).append("->").append(sell).append(":").append(good);
  return key;
}

}  // namespace strategy
