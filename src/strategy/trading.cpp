#include "strategy/trading.h"

#include <algorithm>
#include <utility>

#include "core/enum_text.h"

namespace strategy {

namespace {

ship::Action Navigate(const std::string& destination, nav::FlightMode mode) {
  ship::Action a;
  a.Type = ship::ActionType::kNavigate;
  a.Destination = destination;
  a.Mode = mode;
  return a;
}

ship::Action Trade(const ship::ActionType& type, const std::string& good, int units) {
  ship::Action a;
  a.Type = type;
  a.Good = good;
  a.Units = units;
  return a;
}

ship::Action Simple(const ship::ActionType& type) {
  ship::Action a;
  a.Type = type;
  return a;
}

// The first row of `good` whose role at the market is `type`, or null.
const market::MarketPrice* FindRow(const std::vector<market::MarketPrice>& rows,
                                   const std::string& good, const std::string& type) {
  // The pointer returned leads into `rows`, so it is good only while the caller keeps that vector
  // alive and unchanged.
  for (const auto& row : rows) {
    if (row.TradeSymbol == good && row.Type == type) return &row;
  }
  return nullptr;
}

}  // namespace

// The price store, learner and event bus may each be null. Without prices no routes are refreshed
// and the price check phases cannot advance; without a learner or bus only the episode records or
// route events are left out.
TradingStrategy::TradingStrategy(TradePrices* prices, market::RouteEstimator& hops, TradePlan& plan,
                                 RouteLearner* learner, events::EventBus* bus, obs::Logger log)
    : prices_(prices),
      hops_(hops),
      plan_(plan),
      learner_(learner),
      event_bus_(bus),
      log_(std::move(log)) {}

// May be called again in mid-trip: location and capacities are then refreshed, but the cargo
// record is left alone, because it carries the costs that later sale decisions rest on.
void TradingStrategy::SetShipInfo(const std::string& ship, const std::string& waypoint,
                                  int cargo_capacity, int fuel_capacity,
                                  const std::vector<notice::CargoItem>& cargo) {
  core::MutexLock lock(mu_);
  ship_locations_[ship] = waypoint;
  cargo_capacities_[ship] = cargo_capacity;
  fuel_capacities_[ship] = fuel_capacity;
  ShipTradeState& st = StateFor(ship);
  if (st.Phase != Phase::kSelectRoute || !st.Cargo.empty()) return;
  // Cargo this strategy knows nothing of (left from an earlier run, or from another
  // role) would otherwise ride along on every round trip and shrink each purchase.
  for (const auto& item : cargo) {
    // The cost is recorded as 0 because what was paid is unknown. The break-even price of such
    // cargo is then 0 too.
    if (item.Units > 0) st.Cargo.push_back({item.Symbol, item.Units, 0});
  }
  // Makes the next NextAction enter the dump phase before a lane is chosen, so the new trip starts
  // with an empty hold.
  st.NeedsInitialDump = !st.Cargo.empty();
}

void TradingStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  ship_locations_[ship] = waypoint;
}

core::Result<void> TradingStrategy::RefreshRoutes(std::stop_token stop) {
  if (prices_ == nullptr) return core::Ok();
  if (auto r = plan_.Refresh(std::move(stop), *prices_); !r) return r;
  if (event_bus_ == nullptr) return core::Ok();
  event_bus_->NotifyRouteUpdate(PublishedRoutes());
  return core::Ok();
}

std::vector<events::RouteSummary> TradingStrategy::PublishedRoutes() const {
  std::vector<LaneView> lanes = plan_.Lanes();
  std::vector<events::RouteSummary> summaries;
  const size_t shown = std::min(lanes.size(), kPublishedLanes);
  summaries.reserve(shown);
  for (size_t i = 0; i < lanes.size(); ++i) {
    const market::TradeRoute& r = lanes[i].Route;
    // The best lanes, and every lane a trader works.
    if (i >= shown && lanes[i].Ships.empty()) continue;
    summaries.push_back(
        {r.BuyWaypoint, r.SellWaypoint, r.Good, r.MarginPerUnit, std::move(lanes[i].Ships)});
  }
  return summaries;
}

