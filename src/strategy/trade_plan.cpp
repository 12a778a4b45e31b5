/*
 * Ranks trade lanes, hands each trader one and keeps account of what the working traders will
 * still buy, sell and spend. Refresh builds a new lane list and swaps it in behind a shared
 * pointer, so Assign, BestFreePerHour and Buyers can copy that pointer under the mutex and go on
 * reading the old list after a swap. Assign and BestFreePerHour work in two steps: TimesFor asks
 * the outlooks for prices, times and fuel with no lock held, then Score weighs the lanes under the
 * lock against the assignments and credits of that moment. The assignments feed back into later
 * choices through Conflicts, AheadOf and BudgetLocked until Release or the trader's next Assign
 * removes them.
 */
#include "strategy/trade_plan.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace strategy {

namespace {

// A stored quote with the model's figures laid over it where it has them.
LaneMarket BuySide(const market::TradeRoute& r, const std::optional<MarketFigures>& f) {
  // Without a positive modelled price the stored quote is used whole, with the default impact and
  // no later units. A modelled price with no volume borrows only the stored volume.
  if (!f || f->PurchasePrice <= 0) return {r.BuyPrice, r.BuyVolume, kUnseenImpact};
  return {f->PurchasePrice, f->TradeVolume > 0 ? f->TradeVolume : r.BuyVolume, f->BuyImpact,
          f->LaterBought};
}

LaneMarket SellSide(const market::TradeRoute& r, const std::optional<MarketFigures>& f) {
  if (!f || f->SellPrice <= 0) return {r.SellPrice, r.SellVolume, kUnseenImpact};
  return {f->SellPrice, f->TradeVolume > 0 ? f->TradeVolume : r.SellVolume, f->SellImpact,
          f->LaterSold};
}

// One shared end is enough. With a trader carrying good G from A to B, the lanes A to C and D to B
// in G conflict with it, while D to C in G, or another good from A to B, does not.
bool SameGoodShared(const LaneAssignment& a, const market::TradeRoute& r) {
  return a.Good == r.Good && (a.BuyWaypoint == r.BuyWaypoint || a.SellWaypoint == r.SellWaypoint);
}

}  // namespace

TradePlan::TradePlan(MarketOutlook& markets, FlightOutlook& flights, market::RouteEstimator& hops,
                     RoutePolicy& policy, obs::Logger log)
    : markets_(markets), flights_(flights), hops_(hops), policy_(policy), log_(std::move(log)) {}

// Touches only the lanes: assignments made from the previous list stay in force, even when their
// lane is no longer in the new one.
core::Result<void> TradePlan::Refresh(std::stop_token stop, market::PriceLists& prices) {
  // Scored for a nominal hold only to rank them; each trader's offer is planned for its
  // own hold.
  auto routes = market::FindProfitableRoutes(std::move(stop), prices, hops_, kNominalHold);
  if (!routes) return core::Fail(routes.error());
  // Cuts from the back, so which lanes survive depends on the order FindProfitableRoutes returned
  // them in.
  if (routes->size() > kMaxLanes) routes->resize(kMaxLanes);
  auto lanes = std::make_shared<std::vector<Lane>>();
  lanes->reserve(routes->size());
  for (auto& r : *routes) {
    Lane lane;
    // Both sides must be read from the route before it is moved into the lane below.
    lane.Economy.Buy = BuySide(r, markets_.Figures(r.BuyWaypoint, r.Good));
    lane.Economy.Sell = SellSide(r, markets_.Figures(r.SellWaypoint, r.Good));
    lane.Route = std::move(r);
    lanes->push_back(std::move(lane));
  }
  // Locked only for the swap, because the route search and the market outlook above must run
  // without the plan's lock.
  core::MutexLock lock(mu_);
  lanes_ = std::move(lanes);
  return core::Ok();
}

