/*
 * Drives the price model as plain numbers: AfterTrade and Recover take a good and a deviation and
 * return the next deviation, and PriceAt turns a deviation into a quote. The tests carry the
 * deviation from call to call themselves. No clock or stored market takes part, so elapsed time is
 * just an argument.
 */
#include "src/market.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sim {
namespace {

MarketGoodSpec Good(int base, int volume, double rest = 0.0) {
  MarketGoodSpec g;
  g.BasePurchase = base;
  g.TradeVolume = volume;
  g.Spread = 0.08;
  g.Rest = rest;
  return g;
}

TEST(SimMarket, EveryTradeMovesThePriceTheRightWay) {
  // Cheap goods with a big trade volume would barely move on one unit; the price
  // still has to move by a credit.
  struct Case {
    int Base, Volume, Units;
  };
  for (Case c : {Case{14, 60, 1}, Case{38, 60, 40}, Case{420, 20, 20}, Case{1750, 10, 1}}) {
    SCOPED_TRACE(testing::Message() << "base " << c.Base << " units " << c.Units);
    MarketGoodSpec g = Good(c.Base, c.Volume);
    Quote before = PriceAt(g, 0.0);
    EXPECT_LT(before.SellPrice, before.PurchasePrice);
    Quote bought = PriceAt(g, AfterTrade(g, 0.0, c.Units, true));
    EXPECT_GT(bought.PurchasePrice, before.PurchasePrice);
    Quote sold = PriceAt(g, AfterTrade(g, 0.0, c.Units, false));
    EXPECT_LT(sold.SellPrice, before.SellPrice);
  }
}

TEST(SimMarket, HeavySellingFloodsTheMarketAndBuyingDrainsIt) {
  MarketGoodSpec g = Good(100, 20);
  double d = 0.0;
  EXPECT_EQ(PriceAt(g, d).Supply, "MODERATE");
  // Each result is fed into the next call, so ten full-volume sales pile up with no recovery
  // between them.
  for (int i = 0; i < 10; ++i) d = AfterTrade(g, d, 20, false);
  EXPECT_EQ(PriceAt(g, d).Supply, "ABUNDANT");
  EXPECT_GE(d, kMinDeviation);
  d = 0.0;
  for (int i = 0; i < 10; ++i) d = AfterTrade(g, d, 20, true);
  EXPECT_EQ(PriceAt(g, d).Supply, "SCARCE");
  EXPECT_LE(d, kMaxDeviation);
}

TEST(SimMarket, PricesDriftBackToTheirRestingLevel) {
  MarketGoodSpec g = Good(100, 20, -0.1);
  const double pushed = 0.5;
  EXPECT_DOUBLE_EQ(Recover(g, pushed, 0), pushed);
  double one_constant = Recover(g, pushed, kRecoverySeconds);
  // The gap to the resting level starts at 0.6 and shrinks to 0.6 / e, about 0.221, which leaves
  // the deviation near 0.121.
  EXPECT_NEAR(one_constant - g.Rest, (pushed - g.Rest) / std::exp(1.0), 1e-9);
  EXPECT_NEAR(Recover(g, pushed, 20 * kRecoverySeconds), g.Rest, 1e-6);
  // Starts below the resting level, so the drift has to work upwards too.
  EXPECT_NEAR(Recover(g, -0.6, 20 * kRecoverySeconds), g.Rest, 1e-6);
}

}  // namespace
}  // namespace sim
