/*
 * Turns a stream of ticks into a least-squares slope of profit against traders. Observe keeps a
 * window of raw counts, whose average becomes one sample in a longer window, and refits over that
 * window; PerAddedTrader returns the result. Ticks must come in time order, since both windows
 * drop old entries only from the front.
 */
#include "fleet/gains.h"

#include <cmath>

namespace fleet {

void TraderGains::Observe(core::TimePoint at, int traders, double profit_last_hour) {
  if (!first_) first_ = at;
  counts_.push_back({at, traders});
  while (!counts_.empty() && counts_.front().At < at - kProfitSpan) counts_.pop_front();
  // Before a whole hour has passed the profit covers less than one.
  if (at - *first_ < kProfitSpan) return;

  double average = 0;
  for (const Count& c : counts_) average += c.Traders;
  average /= static_cast<double>(counts_.size());
  samples_.push_back({at, average, profit_last_hour});
  while (!samples_.empty() && samples_.front().At < at - kWindow) samples_.pop_front();

  const double n = static_cast<double>(samples_.size());
  double mean_traders = 0;
  double mean_profit = 0;
  for (const Sample& s : samples_) {
    mean_traders += s.Traders;
    mean_profit += s.Profit;
  }
  mean_traders /= n;
  mean_profit /= n;
  double var = 0;
  double cov = 0;
  for (const Sample& s : samples_) {
    var += (s.Traders - mean_traders) * (s.Traders - mean_traders);
    cov += (s.Traders - mean_traders) * (s.Profit - mean_profit);
  }
  // The spread test keeps var above zero for the division: 20 samples at 0.5 mean a var of at
  // least 5. Otherwise gain_ keeps its last slope.
  if (samples_.size() >= kMinSamples && std::sqrt(var / n) >= kMinSpread) gain_ = cov / var;
}

std::optional<double> TraderGains::PerAddedTrader() const { return gain_; }

}  // namespace fleet