// Gathers all that Score needs from outside the plan, so that scoring can run under the lock
// without calling the outlooks. When the hop to the buy market can't be estimated it returns early
// with the leg figures still zero, so a caller must check Reachable before scoring unless it
// places the ship at the buy market.
TradePlan::LaneNow TradePlan::TimesFor(const TraderAsk& ask, const Lane& lane,
                                       market::RouteEstimator& hops, double seconds_per_call) {
  LaneNow t;
  t.Economy.Buy = BuySide(lane.Route, markets_.Figures(lane.Route.BuyWaypoint, lane.Route.Good));
  t.Economy.Sell = SellSide(lane.Route, markets_.Figures(lane.Route.SellWaypoint, lane.Route.Good));
  t.FuelPrice = flights_.FuelPrice();
  t.SecondsPerCall = seconds_per_call;
  int out = 0;
  if (!ask.Location.empty() && ask.Location != lane.Route.BuyWaypoint) {
    auto hop = hops.EstimateFuelCost(ask.Location, lane.Route.BuyWaypoint);
    if (!hop) {
      t.Reachable = false;
      return t;
    }
    out = *hop;
  } else if (ask.Location.empty()) {
    out = lane.Route.Distance;  // unknown position: as if coming back from the last sale
  }
  const int loaded = lane.Route.Distance;
  const nav::FlightMode modes[2] = {nav::FlightMode::kCruise, nav::FlightMode::kBurn};
  for (int m = 0; m < 2; ++m) {
    // A ship already at the buy market has no outward leg; its zero time and fuel stand for both
    // modes.
    if (out > 0) {
      t.OutSeconds[m] = flights_.Seconds(ask.Ship, out, modes[m]);
      t.OutFuel[m] = ask.FuelCapacity > 0 ? flights_.Fuel(ask.Ship, out, modes[m]) : 0;
    }
    t.LoadedSeconds[m] = flights_.Seconds(ask.Ship, loaded, modes[m]);
    t.LoadedFuel[m] = ask.FuelCapacity > 0 ? flights_.Fuel(ask.Ship, loaded, modes[m]) : 0;
  }
  return t;
}

// Plans the trip in CRUISE first, then uses that plan's hourly profit as the worth of time when
// choosing a mode for each leg. If a leg comes out as BURN, the whole trip is planned again with
// the new legs, since fuel and time can change the best number of units.
TradePlan::Scored TradePlan::Score(const TraderAsk& ask, const LaneNow& t, int ahead_buy,
                                   int ahead_sell, double budget) {
  LaneEconomy economy = t.Economy;
  economy.UnitsAheadBuy = ahead_buy;
  economy.UnitsAheadSell = ahead_sell;
  auto plan = [&](int out_mode, int loaded_mode) {
    TripLegs legs{t.OutSeconds[out_mode], t.LoadedSeconds[loaded_mode],
                  t.OutFuel[out_mode] + t.LoadedFuel[loaded_mode], t.FuelPrice, t.SecondsPerCall};
    return std::make_pair(BestTrip(economy, legs, ask.Cargo, budget), legs);
  };
  // A leg flown in BURN must leave fuel in the tank: a tenth of it, as the runner keeps.
  auto burnable = [&](int fuel) {
    // In whole numbers, a tank of 400 allows a leg of 360 fuel (3600 <= 3600) but not one of 361.
    // Each leg is checked alone against a full tank.
    return ask.FuelCapacity == 0 || fuel * 10 <= ask.FuelCapacity * 9;
  };

  Scored s;
  auto [cruise, cruise_legs] = plan(0, 0);
  s.Trip = cruise;
  s.Legs = cruise_legs;
  if (cruise.Units == 0) return s;
  const int out_mode =
      burnable(t.OutFuel[1]) &&
              PickMode(t.OutSeconds[0], t.OutSeconds[1], t.OutFuel[0], t.OutFuel[1], t.FuelPrice,
                       cruise.PerHour()) == nav::FlightMode::kBurn
          ? 1
          : 0;
  const int loaded_mode =
      burnable(t.LoadedFuel[1]) &&
              PickMode(t.LoadedSeconds[0], t.LoadedSeconds[1], t.LoadedFuel[0], t.LoadedFuel[1],
                       t.FuelPrice, cruise.PerHour()) == nav::FlightMode::kBurn
          ? 1
          : 0;
  if (out_mode == 0 && loaded_mode == 0) return s;
  auto [faster, faster_legs] = plan(out_mode, loaded_mode);
  // The modes were picked leg by leg from the CRUISE estimate, so the new plan has to prove better
  // as a whole; on a tie CRUISE stays.
  if (faster.PerHour() > cruise.PerHour()) {
    s.Trip = faster;
    s.Legs = faster_legs;
    s.OutMode = out_mode == 1 ? nav::FlightMode::kBurn : nav::FlightMode::kCruise;
    s.LoadedMode = loaded_mode == 1 ? nav::FlightMode::kBurn : nav::FlightMode::kCruise;
  }
  return s;
}

