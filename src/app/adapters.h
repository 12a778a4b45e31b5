// The small adapters the wiring connects components with: each presents one
// component as the narrow interface another declares for what it needs. They hold no
// state of their own, so they are as thread-safe as what they adapt.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "contract/manager.h"
#include "dispatcher/dispatcher.h"
#include "fleet/fleet.h"
#include "fleet/route_refresh.h"
#include "market/model.h"
#include "market/warmup.h"
#include "nav/flight_times.h"
#include "obs/log.h"
#include "reset/detector.h"
#include "server/server.h"
#include "ship/runner.h"
#include "strategy/learner.h"
#include "strategy/mining.h"
#include "strategy/probe.h"
#include "strategy/router.h"
#include "strategy/scout.h"
#include "strategy/trade_plan.h"
#include "strategy/trading.h"
#include "taskgroup/registry.h"

namespace app {

// The trading strategy as the fleet's route refresher.
class TradingForFleet final : public fleet::RouteRefresher {
 public:
  explicit TradingForFleet(strategy::TradingStrategy& trading) : trading_(trading) {}
  core::Result<void> RefreshRoutes(std::stop_token stop) override {
    return trading_.RefreshRoutes(std::move(stop));
  }

 private:
  strategy::TradingStrategy& trading_;
};

// The market store as where the market model reads a scanned market's rows.
class ScanRowsFromStore final : public market::ScanRows {
 public:
  explicit ScanRowsFromStore(market::MarketStore& store) : store_(store) {}
  core::Result<std::vector<market::MarketPrice>> GetPricesAtWaypoint(
      std::stop_token stop, const std::string& waypoint) override {
    return store_.GetPricesAtWaypoint(std::move(stop), waypoint);
  }

 private:
  market::MarketStore& store_;
};

// The market model as the trade plan's outlook on a good at a market: the quotes it
// expects now and how far a transaction moves them.
class ModelForPlan final : public strategy::MarketOutlook {
 public:
  explicit ModelForPlan(market::MarketModel& model) : model_(model) {}
  std::optional<strategy::MarketFigures> Figures(const std::string& waypoint,
                                                 const std::string& good) override {
    std::optional<market::ExpectedQuote> quote = model_.Expected(waypoint, good);
    if (!quote) return std::nullopt;
    const market::GoodModel m = model_.Get(waypoint, good);
    const market::OwnTrading own = model_.Own(waypoint, good);
    return strategy::MarketFigures{
        quote->PurchasePrice, quote->SellPrice, quote->TradeVolume, m.BuyImpact, m.SellImpact,
        own.Bought,           own.Sold};
  }

 private:
  market::MarketModel& model_;
};

// The learned flight times as the trade plan's outlook on a ship's hops, and the
// dispatcher's recent queue wait as what a game call keeps a ship waiting: the call's
// own second plus the wait.
class FlightsForPlan final : public strategy::FlightOutlook {
 public:
  FlightsForPlan(nav::FlightTimes& times, const dispatcher::Dispatcher& calls)
      : times_(times), calls_(calls) {}
  double Seconds(const std::string& ship, int distance, nav::FlightMode mode) override {
    return times_.Seconds(ship, distance, mode);
  }
  int Fuel(const std::string& ship, int distance, nav::FlightMode mode) override {
    return times_.Fuel(ship, distance, mode);
  }
  double FuelPrice() override { return times_.FuelPrice(); }
  double SecondsPerCall() override {
    return strategy::kSecondsPerCall +
           std::chrono::duration<double>(calls_.Account().RecentWait).count();
  }

 private:
  nav::FlightTimes& times_;
  const dispatcher::Dispatcher& calls_;
};

// The probe strategy as the fleet's probe poster.
class ProbesForFleet final : public fleet::ProbePoster {
 public:
  explicit ProbesForFleet(strategy::ProbeStrategy& probes) : probes_(probes) {}
  void SetShipLocation(const std::string& ship, const std::string& waypoint) override {
    probes_.SetShipLocation(ship, waypoint);
  }
  void SetTargetWaypoint(const std::string& ship, const std::string& waypoint) override {
    probes_.SetTargetWaypoint(ship, waypoint);
  }

 private:
  strategy::ProbeStrategy& probes_;
};

// The strategy router as the fleet's role book. Every role given also reaches the
// miners (when there are any to tell), so a ship that stops or starts mining, the
// warm-up's restored roles included, is known to them.
class RouterForFleet final : public fleet::RoleBook {
 public:
  RouterForFleet(strategy::StrategyRouter& router, strategy::MiningStrategy* mining)
      : router_(router), mining_(mining) {}
  strategy::ShipRole GetRole(const std::string& ship) const override {
    return router_.GetRole(ship);
  }
  void AssignRole(const std::string& ship, const strategy::ShipRole& role) override {
    router_.AssignRole(ship, role);
    if (mining_ != nullptr) mining_->SetShipRole(ship, role);
  }

