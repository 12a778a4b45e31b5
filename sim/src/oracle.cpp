#include "src/oracle.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#include "src/game.h"
#include "src/market.h"

namespace sim {
namespace {

constexpr int kFuelPerMarketUnit = 100;
// Visits played forward before a price is taken as settled, and the tolerance on the
// deviation that counts as settled. A price that never settles (the one-credit
// minimum move can make it alternate) is averaged over the visits that follow.
constexpr int kMaxVisits = 2000;
constexpr int kAveragedVisits = 256;
constexpr double kSettled = 1e-12;
constexpr int kJumps = 32;

// The fleet search: lanes kept per hull, and the steps it may take before it settles
// for every ship's figure alone.
constexpr size_t kFleetLanesPerHull = 6;
constexpr int64_t kFleetSearchSteps = 2000000;

// Waiting lengthens a cycle in steps of this factor, up to the length after which
// the prices have all but fully recovered (e^-16).
constexpr double kWaitStep = 1.15;
constexpr double kLongestCycle = 16 * kRecoverySeconds;

// STEALTH burns what CRUISE burns and takes twice as long, so it never helps a trader.
constexpr const char* kModes[] = {"CRUISE", "BURN", "DRIFT"};

// One visit: the trades, largest first, each priced at the quote before it.
double Visit(const MarketGoodSpec& good, double deviation, int units, bool buying, double& money) {
  const int volume = std::max(1, good.TradeVolume);
  for (int left = units; left > 0;) {
    int q = std::min(left, volume);
    Quote quote = PriceAt(good, deviation);
    money += static_cast<double>(q) * (buying ? quote.PurchasePrice : quote.SellPrice);
    deviation = AfterTrade(good, deviation, q, buying);
    left -= q;
  }
  return deviation;
}

int FuelSlot(const MarketSpec& market) {
  static const int fuel = *GoodIndex("FUEL");
  for (size_t i = 0; i < market.Goods.size(); ++i) {
    if (market.Goods[i].Good == fuel) return static_cast<int>(i);
  }
  return -1;
}

// One good bought at one market and sold at another: the choice a cycle is built on.
struct Lane {
  size_t BuyMarket = 0;
  size_t BuySlot = 0;
  size_t SellMarket = 0;
  size_t SellSlot = 0;
};

class Planner {
 public:
  Planner(const Universe& universe, const TraderSpec& trader)
      : universe_(universe), trader_(trader) {}

  // Every lane whose resting quotes leave a margin. A ship's own trades only ever
  // raise the price where it buys and lower it where it sells, so a lane without a
  // margin at rest never has one in the steady state.
  std::vector<Lane> Lanes() const {
    std::vector<Lane> lanes;
    const auto& markets = universe_.Markets;
    for (size_t a = 0; a < markets.size(); ++a) {
      for (size_t ia = 0; ia < markets[a].Goods.size(); ++ia) {
        const MarketGoodSpec& bought = markets[a].Goods[ia];
        int cost = PriceAt(bought, bought.Rest).PurchasePrice;
        for (size_t b = 0; b < markets.size(); ++b) {
          if (b == a) continue;
          for (size_t ib = 0; ib < markets[b].Goods.size(); ++ib) {
            const MarketGoodSpec& sold = markets[b].Goods[ib];
            if (sold.Good != bought.Good) continue;
            if (PriceAt(sold, sold.Rest).SellPrice <= cost) continue;
            lanes.push_back(Lane{a, ia, b, ib});
          }
        }
      }
    }
    // Most promising first, so that the searches can pass over the rest early.
    std::vector<std::pair<double, Lane>> ranked;
    for (const Lane& lane : lanes) ranked.emplace_back(Optimistic(lane), lane);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    for (size_t i = 0; i < lanes.size(); ++i) lanes[i] = ranked[i].second;
    return lanes;
  }

  // More than any cycle on `lane` can earn per hour: a full hold at the resting margin
  // (which the ship's own trades only narrow) on the fastest flights, free of fuel and
  // calls.
  double Optimistic(const Lane& lane) const {
    const MarketSpec& ma = universe_.Markets[lane.BuyMarket];
    const MarketSpec& mb = universe_.Markets[lane.SellMarket];
    const MarketGoodSpec& ga = ma.Goods[lane.BuySlot];
    const MarketGoodSpec& gb = mb.Goods[lane.SellSlot];
    double margin = PriceAt(gb, gb.Rest).SellPrice - PriceAt(ga, ga.Rest).PurchasePrice;
    double distance =
        Distance(*universe_.FindWaypoint(ma.Waypoint), *universe_.FindWaypoint(mb.Waypoint));
    double fastest = 2 * std::min({FlightSeconds(distance, "CRUISE", trader_.Speed),
                                   FlightSeconds(distance, "BURN", trader_.Speed),
                                   FlightSeconds(distance, "DRIFT", trader_.Speed)});
    return trader_.Cargo * margin * 3600.0 / fastest;
  }

