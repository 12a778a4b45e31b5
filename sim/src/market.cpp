/*
 * Turns a good's price deviation into whole-credit quotes and works out how trades and time change
 * it. The functions keep no state: the caller holds the deviation, passes it in and stores the
 * result.
 */
#include "src/market.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

const char* SupplyFor(double d) {
  if (d <= -0.25) return "ABUNDANT";
  if (d <= -0.08) return "HIGH";
  if (d < 0.08) return "MODERATE";
  if (d < 0.25) return "LIMITED";
  return "SCARCE";
}

double Clamp(double d) { return std::clamp(d, kMinDeviation, kMaxDeviation); }

}  // namespace

Quote PriceAt(const MarketGoodSpec& good, double deviation) {
  double scale = 1.0 + deviation;
  int purchase = std::max(1, static_cast<int>(std::lround(good.BasePurchase * scale)));
  int sell =
      std::max(1, static_cast<int>(std::lround(good.BasePurchase * (1.0 - good.Spread) * scale)));
  // Rounding can close the gap on cheap goods, so the sell price is held one credit lower; at a
  // purchase price of 1 both may be 1.
  if (sell >= purchase && purchase > 1) sell = purchase - 1;
  return Quote{purchase, sell, SupplyFor(deviation)};
}

double Recover(const MarketGoodSpec& good, double deviation, double game_seconds) {
  if (game_seconds <= 0) return deviation;
  return good.Rest + (deviation - good.Rest) * std::exp(-game_seconds / kRecoverySeconds);
}

double AfterTrade(const MarketGoodSpec& good, double deviation, int units, bool buying) {
  if (units <= 0) return deviation;
  double push = kImpactPerVolume * units / std::max(1, good.TradeVolume);
  Quote before = PriceAt(good, deviation);
  if (buying) {
    double d = Clamp(deviation + push);
    // With a base of 10, a push of 0.01 still rounds to 10, so a step of 1/10 replaces it and
    // gives 11.
    if (PriceAt(good, d).PurchasePrice <= before.PurchasePrice) {
      // One credit more on the purchase price.
      d = Clamp(deviation + 1.0 / good.BasePurchase);
    }
    return d;
  }
  double d = Clamp(deviation - push);
  if (PriceAt(good, d).SellPrice >= before.SellPrice && before.SellPrice > 1) {
    // One credit less on the sell price.
    d = Clamp(deviation - 1.0 / (good.BasePurchase * (1.0 - good.Spread)));
  }
  return d;
}

}  // namespace sim
