// Trade route scoring: every buy-here-sell-there opportunity for one good between two
// scanned markets, scored by profit per unit of travel and ranked best first.
//
// ScoreRoute is pure. FindProfitableRoutes keeps no state between calls and is safe
// from any thread as long as its store and estimator are.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "market/store.h"
#include "nav/router.h"

namespace market {

struct TradeRoute {
  std::string BuyWaypoint;   // where the good is bought (an export row)
  std::string SellWaypoint;  // where it is sold (an import row)
  std::string Good;
  int Units = 0;          // per trip; 0 when the margin is not positive
  int MarginPerUnit = 0;  // sell price there minus purchase price here
  double TravelSecs = 0;  // a measure of distance: the hop's fuel estimate plus 1
  double ScorePerSec = 0;
  int BuyPrice = 0;
  int SellPrice = 0;
  int BuyVolume = 0;  // units of one transaction at each market
  int SellVolume = 0;
  int Distance = 0;  // the hop's fuel estimate

  friend bool operator==(const TradeRoute&, const TradeRoute&) = default;
};

// Where routes get the fuel estimate of their hop.
class RouteEstimator {
 public:
  virtual ~RouteEstimator() = default;

  virtual core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to) = 0;

  // An estimator for one batch of estimates that may read each waypoint once and
  // remember it until it is destroyed; null (the default) means this one serves the
  // batch as it is.
  virtual std::unique_ptr<RouteEstimator> ForBatch() { return nullptr; }
};

// The router's estimates as a RouteEstimator; its batches remember each waypoint read.
class RouterEstimator final : public RouteEstimator {
 public:
  explicit RouterEstimator(nav::DijkstraRouter& router) : router_(router) {}

  core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to) override {
    return router_.EstimateFuelCost(from, to);
  }
  std::unique_ptr<RouteEstimator> ForBatch() override;

 private:
  nav::DijkstraRouter& router_;
};

// Scores buying at an export row and selling at an import row of the same good, with
// `cargo_capacity` units of hold and a hop measured as `travel`.
TradeRoute ScoreRoute(const MarketPrice& buy, const MarketPrice& sell, int cargo_capacity,
                      double travel);

// Every route with a positive score, best first (equal scores in no defined order).
// Pairs an export row with every import row of the same good at another market whose
// supply is not "ABUNDANT"; a pair whose hop cannot be estimated is left out. Errors
// are those of the two price reads: "get export prices: ..." or "get import prices:
// ...".
core::Result<std::vector<TradeRoute>> FindProfitableRoutes(std::stop_token stop, PriceLists& store,
                                                           RouteEstimator& estimator,
                                                           int cargo_capacity);

}  // namespace market