  enum class Goal { kPerHour, kPerCall };

  // The most profitable cycle on `lane` (per hour or per call) whose call rate stays
  // within `call_rate` (at most the trader's budget). `at_rest` prices every visit at
  // the resting quotes, as if the prices had all the time in the world to recover.
  std::optional<TradeCycle> Best(const Lane& lane, double call_rate, bool at_rest = false,
                                 Goal goal = Goal::kPerHour) const {
    const MarketSpec& ma = universe_.Markets[lane.BuyMarket];
    const MarketSpec& mb = universe_.Markets[lane.SellMarket];
    const MarketGoodSpec& ga = ma.Goods[lane.BuySlot];
    const MarketGoodSpec& gb = mb.Goods[lane.SellSlot];
    const Waypoint& wa = *universe_.FindWaypoint(ma.Waypoint);
    const Waypoint& wb = *universe_.FindWaypoint(mb.Waypoint);
    const double distance = Distance(wa, wb);
    const int fuel_a = wa.SellsFuel() ? FuelSlot(ma) : -1;
    const int fuel_b = wb.SellsFuel() ? FuelSlot(mb) : -1;
    const int tank = trader_.FuelCapacity;
    if (tank > 0 && fuel_a < 0 && fuel_b < 0) return std::nullopt;

    // The ways to fly the two legs that the tank allows.
    struct Flight {
      const char* Out;
      const char* Back;
      double Seconds;
      double Fuel;
      int ModeCalls;
    };
    std::vector<Flight> flights;
    for (size_t i = 0; i < std::size(kModes); ++i) {
      for (size_t j = i; j < std::size(kModes); ++j) {
        int burn_out = tank > 0 ? FuelCost(distance, kModes[i]) : 0;
        int burn_back = tank > 0 ? FuelCost(distance, kModes[j]) : 0;
        // Refuelling at both ends lets each leg use the whole tank; at one end the
        // round trip has to fit in it.
        bool fits = (fuel_a >= 0 && fuel_b >= 0) ? std::max(burn_out, burn_back) <= tank
                                                 : burn_out + burn_back <= tank;
        if (tank > 0 && !fits) continue;
        flights.push_back(Flight{kModes[i], kModes[j],
                                 FlightSeconds(distance, kModes[i], trader_.Speed) +
                                     FlightSeconds(distance, kModes[j], trader_.Speed),
                                 static_cast<double>(burn_out + burn_back), i == j ? 0 : 2});
      }
    }
    if (flights.empty()) return std::nullopt;

    std::optional<TradeCycle> best;
    // Every flight plan that fits in a cycle of `seconds` with `units` a trip; the best
    // score among them.
    auto evaluate = [&](int units, double seconds) {
      double top = -std::numeric_limits<double>::infinity();
      double period = at_rest ? std::numeric_limits<double>::max() : seconds;
      SteadyVisit buy = SteadyStateVisit(ga, units, true, period);
      if (buy.Money > static_cast<double>(trader_.Credits)) return top;
      SteadyVisit sell = SteadyStateVisit(gb, units, false, period);
      double fuel_price =
          FuelPrice(lane, fuel_a, fuel_b, buy.LowestDeviation, sell.LowestDeviation);
      for (const Flight& f : flights) {
        TradeCycle c;
        c.Good = ga.Good;
        c.BuyMarket = lane.BuyMarket;
        c.SellMarket = lane.SellMarket;
        c.Units = units;
        c.ModeOut = f.Out;
        c.ModeBack = f.Back;
        c.FlightSeconds = f.Seconds;
        c.FuelUnits = f.Fuel;
        c.Calls = Calls(units, ga, gb, f.ModeCalls, f.Fuel);
        if (seconds + 1e-9 < std::max(f.Seconds, c.Calls.Total() / call_rate)) continue;
        c.CycleSeconds = seconds;
        c.PurchaseCost = buy.Money;
        c.SaleRevenue = sell.Money;
        c.PurchasePrice = PriceAt(ga, buy.ArrivalDeviation).PurchasePrice;
        c.SellPrice = PriceAt(gb, sell.ArrivalDeviation).SellPrice;
        c.FuelCost = f.Fuel / kFuelPerMarketUnit * fuel_price;
        top = std::max(top, Score(c, goal));
        if (!best || Score(c, goal) > Score(*best, goal)) best = c;
      }
      return top;
    };
    for (int units = 1; units <= trader_.Cargo; ++units) {
      // The shortest cycle of each flight plan, and when the prices are worth waiting
      // for, longer ones: a ship may idle at a market to let them recover.
      double shortest = std::numeric_limits<double>::infinity();
      for (const Flight& f : flights) {
        double seconds =
            std::max(f.Seconds, Calls(units, ga, gb, f.ModeCalls, f.Fuel).Total() / call_rate);
        shortest = std::min(shortest, seconds);
        evaluate(units, seconds);
      }
      if (at_rest) continue;
      for (double seconds = shortest * kWaitStep; seconds < kLongestCycle; seconds *= kWaitStep) {
        evaluate(units, seconds);
      }
    }
    if (best && !at_rest && best->CycleSeconds > best->FlightSeconds) {
      // Narrow the wait down between the neighbouring steps.
      const int units = best->Units;
      double lo = best->CycleSeconds / kWaitStep;
      double hi = best->CycleSeconds * kWaitStep;
      for (int i = 0; i < 24; ++i) {
        double m1 = lo + (hi - lo) / 3;
        double m2 = hi - (hi - lo) / 3;
        if (evaluate(units, m1) < evaluate(units, m2)) {
          lo = m1;
        } else {
          hi = m2;
        }
      }
    }
    if (best && best->Profit() <= 0) return std::nullopt;
    return best;
  }

