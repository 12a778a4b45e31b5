// TradingStrategy: what a trader does next. Each trader works a small phase machine
// over the shared list of ranked trade routes: pick a route, fly to its buy market,
// confirm the price, buy, top the hold up with other goods for the same destination,
// fly to the sell market, confirm the price, sell; when a price check fails, dump the
// cargo at the best known market. Route choice goes to a RoutePolicy; an attached
// RouteLearner also hears when each round trip starts, what it cost and what it earned.
// It never calls the game: it hands out actions and learns from the runners' notices.
//
// Thread-safe. One mutex guards every field and every trader's state; ship runners
// and the route-refresh loop call in concurrently. The learner is called with the
// mutex held (lock order: trading strategy, then learner), so the learner must never
// call back. Route scoring, the price read of a market notice and the route-update
// publication run outside the mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "events/bus.h"
#include "market/routes.h"
#include "market/store.h"
#include "notice/notice.h"
#include "obs/log.h"
#include "ship/action.h"
#include "strategy/route_policy.h"

namespace strategy {

// What the trading strategy reads from the stored prices: the two lists route
// scoring pairs up, and every price row of one market for the price checks.
class TradePrices : public market::PriceLists {
 public:
  virtual core::Result<std::vector<market::MarketPrice>> GetPricesAtWaypoint(
      std::stop_token stop, const std::string& waypoint) = 0;
};

// The market store as the trading strategy's price source.
class StoreTradePrices final : public TradePrices {
 public:
  explicit StoreTradePrices(market::MarketStore& store) : store_(store) {}

  core::Result<std::vector<market::MarketPrice>> GetAllExportPrices(std::stop_token stop) override {
    return store_.GetAllExportPrices(std::move(stop));
  }
  core::Result<std::vector<market::MarketPrice>> GetAllImportPrices(std::stop_token stop) override {
    return store_.GetAllImportPrices(std::move(stop));
  }
  core::Result<std::vector<market::MarketPrice>> GetPricesAtWaypoint(
      std::stop_token stop, const std::string& waypoint) override {
    return store_.GetPricesAtWaypoint(std::move(stop), waypoint);
  }

 private:
  market::MarketStore& store_;
};

// The most routes kept and published after a refresh.
inline constexpr size_t kMaxCachedRoutes = 20;

// Sales handed out without a sale being heard before the trader gives up on selling
// item by item and sells (or throws away) the whole hold.
inline constexpr int kMaxSellAttempts = 3;

class TradingStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  // Phases of a trader's round trip (their texts: ToText below).
  enum class Phase {
    kSelectRoute,
    kGoToBuy,
    kCheckBuyPrice,
    kBuy,
    kFillCargo,
    kGoToSell,
    kCheckSellPrice,
    kSell,
    kDumpCargo,
  };

  // One good this strategy bought for the current round trip.
  struct CargoEntry {
    std::string Good;
    int Units = 0;

    friend bool operator==(const CargoEntry&, const CargoEntry&) = default;
  };

  // One trader's progress through its round trip.
  struct ShipTradeState {
    strategy::TradingStrategy::Phase Phase = strategy::TradingStrategy::Phase::kSelectRoute;
    market::TradeRoute Route;       // the route being worked, copied from the list
    std::vector<CargoEntry> Cargo;  // by good, in order of first purchase
    int BoughtUnits = 0;            // this round trip, all goods
    int VolumeScale = 1;            // purchase scaling factor
    int ConsecutiveOk = 0;          // round trips ending with an empty hold in a row
    int RemainingCap = 0;           // free hold left for top-up purchases
    int OriginalBuyPrice = 0;       // the route's buy price when it was chosen
    size_t FillRouteIdx = 0;        // where the next top-up search starts
    std::string DumpWaypoint;       // empty until chosen
    int64_t TotalSellRevenue = 0;   // this round trip
    bool NeedsInitialDump = false;  // sell everything before the first route
    int BuyAttempts = 0;            // purchases handed out since the last one heard
    std::string ExcludeWaypoint;    // buy market to avoid at the next choice
    int SellAttempts = 0;           // sales handed out since the last one heard
    // A sell-all given up on a refused sale is under way: its sales are not part of
    // any round trip. Cleared at the trader's next request.
    bool AbandonedSale = false;
  };

