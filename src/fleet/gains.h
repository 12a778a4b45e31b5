// TraderGains: what one more trader is seen to add to the fleet's trading. The scale
// loop records, once a tick, how many ships trade and what trading earned over the
// last hour; the slope of that profit against the hour's average number of traders,
// over the last few hours, is the gain of one more trader.
//
// A lane's estimate says what a new ship would earn there at today's prices. Markets a
// fleet shares wear down under its trades, though, so past some size another trader
// mostly takes from the others: its own trips pay, but the fleet's profit stays where
// it was. The estimate cannot show that; this figure does.
//
// Not thread-safe: the scale loop owns it.
#pragma once

#include <deque>
#include <optional>

#include "core/clock.h"

namespace fleet {

class TraderGains {
 public:
  // The span of the slope's samples, and of the profit each sample carries.
  static constexpr core::Duration kWindow = std::chrono::hours(3);
  static constexpr core::Duration kProfitSpan = std::chrono::hours(1);
  // The samples needed, and how far the traders' average must vary among them (as a
  // standard deviation), before a slope is read from them.
  static constexpr size_t kMinSamples = 20;
  static constexpr double kMinSpread = 0.5;

  // One tick: `traders` ships trade now, and trading earned `profit_last_hour` over
  // the hour up to `at`. Samples come in time order.
  void Observe(core::TimePoint at, int traders, double profit_last_hour);

  // The profit per game hour one more trader is seen to add (it may be negative); the
  // last figure read stands while the fleet no longer changes; nothing before one was
  // read.
  std::optional<double> PerAddedTrader() const;

 private:
  struct Count {
    core::TimePoint At;
    int Traders = 0;
  };
  struct Sample {
    core::TimePoint At;
    double Traders = 0;  // the average over the profit's hour
    double Profit = 0;
  };

  std::optional<core::TimePoint> first_;
  std::deque<Count> counts_;    // the last kProfitSpan of trader counts
  std::deque<Sample> samples_;  // the last kWindow of samples with a whole hour behind them
  std::optional<double> gain_;  // the last slope read
};

}  // namespace fleet
