/*
 * Plays scripted fleets minute by minute into a fresh TraderGains and checks the slope left at the
 * end. Each case is a list of phases that Play runs back to back on one clock, so a later phase
 * meets the windows the earlier ones filled. Want tells both whether a slope is expected and its
 * value.
 */
#include "fleet/gains.h"

#include <gtest/gtest.h>

#include <functional>

namespace fleet {
namespace {

using namespace std::chrono_literals;

// Minute by minute: the traders at minute m, and the last hour's profit then.
struct Phase {
  int Minutes = 0;
  std::function<int(int)> Traders;
  std::function<double(int, int)> Profit;  // (minute, traders)
};

std::optional<double> Play(TraderGains& gains, const std::vector<Phase>& phases) {
  const core::TimePoint start{std::chrono::hours(1000)};
  int minute = 0;
  for (const Phase& p : phases) {
    // minute is not reset between phases: Growing gives 10 at minute 179, the last of a 180-minute
    // phase, and the steady 11 that follows is its next step.
    for (int i = 0; i < p.Minutes; ++i, ++minute) {
      const int traders = p.Traders(minute);
      gains.Observe(start + std::chrono::minutes(minute), traders, p.Profit(minute, traders));
    }
  }
  return gains.PerAddedTrader();
}

// One more trader every 20 minutes, from 2.
int Growing(int minute) { return 2 + minute / 20; }

TEST(TraderGainsTest, ReadsWhatAnotherTraderAdds) {
  struct Case {
    const char* Name;
    std::vector<Phase> Phases;
    std::optional<double> Want;  // nothing: the samples cannot tell
    double Tolerance = 0;
  };
  const auto per_trader = [](int, int traders) { return 40000.0 * traders; };
  const auto flat = [](int, int) { return 350000.0; };
  // The 59-minute case ends at minute 58, short of the first sample at minute 60. In the last case
  // 300 minutes at 11 traders leave only equal averages in the three-hour window, so the jump to
  // 450000 meets no spread and the slope read earlier stands.
  const Case cases[] = {
      {"profit grows with the fleet", {{180, Growing, per_trader}}, 40000, 4000},
      {"the fleet grows, its profit does not", {{180, Growing, flat}}, 0, 1000},
      {"less than an hour of profit", {{59, Growing, per_trader}}, std::nullopt},
      {"the fleet never changed", {{240, [](int) { return 5; }, flat}}, std::nullopt},
      {"a gain read while growing stands once growth stops",
       {{180, Growing, flat}, {300, [](int) { return 11; }, flat}},
       0,
       1000},
      {"a profit that rises while the fleet stays as it is changes nothing",
       {{180, Growing, flat},
        {300, [](int) { return 11; }, flat},
        {60, [](int) { return 11; }, [](int, int) { return 450000.0; }}},
       0,
       1000},
  };
  for (const Case& c : cases) {
    TraderGains gains;
    const std::optional<double> got = Play(gains, c.Phases);
    // Ends the test on a mismatch, so c.Want holds a value wherever got does below.
    ASSERT_EQ(got.has_value(), c.Want.has_value()) << c.Name;
    if (got) {
      EXPECT_NEAR(*got, *c.Want, c.Tolerance) << c.Name;
    }
  }
}

}  // namespace
}  // namespace fleet
