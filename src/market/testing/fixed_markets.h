// A fixed market data set for route tests and benchmarks: `markets` marketplaces of one
// system, each exporting 8 and importing 8 different goods out of 30, at prices and
// supplies that vary by market and good (some imports are "ABUNDANT", many pairs lose
// money). Only test and benchmark targets link it (halcyra_market_testing).
#pragma once

#include <vector>

#include "market/store.h"
#include "nav/waypoint_cache.h"

namespace market::testing {

struct MarketData {
  std::vector<nav::WaypointData> Waypoints;
  std::vector<MarketPrice> Prices;
};

MarketData FixedMarkets(int markets);

}  // namespace market::testing