 private:
  CycleCalls Calls(int units, const MarketGoodSpec& bought, const MarketGoodSpec& sold,
                   int mode_calls, double fuel) const {
    CycleCalls calls;
    calls.Dock = 2;
    calls.Market = 2;
    calls.Orbit = 2;
    calls.Navigate = 2;
    calls.FlightMode = mode_calls;
    calls.Refuel = trader_.FuelCapacity > 0 ? fuel / trader_.FuelCapacity : 0.0;
    calls.Purchase =
        (units + std::max(1, bought.TradeVolume) - 1) / std::max(1, bought.TradeVolume);
    calls.Sell = (units + std::max(1, sold.TradeVolume) - 1) / std::max(1, sold.TradeVolume);
    return calls;
  }

  static double Score(const TradeCycle& c, Goal goal) {
    return goal == Goal::kPerHour ? c.ProfitPerHour() : c.Profit() / c.Calls.Total();
  }

  // The cheapest FUEL quote the ship can refuel at, at either end: the resting one,
  // unless the cycle trades FUEL itself and so holds that end's price elsewhere.
  double FuelPrice(const Lane& lane, int fuel_a, int fuel_b, double bought_low,
                   double sold_low) const {
    double price = std::numeric_limits<double>::infinity();
    auto consider = [&](size_t market, int slot, bool traded, double low) {
      if (slot < 0) return;
      const MarketGoodSpec& fuel = universe_.Markets[market].Goods[static_cast<size_t>(slot)];
      price = std::min(price,
                       static_cast<double>(PriceAt(fuel, traded ? low : fuel.Rest).PurchasePrice));
    };
    consider(lane.BuyMarket, fuel_a, fuel_a == static_cast<int>(lane.BuySlot), bought_low);
    consider(lane.SellMarket, fuel_b, fuel_b == static_cast<int>(lane.SellSlot), sold_low);
    return std::isinf(price) ? 0.0 : price;
  }