// Returns no action when no lane is found or a trip has just ended. The phase is then
// kSelectRoute, so the next call looks for a lane.
std::optional<ship::Action> TradingStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  ShipTradeState& st = StateFor(ship);
  // A runner asks again only once its previous action is over, so any sell-all
  // handed out after a refused sale has finished by now.
  st.AbandonedSale = false;
  const std::string location = LocationOf(ship);
  switch (st.Phase) {
    case Phase::kSelectRoute:
      if (st.NeedsInitialDump) {
        st.NeedsInitialDump = false;
        st.Phase = Phase::kDumpCargo;
        st.DumpWaypoint.clear();
        return Dump(ship, st, location);
      }
      return SelectRoute(ship, st);
    case Phase::kGoToBuy:
      // The phase moves on only when the recorded location matches. Until a move notice or
      // SetShipLocation updates it, the same navigation is handed out again.
      if (location == st.Lane.BuyWaypoint) {
        st.Phase = Phase::kCheckBuyPrice;
        return Simple(ship::ActionType::kGetMarket);
      }
      return Navigate(st.Lane.BuyWaypoint, st.Lane.OutMode);
    // The price checks move on only when the market notice brings fresh prices; until
    // then (a failed read included) the market is read again.
    case Phase::kCheckBuyPrice:
    case Phase::kCheckSellPrice:
      return Simple(ship::ActionType::kGetMarket);
    case Phase::kBuy:
      return Purchase(ship, st);
    case Phase::kFillCargo:
      return TopUp(ship, st, location);
    case Phase::kGoToSell:
      if (location == st.Lane.SellWaypoint) {
        st.Phase = Phase::kCheckSellPrice;
        return Simple(ship::ActionType::kGetMarket);
      }
      return Navigate(st.Lane.SellWaypoint, st.Lane.LoadedMode);
    // Each call sells the front cargo entry. OnSale removes what was sold and normally ends the
    // trip itself; the empty case here covers a hold with nothing to sell.
    case Phase::kSell:
      if (!st.Cargo.empty()) return Sale(ship, st, location);
      EndTrip(ship, st);
      return std::nullopt;
    case Phase::kDumpCargo:
      return Dump(ship, st, location);
  }
  return std::nullopt;  // not reached: every phase is handled above
}

std::optional<ship::Action> TradingStrategy::SelectRoute(const std::string& ship,
                                                         ShipTradeState& st) {
  TraderAsk ask{ship, LocationOf(ship), CapacityOf(ship) - UnitsAboard(st),
                fuel_capacities_.count(ship) ? fuel_capacities_.at(ship) : 0, st.ExcludeWaypoint};
  std::optional<LaneAssignment> lane = plan_.Assign(ask);
  if (!lane && !st.ExcludeWaypoint.empty()) {
    // Every lane that pays buys where the price just turned: try them all again.
    log_.Info("trading: margin inverted, no lane avoids the waypoint",
              {{"ship", ship}, {"excluded", st.ExcludeWaypoint}});
    ask.AvoidBuyAt.clear();
    lane = plan_.Assign(ask);
  } else if (lane && !st.ExcludeWaypoint.empty()) {
    log_.Info("trading: margin inverted, excluding waypoint from route selection",
              {{"ship", ship}, {"excluded", st.ExcludeWaypoint}});
  }
  st.ExcludeWaypoint.clear();
  if (!lane) return std::nullopt;

  st.Lane = std::move(*lane);
  st.PlannedUnits = 0;
  st.BoughtUnits = 0;
  st.LastBuyPrice = 0;
  st.SideGoodsTried = 0;
  st.TotalSellRevenue = 0;
  st.BuyAttempts = 0;
  st.SellAttempts = 0;
  st.DumpWaypoint.clear();
  st.Carried = false;
  // A trip's earnings are its sales less its purchases; its fuel is bought apart, a
  // tank at a time. They are held against the estimate before fuel, so that a lane
  // that burns more fuel does not look better than estimated by that fuel.
  if (learner_ != nullptr) learner_->StartEpisode(ship, {st.Lane.Key(), st.Lane.GrossPerHour});
  log_.Info("trading: lane chosen",
            {{"ship", ship},
             {"lane", st.Lane.Key()},
             {"units", st.Lane.Units},
             {"per_hour", static_cast<int64_t>(st.Lane.PerHour)},
             {"buy_price", st.Lane.Economy.Buy.Price},
             {"sell_price", st.Lane.Economy.Sell.Price},
             {"seconds", static_cast<int64_t>(std::lround(st.Lane.Seconds))},
             {"out_mode", ToText(st.Lane.OutMode)},
             {"loaded_mode", ToText(st.Lane.LoadedMode)}});

  st.Phase = Phase::kGoToBuy;
  if (LocationOf(ship) == st.Lane.BuyWaypoint) {
    st.Phase = Phase::kCheckBuyPrice;
    return Simple(ship::ActionType::kGetMarket);
  }
  return Navigate(st.Lane.BuyWaypoint, st.Lane.OutMode);
}

