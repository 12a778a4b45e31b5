/*
 * Builds a repeatable set of marketplaces and prices by plain arithmetic on the market's index,
 * with no random source, so equal counts give equal data. Each market exports eight goods and
 * imports the next eight, wrapping around the list of 30. A count of zero or less gives empty
 * lists.
 */
#include "market/testing/fixed_markets.h"

#include <string>

namespace market::testing {

MarketData FixedMarkets(int markets) {
  constexpr int kGoods = 30;
  constexpr int kPerSide = 8;
  const char* const kSupply[] = {"SCARCE", "LIMITED", "MODERATE", "HIGH", "ABUNDANT"};
  MarketData out;
  for (int m = 0; m < markets; ++m) {
    nav::WaypointData w;
    w.Symbol = "X1-BENCH-M" + std::to_string(m);
    w.SystemSymbol = "X1-BENCH";
    w.Type = "PLANET";
    // X falls in -105..105 and Y in -98..98; market 1 lies at (-68, -7).
    w.X = (m * 37) % 211 - 105;
    w.Y = (m * 91) % 197 - 98;
    w.Traits = {"MARKETPLACE"};
    w.HasMarketplace = true;
    out.Waypoints.push_back(w);
    for (int k = 0; k < kPerSide; ++k) {
      // Market 4 exports goods 28, 29 and 0 to 5, and imports 6 to 13. Sixteen goods in a row out
      // of 30 cannot overlap, so no good has two rows at one market, where the store would keep
      // only the later.
      int good = (m * 7 + k) % kGoods;
      int price = 50 + (m * 13 + good * 7) % 60;
      out.Prices.push_back(MarketPrice{w.Symbol,
                                       "GOOD_" + std::to_string(good),
                                       "EXPORT",
                                       price,
                                       price - 5,
                                       kSupply[(m + k) % 5],
                                       "",
                                       10 + (m + k) % 50,
                                       {}});
    }
    for (int k = 0; k < kPerSide; ++k) {
      int good = (m * 7 + kPerSide + k) % kGoods;
      // Import prices run from 60 to 129 and export prices from 50 to 109, so pairs can gain or
      // lose. Good 0 costs 50 at market 0 and sells for 111 at market 3.
      int price = 60 + (m * 17 + good * 11) % 70;
      out.Prices.push_back(MarketPrice{w.Symbol,
                                       "GOOD_" + std::to_string(good),
                                       "IMPORT",
                                       price + 5,
                                       price,
                                       kSupply[(m * 3 + k) % 5],
                                       "STRONG",
                                       10 + (m * 5 + k) % 50,
                                       {}});
    }
  }
  return out;
}

}  // namespace market::testing
