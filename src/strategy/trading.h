// TradingStrategy: what a trader does next. Each trader works a small phase machine
// over a lane the fleet's trade plan hands it: fly to the lane's buy market, check the
// price there and settle how many units pay, buy them a trade volume at a time while
// each further transaction still pays, top the hold up with other goods for the same
// market, fly to the sell market, check that the price there covers what the cargo
// cost, sell. A sale that would lose money is carried once to the best other known
// buyer within reach of the tank; cargo found aboard at start-up is sold where the
// known prices pay best. An attached RouteLearner hears when each round trip starts,
// what it cost and what it earned. It never calls the game: it hands out actions and
// learns from the runners' notices.
//
// Thread-safe. One mutex guards every trader's state; ship runners and the
// route-refresh loop call in concurrently. The plan and the learner are called with
// the mutex held (lock order: trading strategy, trade plan, learner), so neither may
// call back. The price reads of a market notice, the plan's refresh and the
// route-update publication run outside the mutex.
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
#include "strategy/trade_plan.h"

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

// The most lanes published after a refresh, besides every lane a trader works.
inline constexpr size_t kPublishedLanes = 20;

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

  // One good aboard: its units and what they cost (0: not known, cargo found aboard).
  struct CargoEntry {
    std::string Good;
    int Units = 0;
    int64_t Cost = 0;

    friend bool operator==(const CargoEntry&, const CargoEntry&) = default;
  };

  // One trader's progress through its round trip.
  struct ShipTradeState {
    strategy::TradingStrategy::Phase Phase = strategy::TradingStrategy::Phase::kSelectRoute;
    LaneAssignment Lane;            // the lane being worked, as the plan handed it out
    std::vector<CargoEntry> Cargo;  // by good, in order of first purchase
    int PlannedUnits = 0;           // of the lane's good, settled at the buy check
    int BoughtUnits = 0;            // of the lane's good, this round trip
    int LastBuyPrice = 0;           // per unit, of the latest purchase of the lane's good
    size_t SideGoodsTried = 0;      // top-up goods already looked at
    std::string DumpWaypoint;       // empty until chosen
    bool Carried = false;           // a losing sale was already carried on once
    int64_t TotalSellRevenue = 0;   // this round trip
    bool NeedsInitialDump = false;  // sell what was found aboard before the first lane
    int BuyAttempts = 0;            // purchases handed out since the last one heard
    std::string ExcludeWaypoint;    // buy market to avoid at the next choice
    int SellAttempts = 0;           // sales handed out since the last one heard
    // A sell-all given up on a refused sale is under way: its sales are not part of
    // any round trip. Cleared at the trader's next request.
    bool AbandonedSale = false;
  };

  // `prices` may be null: routes are then never refreshed and price checks never
  // answered. `hops` measures the way to another buyer; `plan` hands out lanes.
  // `learner` is told of every round trip; null: no learning calls. Route-list updates
  // go to `bus`; null: nowhere. All of them must outlive the strategy.
  TradingStrategy(TradePrices* prices, market::RouteEstimator& hops, TradePlan& plan,
                  RouteLearner* learner, events::EventBus* bus, obs::Logger log);
  TradingStrategy(const TradingStrategy&) = delete;
  TradingStrategy& operator=(const TradingStrategy&) = delete;

  // A ship as found at start-up. Cargo this strategy did not buy is sold where the
  // known prices pay best before the ship takes its first lane.
  void SetShipInfo(const std::string& ship, const std::string& waypoint, int cargo_capacity,
                   int fuel_capacity, const std::vector<notice::CargoItem>& cargo) EXCLUDES(mu_);

  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);

  // Rebuilds the plan's lanes from the stored prices and publishes them with the
  // traders working each. On a read error the old lanes stay and the error is
  // returned. Without a price source: nothing to do.
  core::Result<void> RefreshRoutes(std::stop_token stop) EXCLUDES(mu_);

  // The lanes as a refresh publishes them, read from the plan now: the kPublishedLanes
  // best and every lane a trader works, best first, each with its traders. For a page
  // that opens between refreshes; it reads memory only.
  std::vector<events::RouteSummary> PublishedRoutes() const;

  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // Hears where a ship now is, its purchases and sales, its market reads (whose prices
  // settle a price check) and listings of its hold, which stand over what the strategy
  // counted: cargo it did not buy (left by a contract run, say) is sold where it pays
  // best before the next lane; other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // A copy for inspection (the dashboard, tests).
  std::optional<ShipTradeState> TradeState(const std::string& ship) const EXCLUDES(mu_);

 private:
  void OnMarketRead(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  void OnBuy(const std::string& ship, const std::string& good, int units, int64_t total_cost)
      EXCLUDES(mu_);
  void OnSale(const std::string& ship, const std::string& good, int units, int64_t total_revenue)
      EXCLUDES(mu_);
  void OnCargoListed(const notice::CargoListed& listed) EXCLUDES(mu_);
  // The buy check: how many units pay at the price found.
  void CheckBuy(const std::string& ship, ShipTradeState& st, const market::MarketPrice* row)
      REQUIRES(mu_);
  // The sell check: sell here, or carry the cargo on to a buyer that pays.
  void CheckSell(const std::string& ship, ShipTradeState& st, const market::MarketPrice* row)
      REQUIRES(mu_);

  ShipTradeState& StateFor(const std::string& ship) REQUIRES(mu_);
  std::string LocationOf(const std::string& ship) const REQUIRES(mu_);
  int CapacityOf(const std::string& ship) const REQUIRES(mu_);
  int UnitsAboard(const ShipTradeState& st) const;

  std::optional<ship::Action> SelectRoute(const std::string& ship, ShipTradeState& st)
      REQUIRES(mu_);
  std::optional<ship::Action> Purchase(const std::string& ship, ShipTradeState& st) REQUIRES(mu_);
  std::optional<ship::Action> TopUp(const std::string& ship, ShipTradeState& st,
                                    const std::string& location) REQUIRES(mu_);
  std::optional<ship::Action> Dump(const std::string& ship, ShipTradeState& st,
                                   const std::string& location) REQUIRES(mu_);
  // The best other buyer of `good` that pays more than `floor` per unit and that the
  // ship reaches from `from` on a full tank; empty when there is none.
  std::string BetterBuyer(const std::string& ship, const std::string& good, const std::string& from,
                          double floor) REQUIRES(mu_);
  // The sale of the first cargo entry at `market`, or, once sales have been handed
  // out kMaxSellAttempts times without one being heard, a sell-all that ends the round
  // trip.
  ship::Action Sale(const std::string& ship, ShipTradeState& st, const std::string& market)
      REQUIRES(mu_);
  // Closes the learner's episode with the revenue taken so far and frees the lane.
  void EndTrip(const std::string& ship, ShipTradeState& st) REQUIRES(mu_);

  // Constant after construction.
  TradePrices* const prices_;
  market::RouteEstimator& hops_;
  TradePlan& plan_;
  RouteLearner* const learner_;
  events::EventBus* const event_bus_;
  const obs::Logger log_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::unordered_map<std::string, ShipTradeState> ship_states_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> ship_locations_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> cargo_capacities_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> fuel_capacities_ GUARDED_BY(mu_);
};

// A trading phase's name in logs and tests ("SELECT_ROUTE", "GO_TO_BUY", ...), and the
// phase a name names.
std::string_view ToText(TradingStrategy::Phase phase);
std::optional<TradingStrategy::Phase> TradingPhaseFromText(std::string_view text);

}  // namespace strategy
