// The components as the metrics collector's sources. Each reads figures a component
// already keeps (counters, queue lengths, the runners' states); none calls the game or
// waits on anything but the component's own short lock, so a scrape leaves the call
// budget untouched. They hold no state of their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "api/call_counter.h"
#include "api/transport.h"
#include "core/clock.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "events/bus.h"
#include "fleet/fleet.h"
#include "metrics/sources.h"
#include "metrics/trade_tally.h"
#include "strategy/learner.h"
#include "strategy/router.h"

namespace app {

// The client's call counts, its transport's connections and the dispatcher's counters.
class CallsForMetrics final : public metrics::CallSource {
 public:
  CallsForMetrics(const api::CallCounter& calls, const api::Transport& transport,
                  const dispatcher::Dispatcher& dispatcher)
      : calls_(calls), transport_(transport), dispatcher_(dispatcher) {}
  metrics::CallReading ReadCalls() const override {
    metrics::CallReading r;
    for (const api::CallCount& c : calls_.Counts()) {
      r.Calls.push_back({c.Operation,
                         c.Status == api::kNoAnswer ? "transport_error" : std::to_string(c.Status),
                         c.Count});
    }
    const dispatcher::DispatcherStats stats = dispatcher_.Stats();
    r.QueueDepth = stats.QueueDepth;
    r.LimiterWaitSeconds = std::chrono::duration<double>(stats.LimiterWait).count();
    r.RateLimitPauses = stats.RateLimitPauses;
    r.Retries = stats.Retries;
    r.ConnectionsOpened = transport_.ConnectionsOpened();
    return r;
  }

 private:
  const api::CallCounter& calls_;
  const api::Transport& transport_;
  const dispatcher::Dispatcher& dispatcher_;
};

// The fleet's runners with the roles the router gives them and how long each has been
// in its state (on the game's clock, which the runners read), and the credits last seen.
class FleetForMetrics final : public metrics::FleetSource {
 public:
  FleetForMetrics(const fleet::FleetManager& fleet, const strategy::StrategyRouter& router,
                  const metrics::TradeTally& tally, const core::Clock& clock)
      : fleet_(fleet), router_(router), tally_(tally), clock_(clock) {}
  metrics::FleetReading ReadFleet() const override {
    metrics::FleetReading r;
    r.Credits = tally_.Credits();
    const core::TimePoint now = clock_.Now();
    // A copy of the runner table: no fleet lock is held while the router is asked.
    for (const auto& [symbol, runner] : fleet_.GetShipRunners()) {
      std::string role = router_.GetRole(symbol);
      ++r.ShipsByRole[role.empty() ? "none" : role];
      const ship::StateSince state = runner->CurrentStateSince();
      const std::string text(ship::ToText(state.State));
      ++r.ShipsByState[text];
      const int64_t seconds = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(now - state.Since).count());
      int64_t& longest = r.LongestInStateSeconds[text];
      longest = std::max(longest, seconds);
    }
    return r;
  }

 private:
  const fleet::FleetManager& fleet_;
  const strategy::StrategyRouter& router_;
  const metrics::TradeTally& tally_;
  const core::Clock& clock_;
};

// Trades as the runners reported them; a contract counts as accepted or fulfilled when
// the game answered that call with success, whoever made it.
class ActivityForMetrics final : public metrics::ActivitySource {
 public:
  ActivityForMetrics(const metrics::TradeTally& tally, const api::CallCounter& calls)
      : tally_(tally), calls_(calls) {}
  metrics::ActivityReading ReadActivity() const override {
    const metrics::TradeTotals t = tally_.Totals();
    return metrics::ActivityReading{t.Purchases,
                                    t.Sales,
                                    t.PurchaseCredits,
                                    t.SaleCredits,
                                    calls_.Count("accept_contract", 200),
                                    calls_.Count("fulfill_contract", 200)};
  }

 private:
  const metrics::TradeTally& tally_;
  const api::CallCounter& calls_;
};

class LearnerForMetrics final : public metrics::LearnerSource {
 public:
  explicit LearnerForMetrics(const strategy::QLearner& learner) : learner_(learner) {}
  metrics::LearnerReading ReadLearner() const override {
    const strategy::LearnerStats s = learner_.Stats();
    return metrics::LearnerReading{s.Episodes, s.Epsilon, s.LastReward};
  }

 private:
  const strategy::QLearner& learner_;
};

// The write queue and the event bus.
class PlumbingForMetrics final : public metrics::PlumbingSource {
 public:
  PlumbingForMetrics(const db::DBWriter& writer, const events::EventBus& bus)
      : writer_(writer), bus_(bus) {}
  metrics::PlumbingReading ReadPlumbing() const override {
    return metrics::PlumbingReading{writer_.QueueLength(), writer_.DroppedWrites(),
                                    bus_.SubscriberCount(), bus_.DroppedEvents()};
  }

 private:
  const db::DBWriter& writer_;
  const events::EventBus& bus_;
};

}  // namespace app