// Judges the lane again on the price just read, before any credits are spent. It either fixes
// PlannedUnits and opens the buy phase, or releases the lane and sends the ship back to route
// selection.
void TradingStrategy::CheckBuy(const std::string& ship, ShipTradeState& st,
                               const market::MarketPrice* row) {
  if (row == nullptr) {
    plan_.Release(ship);
    st.Phase = Phase::kSelectRoute;
    return;
  }
  LaneEconomy economy = st.Lane.Economy;
  economy.Buy.Price = row->PurchasePrice;
  // A volume of zero or less in the row is taken as unknown, and the volume the lane was planned
  // with stays in force.
  if (row->TradeVolume > 0) economy.Buy.TradeVolume = row->TradeVolume;
  st.Lane.Economy = economy;
  TripLegs legs = st.Lane.Legs;
  legs.OutSeconds = 0;  // the ship is here
  // The trip is sized anew from the fresh price, the room left and the ship's budget, so
  // PlannedUnits can differ from the units the lane was assigned with.
  const TripPlan trip =
      BestTrip(economy, legs, CapacityOf(ship) - UnitsAboard(st), plan_.Budget(ship));
  if (trip.Units == 0) {
    log_.Info("trading: buy check failed, price no longer pays",
              {{"ship", ship}, {"good", st.Lane.Good}, {"price", row->PurchasePrice}});
    // Remembered so that the next SelectRoute first looks for lanes that buy elsewhere; otherwise
    // the ship could be handed this same lane again.
    st.ExcludeWaypoint = st.Lane.BuyWaypoint;
    plan_.Release(ship);
    st.Phase = Phase::kSelectRoute;
    return;
  }
  st.PlannedUnits = trip.Units;
  st.Phase = Phase::kBuy;
}

std::optional<ship::Action> TradingStrategy::Purchase(const std::string& ship, ShipTradeState& st) {
  if (++st.BuyAttempts > 3) {
    log_.Warn("trading: buy failed 3 times, abandoning route",
              {{"good", st.Lane.Good}, {"buy_wp", st.Lane.BuyWaypoint}});
    if (st.Cargo.empty()) {
      EndTrip(ship, st);
      return std::nullopt;
    }
    st.Phase = Phase::kGoToSell;
    return Navigate(st.Lane.SellWaypoint, st.Lane.LoadedMode);
  }
  const LaneEconomy& e = st.Lane.Economy;
  const int room = CapacityOf(ship) - UnitsAboard(st);
  const int volume = e.Buy.TradeVolume > 0 ? e.Buy.TradeVolume : st.PlannedUnits;
  // No more than the credits left buy, at the price the last purchase left.
  const double price = st.LastBuyPrice > 0 ? st.LastBuyPrice * (1.0 + e.Buy.Impact) : e.Buy.Price;
  const double affordable = price > 0 ? plan_.Budget(ship) / price : volume;
  const int units = std::min({volume, st.PlannedUnits - st.BoughtUnits, room,
                              static_cast<int>(std::min<double>(affordable, volume))});
  bool pays = units > 0;
  if (pays && st.LastBuyPrice > 0) {
    // Each transaction is judged on the price the last one left: it pays only while
    // what its units are expected to fetch still beats what they cost, the fleet's
    // later trades included, by the minimum return.
    LaneMarket here = e.Buy;
    here.Price = st.LastBuyPrice;
    const double cost = PurchaseCost(here, volume, units);
    const double revenue = SaleRevenue(e.Sell, e.UnitsAheadSell + st.BoughtUnits, units) -
                           LaterCost(here, units) - LaterCost(e.Sell, units);
    pays = revenue > cost * (1.0 + kMinReturn);
    if (!pays) {
      log_.Info("trading: further purchases no longer pay", {{"ship", ship},
                                                             {"good", st.Lane.Good},
                                                             {"bought", st.BoughtUnits},
                                                             {"price", st.LastBuyPrice}});
    }
  }
  if (!pays) {
    st.Phase = Phase::kFillCargo;
    st.BuyAttempts = 0;
    return TopUp(ship, st, LocationOf(ship));
  }
  return Trade(ship::ActionType::kBuy, st.Lane.Good, units);
}

