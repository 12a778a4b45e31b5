#include "src/oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "core/time_text.h"
#include "src/game.h"
#include "src/market.h"

namespace sim {
namespace {

// A marketplace of a hand-made universe.
struct Place {
  std::string Symbol;
  int X = 0;
  int Y = 0;
  std::vector<MarketGoodSpec> Goods;
};

MarketGoodSpec Good(const char* symbol, TradeType type, int base, double spread, int volume) {
  MarketGoodSpec g;
  g.Good = *GoodIndex(symbol);
  g.Type = type;
  g.BasePurchase = base;
  g.Spread = spread;
  g.TradeVolume = volume;
  g.Rest = 0.0;
  return g;
}

MarketGoodSpec Fuel() { return Good("FUEL", TradeType::kExchange, 100, 0.08, 60); }

// The places as marketplaces, the first one the headquarters, and one asteroid far
// away (registration draws a contract from what the system mines).
Universe HandMade(const std::vector<Place>& places) {
  Universe u;
  u.Sector = "X1";
  u.System = "X1-T";
  u.Headquarters = places.front().Symbol;
  for (const Place& p : places) {
    u.WaypointIndex[p.Symbol] = u.Waypoints.size();
    u.Waypoints.push_back(Waypoint{p.Symbol, "PLANET", p.X, p.Y, {"MARKETPLACE"}, {}, ""});
    u.MarketIndex[p.Symbol] = u.Markets.size();
    u.Markets.push_back(MarketSpec{p.Symbol, p.Goods});
  }
  u.WaypointIndex["X1-T-Z1"] = u.Waypoints.size();
  u.Waypoints.push_back(
      Waypoint{"X1-T-Z1", "ASTEROID", 9000, 9000, {"COMMON_METAL_DEPOSITS"}, {}, ""});
  return u;
}

const char kChips[] = "ADVANCED_CIRCUITRY";

// A exports chips at 1000; B, 10800 units away, pays 1880 for them. Every flight
// takes hours, so the prices are back at rest on every visit.
std::vector<Place> FarPair(int volume) {
  return {
      Place{"X1-T-A", 0, 0, {Good(kChips, TradeType::kExport, 1000, 0.1, volume), Fuel()}},
      Place{"X1-T-B", 10800, 0, {Good(kChips, TradeType::kImport, 2000, 0.06, volume), Fuel()}}};
}

// A exports chips at 1000; B, an orbital of A, pays 1050 for them; C, 2124 units
// away, pays 1316.
std::vector<Place> NearAndFar() {
  return {Place{"X1-T-A", 0, 0, {Good(kChips, TradeType::kExport, 1000, 0.1, 10)}},
          Place{"X1-T-B", 0, 0, {Good(kChips, TradeType::kImport, 1250, 0.16, 10)}},
          Place{"X1-T-C", 2124, 0, {Good(kChips, TradeType::kImport, 1400, 0.06, 10)}}};
}

TEST(SimOracle, SustainableCycleMatchesTheCycleWorkedByHand) {
  struct Case {
    const char* Name;
    std::vector<Place> Places;
    int Cargo;
    int FuelCapacity;
    int64_t Credits;
    const char* SellAt;
    int Units;
    const char* Mode;  // both legs
    int Purchases, Sales;
    double Profit;  // per cycle
    double CycleSeconds;
  };
  const Case cases[] = {
      // Burning costs nothing without a tank: legs of round(10800 * 12.5 / 30 + 15)
      // = 4515 s; ten units bought and sold at the resting 1000 and 1880.
      {"at rest", FarPair(40), 10, 0, 1000000, "X1-T-B", 10, "BURN", 1, 1, 8800, 9030},
      // Credits for four units only.
      {"credits", FarPair(40), 10, 0, 4500, "X1-T-B", 4, "BURN", 1, 1, 3520, 9030},
      // Trade volume 4: purchases 4 x 1000, 4 x 1050, 2 x 1100 (each one pushes the
      // price 5 %); sales 4 x 1880, 4 x 1786, 2 x 1692.
      {"trade volume", FarPair(4), 10, 0, 1000000, "X1-T-B", 10, "BURN", 3, 3,
       4 * 1880 + 4 * 1786 + 2 * 1692 - (4 * 1000 + 4 * 1050 + 2 * 1100), 9030},
      // Fuel at 100 a market unit: a cruise there and back burns 21600 tank units
      // (21600 credits), more than the trade makes; drifting burns one a leg and takes
      // round(10800 * 250 / 30 + 15) = 90015 s.
      {"fuel", FarPair(40), 10, 30000, 1000000, "X1-T-B", 10, "DRIFT", 1, 1, 8800 - 2, 180030},
      // The orbital pair loses its 50-credit margin to its own price impact (a 32 s
      // cycle leaves 96.5 % of every push in place). A -> C burns in 900 s legs; each
      // visit's 5 % push decays to 0.05 e^-2 / (1 - e^-2) = 0.78 %: buy at 1008, sell
      // at 1306.
      {"near and far", NearAndFar(), 10, 0, 1000000, "X1-T-C", 10, "BURN", 1, 1, 2980, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Universe u = HandMade(c.Places);
    TraderSpec trader{c.Cargo, 30, c.FuelCapacity, c.Credits, 1.0};
    std::optional<TradeCycle> best = BestSustainableCycle(u, trader);
    ASSERT_TRUE(best);
    EXPECT_EQ(u.Markets[best->BuyMarket].Waypoint, "X1-T-A");
    EXPECT_EQ(u.Markets[best->SellMarket].Waypoint, c.SellAt);
    EXPECT_EQ(best->Units, c.Units);
    EXPECT_EQ(best->ModeOut, c.Mode);
    EXPECT_EQ(best->ModeBack, c.Mode);
    EXPECT_EQ(best->Calls.Purchase, c.Purchases);
    EXPECT_EQ(best->Calls.Sell, c.Sales);
    EXPECT_NEAR(best->Profit(), c.Profit, 1e-6);
    EXPECT_DOUBLE_EQ(best->CycleSeconds, c.CycleSeconds);
    EXPECT_NEAR(best->ProfitPerHour(), c.Profit * 3600 / c.CycleSeconds, 1e-6);
  }
}

TEST(SimOracle, CallsStretchACycleThatTradesInManySmallLots) {
  // Orbitals trading in lots of one: every unit is a call on each side, so forty
  // units need 8 + 80 calls, longer than the 30 s of burning there and back.
  Universe u = HandMade({Place{"X1-T-A", 0, 0, {Good(kChips, TradeType::kExport, 10, 0.1, 1)}},
                         Place{"X1-T-B", 0, 0, {Good(kChips, TradeType::kImport, 100, 0.06, 1)}}});
  for (double rate : {1.0, 0.25}) {
    SCOPED_TRACE(rate);
    TraderSpec trader{40, 30, 0, 1000000, rate};
    std::optional<TradeCycle> best = BestSustainableCycle(u, trader);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->Calls.Total(), 8 + 2 * best->Units);
    EXPECT_GE(best->CycleSeconds + 1e-9, best->Calls.Total() / rate);
    EXPECT_GE(best->CycleSeconds, best->FlightSeconds);
    EXPECT_LE(best->CallsPerSecond(), rate + 1e-9);
  }
}

// Plays a cycle through the game itself, on a manual clock, until the prices have
// settled, and compares what the last cycle earned with what the oracle said.
TEST(SimOracle, SteadyStateIsWhatTheGameSettlesInto) {
  // Orbitals with a fat margin, where the ship's own trades decide the price.
  const Universe u =
      HandMade({Place{"X1-T-A", 0, 0, {Good(kChips, TradeType::kExport, 1000, 0.1, 20), Fuel()}},
                Place{"X1-T-B", 0, 0, {Good(kChips, TradeType::kImport, 2000, 0.06, 20), Fuel()}}});
  core::ManualClock clock(*core::ParseRFC3339("2031-05-04T10:00:00Z"));
  GameConfig config;
  config.ResetDate = "2031-05-04";
  config.StartingCredits = 100000000;
  Game game(u, config, clock);
  Answer reg = game.Register("sim-account-token", {{"faction", "COSMIC"}, {"symbol", "STEADY"}});
  ASSERT_EQ(reg.Status, 201) << reg.Body;
  const std::string token = reg.Body["data"]["token"].get<std::string>();
  const std::string ship = "STEADY-1";  // the frigate: 40 units, speed 30, 400 fuel

  Answer oracle = game.Oracle({.Agent = "STEADY", .Cargo = 40, .Speed = 30, .FuelCapacity = 400});
  ASSERT_TRUE(oracle.Ok()) << oracle.Body;
  const Json& cycle = oracle.Body["data"]["sustainable"]["cycle"];
  ASSERT_TRUE(cycle.is_object()) << oracle.Body;
  const int units = cycle["units"].get<int>();
  const double seconds = cycle["cycleGameSeconds"].get<double>();
  const double flight = cycle["flightGameSeconds"].get<double>();
  const std::string buy_at = cycle["buyWaypoint"].get<std::string>();
  const std::string sell_at = cycle["sellWaypoint"].get<std::string>();
  EXPECT_GT(seconds, flight) << "a 32 s cycle on orbitals leaves no margin; it has to wait";

  auto trade = [&](const char* what, int n) {
    int64_t money = 0;
    for (int left = n; left > 0; left -= 20) {
      Json body = {{"symbol", kChips}, {"units", std::min(left, 20)}};
      Answer a = what[0] == 'b' ? game.Purchase(token, ship, body) : game.Sell(token, ship, body);
      EXPECT_EQ(a.Status, 201) << a.Body;
      money += a.Body["data"]["transaction"]["totalPrice"].get<int64_t>();
    }
    return money;
  };
  auto fly = [&](const std::string& to, const std::string& mode) {
    // Returns on arrival, docked.
    game.Orbit(token, ship);
    game.PatchNav(token, ship, {{"flightMode", mode}});
    Answer a = game.Navigate(token, ship, {{"waypointSymbol", to}});
    EXPECT_EQ(a.Status, 200) << a.Body;
    clock.Set(*core::ParseRFC3339(a.Body["data"]["nav"]["route"]["arrival"].get<std::string>()));
    game.Dock(token, ship);
  };
  const std::string out_mode = cycle["flightModes"][0].get<std::string>();
  const std::string back_mode = cycle["flightModes"][1].get<std::string>();
  const double back_seconds = FlightSeconds(0, back_mode, 30);
  ASSERT_EQ(buy_at, u.Headquarters);
  const core::TimePoint start = clock.Now();
  int64_t earned = 0;
  for (int n = 0; n < 400; ++n) {
    // Visits to A exactly `seconds` apart, the wait spent at B.
    clock.Set(start + std::chrono::duration_cast<core::Duration>(
                          std::chrono::duration<double>(n * seconds)));
    game.Refuel(token, ship, Json::object());
    int64_t cost = trade("buy", units);
    fly(sell_at, out_mode);
    int64_t revenue = trade("sell", units);
    clock.Set(start + std::chrono::duration_cast<core::Duration>(
                          std::chrono::duration<double>((n + 1) * seconds - back_seconds)));
    fly(buy_at, back_mode);
    earned = revenue - cost;
  }
  const double modelled = cycle["saleRevenue"].get<double>() - cycle["purchaseCost"].get<double>();
  // Within a couple of credits: the clock keeps milliseconds, the model does not.
  EXPECT_NEAR(static_cast<double>(earned), modelled, 2.0) << oracle.Body;
}

TEST(SimOracle, FleetStaysWithinItsShipsAndTheCallBudget) {
  struct Case {
    const char* Name;
    sim::Universe Universe;
    int Ships;
    double Rate;
    int FuelCapacity;
  };
  const Case cases[] = {
      {"one ship is the single figure", GenerateUniverse(1), 1, 1.0, 400},
      {"a few ships", GenerateUniverse(1), 4, 1.0, 400},
      {"budget binds", GenerateUniverse(2), 12, 0.05, 400},
      {"more ships than lanes", HandMade(NearAndFar()), 5, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TraderSpec trader{40, 30, c.FuelCapacity, 175000, c.Rate};
    std::optional<TradeCycle> single = BestSustainableCycle(c.Universe, trader);
    ASSERT_TRUE(single);
    FleetBound fleet = SustainableFleet(c.Universe, trader, c.Ships);
    ASSERT_FALSE(fleet.Cycles.empty());
    EXPECT_LE(static_cast<int>(fleet.Cycles.size()), c.Ships);
    EXPECT_LE(fleet.ProfitPerHour, c.Ships * single->ProfitPerHour() + 1e-6);
    EXPECT_LE(fleet.ProfitPerHour, fleet.CallBudgetCap + 1e-6);
    EXPECT_LE(fleet.CallsPerSecond, c.Rate + 1e-9);
    EXPECT_DOUBLE_EQ(fleet.ShipsCap, c.Ships * single->ProfitPerHour());
    std::set<std::tuple<int, size_t, size_t>> lanes;
    double sum = 0;
    for (const TradeCycle& t : fleet.Cycles) {
      EXPECT_TRUE(lanes.emplace(t.Good, t.BuyMarket, t.SellMarket).second)
          << "two ships on one lane";
      sum += t.ProfitPerHour();
    }
    EXPECT_NEAR(sum, fleet.ProfitPerHour, 1e-6);
    if (c.Ships == 1) {
      EXPECT_NEAR(fleet.ProfitPerHour, single->ProfitPerHour(), 1e-6);
    }
    if (c.Rate < 1.0) {
      EXPECT_NEAR(fleet.CallsPerSecond, c.Rate, 1e-6) << "the budget is spent to the end";
    }
  }
}

TEST(SimOracle, FleetOfHullsPricesSharedMarketsTogether) {
  const Universe u = HandMade(NearAndFar());
  const FleetHull hull{10, 30, 0};
  // One ship burns A -> C in 1800 s cycles (the single-ship case worked out above):
  // 2980 a cycle, 5960 an hour.
  HullFleetBound one = SustainableFleetOf(u, {hull}, 1000000, 1.0);
  std::optional<TradeCycle> single = BestSustainableCycle(u, TraderSpec{10, 30, 0, 1000000, 1.0});
  ASSERT_TRUE(single);
  EXPECT_DOUBLE_EQ(one.ProfitPerHour, single->ProfitPerHour());
  EXPECT_NEAR(one.ProfitPerHour, 5960, 1e-6);
  ASSERT_EQ(one.Ships.size(), 1u);
  EXPECT_FALSE(one.Ships[0].Shared);

  // Two such ships on that lane: A and C each see a visit every 900 s, so each 5 %
  // push decays to 0.05 e^-1 / (1 - e^-1) = 2.91 % by the next one: buy at 1029, sell
  // at 1278, 2490 a cycle and 4980 an hour each. The orbital lane A -> B, the only
  // other one, earns a few hundred an hour at best and would share A as well.
  HullFleetBound two = SustainableFleetOf(u, {hull, hull}, 1000000, 1.0);
  EXPECT_TRUE(two.Exhaustive);
  EXPECT_NEAR(two.SoloSum, 2 * 5960, 1e-6);
  EXPECT_NEAR(two.ProfitPerHour, 2 * 4980, 1e-6);
  ASSERT_EQ(two.Ships.size(), 2u);
  for (const ShipCycle& s : two.Ships) {
    EXPECT_TRUE(s.Shared);
    EXPECT_EQ(u.Markets[s.Cycle.SellMarket].Waypoint, "X1-T-C");
    EXPECT_NEAR(s.ProfitPerHour, 4980, 1e-6);
  }
  EXPECT_LE(two.ProfitPerHour, two.CallBudgetCap + 1e-6);
}

TEST(SimOracle, FleetOfHullsStaysWithinItsShipsAndTheCallBudget) {
  struct Case {
    const char* Name;
    sim::Universe Universe;
    std::vector<FleetHull> Hulls;
    double Rate;
  };
  const FleetHull frigate{40, 30, 400}, hauler{80, 10, 600}, probe{10, 3, 0};
  const Case cases[] = {
      {"one frigate", GenerateUniverse(1), {frigate}, 1.0},
      {"mixed fleet", GenerateUniverse(1), {frigate, frigate, hauler, probe}, 1.0},
      {"budget binds", GenerateUniverse(2), {frigate, frigate, frigate, hauler, hauler}, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HullFleetBound fleet = SustainableFleetOf(c.Universe, c.Hulls, 175000, c.Rate);
    EXPECT_TRUE(fleet.Exhaustive);
    double solo = 0;
    for (const FleetHull& h : c.Hulls) {
      auto best = BestSustainableCycle(
          c.Universe, TraderSpec{h.Cargo, h.Speed, h.FuelCapacity, 175000, c.Rate});
      solo += best ? best->ProfitPerHour() : 0.0;
    }
    EXPECT_NEAR(fleet.SoloSum, solo, 1e-6);
    EXPECT_LE(fleet.ProfitPerHour, solo + 1e-6);
    EXPECT_LE(fleet.ProfitPerHour, fleet.CallBudgetCap + 1e-6);
    double sum = 0;
    for (const ShipCycle& s : fleet.Ships) {
      sum += s.ProfitPerHour;
      if (!s.Elsewhere) {
        EXPECT_LE(s.ProfitPerHour, s.Cycle.ProfitPerHour() + 1e-6);
      }
    }
    EXPECT_NEAR(sum, fleet.AssignmentProfitPerHour, 1e-6);
    if (c.Hulls.size() == 1) {
      EXPECT_DOUBLE_EQ(fleet.ProfitPerHour, solo);
    }
  }
}

}  // namespace
}  // namespace sim