// The two ends are summed separately: a trader sharing only the buy market adds to the first
// figure and nothing to the second.
std::pair<int, int> TradePlan::AheadOf(const std::string& ship, const Lane& lane) const {
  int buy = 0;
  int sell = 0;
  for (const auto& [other, a] : assigned_) {
    if (other == ship || a.Good != lane.Route.Good) continue;
    if (a.BuyWaypoint == lane.Route.BuyWaypoint) buy += a.Units;
    if (a.SellWaypoint == lane.Route.SellWaypoint) sell += a.Units;
  }
  return {buy, sell};
}

bool TradePlan::Conflicts(const std::string& ship, const Lane& lane) const {
  for (const auto& [other, a] : assigned_) {
    if (other != ship && SameGoodShared(a, lane.Route)) return true;
  }
  return false;
}

// Chooses in two locked stretches with the slow lookups between them. Other traders may be
// assigned in that gap, so conflicts, units ahead and budget are all worked out in the second
// stretch.
std::optional<LaneAssignment> TradePlan::Assign(const TraderAsk& ask) {
  LaneList lanes;
  {
    core::MutexLock lock(mu_);
    lanes = lanes_;
    // The old lane goes before anything can fail, so every return without an offer leaves the
    // trader holding none.
    assigned_.erase(ask.Ship);
  }
  if (!lanes || lanes->empty() || ask.Cargo <= 0) return std::nullopt;
  // One batch for the whole pass: each market's waypoint is read once.
  std::unique_ptr<market::RouteEstimator> batch = hops_.ForBatch();
  market::RouteEstimator& hops = batch ? *batch : hops_;
  const double per_call = flights_.SecondsPerCall();
  std::vector<LaneNow> times;
  times.reserve(lanes->size());
  for (const Lane& lane : *lanes) times.push_back(TimesFor(ask, lane, hops, per_call));

  // Held from here until the choice is recorded; letting go in between would let two traders both
  // see the same lane as free and take it.
  core::MutexLock lock(mu_);
  const double budget = BudgetLocked(ask.Ship);
  std::vector<Scored> free;
  std::vector<Scored> shared;
  for (size_t i = 0; i < lanes->size(); ++i) {
    const Lane& lane = (*lanes)[i];
    if (!times[i].Reachable || lane.Route.BuyWaypoint == ask.AvoidBuyAt) continue;
    const bool conflicts = Conflicts(ask.Ship, lane);
    auto [ahead_buy, ahead_sell] = conflicts ? AheadOf(ask.Ship, lane) : std::pair{0, 0};
    Scored s = Score(ask, times[i], ahead_buy, ahead_sell, budget);
    if (s.Trip.Units == 0 || s.Trip.Profit() <= 0) continue;
    s.Index = i;
    (conflicts ? shared : free).push_back(s);
  }
  // A shared lane is considered only when no free lane survived the profit test, however much
  // better the shared one scores.
  std::vector<Scored>& pool = free.empty() ? shared : free;
  if (pool.empty()) return std::nullopt;
  // Best first, so the cut to kMaxOffers drops the weakest and index 0 is the fallback when the
  // policy's answer is out of range.
  std::sort(pool.begin(), pool.end(),
            [](const Scored& a, const Scored& b) { return a.Trip.PerHour() > b.Trip.PerHour(); });
  if (pool.size() > kMaxOffers) pool.resize(kMaxOffers);

  std::vector<LaneOption> options;
  options.reserve(pool.size());
  for (const Scored& s : pool) {
    const market::TradeRoute& r = (*lanes)[s.Index].Route;
    options.push_back({LaneKey(r.BuyWaypoint, r.SellWaypoint, r.Good), s.Trip.PerHour()});
  }
  int chosen = policy_.ChooseLane(ask.Ship, options);
  if (chosen < 0 || static_cast<size_t>(chosen) >= pool.size()) chosen = 0;
  const Scored& s = pool[static_cast<size_t>(chosen)];
  const Lane& lane = (*lanes)[s.Index];

  LaneAssignment a;
  a.BuyWaypoint = lane.Route.BuyWaypoint;
  a.SellWaypoint = lane.Route.SellWaypoint;
  a.Good = lane.Route.Good;
  a.Units = s.Trip.Units;
  a.OutMode = s.OutMode;
  a.LoadedMode = s.LoadedMode;
  a.Economy = times[s.Index].Economy;
  // Stores the same units ahead that the lane was scored with, so that a later re-plan from this
  // economy starts from the same assumptions.
  std::tie(a.Economy.UnitsAheadBuy, a.Economy.UnitsAheadSell) =
      free.empty() ? AheadOf(ask.Ship, lane) : std::pair{0, 0};
  a.Legs = s.Legs;
  a.PerHour = s.Trip.PerHour();
  // Fuel is left out: revenue 9000, cost 6000 and 1200 seconds give 3000 * 3600 / 1200 = 9000 an
  // hour.
  a.GrossPerHour =
      s.Trip.Seconds > 0 ? (s.Trip.Revenue - s.Trip.Cost) * 3600.0 / s.Trip.Seconds : 0;
  a.PlannedCost = s.Trip.Cost;
  a.Seconds = s.Trip.Seconds;
  assigned_[ask.Ship] = a;
  if (free.empty()) {
    log_.Info("trade plan: no free lane, sharing one",
              {{"ship", ask.Ship}, {"lane", a.Key()}, {"units", a.Units}});
  }
  return a;
}

