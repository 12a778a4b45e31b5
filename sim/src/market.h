// How prices move. Each good at each market carries a price deviation d: its prices
// are the resting prices scaled by (1 + d). Buying pushes d up (dearer, scarcer),
// selling pushes it down (cheaper, more plentiful), and between trades d decays back
// toward the good's resting level with a fixed time constant of game time.
#pragma once

#include <string>

#include "src/universe.h"

namespace sim {

// Size of the price push of one full trade volume, as a fraction of the price.
inline constexpr double kImpactPerVolume = 0.05;
// Game seconds over which the distance from the resting level shrinks by a factor e.
inline constexpr double kRecoverySeconds = 900.0;
inline constexpr double kMinDeviation = -0.6;
inline constexpr double kMaxDeviation = 1.0;

struct Quote {
  int PurchasePrice = 0;  // what the market charges a buyer per unit
  int SellPrice = 0;      // what the market pays a seller per unit
  std::string Supply;     // SCARCE, LIMITED, MODERATE, HIGH or ABUNDANT
};

Quote PriceAt(const MarketGoodSpec& good, double deviation);

// The deviation after `game_seconds` without trading.
double Recover(const MarketGoodSpec& good, double deviation, double game_seconds);

// The deviation after a purchase (buying = true) or a sale of `units`. The quoted
// price always moves by at least one credit, so every trade is visible.
double AfterTrade(const MarketGoodSpec& good, double deviation, int units, bool buying);

}  // namespace sim