  const Universe& universe_;
  const TraderSpec& trader_;
};

}  // namespace

SteadyVisit SteadyStateVisit(const MarketGoodSpec& good, int units, bool buying,
                             double period_seconds) {
  SteadyVisit v;
  const int volume = std::max(1, good.TradeVolume);
  v.Transactions = (units + volume - 1) / volume;
  // A visit pushes the deviation by an amount that only changes in steps (the
  // proportional push, the one-credit minimum, the bounds), so between steps the
  // visit-and-recover map is a straight line of slope e^(-period/900) and its fixed
  // point can be solved for directly: jump to the fixed point of the push found at
  // the current deviation until it stays put. The plain walk below then confirms it,
  // or takes over when the push keeps flipping between two steps.
  const double keep = std::exp(-period_seconds / kRecoverySeconds);
  double d = good.Rest;
  for (int i = 0; i < kJumps; ++i) {
    double scratch = 0;
    double after = Visit(good, d, units, buying, scratch);
    double next = (after == kMaxDeviation || after == kMinDeviation || keep == 0.0)
                      ? Recover(good, after, period_seconds)
                      : std::clamp(good.Rest + (after - d) * keep / (1.0 - keep), kMinDeviation,
                                   kMaxDeviation);
    bool still = std::abs(next - d) < kSettled;
    d = next;
    if (still) break;
  }
  bool settled = false;
  for (int i = 0; i < kMaxVisits && !settled; ++i) {
    double money = 0;
    double next = Recover(good, Visit(good, d, units, buying, money), period_seconds);
    settled = std::abs(next - d) < kSettled;
    d = next;
  }
  if (settled) {
    double money = 0;
    double after = Visit(good, d, units, buying, money);
    v.Money = money;
    v.ArrivalDeviation = d;
    v.LowestDeviation = buying ? d : after;
    return v;
  }
  double total = 0;
  v.LowestDeviation = d;
  for (int i = 0; i < kAveragedVisits; ++i) {
    double after = Visit(good, d, units, buying, total);
    v.LowestDeviation = std::min(v.LowestDeviation, buying ? d : after);
    d = Recover(good, after, period_seconds);
  }
  v.Money = total / kAveragedVisits;
  v.ArrivalDeviation = d;
  return v;
}

std::optional<TradeCycle> BestSustainableCycle(const Universe& universe, const TraderSpec& trader,
                                               bool at_rest) {
  Planner planner(universe, trader);
  std::optional<TradeCycle> best;
  for (const Lane& lane : planner.Lanes()) {
    if (best && planner.Optimistic(lane) <= best->ProfitPerHour()) continue;
    std::optional<TradeCycle> c = planner.Best(lane, trader.CallsPerSecond, at_rest);
    if (c && (!best || c->ProfitPerHour() > best->ProfitPerHour())) best = c;
  }
  return best;
}

FleetBound SustainableFleet(const Universe& universe, const TraderSpec& trader, int ships) {
  Planner planner(universe, trader);
  struct Option {
    sim::Lane Lane;
    TradeCycle Fastest;
  };
  std::vector<Option> options;
  double best_per_call = 0;
  // Only the `ships` best lanes can be taken, so a lane that cannot beat the
  // `ships`-th best found so far is not worked out.
  std::vector<double> top;  // the best figures so far, highest first, at most `ships`
  for (const Lane& lane : planner.Lanes()) {
    bool hopeless = static_cast<int>(top.size()) >= ships && planner.Optimistic(lane) <= top.back();
    if (auto c = hopeless ? std::nullopt : planner.Best(lane, trader.CallsPerSecond)) {
      options.push_back(Option{lane, *c});
      top.insert(std::upper_bound(top.begin(), top.end(), c->ProfitPerHour(), std::greater<>()),
                 c->ProfitPerHour());
      if (static_cast<int>(top.size()) > ships) top.pop_back();
    }
    if (auto rested = planner.Best(lane, trader.CallsPerSecond, true, Planner::Goal::kPerCall)) {
      best_per_call = std::max(best_per_call, rested->Profit() / rested->Calls.Total());
    }
  }
  std::sort(options.begin(), options.end(), [](const Option& x, const Option& y) {
    return x.Fastest.ProfitPerHour() > y.Fastest.ProfitPerHour();
  });

  FleetBound fleet;
  fleet.ShipsCap = options.empty() ? 0.0 : ships * options.front().Fastest.ProfitPerHour();
  fleet.CallBudgetCap = best_per_call * trader.CallsPerSecond * 3600.0;
  double left = trader.CallsPerSecond;
  for (const Option& o : options) {
    if (static_cast<int>(fleet.Cycles.size()) >= ships || left <= 1e-9) break;
    std::optional<TradeCycle> c = o.Fastest;
    if (c->CallsPerSecond() > left) c = planner.Best(o.Lane, left);
    if (!c) continue;
    left -= c->CallsPerSecond();
    fleet.Cycles.push_back(*c);
    fleet.ProfitPerHour += c->ProfitPerHour();
    fleet.CallsPerSecond += c->CallsPerSecond();
  }
  return fleet;
}

HullFleetBound SustainableFleetOf(const Universe& universe, const std::vector<FleetHull>& hulls,
                                  int64_t credits, double calls_per_second) {
  HullFleetBound out;
  const size_t n = hulls.size();
  if (n == 0) return out;
  // Lanes kept per hull: a ship pushed off all of them by the others is counted at
  // the best figure left out, which is more than any lane not kept earns alone.
  const size_t keep = std::min<size_t>(n, kFleetLanesPerHull);
  struct Kind {
    TraderSpec Trader;
    std::vector<std::pair<Lane, TradeCycle>> Options;  // best first
    double Elsewhere = 0;
    double Solo = 0;
  };
  std::vector<Kind> kinds;
  kinds.reserve(n);  // the planners hold on to the trader
  std::vector<size_t> kind_of(n);
  for (size_t i = 0; i < n; ++i) {
    const FleetHull& h = hulls[i];
    auto same = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) {
      return k.Trader.Cargo == h.Cargo && k.Trader.Speed == h.Speed &&
             k.Trader.FuelCapacity == h.FuelCapacity;
    });
    if (same == kinds.end()) {
      Kind k;
      k.Trader = TraderSpec{h.Cargo, h.Speed, h.FuelCapacity, credits, calls_per_second};
      kinds.push_back(std::move(k));
      same = std::prev(kinds.end());
    }
    kind_of[i] = static_cast<size_t>(same - kinds.begin());
  }
  double best_per_call = 0;
  for (Kind& k : kinds) {
    Planner planner(universe, k.Trader);
    std::vector<std::pair<Lane, TradeCycle>> top;  // at most keep + 1, best first
    for (const Lane& lane : planner.Lanes()) {
      bool hopeless =
          top.size() > keep && planner.Optimistic(lane) <= top.back().second.ProfitPerHour();
      if (auto c = hopeless ? std::nullopt : planner.Best(lane, calls_per_second)) {
        auto at =
            std::upper_bound(top.begin(), top.end(), c->ProfitPerHour(),
                             [](double v, const auto& o) { return v > o.second.ProfitPerHour(); });
        top.insert(at, {lane, *c});
        if (top.size() > keep + 1) top.pop_back();
      }
      if (auto rested = planner.Best(lane, calls_per_second, true, Planner::Goal::kPerCall)) {
        best_per_call = std::max(best_per_call, rested->Profit() / rested->Calls.Total());
      }
    }
    if (top.size() > keep) {
      k.Elsewhere = top.back().second.ProfitPerHour();
      top.pop_back();
    }
    k.Options = std::move(top);
    k.Solo = k.Options.empty() ? 0.0 : k.Options.front().second.ProfitPerHour();
  }
  out.CallBudgetCap = best_per_call * calls_per_second * 3600.0;

  // The ships in search order: the best earners first, alike hulls side by side.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Kind& ka = kinds[kind_of[a]];
    const Kind& kb = kinds[kind_of[b]];
    return ka.Solo != kb.Solo ? ka.Solo > kb.Solo : kind_of[a] < kind_of[b];
  });
  for (size_t i = 0; i < n; ++i) out.SoloSum += kinds[kind_of[i]].Solo;

  // A choice per ship: an index into its hull's options, or "elsewhere" just past them
  // (anything beyond: not yet chosen, idle).
  auto elsewhere = [&](size_t ship) { return kinds[kind_of[ship]].Options.size(); };
  std::map<std::tuple<size_t, size_t, bool, int, double>, double> arrivals;
  auto arrival = [&](const MarketGoodSpec& good, size_t market, size_t slot, bool buying, int units,
                     double period) {
    auto key = std::make_tuple(market, slot, buying, units, period);
    auto it = arrivals.find(key);
    if (it != arrivals.end()) return it->second;
    double d = SteadyStateVisit(good, units, buying, period).ArrivalDeviation;
    arrivals.emplace(key, d);
    return d;
  };
  // The fleet's figure for one choice per ship, and each trading ship's part of it.
  auto evaluate = [&](const std::vector<size_t>& choice, std::vector<ShipCycle>* parts) {
    struct Visitor {
      size_t Ship;
      int Units;
      double Seconds;
    };
    std::map<std::tuple<size_t, size_t, bool>, std::vector<Visitor>> sides;
    for (size_t i = 0; i < n; ++i) {
      if (choice[i] >= elsewhere(i)) continue;
      const auto& [lane, c] = kinds[kind_of[i]].Options[choice[i]];
      sides[{lane.BuyMarket, lane.BuySlot, true}].push_back({i, c.Units, c.CycleSeconds});
      sides[{lane.SellMarket, lane.SellSlot, false}].push_back({i, c.Units, c.CycleSeconds});
    }
    // The money of one ship's visit to one side, when others trade there too.
    auto shared_money = [&](size_t i, size_t market, size_t slot, bool buying,
                            double alone) -> std::pair<double, bool> {
      const std::vector<Visitor>& visitors = sides[{market, slot, buying}];
      if (visitors.size() < 2) return {alone, false};
      double rate = 0;
      int smallest = std::numeric_limits<int>::max();
      int mine = 0;
      for (const Visitor& v : visitors) {
        rate += 1.0 / v.Seconds;
        smallest = std::min(smallest, v.Units);
        if (v.Ship == i) mine = v.Units;
      }
      const MarketGoodSpec& good = universe.Markets[market].Goods[slot];
      double money = 0;
      Visit(good, arrival(good, market, slot, buying, smallest, 1.0 / rate), mine, buying, money);
      return {money, true};
    };
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
      const Kind& k = kinds[kind_of[i]];
      if (choice[i] > elsewhere(i)) continue;
      if (choice[i] == elsewhere(i)) {
        total += k.Elsewhere;
        if (parts && k.Elsewhere > 0) {
          ShipCycle part;
          part.Ship = i;
          part.Elsewhere = true;
          part.ProfitPerHour = k.Elsewhere;
          parts->push_back(part);
        }
        continue;
      }
      const auto& [lane, c] = k.Options[choice[i]];
      auto [paid, shared_buy] = shared_money(i, lane.BuyMarket, lane.BuySlot, true, c.PurchaseCost);
      auto [got, shared_sell] =
          shared_money(i, lane.SellMarket, lane.SellSlot, false, c.SaleRevenue);
      double profit = std::min(c.Profit(), got - paid - c.FuelCost);
      double per_hour = std::max(0.0, profit) * 3600.0 / c.CycleSeconds;
      total += per_hour;
      if (parts && per_hour > 0) {
        ShipCycle part;
        part.Ship = i;
        part.Cycle = c;
        part.Shared = shared_buy || shared_sell;
        part.ProfitPerHour = per_hour;
        parts->push_back(part);
      }
    }
    return total;
  };

  std::vector<size_t> choice(n), best_choice(n);
  for (size_t i = 0; i < n; ++i) best_choice[i] = choice[i] = elsewhere(i) + 1;  // idle
  double best = 0;
  int64_t steps = 0;
  // Depth-first over the ships in `order`; alike hulls take non-decreasing choices
  // (swapping two alike ships changes nothing). A branch is left when even every
  // ship at its figure alone could not beat the best so far.
  std::function<void(size_t, double)> search = [&](size_t depth, double optimistic) {
    if (++steps > kFleetSearchSteps) return;
    if (depth == n) {
      double v = evaluate(choice, nullptr);
      if (v > best) {
        best = v;
        best_choice = choice;
      }
      return;
    }
    const size_t ship = order[depth];
    const Kind& k = kinds[kind_of[ship]];
    double rest = 0;
    for (size_t d = depth + 1; d < n; ++d) rest += kinds[kind_of[order[d]]].Solo;
    size_t first = 0;
    if (depth > 0 && kind_of[order[depth - 1]] == kind_of[ship]) first = choice[order[depth - 1]];
    // Idle is never better than elsewhere, which meets no other ship and earns at least 0.
    for (size_t c = first; c <= elsewhere(ship); ++c) {
      double mine = c < elsewhere(ship) ? k.Options[c].second.ProfitPerHour() : k.Elsewhere;
      if (optimistic + mine + rest <= best) continue;
      choice[ship] = c;
      search(depth + 1, optimistic + mine);
    }
    choice[ship] = elsewhere(ship) + 1;
  };
  search(0, 0.0);
  if (steps > kFleetSearchSteps) {
    out.Exhaustive = false;
    out.AssignmentProfitPerHour = out.SoloSum;
  } else {
    out.AssignmentProfitPerHour = evaluate(best_choice, &out.Ships);
    for (const ShipCycle& s : out.Ships) {
      if (!s.Elsewhere) out.CallsPerSecond += s.Cycle.CallsPerSecond();
    }
  }
  out.ProfitPerHour = std::min(out.AssignmentProfitPerHour, out.CallBudgetCap);
  return out;
}

}  // namespace sim