void TradePlan::Notify(const notice::Notice& n) {
  core::MutexLock lock(mu_);
  if (const auto* seen = std::get_if<notice::CreditsSeen>(&n)) {
    credits_ = seen->Credits;
  } else if (const auto* buy = std::get_if<notice::BuyDone>(&n)) {
    // A purchase by a ship without a lane has no reservation to reduce and is passed over.
    auto it = assigned_.find(buy->Ship);
    if (it != assigned_.end()) it->second.Spent += buy->TotalPrice;
  }
}

double TradePlan::Budget(const std::string& ship) const {
  core::MutexLock lock(mu_);
  return BudgetLocked(ship);
}

// With 100000 credits and another trader that planned 30000 and has spent 12000, 18000 stays
// reserved and 82000 is left. A trader that spent more than planned reserves nothing rather than
// adding to the budget, and the result never drops below zero.
double TradePlan::BudgetLocked(const std::string& ship) const {
  if (!credits_) return std::numeric_limits<double>::infinity();
  double budget = static_cast<double>(*credits_);
  for (const auto& [other, a] : assigned_) {
    if (other != ship) budget -= std::max(0.0, a.PlannedCost - static_cast<double>(a.Spent));
  }
  return std::max(0.0, budget);
}

void TradePlan::Release(const std::string& ship) {
  core::MutexLock lock(mu_);
  assigned_.erase(ship);
}