  // `prices` may be null: routes are then never refreshed and price checks never
  // answered. `estimator` measures each route's hop; `policy` chooses among the
  // routes. `learner` is told of every round trip; null: no learning calls. Route-list
  // updates go to `bus`; null: nowhere. All of them must outlive the strategy.
  TradingStrategy(TradePrices* prices, market::RouteEstimator& estimator, RoutePolicy& policy,
                  RouteLearner* learner, events::EventBus* bus, obs::Logger log);
  TradingStrategy(const TradingStrategy&) = delete;
  TradingStrategy& operator=(const TradingStrategy&) = delete;

  // A ship as found at start-up. One that carries cargo this strategy did not buy
  // sells it all before taking its first route.
  void SetShipInfo(const std::string& ship, const std::string& waypoint, int cargo_capacity,
                   int cargo_units) EXCLUDES(mu_);

  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);

  // Rescores every route from the stored prices for `cargo_capacity` units of hold,
  // keeps the best kMaxCachedRoutes and publishes them. On a scoring error the old
  // list stays and the error is returned. Without a price source: nothing to do.
  core::Result<void> RefreshRoutes(std::stop_token stop, int cargo_capacity) EXCLUDES(mu_);

  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // Hears where a ship now is, its purchases and sales, and its market reads (whose
  // prices settle a price check); other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // Copies for inspection (the dashboard, tests).
  std::vector<market::TradeRoute> CachedRoutes() const EXCLUDES(mu_);
  std::optional<ShipTradeState> TradeState(const std::string& ship) const EXCLUDES(mu_);

 private:
  // Tests give the strategy route lists that no scoring would produce.
  friend class TradingStrategyTestPeer;

  void OnMarketRead(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  void OnBuy(const std::string& ship, const std::string& good, int units, int64_t total_cost)
      EXCLUDES(mu_);
  void OnSale(const std::string& ship, const std::string& good, int units, int64_t total_revenue)
      EXCLUDES(mu_);

  ShipTradeState& StateFor(const std::string& ship) REQUIRES(mu_);
  std::string LocationOf(const std::string& ship) const REQUIRES(mu_);
  int CapacityOf(const std::string& ship) const REQUIRES(mu_);

  std::optional<ship::Action> SelectRoute(const std::string& ship, ShipTradeState& st)
      REQUIRES(mu_);
  std::optional<ship::Action> Purchase(ShipTradeState& st, int capacity) REQUIRES(mu_);
  std::optional<ship::Action> TopUp(ShipTradeState& st, const std::string& location) REQUIRES(mu_);
  std::optional<ship::Action> Dump(const std::string& ship, ShipTradeState& st,
                                   const std::string& location) REQUIRES(mu_);
  // The sale of the first cargo entry at `market`, or, once sales have been handed
  // out kMaxSellAttempts times without one being heard, a sell-all that ends the round
  // trip.
  ship::Action Sale(const std::string& ship, ShipTradeState& st, const std::string& market)
      REQUIRES(mu_);
  // Closes the learner's episode with the revenue taken so far.
  void CompleteEpisode(const std::string& ship, ShipTradeState& st) REQUIRES(mu_);

  // Constant after construction.
  TradePrices* const prices_;
  market::RouteEstimator& estimator_;
  RoutePolicy& policy_;
  RouteLearner* const learner_;
  events::EventBus* const event_bus_;
  const obs::Logger log_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::unordered_map<std::string, ShipTradeState> ship_states_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> ship_locations_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> cargo_capacities_ GUARDED_BY(mu_);
  std::vector<market::TradeRoute> cached_routes_ GUARDED_BY(mu_);
};

// A trading phase's name in logs and tests ("SELECT_ROUTE", "GO_TO_BUY", ...), and the
// phase a name names.
std::string_view ToText(TradingStrategy::Phase phase);
std::optional<TradingStrategy::Phase> TradingPhaseFromText(std::string_view text);

}  // namespace strategy