// Fills leftover room with other goods that go from the same buyer to the same seller, one good
// per call, then sends the ship off to sell.
std::optional<ship::Action> TradingStrategy::TopUp(const std::string& ship, ShipTradeState& st,
                                                   const std::string& location) {
  const int room = CapacityOf(ship) - UnitsAboard(st);
  if (room > 0 && location == st.Lane.BuyWaypoint) {
    std::vector<market::TradeRoute> side =
        plan_.SideGoods(st.Lane.BuyWaypoint, st.Lane.SellWaypoint, st.Lane.Good);
    if (st.SideGoodsTried < side.size()) {
      // The index advances when the purchase is handed out, not when it succeeds, so a refused
      // good is passed over instead of being asked for again.
      const market::TradeRoute& r = side[st.SideGoodsTried++];
      const int volume = r.BuyVolume > 0 ? r.BuyVolume : room;
      // Each side good gets one transaction at most. With room 30 and a volume of 20 it buys 20,
      // and the next call offers the remaining 10 to the next good.
      return Trade(ship::ActionType::kBuy, r.Good, std::min(room, volume));
    }
  }
  if (st.Cargo.empty()) {
    // Nothing was bought after all: the trip is over before it began.
    EndTrip(ship, st);
    return std::nullopt;
  }
  st.Phase = Phase::kGoToSell;
  if (location == st.Lane.SellWaypoint) {
    st.Phase = Phase::kCheckSellPrice;
    return Simple(ship::ActionType::kGetMarket);
  }
  return Navigate(st.Lane.SellWaypoint, st.Lane.LoadedMode);
}

// Returns the first buyer, in the order the plan lists them, that pays strictly more than `floor`
// and lies within reach, or an empty string if there is none.
std::string TradingStrategy::BetterBuyer(const std::string& ship, const std::string& good,
                                         const std::string& from, double floor) {
  auto fuel = fuel_capacities_.find(ship);
  const int tank = fuel == fuel_capacities_.end() ? 0 : fuel->second;
  for (const auto& [market, price] : plan_.Buyers(good)) {
    if (market == from || price <= floor) continue;
    // An unknown tank (0) or an empty `from` switches the reach test off. Otherwise the hop is
    // measured against the full tank, not the fuel now aboard, and a hop without an estimate
    // counts as out of reach.
    if (tank > 0 && !from.empty()) {
      auto hop = hops_.EstimateFuelCost(from, market);
      if (!hop || *hop > tank) continue;
    }
    return market;
  }
  return "";
}

// Decides from the front cargo entry alone whether to sell here, carry the cargo on, or dump it.
// OnSale brings the ship back here when the next good comes to the front.
void TradingStrategy::CheckSell(const std::string& ship, ShipTradeState& st,
                                const market::MarketPrice* row) {
  if (st.Cargo.empty()) {
    st.Phase = Phase::kSell;
    return;
  }
  const CargoEntry& first = st.Cargo.front();
  // The average over all purchases of the good: 20 units for 2000 and 20 for 2200 give 4200 / 40 =
  // 105. Breaking even is enough to sell here.
  const double unit_cost = first.Units > 0 ? static_cast<double>(first.Cost) / first.Units : 0.0;
  if (row != nullptr && row->SellPrice >= unit_cost) {
    st.Phase = Phase::kSell;
    return;
  }
  const std::string here = LocationOf(ship);
  // Carried allows one such detour per trip; once it is set, no other buyer is looked for.
  const std::string other =
      st.Carried ? std::string() : BetterBuyer(ship, first.Good, here, unit_cost);
  if (!other.empty()) {
    log_.Info("trading: sale would lose money, carrying cargo on",
              {{"ship", ship},
               {"good", first.Good},
               {"price", row != nullptr ? row->SellPrice : 0},
               {"unit_cost", static_cast<int64_t>(unit_cost)},
               {"to", other}});
    st.Carried = true;
    st.DumpWaypoint = other;
    st.Phase = Phase::kDumpCargo;
    return;
  }
  if (row == nullptr) {
    // This market has no import row for the good and no better buyer was found. An empty
    // DumpWaypoint lets Dump choose again, without a price floor or reach test.
    st.DumpWaypoint.clear();
    st.Phase = Phase::kDumpCargo;
    return;
  }
  log_.Info("trading: selling at a loss, no buyer within reach pays more",
            {{"ship", ship}, {"good", first.Good}, {"price", row->SellPrice}});
  st.Phase = Phase::kSell;
}

