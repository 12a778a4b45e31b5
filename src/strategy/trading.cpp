#include "strategy/trading.h"

#include <algorithm>
#include <utility>

namespace strategy {

namespace {

ship::Action Navigate(const std::string& destination) {
  ship::Action a;
  a.Type = ship::kActionNavigate;
  a.Destination = destination;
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
  for (const auto& row : rows) {
    if (row.TradeSymbol == good && row.Type == type) return &row;
  }
  return nullptr;
}

}  // namespace

TradingStrategy::TradingStrategy(TradePrices* prices, market::RouteEstimator& estimator,
                                 RoutePolicy& policy, obs::Logger log)
    : prices_(prices), estimator_(estimator), policy_(policy), log_(std::move(log)) {}

void TradingStrategy::SetRLEngine(RouteLearner* learner) {
  core::MutexLock lock(mu_);
  learner_ = learner;
}

void TradingStrategy::SetEventBus(events::EventBus* bus) {
  core::MutexLock lock(mu_);
  event_bus_ = bus;
}

void TradingStrategy::SetShipInfo(const std::string& ship, const std::string& waypoint,
                                  int cargo_capacity, int cargo_units) {
  core::MutexLock lock(mu_);
  ship_locations_[ship] = waypoint;
  cargo_capacities_[ship] = cargo_capacity;
  if (cargo_units <= 0) return;
  // Cargo this strategy knows nothing of (left from an earlier run, or from another
  // role) would otherwise ride along on every round trip and shrink each purchase.
  ShipTradeState& st = stateFor(ship);
  if (st.phase == kSelectRoute && st.cargo.empty()) st.needs_initial_dump = true;
}

void TradingStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  ship_locations_[ship] = waypoint;
}

core::Result<void> TradingStrategy::RefreshRoutes(std::stop_token stop, int cargo_capacity) {
  if (prices_ == nullptr) return core::Ok();
  auto scored = market::FindProfitableRoutes(std::move(stop), *prices_, estimator_, cargo_capacity);
  if (!scored) return core::Fail(scored.error());
  std::vector<market::TradeRoute> routes = std::move(*scored);
  if (routes.size() > kMaxCachedRoutes) routes.resize(kMaxCachedRoutes);

  std::vector<events::RouteSummary> summaries;
  summaries.reserve(routes.size());
  for (const auto& r : routes) {
    summaries.push_back({r.BuyWaypoint, r.SellWaypoint, r.Good, r.MarginPerUnit});
  }
  events::EventBus* bus;
  {
    core::MutexLock lock(mu_);
    cached_routes_ = std::move(routes);
    bus = event_bus_;
  }
  if (bus != nullptr) bus->NotifyRouteUpdate(summaries);
  return core::Ok();
}

std::optional<ship::Action> TradingStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  ShipTradeState& st = stateFor(ship);
  // A runner asks again only once its previous action is over, so any sell-all
  // handed out after a refused sale has finished by now.
  st.abandoned_sale = false;
  const std::string location = locationOf(ship);
  const Phase& phase = st.phase;

  if (phase == kSelectRoute) {
    if (st.needs_initial_dump) {
      st.needs_initial_dump = false;
      return Simple(ship::kActionSellAll);
    }
    return selectRoute(ship, st);
  }
  if (phase == kGoToBuy) {
    if (location == st.route.BuyWaypoint) {
      st.phase = kCheckBuyPrice;
      return Simple(ship::kActionGetMarket);
    }
    return Navigate(st.route.BuyWaypoint);
  }
  // The price checks move on only when the market notice brings fresh prices; until
  // then (a failed read included) the market is read again.
  if (phase == kCheckBuyPrice || phase == kCheckSellPrice) return Simple(ship::kActionGetMarket);
  if (phase == kBuy) return purchase(st, capacityOf(ship));
  if (phase == kFillCargo) return topUp(st, location);
  if (phase == kGoToSell) {
    if (location == st.route.SellWaypoint) {
      st.phase = kCheckSellPrice;
      return Simple(ship::kActionGetMarket);
    }
    return Navigate(st.route.SellWaypoint);
  }
  if (phase == kSell) {
    if (!st.cargo.empty()) return sale(ship, st, st.route.SellWaypoint);
    st.phase = kSelectRoute;
    return std::nullopt;
  }
  if (phase == kDumpCargo) return dump(ship, st, location);
  st.phase = kSelectRoute;
  return std::nullopt;
}