double TradePlan::BestFreePerHour(int cargo, int fuel_capacity) {
  LaneList lanes;
  {
    core::MutexLock lock(mu_);
    lanes = lanes_;
  }
  if (!lanes) return 0;
  // The empty ship name matches no trader's assignment, so Conflicts and BudgetLocked count every
  // working trader as another.
  TraderAsk ask{"", "", cargo, fuel_capacity, ""};
  std::unique_ptr<market::RouteEstimator> batch = hops_.ForBatch();
  market::RouteEstimator& hops = batch ? *batch : hops_;
  const double per_call = flights_.SecondsPerCall();
  std::vector<LaneNow> times;
  times.reserve(lanes->size());
  for (const Lane& lane : *lanes) {
    TraderAsk at_buy = ask;
    // Starting at the buy market makes the outward hop zero, so no estimate can fail and Reachable
    // needs no check below.
    at_buy.Location = lane.Route.BuyWaypoint;
    times.push_back(TimesFor(at_buy, lane, hops, per_call));
  }
  core::MutexLock lock(mu_);
  double best = 0;
  for (size_t i = 0; i < lanes->size(); ++i) {
    const Lane& lane = (*lanes)[i];
    if (Conflicts("", lane)) continue;
    // A lane worked again and again is flown both ways: count the way back.
    LaneNow t = times[i];
    t.OutSeconds[0] = t.LoadedSeconds[0];
    t.OutSeconds[1] = t.LoadedSeconds[1];
    t.OutFuel[0] = t.LoadedFuel[0];
    t.OutFuel[1] = t.LoadedFuel[1];
    best = std::max(best, Score(ask, t, 0, 0, BudgetLocked("")).Trip.PerHour());
  }
  return best;
}

// Counts the full planned cost even when part of it is already spent, unlike the reservation in
// BudgetLocked.
double TradePlan::CargoCapital() const {
  core::MutexLock lock(mu_);
  double total = 0;
  for (const auto& [ship, a] : assigned_) total += std::max(0.0, a.PlannedCost);
  return total;
}

bool TradePlan::Works(const std::string& ship) const {
  core::MutexLock lock(mu_);
  return assigned_.count(ship) > 0;
}

std::set<std::string> TradePlan::MarketsInUse() const {
  core::MutexLock lock(mu_);
  std::set<std::string> markets;
  for (const auto& [ship, a] : assigned_) {
    markets.insert(a.BuyWaypoint);
    markets.insert(a.SellWaypoint);
  }
  return markets;
}

std::vector<std::pair<std::string, int>> TradePlan::Buyers(const std::string& good) {
  LaneList lanes;
  {
    core::MutexLock lock(mu_);
    lanes = lanes_;
  }
  std::vector<std::pair<std::string, int>> buyers;
  if (!lanes) return buyers;
  for (const Lane& lane : *lanes) {
    if (lane.Route.Good != good) continue;
    auto known = std::find_if(buyers.begin(), buyers.end(),
                              [&](const auto& b) { return b.first == lane.Route.SellWaypoint; });
    // Several lanes can end at the same market; the first one met supplies its price, as it stood
    // at the last Refresh.
    if (known == buyers.end())
      buyers.emplace_back(lane.Route.SellWaypoint, lane.Economy.Sell.Price);
  }
  std::sort(buyers.begin(), buyers.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return buyers;
}

std::vector<market::TradeRoute> TradePlan::SideGoods(const std::string& buy,
                                                     const std::string& sell,
                                                     const std::string& good) const {
  core::MutexLock lock(mu_);
  std::vector<market::TradeRoute> side;
  if (!lanes_) return side;
  for (const Lane& lane : *lanes_) {
    const market::TradeRoute& r = lane.Route;
    if (r.BuyWaypoint == buy && r.SellWaypoint == sell && r.Good != good && r.MarginPerUnit > 0) {
      side.push_back(r);
    }
  }
  // Ordered by the margin of the stored quotes, not by the model's prices.
  std::sort(side.begin(), side.end(), [](const market::TradeRoute& a, const market::TradeRoute& b) {
    return a.MarginPerUnit > b.MarginPerUnit;
  });
  return side;
}

std::vector<LaneView> TradePlan::Lanes() const {
  core::MutexLock lock(mu_);
  std::vector<LaneView> views;
  if (!lanes_) return views;
  for (const Lane& lane : *lanes_) {
    LaneView v{lane.Route, {}};
    for (const auto& [ship, a] : assigned_) {
      // All three parts must match, so a trader sharing just one market is not listed, and one
      // whose lane a Refresh dropped appears in no view.
      if (a.Good == lane.Route.Good && a.BuyWaypoint == lane.Route.BuyWaypoint &&
          a.SellWaypoint == lane.Route.SellWaypoint) {
        v.Ships.push_back(ship);
      }
    }
    // The assignments sit in an unordered map; sorting keeps the list steady from call to call.
    std::sort(v.Ships.begin(), v.Ships.end());
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace strategy