// Gets rid of cargo with no regard for its cost: flies to the chosen market, then sells there
// entry by entry over repeated calls.
std::optional<ship::Action> TradingStrategy::Dump(const std::string& ship, ShipTradeState& st,
                                                  const std::string& location) {
  if (st.Cargo.empty()) {
    EndTrip(ship, st);
    return std::nullopt;
  }
  if (st.DumpWaypoint.empty()) {
    const CargoEntry& first = st.Cargo.front();
    // A floor of -1 admits even a price of 0, and the empty `from` lets the present market qualify
    // as well. With no buyer at all the ship stays where it is.
    st.DumpWaypoint = BetterBuyer(ship, first.Good, "", -1);
    if (st.DumpWaypoint.empty()) st.DumpWaypoint = location;
  }
  if (location != st.DumpWaypoint) return Navigate(st.DumpWaypoint, nav::FlightMode::kCruise);
  // With no stored buyer, what the market here takes is sold and the rest thrown away.
  if (plan_.Buyers(st.Cargo.front().Good).empty()) {
    // The record is emptied before the sell-all has run, so AbandonedSale must be set to make
    // OnSale ignore the sales that follow from it.
    st.Cargo.clear();
    st.Phase = Phase::kSelectRoute;
    st.AbandonedSale = true;
    return Simple(ship::ActionType::kSellAll);
  }
  return Sale(ship, st, st.DumpWaypoint);
}

ship::Action TradingStrategy::Sale(const std::string& ship, ShipTradeState& st,
                                   const std::string& market) {
  const CargoEntry& first = st.Cargo.front();
  // OnSale resets the counter, so only requests in a row without a sale add up. The request that
  // reaches the limit becomes the sell-all.
  if (++st.SellAttempts < kMaxSellAttempts)
    return Trade(ship::ActionType::kSell, first.Good, first.Units);

  // The market keeps refusing the good (it does not trade it, or no longer buys it):
  // asking again would spin for ever. A sell-all sells what the market takes and
  // throws the rest away; the round trip ends here with what it has earned.
  log_.Warn("trading: sell failed 3 times, selling all cargo",
            {{"ship", ship}, {"good", first.Good}, {"market", market}});
  // `first` refers into Cargo, so it must not be used after this point; the log call above has to
  // come first.
  st.Cargo.clear();
  EndTrip(ship, st);
  st.AbandonedSale = true;
  return Simple(ship::ActionType::kSellAll);
}

// Closes the trip with the learner and the plan and returns the ship to route selection. It does
// not touch Cargo: callers come here only with an empty hold.
void TradingStrategy::EndTrip(const std::string& ship, ShipTradeState& st) {
  if (learner_ != nullptr) {
    // The revenue has to be handed over before it is zeroed below. An initial dump has no episode
    // of its own, hence the check on was_open.
    auto [reward, was_open] = learner_->CompleteEpisode(ship, st.TotalSellRevenue);
    if (was_open) log_.Debug("rl episode complete", {{"ship", ship}, {"reward", reward}});
  }
  plan_.Release(ship);
  st.Phase = Phase::kSelectRoute;
  st.TotalSellRevenue = 0;
  st.PlannedUnits = 0;
  st.BoughtUnits = 0;
  st.LastBuyPrice = 0;
  st.SideGoodsTried = 0;
  st.SellAttempts = 0;
  st.DumpWaypoint.clear();
  st.Carried = false;
}