 private:
  strategy::StrategyRouter& router_;
  strategy::MiningStrategy* const mining_;
};

// The market store and the learned fuel price as what the miners need to sell.
class MarketsForMining final : public strategy::MiningMarkets {
 public:
  MarketsForMining(market::MarketStore& store, nav::FlightTimes& times, std::stop_token stop)
      : store_(store), times_(times), stop_(std::move(stop)) {}
  std::map<std::string, int> Buyers(const std::string& good) override {
    std::map<std::string, int> buyers;
    for (auto list : {store_.GetAllImportPrices(stop_), store_.GetAllExportPrices(stop_)}) {
      if (!list) continue;
      for (const auto& p : *list) {
        if (p.TradeSymbol == good && p.SellPrice > 0) buyers[p.WaypointSymbol] = p.SellPrice;
      }
    }
    return buyers;
  }
  bool AnyKnown() override {
    auto imports = store_.GetAllImportPrices(stop_);
    return imports && !imports->empty();
  }
  double FuelPrice() override { return times_.FuelPrice(); }

 private:
  market::MarketStore& store_;
  nav::FlightTimes& times_;
  const std::stop_token stop_;
};

// The market store and the trade plan as what a probe needs to know of its market (the
// scouts' rota reads the prices' age too).
class WatchForProbes final : public strategy::MarketWatch {
 public:
  WatchForProbes(market::MarketStore& store, strategy::TradePlan& plan, core::Clock& clock,
                 std::stop_token stop)
      : store_(store), plan_(plan), clock_(clock), stop_(std::move(stop)) {}
  std::optional<core::Duration> PriceAge(const std::string& waypoint) override {
    auto prices = store_.GetPricesAtWaypoint(stop_, waypoint);
    if (!prices || prices->empty()) return std::nullopt;
    core::TimePoint newest{};
    for (const auto& p : *prices) newest = std::max(newest, p.ScannedAt);
    return clock_.Now() - newest;
  }
  bool InUse(const std::string& waypoint) override {
    return plan_.MarketsInUse().count(waypoint) > 0;
  }

 private:
  market::MarketStore& store_;
  strategy::TradePlan& plan_;
  core::Clock& clock_;
  const std::stop_token stop_;
};

// The trade plan and the market store as what the fleet's growth needs to know of the
// work waiting for a new ship.
class WorkForFleet final : public fleet::WorkOutlook {
 public:
  WorkForFleet(strategy::TradePlan& plan, market::MarketStore& store, core::Clock& clock)
      : plan_(plan), store_(store), clock_(clock) {}
  double TradingPerHour(int cargo, int fuel_capacity) override {
    return plan_.BestFreePerHour(cargo, fuel_capacity);
  }
  double WorkingCapital() override { return plan_.CargoCapital(); }
  std::vector<fleet::WatchedMarket> MarketsToWatch(std::stop_token stop) override {
    // The newest scan of each market, from its stored quotes.
    std::map<std::string, core::TimePoint> scanned;
    for (auto list : {store_.GetAllImportPrices(stop), store_.GetAllExportPrices(stop)}) {
      if (!list) continue;
      for (const auto& p : *list) {
        auto& at = scanned[p.WaypointSymbol];
        at = std::max(at, p.ScannedAt);
      }
    }
    const std::set<std::string> in_use = plan_.MarketsInUse();
    const core::TimePoint now = clock_.Now();
    std::vector<fleet::WatchedMarket> markets;
    for (const auto& [waypoint, at] : scanned) {
      markets.push_back({waypoint, now - at, in_use.count(waypoint) > 0});
    }
    fleet::OrderForWatching(markets);
    return markets;
  }

 private:
  strategy::TradePlan& plan_;
  market::MarketStore& store_;
  core::Clock& clock_;
};

// The market warm-up monitor as the fleet's warm-up check.
class WarmupForFleet final : public fleet::WarmupCheck {
 public:
  explicit WarmupForFleet(market::WarmupMonitor& monitor) : monitor_(monitor) {}
  core::Result<bool> IsWarmupComplete(std::stop_token stop, const std::string& system) override {
    return monitor_.IsWarmupComplete(std::move(stop), system);
  }

 private:
  market::WarmupMonitor& monitor_;
};

// The strategies as what the fleet tells them: the home system goes to the scouts and
// the miners, and every ship that joins goes to the miners (what it carries) and the
// traders (where it is and what it carries).
class StrategiesForFleet final : public fleet::FleetListener {
 public:
  StrategiesForFleet(strategy::ScoutStrategy& scouts, strategy::MiningStrategy& mining,
                     strategy::TradingStrategy& trading, obs::Logger log)
      : scouts_(scouts), mining_(mining), trading_(trading), log_(std::move(log)) {}
  void SystemIdentified(const std::string& system) override {
    scouts_.SetSystemSymbol(system);
    mining_.SetSystemSymbol(system);
    log_.Info("bootstrap: system symbol set for strategies", {{"system", system}});
  }
  void ShipJoined(const fleet::ShipSummary& ship, const strategy::ShipRole&) override {
    // The role itself reaches the miners through the role book (RouterForFleet).
    mining_.SetShipCargo(ship.Symbol, ship.Cargo, ship.CargoUsed, ship.CargoCapacity);
    trading_.SetShipInfo(ship.Symbol, ship.WaypointSymbol, ship.CargoCapacity, ship.FuelCapacity,
                         ship.Cargo);
  }

