// The oracle's answer: the plain figure at today's quotes, read under the game lock,
// and the sustainable figures of the price model (oracle.h), worked out from the
// fixed layout without the lock: one ship, one ship at rest, and the fleet form.
#include <cmath>

#include "src/codes.h"
#include "src/game.h"
#include "src/market.h"
#include "src/oracle.h"
#include "src/wire.h"

namespace sim {

namespace {

// Two views of trading profit are merged into one JSON answer. Oracle copies the agent's credits
// into a TraderSpec and gets the plain figure from PlainOracle in one locked block; the
// sustainable part is then computed from that copy and the universe, and hung under its own key.
// CycleJson gives a trade cycle the same shape in the one-ship and both fleet forms. Rounding
// happens only as figures are written out, to two decimals for money and four for call rates, so
// the searches compare unrounded values.
double Cents(double x) { return std::round(x * 100.0) / 100.0; }

// BuyMarket and SellMarket index universe.Markets and Good indexes the catalogue, so c must come
// from a search over this same universe. The refuel count and the call total are rounded to four
// decimals; the other call counts go out as they stand.
Json CycleJson(const Universe& universe, const TradeCycle& c) {
  return {{"tradeSymbol", GoodCatalog()[static_cast<size_t>(c.Good)].Symbol},
          {"buyWaypoint", universe.Markets[c.BuyMarket].Waypoint},
          {"sellWaypoint", universe.Markets[c.SellMarket].Waypoint},
          {"units", c.Units},
          {"flightModes", {c.ModeOut, c.ModeBack}},
          {"purchasePrice", c.PurchasePrice},
          {"sellPrice", c.SellPrice},
          {"purchaseCost", Cents(c.PurchaseCost)},
          {"saleRevenue", Cents(c.SaleRevenue)},
          {"fuelUnits", c.FuelUnits},
          {"fuelCost", Cents(c.FuelCost)},
          {"profit", Cents(c.Profit())},
          {"flightGameSeconds", c.FlightSeconds},
          {"calls",
           {{"dock", c.Calls.Dock},
            {"market", c.Calls.Market},
            {"purchase", c.Calls.Purchase},
            {"sell", c.Calls.Sell},
            {"orbit", c.Calls.Orbit},
            {"navigate", c.Calls.Navigate},
            {"flightMode", c.Calls.FlightMode},
            {"refuel", std::round(c.Calls.Refuel * 10000.0) / 10000.0},
            {"total", std::round(c.Calls.Total() * 10000.0) / 10000.0}}},
          {"cycleGameSeconds", Cents(c.CycleSeconds)},
          {"callsPerSecond", std::round(c.CallsPerSecond() * 10000.0) / 10000.0},
          {"profitPerHour", Cents(c.ProfitPerHour())}};
}

// What the sustainable figures take into account, as the answer states it.
const char* const kModelled[] = {"price impact of every transaction, as the market applies it",
                                 "price recovery between visits over the cycle's length",
                                 "transactions of at most the good's trade volume",
                                 "fuel for both legs at the cheaper end's FUEL price",
                                 "every game call of the cycle at the agent's call rate",
                                 "flight modes CRUISE, BURN and DRIFT on either leg",
                                 "waiting at a market for its prices to recover",
                                 "purchases within the agent's credits"};

// The one-ship figures: the best cycle under the price model, and the same search
// with every visit priced at rest.
Json SustainableJson(const Universe& universe, const TraderSpec& trader) {
  Json out = {{"callsPerSecond", trader.CallsPerSecond},
              {"fuelCapacity", trader.FuelCapacity},
              {"modelled", kModelled}};
  std::optional<TradeCycle> best = BestSustainableCycle(universe, trader);
  // Without a cycle the figure is 0.0 and the cycle null, so both keys are present either way.
  out["profitPerHour"] = best ? Cents(best->ProfitPerHour()) : 0.0;
  out["cycle"] = best ? CycleJson(universe, *best) : Json(nullptr);
  std::optional<TradeCycle> rested = BestSustainableCycle(universe, trader, true);
  out["restedProfitPerHour"] = rested ? Cents(rested->ProfitPerHour()) : 0.0;
  return out;
}

// The fleet form: `ships` traders sharing the agent's call budget.
Json FleetJson(const Universe& universe, const TraderSpec& trader, int ships) {
  FleetBound fleet = SustainableFleet(universe, trader, ships);
  Json cycles = Json::array();
  // One entry for each cycle taken, which can be fewer than the number of ships asked about.
  for (const TradeCycle& c : fleet.Cycles) cycles.push_back(CycleJson(universe, c));
  return {{"ships", ships},
          {"profitPerHour", Cents(fleet.ProfitPerHour)},
          {"callsPerSecond", std::round(fleet.CallsPerSecond * 10000.0) / 10000.0},
          {"shipsCap", Cents(fleet.ShipsCap)},
          {"callBudgetCap", Cents(fleet.CallBudgetCap)},
          {"cycles", std::move(cycles)},
          {"assumes",
           {"each trading ship repeats one cycle on its own (good, buy market, sell market), one "
            "ship to each",
            "each cycle is priced as if no other ship traded at its markets",
            "cycles are taken best first while their summed call rate fits the budget; the last "
            "one is slowed to the budget left",
            "ships beyond the cycles taken earn nothing"}}};
}

// What the fleet form for given hulls assumes, as the answer states it.
const char* const kFleetAssumes[] = {
    "each trading ship repeats one cycle on one lane (good, buy market, sell market), the one "
    "it would fly alone: the same units, flight modes and length",
    "ships that buy, or sell, the same good at the same market are priced together: the "
    "market sees all their visits, spread evenly in time (the most recovery between them), "
    "each pushing the price as the smallest of them does, and no ship earns more there than it "
    "would alone",
    "ships trading a good at one market in opposite directions do not help each other",
    "each hull's best lanes are searched in every combination; a ship on any other lane is "
    "counted at the best figure left out, as if no other ship traded at its markets",
    "the whole fleet shares one call budget: the total is at most the budget spent at the best "
    "profit per call any of the hulls reaches with prices at rest",
    "every visit's purchase within the agent's credits, each ship on its own"};

// The fleet form for the ships asked about.
Json HullFleetJson(const Universe& universe, const std::vector<FleetHull>& hulls, int64_t credits,
                   double calls_per_second) {
  HullFleetBound fleet = SustainableFleetOf(universe, hulls, credits, calls_per_second);
  Json ships = Json::array();
  for (const ShipCycle& s : fleet.Ships) {
    // s.Ship is a position in hulls, so the number sent as the ship is its place in the query's
    // own list, and the hull is echoed from there.
    Json one = {{"ship", s.Ship},
                {"hull",
                 {{"cargo", hulls[s.Ship].Cargo},
                  {"speed", hulls[s.Ship].Speed},
                  {"fuelCapacity", hulls[s.Ship].FuelCapacity}}},
                {"profitPerHour", Cents(s.ProfitPerHour)},
                {"shared", s.Shared},
                {"elsewhere", s.Elsewhere}};
    // A ship counted elsewhere has no particular lane to show, so null is sent and s.Cycle is not
    // read; its profitPerHour still goes out.
    one["cycle"] = s.Elsewhere ? Json(nullptr) : CycleJson(universe, s.Cycle);
    ships.push_back(std::move(one));
  }
  // The ships key counts the hulls asked about, while trading lists the entries of fleet.Ships.
  return {{"ships", hulls.size()},
          {"profitPerHour", Cents(fleet.ProfitPerHour)},
          {"assignmentProfitPerHour", Cents(fleet.AssignmentProfitPerHour)},
          {"callsPerSecond", std::round(fleet.CallsPerSecond * 10000.0) / 10000.0},
          {"soloSum", Cents(fleet.SoloSum)},
          {"callBudgetCap", Cents(fleet.CallBudgetCap)},
          {"exhaustive", fleet.Exhaustive},
          {"trading", std::move(ships)},
          {"assumes", kFleetAssumes}};
}

}  // namespace

Answer Game::Oracle(const OracleQuery& query) {
  Json plain;
  TraderSpec trader;
  trader.Cargo = query.Cargo;
  trader.Speed = query.Speed;
  trader.FuelCapacity = query.FuelCapacity;
  trader.CallsPerSecond = kAgentCallsPerSecond;
  {
    // The agent pointer is used only inside this block. Its credits are copied out because the
    // agent may change, or be removed by a reset, once the lock is released.
    core::MutexLock lock(mu_);
    const Agent* agent = FindAgentBySymbol(query.Agent);
    if (agent == nullptr) return Refuse(404, code::kNotFound, "no such agent");
    trader.Credits = agent->Credits;
    plain = PlainOracle(*agent, query.Cargo, query.Speed);
  }
  // The sustainable figures depend on the fixed layout only, so they are worked out
  // without holding up the game.
  Json sustainable = SustainableJson(universe_, trader);
  if (query.Ships > 0) sustainable["fleet"] = FleetJson(universe_, trader, query.Ships);
  // Both fleet forms write the same key, so when the query gives a ship count and a list of hulls,
  // the answer for the hulls is the one that stays.
  if (!query.Fleet.empty()) {
    sustainable["fleet"] =
        HullFleetJson(universe_, query.Fleet, trader.Credits, trader.CallsPerSecond);
  }
  plain["sustainable"] = std::move(sustainable);
  return Ok(std::move(plain));
}

// Gathers what each market asks and pays for each good, then tries every pairing of a buying and a
// selling market and keeps the one with the highest profit per game hour. The caller must hold
// mu_, since Refresh writes to the market state as well as reading it.
Json Game::PlainOracle(const Agent& agent, int cargo, int speed) {
  TimePoint now = Now();
  struct Offer {
    size_t Market;
    int Price;
  };
  // Per good: where it can be bought and at what price, and where sold.
  std::unordered_map<int, std::vector<Offer>> buys;
  std::unordered_map<int, std::vector<Offer>> sells;
  for (size_t m = 0; m < universe_.Markets.size(); ++m) {
    MarketState& state = Refresh(m, now);
    const auto& goods = universe_.Markets[m].Goods;
    for (size_t i = 0; i < goods.size(); ++i) {
      Quote q = PriceAt(goods[i], state.Deviation[i]);
      // Each good a market lists is entered on both sides, so both maps end up with the same keys
      // and the sells lookup further down adds no entry.
      buys[goods[i].Good].push_back(Offer{m, q.PurchasePrice});
      sells[goods[i].Good].push_back(Offer{m, q.SellPrice});
    }
  }
  double best = 0.0;
  // Stays null, with a profit of 0, when no pairing pays.
  Json route = nullptr;
  for (const auto& [good, from] : buys) {
    for (const Offer& b : from) {
      // The smaller of the hold and what the credits buy: with cargo 40, credits 1000 and a price
      // of 30 it is min(40, 33) = 33 units. The max keeps a price of 0 from dividing by zero, and
      // taking the minimum in 64 bits first keeps a large credit balance from overflowing the int.
      int affordable =
          static_cast<int>(std::min<int64_t>(cargo, agent.Credits / std::max(1, b.Price)));
      for (const Offer& s : sells[good]) {
        int margin = s.Price - b.Price;
        // affordable is 0 when the credits are below the price of one unit, which rules out the
        // pairing just as a zero or negative margin does.
        if (s.Market == b.Market || margin <= 0 || affordable <= 0) continue;
        // The lookups are dereferenced directly, so each market's Waypoint must name a waypoint of
        // the universe.
        const Waypoint& wa = *universe_.FindWaypoint(universe_.Markets[b.Market].Waypoint);
        const Waypoint& wb = *universe_.FindWaypoint(universe_.Markets[s.Market].Waypoint);
        // The flight out and back, both in CRUISE. Fuel, the time taken by calls and the price
        // impact of the trade do not enter the plain figure.
        double cycle = 2.0 * FlightSeconds(Distance(wa, wb), "CRUISE", speed);
        // With 33 units, a margin of 12 and 600 seconds each way, the cycle is 1200 seconds and
        // this gives 33 * 12 * 3600 / 1200 = 1188 per hour.
        double per_hour = static_cast<double>(affordable) * margin * 3600.0 / cycle;
        // On a tie the route found first stays. Goods come from an unordered map, so between equal
        // routes for different goods the choice follows no set order.
        if (per_hour <= best) continue;
        best = per_hour;
        route = {{"tradeSymbol", GoodCatalog()[static_cast<size_t>(good)].Symbol},
                 {"buyWaypoint", wa.Symbol},
                 {"sellWaypoint", wb.Symbol},
                 {"purchasePrice", b.Price},
                 {"sellPrice", s.Price},
                 {"units", affordable},
                 {"cycleGameSeconds", cycle}};
      }
    }
  }
  return {{"agent", agent.Symbol},
          {"cargo", cargo},
          {"speed", speed},
          {"profitPerHour", std::round(best * 100.0) / 100.0},
          {"route", std::move(route)}};
}

}  // namespace sim
