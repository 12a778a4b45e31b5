#include "strategy/trading.h"

#include <algorithm>
#include <utility>

#include "core/enum_text.h"

namespace strategy {

namespace {

ship::Action Navigate(const std::string& destination) {
  ship::Action a;
  a.Type = ship::ActionType::kNavigate;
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
                                 RoutePolicy& policy, RouteLearner* learner, events::EventBus* bus,
                                 obs::Logger log)
    : prices_(prices),
      estimator_(estimator),
      policy_(policy),
      learner_(learner),
      event_bus_(bus),
      log_(std::move(log)) {}

void TradingStrategy::SetShipInfo(const std::string& ship, const std::string& waypoint,
                                  int cargo_capacity, int cargo_units) {
  core::MutexLock lock(mu_);
  ship_locations_[ship] = waypoint;
  cargo_capacities_[ship] = cargo_capacity;
  if (cargo_units <= 0) return;
  // Cargo this strategy knows nothing of (left from an earlier run, or from another
  // role) would otherwise ride along on every round trip and shrink each purchase.
  ShipTradeState& st = StateFor(ship);
  if (st.Phase == Phase::kSelectRoute && st.Cargo.empty()) st.NeedsInitialDump = true;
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
  {
    core::MutexLock lock(mu_);
    cached_routes_ = std::move(routes);
  }
  if (event_bus_ != nullptr) event_bus_->NotifyRouteUpdate(summaries);
  return core::Ok();
}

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
        return Simple(ship::ActionType::kSellAll);
      }
      return SelectRoute(ship, st);
    case Phase::kGoToBuy:
      if (location == st.Route.BuyWaypoint) {
        st.Phase = Phase::kCheckBuyPrice;
        return Simple(ship::ActionType::kGetMarket);
      }
      return Navigate(st.Route.BuyWaypoint);
    // The price checks move on only when the market notice brings fresh prices; until
    // then (a failed read included) the market is read again.
    case Phase::kCheckBuyPrice:
    case Phase::kCheckSellPrice:
      return Simple(ship::ActionType::kGetMarket);
    case Phase::kBuy:
      return Purchase(st, CapacityOf(ship));
    case Phase::kFillCargo:
      return TopUp(st, location);
    case Phase::kGoToSell:
      if (location == st.Route.SellWaypoint) {
        st.Phase = Phase::kCheckSellPrice;
        return Simple(ship::ActionType::kGetMarket);
      }
      return Navigate(st.Route.SellWaypoint);
    case Phase::kSell:
      if (!st.Cargo.empty()) return Sale(ship, st, st.Route.SellWaypoint);
      st.Phase = Phase::kSelectRoute;
      return std::nullopt;
    case Phase::kDumpCargo:
      return Dump(ship, st, location);
  }
  return std::nullopt;  // not reached: every phase is handled above
}

std::optional<ship::Action> TradingStrategy::SelectRoute(const std::string& ship,
                                                         ShipTradeState& st) {
  if (cached_routes_.empty()) return std::nullopt;
  int chosen = policy_.ChooseRoute(ship, cached_routes_);
  size_t idx = chosen < 0 || static_cast<size_t>(chosen) >= cached_routes_.size()
                   ? 0
                   : static_cast<size_t>(chosen);

  if (!st.ExcludeWaypoint.empty() && cached_routes_[idx].BuyWaypoint == st.ExcludeWaypoint) {
    auto other = std::find_if(cached_routes_.begin(), cached_routes_.end(),
                              [&](const auto& r) { return r.BuyWaypoint != st.ExcludeWaypoint; });
    if (other != cached_routes_.end()) {
      idx = static_cast<size_t>(other - cached_routes_.begin());
      log_.Info("trading: margin inverted, excluding waypoint from route selection",
                {{"ship", ship}, {"excluded", st.ExcludeWaypoint}});
    } else {
      // Every known route buys where the price just turned: rather than buy at a loss
      // or idle, fly on to the chosen route's sell market, where the price check
      // finds nothing aboard and the trader chooses again.
      log_.Info(
          "trading: margin inverted, all routes share excluded waypoint, forcing sell "
          "navigation",
          {{"ship", ship}, {"excluded", st.ExcludeWaypoint}});
      st.Route = cached_routes_[idx];
      st.ExcludeWaypoint.clear();
      st.OriginalBuyPrice = st.Route.BuyPrice;
      st.Phase = Phase::kGoToSell;
      return Navigate(st.Route.SellWaypoint);
    }
  }

  st.Route = cached_routes_[idx];
  st.ExcludeWaypoint.clear();
  st.OriginalBuyPrice = st.Route.BuyPrice;
  st.Cargo.clear();
  st.BoughtUnits = 0;
  st.RemainingCap = 0;
  st.FillRouteIdx = 0;
  st.TotalSellRevenue = 0;
  st.BuyAttempts = 0;
  st.SellAttempts = 0;
  st.DumpWaypoint.clear();
  if (st.VolumeScale == 0) st.VolumeScale = 1;
  if (learner_ != nullptr) learner_->StartEpisode(ship, st.Route, /*exploit=*/false);

  st.Phase = Phase::kGoToBuy;
  if (LocationOf(ship) == st.Route.BuyWaypoint) {
    st.Phase = Phase::kCheckBuyPrice;
    return Simple(ship::ActionType::kGetMarket);
  }
  return Navigate(st.Route.BuyWaypoint);
}