std::optional<ship::Action> TradingStrategy::selectRoute(const std::string& ship,
                                                         ShipTradeState& st) {
  if (cached_routes_.empty()) return std::nullopt;
  int chosen = policy_.ChooseRoute(ship, cached_routes_);
  size_t idx = chosen < 0 || static_cast<size_t>(chosen) >= cached_routes_.size()
                   ? 0
                   : static_cast<size_t>(chosen);

  if (!st.exclude_waypoint.empty() && cached_routes_[idx].BuyWaypoint == st.exclude_waypoint) {
    auto other = std::find_if(cached_routes_.begin(), cached_routes_.end(),
                              [&](const auto& r) { return r.BuyWaypoint != st.exclude_waypoint; });
    if (other != cached_routes_.end()) {
      idx = static_cast<size_t>(other - cached_routes_.begin());
      log_.Info("trading: margin inverted, excluding waypoint from route selection",
                {{"ship", ship}, {"excluded", st.exclude_waypoint}});
    } else {
      // Every known route buys where the price just turned: rather than buy at a loss
      // or idle, fly on to the chosen route's sell market, where the price check
      // finds nothing aboard and the trader chooses again.
      log_.Info(
          "trading: margin inverted, all routes share excluded waypoint, forcing sell "
          "navigation",
          {{"ship", ship}, {"excluded", st.exclude_waypoint}});
      st.route = cached_routes_[idx];
      st.exclude_waypoint.clear();
      st.original_buy_price = st.route.BuyPrice;
      st.phase = kGoToSell;
      return Navigate(st.route.SellWaypoint);
    }
  }

  st.route = cached_routes_[idx];
  st.exclude_waypoint.clear();
  st.original_buy_price = st.route.BuyPrice;
  st.cargo.clear();
  st.bought_units = 0;
  st.remaining_cap = 0;
  st.fill_route_idx = 0;
  st.total_sell_revenue = 0;
  st.buy_attempts = 0;
  st.sell_attempts = 0;
  st.dump_waypoint.clear();
  if (st.volume_scale == 0) st.volume_scale = 1;
  if (learner_ != nullptr) learner_->StartEpisode(ship, st.route, /*exploit=*/false);

  st.phase = kGoToBuy;
  if (locationOf(ship) == st.route.BuyWaypoint) {
    st.phase = kCheckBuyPrice;
    return Simple(ship::kActionGetMarket);
  }
  return Navigate(st.route.BuyWaypoint);
}

std::optional<ship::Action> TradingStrategy::purchase(ShipTradeState& st, int capacity) {
  if (++st.buy_attempts > 3) {
    log_.Warn("trading: buy failed 3 times, abandoning route",
              {{"good", st.route.Good}, {"buy_wp", st.route.BuyWaypoint}});
    st.phase = kSelectRoute;
    st.consecutive_ok = 0;
    st.volume_scale = 1;
    return std::nullopt;
  }
  const int base = st.route.Units > 0 ? st.route.Units : 1;
  const int units = std::max(1, std::min({st.route.Units, capacity, st.volume_scale * base}));
  return Trade(ship::kActionBuy, st.route.Good, units);
}

std::optional<ship::Action> TradingStrategy::topUp(ShipTradeState& st,
                                                   const std::string& location) {
  if (st.remaining_cap > 0) {
    for (size_t i = st.fill_route_idx; i < cached_routes_.size(); ++i) {
      const market::TradeRoute& r = cached_routes_[i];
      if (r.Good != st.route.Good && r.BuyWaypoint == location &&
          r.SellWaypoint == st.route.SellWaypoint && r.ScorePerSec > 0) {
        st.fill_route_idx = i + 1;
        return Trade(ship::kActionBuy, r.Good, std::min(st.remaining_cap, r.Units));
      }
    }
  }
  st.phase = kGoToSell;
  if (location == st.route.SellWaypoint) {
    st.phase = kCheckSellPrice;
    return Simple(ship::kActionGetMarket);
  }
  return Navigate(st.route.SellWaypoint);
}

std::optional<ship::Action> TradingStrategy::dump(const std::string& ship, ShipTradeState& st,
                                                  const std::string& location) {
  if (st.cargo.empty()) {
    st.phase = kSelectRoute;
    return std::nullopt;
  }
  if (st.dump_waypoint.empty()) {
    const std::string& good = st.cargo.front().Good;
    const market::TradeRoute* best = nullptr;
    double best_score = -1;
    for (const auto& r : cached_routes_) {
      if (r.Good == good && r.ScorePerSec > best_score) {
        best = &r;
        best_score = r.ScorePerSec;
      }
    }
    st.dump_waypoint = best != nullptr ? best->SellWaypoint : location;
  }
  if (location != st.dump_waypoint) return Navigate(st.dump_waypoint);
  return sale(ship, st, st.dump_waypoint);
}

ship::Action TradingStrategy::sale(const std::string& ship, ShipTradeState& st,
                                   const std::string& market) {
  const CargoEntry& first = st.cargo.front();
  if (++st.sell_attempts < kMaxSellAttempts)
    return Trade(ship::kActionSell, first.Good, first.Units);

  // The market keeps refusing the good (it does not trade it, or no longer buys it):
  // asking again would spin for ever. A sell-all sells what the market takes and
  // throws the rest away; the round trip ends here with what it has earned, and it
  // does not count as one that emptied the hold.
  log_.Warn("trading: sell failed 3 times, selling all cargo",
            {{"ship", ship}, {"good", first.Good}, {"market", market}});
  completeEpisode(ship, st);
  st.cargo.clear();
  st.consecutive_ok = 0;
  st.volume_scale = 1;
  st.phase = kSelectRoute;
  st.total_sell_revenue = 0;
  st.bought_units = 0;
  st.remaining_cap = 0;
  st.fill_route_idx = 0;
  st.sell_attempts = 0;
  st.abandoned_sale = true;
  return Simple(ship::kActionSellAll);
}

