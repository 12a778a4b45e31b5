#include "market/routes.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace market {
namespace {

class BatchEstimator final : public RouteEstimator {
 public:
  explicit BatchEstimator(nav::EstimateBatch batch) : batch_(std::move(batch)) {}
  core::Result<int> EstimateFuelCost(const std::string& from, const std::string& to) override {
    return batch_.EstimateFuelCost(from, to);
  }

 private:
  nav::EstimateBatch batch_;
};

}  // namespace

std::unique_ptr<RouteEstimator> RouterEstimator::ForBatch() {
  return std::make_unique<BatchEstimator>(router_.Batch());
}

TradeRoute ScoreRoute(const MarketPrice& buy, const MarketPrice& sell, int cargo_capacity,
                      double travel) {
  TradeRoute r;
  r.BuyWaypoint = buy.WaypointSymbol;
  r.SellWaypoint = sell.WaypointSymbol;
  r.Good = buy.TradeSymbol;
  r.MarginPerUnit = sell.SellPrice - buy.PurchasePrice;
  r.TravelSecs = travel;
  r.BuyPrice = buy.PurchasePrice;
  r.SellPrice = sell.SellPrice;
  r.BuyVolume = buy.TradeVolume;
  r.SellVolume = sell.TradeVolume;
  if (r.MarginPerUnit <= 0) return r;  // no units, no score
  r.Units = std::min({buy.TradeVolume, sell.TradeVolume, cargo_capacity});
  if (travel > 0) {
    // The profit of a trip is multiplied out as integers before dividing.
    int64_t profit = static_cast<int64_t>(r.MarginPerUnit) * r.Units;
    r.ScorePerSec = static_cast<double>(profit) / travel;
  }
  return r;
}

core::Result<std::vector<TradeRoute>> FindProfitableRoutes(std::stop_token stop, PriceLists& store,
                                                           RouteEstimator& estimator,
                                                           int cargo_capacity) {
  auto exports = store.GetAllExportPrices(stop);
  if (!exports) return core::Fail(core::Wrap(exports.error(), "get export prices"));
  auto imports = store.GetAllImportPrices(stop);
  if (!imports) return core::Fail(core::Wrap(imports.error(), "get import prices"));

  // Imports grouped by good, in the store's order within each group, so each export
  // is paired only with the imports of its own good.
  std::unordered_map<std::string_view, std::vector<const MarketPrice*>> imports_by_good;
  for (const MarketPrice& p : *imports) imports_by_good[p.TradeSymbol].push_back(&p);

  // One batch for the whole pass: each market's waypoint is read once, however many
  // pairs it is part of.
  std::unique_ptr<RouteEstimator> batch = estimator.ForBatch();
  RouteEstimator& est = batch ? *batch : estimator;

  std::vector<TradeRoute> routes;
  for (const MarketPrice& buy : *exports) {
    auto group = imports_by_good.find(buy.TradeSymbol);
    if (group == imports_by_good.end()) continue;
    for (const MarketPrice* sell : group->second) {
      if (sell->WaypointSymbol == buy.WaypointSymbol) continue;
      // Selling into a market that is already flooded pays less than listed.
      if (sell->Supply == "ABUNDANT") continue;
      auto fuel = est.EstimateFuelCost(buy.WaypointSymbol, sell->WaypointSymbol);
      if (!fuel) continue;  // a market the cache does not know: leave the pair out
      TradeRoute r = ScoreRoute(buy, *sell, cargo_capacity, static_cast<double>(*fuel) + 1.0);
      r.Distance = *fuel;
      if (r.ScorePerSec > 0) routes.push_back(std::move(r));
    }
  }
  std::sort(routes.begin(), routes.end(),
            [](const TradeRoute& a, const TradeRoute& b) { return a.ScorePerSec > b.ScorePerSec; });
  return routes;
}

}  // namespace market