void TradingStrategy::Notify(const notice::Notice& n) {
  using namespace notice;
  std::visit(Overloaded{
                 [&](const ShipMoved& m) { SetShipLocation(m.Ship, m.Waypoint); },
                 [&](const MarketRead& m) { OnMarketRead(m.Ship, m.Waypoint); },
                 [&](const BuyDone& b) { OnBuy(b.Ship, b.Good, b.Units, b.TotalPrice); },
                 [&](const SellDone& s) { OnSale(s.Ship, s.Good, s.Units, s.TotalPrice); },
                 [&](const CargoListed& c) { OnCargoListed(c); },
                 [](const auto&) {},
             },
             n);
}

void TradingStrategy::OnMarketRead(const std::string& ship, const std::string& waypoint) {
  if (prices_ == nullptr) return;
  // Prices are read before mu_ is taken, so a slow read does not hold up the other ships. If it
  // fails, the phase stays put and NextAction asks for the market again.
  auto rows = prices_->GetPricesAtWaypoint({}, waypoint);
  if (!rows) return;

  core::MutexLock lock(mu_);
  ShipTradeState& st = StateFor(ship);
  if (st.Phase == Phase::kCheckBuyPrice) {
    // Only an export row counts for buying and only an import row for selling; the good listed
    // under another type is treated as absent.
    CheckBuy(ship, st, FindRow(*rows, st.Lane.Good, "EXPORT"));
  } else if (st.Phase == Phase::kCheckSellPrice) {
    // The front entry may be a side good or leftover cargo, so the lane's good is used only when
    // nothing is aboard.
    const std::string good = st.Cargo.empty() ? st.Lane.Good : st.Cargo.front().Good;
    CheckSell(ship, st, FindRow(*rows, good, "IMPORT"));
  }
}

void TradingStrategy::OnBuy(const std::string& ship, const std::string& good, int units,
                            int64_t total_cost) {
  core::MutexLock lock(mu_);
  ShipTradeState& st = StateFor(ship);
  st.BuyAttempts = 0;
  auto entry = std::find_if(st.Cargo.begin(), st.Cargo.end(),
                            [&](const CargoEntry& e) { return e.Good == good; });
  if (entry != st.Cargo.end()) {
    entry->Units += units;
    entry->Cost += total_cost;
  } else {
    st.Cargo.push_back({good, units, total_cost});
  }
  // Side goods stay out of these figures, which steer further purchases of the lane's good. The
  // units test also guards the division.
  if (good == st.Lane.Good && units > 0) {
    st.BoughtUnits += units;
    // The average of this purchase alone, cut to a whole number: 2050 for 20 units gives 102.
    st.LastBuyPrice = static_cast<int>(total_cost / units);
  }
  if (learner_ != nullptr) learner_->RecordBuyCost(ship, total_cost);
}

void TradingStrategy::OnSale(const std::string& ship, const std::string& good, int units,
                             int64_t total_revenue) {
  core::MutexLock lock(mu_);
  ShipTradeState& st = StateFor(ship);
  st.SellAttempts = 0;
  // The round trip was already closed when the sell-all was handed out.
  if (st.AbandonedSale) return;

  auto entry = std::find_if(st.Cargo.begin(), st.Cargo.end(),
                            [&](const CargoEntry& e) { return e.Good == good; });
  if (entry != st.Cargo.end()) {
    // What is left aboard keeps its share of the cost.
    const int before = entry->Units;
    entry->Units -= units;
    // Multiplying before dividing keeps the unit cost steady: 40 units that cost 4000, with 10
    // sold, leave 4000 * 30 / 40 = 3000 for 30, still 100 each.
    entry->Cost = entry->Units > 0 && before > 0 ? entry->Cost * entry->Units / before : 0;
    if (entry->Units <= 0) st.Cargo.erase(entry);
  }
  // Counted even when the good is not in the cargo record, so the learner's reward covers every
  // sale of the trip.
  st.TotalSellRevenue += total_revenue;
  if (!st.Cargo.empty()) {
    // The next good aboard is judged afresh: where the ship stands, or, when it was
    // carrying cargo to a buyer, by where that good sells best.
    if (st.Cargo.front().Good != good) {
      // If the same good is still in front, the phase stays and the rest is sold without a new
      // check.
      if (st.Phase == Phase::kSell) st.Phase = Phase::kCheckSellPrice;
      if (st.Phase == Phase::kDumpCargo) st.DumpWaypoint.clear();
    }
    return;
  }
  // The hold is empty: the round trip is over.
  EndTrip(ship, st);
}

