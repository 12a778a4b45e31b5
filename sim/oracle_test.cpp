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
  std::string symbol;
  int x = 0;
  int y = 0;
  std::vector<MarketGoodSpec> goods;
};

MarketGoodSpec Good(const char* symbol, TradeType type, int base, double spread, int volume) {
  MarketGoodSpec g;
  g.good = *GoodIndex(symbol);
  g.type = type;
  g.base_purchase = base;
  g.spread = spread;
  g.trade_volume = volume;
  g.rest = 0.0;
  return g;
}

MarketGoodSpec Fuel() { return Good("FUEL", TradeType::kExchange, 100, 0.08, 60); }

// The places as marketplaces, the first one the headquarters, and one asteroid far
// away (registration draws a contract from what the system mines).
Universe HandMade(const std::vector<Place>& places) {
  Universe u;
  u.sector = "X1";
  u.system = "X1-T";
  u.headquarters = places.front().symbol;
  for (const Place& p : places) {
    u.waypoint_index[p.symbol] = u.waypoints.size();
    u.waypoints.push_back(Waypoint{p.symbol, "PLANET", p.x, p.y, {"MARKETPLACE"}, {}, ""});
    u.market_index[p.symbol] = u.markets.size();
    u.markets.push_back(MarketSpec{p.symbol, p.goods});
  }
  u.waypoint_index["X1-T-Z1"] = u.waypoints.size();
  u.waypoints.push_back(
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
    const char* name;
    std::vector<Place> places;
    int cargo;
    int fuel_capacity;
    int64_t credits;
    const char* sell_at;
    int units;
    const char* mode;  // both legs
    int purchases, sales;
    double profit;  // per cycle
    double cycle_seconds;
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
    SCOPED_TRACE(c.name);
    Universe u = HandMade(c.places);
    TraderSpec trader{c.cargo, 30, c.fuel_capacity, c.credits, 1.0};
    std::optional<TradeCycle> best = BestSustainableCycle(u, trader);
    ASSERT_TRUE(best);
    EXPECT_EQ(u.markets[best->buy_market].waypoint, "X1-T-A");
    EXPECT_EQ(u.markets[best->sell_market].waypoint, c.sell_at);
    EXPECT_EQ(best->units, c.units);
    EXPECT_EQ(best->mode_out, c.mode);
    EXPECT_EQ(best->mode_back, c.mode);
    EXPECT_EQ(best->calls.purchase, c.purchases);
    EXPECT_EQ(best->calls.sell, c.sales);
    EXPECT_NEAR(best->Profit(), c.profit, 1e-6);
    EXPECT_DOUBLE_EQ(best->cycle_seconds, c.cycle_seconds);
    EXPECT_NEAR(best->ProfitPerHour(), c.profit * 3600 / c.cycle_seconds, 1e-6);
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
    EXPECT_EQ(best->calls.Total(), 8 + 2 * best->units);
    EXPECT_GE(best->cycle_seconds + 1e-9, best->calls.Total() / rate);
    EXPECT_GE(best->cycle_seconds, best->flight_seconds);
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
  config.reset_date = "2031-05-04";
  config.starting_credits = 100000000;
  Game game(u, config, clock);
  Answer reg = game.Register("sim-account-token", {{"faction", "COSMIC"}, {"symbol", "STEADY"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string token = reg.body["data"]["token"].get<std::string>();
  const std::string ship = "STEADY-1";  // the frigate: 40 units, speed 30, 400 fuel

  Answer oracle = game.Oracle("STEADY", 40, 30, 400);
  ASSERT_TRUE(oracle.ok()) << oracle.body;
  const Json& cycle = oracle.body["data"]["sustainable"]["cycle"];
  ASSERT_TRUE(cycle.is_object()) << oracle.body;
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
      EXPECT_EQ(a.status, 201) << a.body;
      money += a.body["data"]["transaction"]["totalPrice"].get<int64_t>();
    }
    return money;
  };
  auto fly = [&](const std::string& to, const std::string& mode) {
    // Returns on arrival, docked.
    game.Orbit(token, ship);
    game.PatchNav(token, ship, {{"flightMode", mode}});
    Answer a = game.Navigate(token, ship, {{"waypointSymbol", to}});
    EXPECT_EQ(a.status, 200) << a.body;
    clock.Set(*core::ParseRFC3339(a.body["data"]["nav"]["route"]["arrival"].get<std::string>()));
    game.Dock(token, ship);
  };
  const std::string out_mode = cycle["flightModes"][0].get<std::string>();
  const std::string back_mode = cycle["flightModes"][1].get<std::string>();
  const double back_seconds = FlightSeconds(0, back_mode, 30);
  ASSERT_EQ(buy_at, u.headquarters);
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
  EXPECT_NEAR(static_cast<double>(earned), modelled, 2.0) << oracle.body;
}

TEST(SimOracle, FleetStaysWithinItsShipsAndTheCallBudget) {
  struct Case {
    const char* name;
    Universe universe;
    int ships;
    double rate;
    int fuel_capacity;
  };
  const Case cases[] = {
      {"one ship is the single figure", GenerateUniverse(1), 1, 1.0, 400},
      {"a few ships", GenerateUniverse(1), 4, 1.0, 400},
      {"budget binds", GenerateUniverse(2), 12, 0.05, 400},
      {"more ships than lanes", HandMade(NearAndFar()), 5, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraderSpec trader{40, 30, c.fuel_capacity, 175000, c.rate};
    std::optional<TradeCycle> single = BestSustainableCycle(c.universe, trader);
    ASSERT_TRUE(single);
    FleetBound fleet = SustainableFleet(c.universe, trader, c.ships);
    ASSERT_FALSE(fleet.cycles.empty());
    EXPECT_LE(static_cast<int>(fleet.cycles.size()), c.ships);
    EXPECT_LE(fleet.profit_per_hour, c.ships * single->ProfitPerHour() + 1e-6);
    EXPECT_LE(fleet.profit_per_hour, fleet.call_budget_cap + 1e-6);
    EXPECT_LE(fleet.calls_per_second, c.rate + 1e-9);
    EXPECT_DOUBLE_EQ(fleet.ships_cap, c.ships * single->ProfitPerHour());
    std::set<std::tuple<int, size_t, size_t>> lanes;
    double sum = 0;
    for (const TradeCycle& t : fleet.cycles) {
      EXPECT_TRUE(lanes.emplace(t.good, t.buy_market, t.sell_market).second)
          << "two ships on one lane";
      sum += t.ProfitPerHour();
    }
    EXPECT_NEAR(sum, fleet.profit_per_hour, 1e-6);
    if (c.ships == 1) {
      EXPECT_NEAR(fleet.profit_per_hour, single->ProfitPerHour(), 1e-6);
    }
    if (c.rate < 1.0) {
      EXPECT_NEAR(fleet.calls_per_second, c.rate, 1e-6) << "the budget is spent to the end";
    }
  }
}

}  // namespace
}  // namespace sim