std::optional<ship::Action> TradingStrategy::Purchase(ShipTradeState& st, int capacity) {
  if (++st.BuyAttempts > 3) {
    log_.Warn("trading: buy failed 3 times, abandoning route",
              {{"good", st.Route.Good}, {"buy_wp", st.Route.BuyWaypoint}});
    st.Phase = Phase::kSelectRoute;
    st.ConsecutiveOk = 0;
    st.VolumeScale = 1;
    return std::nullopt;
  }
  const int base = st.Route.Units > 0 ? st.Route.Units : 1;
  const int units = std::max(1, std::min({st.Route.Units, capacity, st.VolumeScale * base}));
  return Trade(ship::ActionType::kBuy, st.Route.Good, units);
}

std::optional<ship::Action> TradingStrategy::TopUp(ShipTradeState& st,
                                                   const std::string& location) {
  if (st.RemainingCap > 0) {
    for (size_t i = st.FillRouteIdx; i < cached_routes_.size(); ++i) {
      const market::TradeRoute& r = cached_routes_[i];
      if (r.Good != st.Route.Good && r.BuyWaypoint == location &&
          r.SellWaypoint == st.Route.SellWaypoint && r.ScorePerSec > 0) {
        st.FillRouteIdx = i + 1;
        return Trade(ship::ActionType::kBuy, r.Good, std::min(st.RemainingCap, r.Units));
      }
    }
  }
  st.Phase = Phase::kGoToSell;
  if (location == st.Route.SellWaypoint) {
    st.Phase = Phase::kCheckSellPrice;
    return Simple(ship::ActionType::kGetMarket);
  }
  return Navigate(st.Route.SellWaypoint);
}

std::optional<ship::Action> TradingStrategy::Dump(const std::string& ship, ShipTradeState& st,
                                                  const std::string& location) {
  if (st.Cargo.empty()) {
    st.Phase = Phase::kSelectRoute;
    return std::nullopt;
  }
  if (st.DumpWaypoint.empty()) {
    const std::string& good = st.Cargo.front().Good;
    const market::TradeRoute* best = nullptr;
    double best_score = -1;
    for (const auto& r : cached_routes_) {
      if (r.Good == good && r.ScorePerSec > best_score) {
        best = &r;
        best_score = r.ScorePerSec;
      }
    }
    st.DumpWaypoint = best != nullptr ? best->SellWaypoint : location;
  }
  if (location != st.DumpWaypoint) return Navigate(st.DumpWaypoint);
  return Sale(ship, st, st.DumpWaypoint);
}

ship::Action TradingStrategy::Sale(const std::string& ship, ShipTradeState& st,
                                   const std::string& market) {
  const CargoEntry& first = st.Cargo.front();
  if (++st.SellAttempts < kMaxSellAttempts)
    return Trade(ship::ActionType::kSell, first.Good, first.Units);

  // The market keeps refusing the good (it does not trade it, or no longer buys it):
  // asking again would spin for ever. A sell-all sells what the market takes and
  // throws the rest away; the round trip ends here with what it has earned, and it
  // does not count as one that emptied the hold.
  log_.Warn("trading: sell failed 3 times, selling all cargo",
            {{"ship", ship}, {"good", first.Good}, {"market", market}});
  CompleteEpisode(ship, st);
  st.Cargo.clear();
  st.ConsecutiveOk = 0;
  st.VolumeScale = 1;
  st.Phase = Phase::kSelectRoute;
  st.TotalSellRevenue = 0;
  st.BoughtUnits = 0;
  st.RemainingCap = 0;
  st.FillRouteIdx = 0;
  st.SellAttempts = 0;
  st.AbandonedSale = true;
  return Simple(ship::ActionType::kSellAll);
}