void TradingStrategy::OnCargoListed(const notice::CargoListed& listed) {
  auto aboard = [&](const std::string& good) {
    int units = 0;
    for (const notice::CargoItem& item : listed.Items) {
      if (item.Symbol == good) units += item.Units;
    }
    return units;
  };
  core::MutexLock lock(mu_);
  ShipTradeState& st = StateFor(listed.Ship);
  // In the order the goods were counted, so the good being sold stays first; fewer
  // aboard than counted keep their share of the cost, more keep the cost known.
  std::vector<CargoEntry> cargo;
  for (const CargoEntry& e : st.Cargo) {
    const int units = aboard(e.Good);
    if (units <= 0) continue;
    cargo.push_back(
        {e.Good, units, units < e.Units && e.Units > 0 ? e.Cost * units / e.Units : e.Cost});
  }
  for (const notice::CargoItem& item : listed.Items) {
    const bool counted = std::any_of(cargo.begin(), cargo.end(),
                                     [&](const CargoEntry& e) { return e.Good == item.Symbol; });
    if (item.Units > 0 && !counted) cargo.push_back({item.Symbol, item.Units, 0});
  }
  if (cargo == st.Cargo) return;
  st.Cargo = std::move(cargo);
  // Between trips, what is aboard is sold before the next lane is chosen.
  if (st.Phase == Phase::kSelectRoute) st.NeedsInitialDump = !st.Cargo.empty();
}

// Returns a copy, so the caller can read it without the lock. Unlike StateFor, it adds no entry
// for an unknown ship.
std::optional<TradingStrategy::ShipTradeState> TradingStrategy::TradeState(
    const std::string& ship) const {
  core::MutexLock lock(mu_);
  auto it = ship_states_.find(ship);
  if (it == ship_states_.end()) return std::nullopt;
  return it->second;
}

// Creates a default state on first use. The reference points into shared state, so callers hold
// mu_ for as long as they use it.
TradingStrategy::ShipTradeState& TradingStrategy::StateFor(const std::string& ship) {
  return ship_states_.try_emplace(ship).first->second;
}

// An unknown ship gives an empty string, which matches no named waypoint, so the ship is sent
// flying rather than taken to have arrived.
std::string TradingStrategy::LocationOf(const std::string& ship) const {
  auto it = ship_locations_.find(ship);
  return it == ship_locations_.end() ? std::string() : it->second;
}

int TradingStrategy::CapacityOf(const std::string& ship) const {
  auto it = cargo_capacities_.find(ship);
  return it == cargo_capacities_.end() ? 0 : it->second;
}

// Sums over all goods, since they share one hold.
int TradingStrategy::UnitsAboard(const ShipTradeState& st) const {
  int units = 0;
  for (const auto& e : st.Cargo) units += e.Units;
  return units;
}

std::string_view ToText(TradingStrategy::Phase phase) {
  using Phase = TradingStrategy::Phase;
  // A new phase needs a case here and in NextAction; without one it would come out as empty text
  // and yield no action.
  switch (phase) {
    case Phase::kSelectRoute:
      return "SELECT_ROUTE";
    case Phase::kGoToBuy:
      return "GO_TO_BUY";
    case Phase::kCheckBuyPrice:
      return "CHECK_BUY_PRICE";
    case Phase::kBuy:
      return "BUY";
    case Phase::kFillCargo:
      return "FILL_CARGO";
    case Phase::kGoToSell:
      return "GO_TO_SELL";
    case Phase::kCheckSellPrice:
      return "CHECK_SELL_PRICE";
    case Phase::kSell:
      return "SELL";
    case Phase::kDumpCargo:
      return "DUMP_CARGO";
  }
  return "";  // not reached: every phase is handled above
}

std::optional<TradingStrategy::Phase> TradingPhaseFromText(std::string_view text) {
  return core::FromText(text, TradingStrategy::Phase::kDumpCargo);
}

}  // namespace strategy