void TradingStrategy::completeEpisode(const std::string& ship, ShipTradeState& st) {
  if (learner_ == nullptr) return;
  auto [reward, was_open] = learner_->CompleteEpisode(ship, st.total_sell_revenue);
  if (was_open) log_.Debug("rl episode complete", {{"ship", ship}, {"reward", reward}});
}

void TradingStrategy::NotifyMarketRefreshed(const std::string& ship, const std::string& waypoint) {
  if (prices_ == nullptr) return;
  auto rows = prices_->GetPricesAtWaypoint({}, waypoint);
  if (!rows) return;

  core::MutexLock lock(mu_);
  ShipTradeState& st = stateFor(ship);
  if (st.phase == kCheckBuyPrice) {
    const market::MarketPrice* row = FindRow(*rows, st.route.Good, "EXPORT");
    if (row == nullptr) {
      st.phase = kSelectRoute;
    } else if (st.original_buy_price + st.route.MarginPerUnit - row->PurchasePrice > 0) {
      st.phase = kBuy;
    } else {
      st.exclude_waypoint = st.route.BuyWaypoint;
      st.phase = kSelectRoute;
    }
  } else if (st.phase == kCheckSellPrice) {
    const market::MarketPrice* row = FindRow(*rows, st.route.Good, "IMPORT");
    st.phase = row != nullptr && row->SellPrice - st.original_buy_price > 0 ? kSell : kDumpCargo;
  }
}

void TradingStrategy::NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                                        int64_t total_cost) {
  core::MutexLock lock(mu_);
  ShipTradeState& st = stateFor(ship);
  st.buy_attempts = 0;
  auto entry = std::find_if(st.cargo.begin(), st.cargo.end(),
                            [&](const CargoEntry& e) { return e.Good == good; });
  if (entry != st.cargo.end()) {
    entry->Units += units;
  } else {
    st.cargo.push_back({good, units});
  }
  st.bought_units += units;
  if (good == st.route.Good) {
    st.remaining_cap = capacityOf(ship) - st.bought_units;
  } else {
    st.remaining_cap -= units;
  }
  if (st.phase == kBuy) {
    st.phase = kFillCargo;
    st.fill_route_idx = 0;
  }
  if (learner_ != nullptr) learner_->RecordBuyCost(ship, total_cost);
}

void TradingStrategy::NotifySellComplete(const std::string& ship, const std::string& good,
                                         int units, int64_t total_revenue) {
  core::MutexLock lock(mu_);
  ShipTradeState& st = stateFor(ship);
  st.sell_attempts = 0;
  // The round trip was already closed when the sell-all was handed out.
  if (st.abandoned_sale) return;

  auto entry = std::find_if(st.cargo.begin(), st.cargo.end(),
                            [&](const CargoEntry& e) { return e.Good == good; });
  if (entry != st.cargo.end()) {
    entry->Units -= units;
    if (entry->Units <= 0) st.cargo.erase(entry);
  }
  st.total_sell_revenue += total_revenue;
  if (!st.cargo.empty()) return;

  // The hold is empty: the round trip is over.
  completeEpisode(ship, st);
  st.total_sell_revenue = 0;
  ++st.consecutive_ok;
  if (st.consecutive_ok >= 3) {
    // A run of clean round trips: buy more at a time, up to a full hold.
    st.volume_scale = st.volume_scale <= 0 ? 2 : std::min(capacityOf(ship), 2 * st.volume_scale);
  }
  st.phase = kSelectRoute;
  st.bought_units = 0;
  st.remaining_cap = 0;
  st.fill_route_idx = 0;
}

std::vector<market::TradeRoute> TradingStrategy::CachedRoutes() const {
  core::MutexLock lock(mu_);
  return cached_routes_;
}

std::optional<TradingStrategy::ShipTradeState> TradingStrategy::TradeState(
    const std::string& ship) const {
  core::MutexLock lock(mu_);
  auto it = ship_states_.find(ship);
  if (it == ship_states_.end()) return std::nullopt;
  return it->second;
}

TradingStrategy::ShipTradeState& TradingStrategy::stateFor(const std::string& ship) {
  return ship_states_.try_emplace(ship).first->second;
}

std::string TradingStrategy::locationOf(const std::string& ship) const {
  auto it = ship_locations_.find(ship);
  return it == ship_locations_.end() ? std::string() : it->second;
}

int TradingStrategy::capacityOf(const std::string& ship) const {
  auto it = cargo_capacities_.find(ship);
  return it == cargo_capacities_.end() ? 0 : it->second;
}

}  // namespace strategy