void TradingStrategy::CompleteEpisode(const std::string& ship, ShipTradeState& st) {
  if (learner_ == nullptr) return;
  auto [reward, was_open] = learner_->CompleteEpisode(ship, st.TotalSellRevenue);
  if (was_open) log_.Debug("rl episode complete", {{"ship", ship}, {"reward", reward}});
}

void TradingStrategy::Notify(const notice::Notice& n) {
  using namespace notice;
  std::visit(Overloaded{
                 [&](const ShipMoved& m) { SetShipLocation(m.Ship, m.Waypoint); },
                 [&](const MarketRead& m) { OnMarketRead(m.Ship, m.Waypoint); },
                 [&](const BuyDone& b) { OnBuy(b.Ship, b.Good, b.Units, b.TotalPrice); },
                 [&](const SellDone& s) { OnSale(s.Ship, s.Good, s.Units, s.TotalPrice); },
                 [](const auto&) {},
             },
             n);
}

void TradingStrategy::OnMarketRead(const std::string& ship, const std::string& waypoint) {
  if (prices_ == nullptr) return;
  auto rows = prices_->GetPricesAtWaypoint({}, waypoint);
  if (!rows) return;

  core::MutexLock lock(mu_);
  ShipTradeState& st = StateFor(ship);
  if (st.Phase == Phase::kCheckBuyPrice) {
    const market::MarketPrice* row = FindRow(*rows, st.Route.Good, "EXPORT");
    if (row == nullptr) {
      st.Phase = Phase::kSelectRoute;
    } else if (st.OriginalBuyPrice + st.Route.MarginPerUnit - row->PurchasePrice > 0) {
      st.Phase = Phase::kBuy;
    } else {
      st.ExcludeWaypoint = st.Route.BuyWaypoint;
      st.Phase = Phase::kSelectRoute;
    }
  } else if (st.Phase == Phase::kCheckSellPrice) {
    const market::MarketPrice* row = FindRow(*rows, st.Route.Good, "IMPORT");
    st.Phase = row != nullptr && row->SellPrice - st.OriginalBuyPrice > 0 ? Phase::kSell
                                                                          : Phase::kDumpCargo;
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
  } else {
    st.Cargo.push_back({good, units});
  }
  st.BoughtUnits += units;
  if (good == st.Route.Good) {
    st.RemainingCap = CapacityOf(ship) - st.BoughtUnits;
  } else {
    st.RemainingCap -= units;
  }
  if (st.Phase == Phase::kBuy) {
    st.Phase = Phase::kFillCargo;
    st.FillRouteIdx = 0;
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
    entry->Units -= units;
    if (entry->Units <= 0) st.Cargo.erase(entry);
  }
  st.TotalSellRevenue += total_revenue;
  if (!st.Cargo.empty()) return;

  // The hold is empty: the round trip is over.
  CompleteEpisode(ship, st);
  st.TotalSellRevenue = 0;
  ++st.ConsecutiveOk;
  if (st.ConsecutiveOk >= 3) {
    // A run of clean round trips: buy more at a time, up to a full hold.
    st.VolumeScale = st.VolumeScale <= 0 ? 2 : std::min(CapacityOf(ship), 2 * st.VolumeScale);
  }
  st.Phase = Phase::kSelectRoute;
  st.BoughtUnits = 0;
  st.RemainingCap = 0;
  st.FillRouteIdx = 0;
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

TradingStrategy::ShipTradeState& TradingStrategy::StateFor(const std::string& ship) {
  return ship_states_.try_emplace(ship).first->second;
}

std::string TradingStrategy::LocationOf(const std::string& ship) const {
  auto it = ship_locations_.find(ship);
  return it == ship_locations_.end() ? std::string() : it->second;
}

int TradingStrategy::CapacityOf(const std::string& ship) const {
  auto it = cargo_capacities_.find(ship);
  return it == cargo_capacities_.end() ? 0 : it->second;
}

std::string_view ToText(TradingStrategy::Phase phase) {
  using Phase = TradingStrategy::Phase;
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