 private:
  strategy::ScoutStrategy& scouts_;
  strategy::MiningStrategy& mining_;
  strategy::TradingStrategy& trading_;
  const obs::Logger log_;
};

// The extraction group registry as the fleet's survey recorder and the contract
// manager's group lister.
class GroupsAdapter final : public fleet::SurveyGroups, public contract::GroupLister {
 public:
  explicit GroupsAdapter(taskgroup::TaskGroupRegistry& registry) : registry_(registry) {}
  std::optional<taskgroup::ExtractionGroup> GetGroupForShip(const std::string& ship) override {
    return registry_.GetGroupForShip(ship);
  }
  void SetSurvey(const std::string& group_id, const std::string& signature,
                 core::TimePoint expires_at) override {
    registry_.SetSurvey(group_id, signature, expires_at);
  }
  std::vector<taskgroup::ExtractionGroup> ListGroups() override { return registry_.ListGroups(); }
  void SetSellWaypoint(const std::string& group_id, const std::string& waypoint) override {
    registry_.SetSellWaypoint(group_id, waypoint);
  }

 private:
  taskgroup::TaskGroupRegistry& registry_;
};

// The fleet manager as what the reset detector stops.
class FleetForReset final : public reset::FleetStopper {
 public:
  explicit FleetForReset(fleet::FleetManager& fleet) : fleet_(fleet) {}
  void StopAll() override { fleet_.StopAll(); }

 private:
  fleet::FleetManager& fleet_;
};

// A ship runner as the contract manager sees a ship. Shares ownership of the runner,
// so a table handed to the manager stays valid whatever the fleet does meanwhile.
class RunnerAccessor final : public contract::ShipAccessor {
 public:
  explicit RunnerAccessor(std::shared_ptr<ship::ShipRunner> runner) : runner_(std::move(runner)) {}
  bool HasOverrideAction() const override { return runner_->HasOverrideAction(); }
  void SetOverrideAction(ship::Action action) override {
    runner_->SetOverrideAction(std::move(action));
  }
  std::string ShipID() const override { return runner_->ShipID(); }
  std::string WaypointSymbol() const override { return runner_->WaypointSymbol(); }
  contract::ShipLoad Load() const override {
    const ship::ShipStatus s = runner_->Snapshot();
    return {.CargoUnits = s.CargoUnits,
            .CargoCapacity = s.CargoCapacity,
            .FuelCapacity = s.FuelCapacity};
  }

 private:
  std::shared_ptr<ship::ShipRunner> runner_;
};

// The trading side's lanes and the learner as the dashboard shows them when a page
// opens; both read memory only, so opening a page costs no game call.
inline std::vector<server::RouteSnapshot> RoutesForDashboard(
    const strategy::TradingStrategy& trading) {
  std::vector<server::RouteSnapshot> out;
  for (auto& r : trading.PublishedRoutes()) {
    out.push_back(
        {std::move(r.From), std::move(r.To), std::move(r.Good), r.Margin, std::move(r.Ships)});
  }
  return out;
}

inline server::LearnerSnapshot LearnerForDashboard(const strategy::QLearner& learner) {
  strategy::LearnerStats stats = learner.Stats();
  server::LearnerSnapshot out{stats.Epsilon, stats.Episodes, stats.LastReward, {}};
  for (auto& e : stats.Recent) {
    out.Recent.push_back(
        {e.Number, std::move(e.Lane), e.Reward, e.Epsilon, e.WasExploit, e.QDelta});
  }
  return out;
}

// The trade plan as the contract manager weighs trading: a trader holding a lane is on
// a trip, and a hull would earn what the best lane no trader works pays it.
class PlanForContracts final : public contract::TradingView {
 public:
  explicit PlanForContracts(strategy::TradePlan& plan) : plan_(plan) {}
  bool OnTrip(const std::string& ship) override { return plan_.Works(ship); }
  double PerHour(int cargo, int fuel_capacity) override {
    return plan_.BestFreePerHour(cargo, fuel_capacity);
  }

 private:
  strategy::TradePlan& plan_;
};

// The hop estimates and the learnt flight times as the contract manager's cruises.
class FlightsForContracts final : public contract::RunFlights {
 public:
  FlightsForContracts(market::RouteEstimator& hops, nav::FlightTimes& times)
      : hops_(hops), times_(times) {}
  std::optional<contract::Leg> Cruise(const std::string& ship, const std::string& from,
                                      const std::string& to) override {
    auto distance = hops_.EstimateFuelCost(from, to);
    if (!distance) return std::nullopt;
    return contract::Leg{.Seconds = times_.Seconds(ship, *distance, nav::FlightMode::kCruise),
                         .Fuel = times_.Fuel(ship, *distance, nav::FlightMode::kCruise)};
  }
  double FuelPrice() override { return times_.FuelPrice(); }

 private:
  market::RouteEstimator& hops_;
  nav::FlightTimes& times_;
};

}  // namespace app
