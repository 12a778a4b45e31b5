// The small adapters the wiring connects components with: each presents one
// component as the narrow interface another declares for what it needs. They hold no
// state of their own, so they are as thread-safe as what they adapt.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "contract/manager.h"
#include "fleet/fleet.h"
#include "fleet/route_refresh.h"
#include "market/model.h"
#include "market/warmup.h"
#include "nav/flight_times.h"
#include "obs/log.h"
#include "reset/detector.h"
#include "ship/runner.h"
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
    return strategy::MarketFigures{quote->PurchasePrice, quote->SellPrice, quote->TradeVolume,
                                   m.BuyImpact, m.SellImpact};
  }

 private:
  market::MarketModel& model_;
};

// The learned flight times as the trade plan's outlook on a ship's hops.
class FlightsForPlan final : public strategy::FlightOutlook {
 public:
  explicit FlightsForPlan(nav::FlightTimes& times) : times_(times) {}
  double Seconds(const std::string& ship, int distance, nav::FlightMode mode) override {
    return times_.Seconds(ship, distance, mode);
  }
  int Fuel(const std::string& ship, int distance, nav::FlightMode mode) override {
    return times_.Fuel(ship, distance, mode);
  }
  double FuelPrice() override { return times_.FuelPrice(); }

 private:
  nav::FlightTimes& times_;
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

// The strategy router as the fleet's role book.
class RouterForFleet final : public fleet::RoleBook {
 public:
  explicit RouterForFleet(strategy::StrategyRouter& router) : router_(router) {}
  strategy::ShipRole GetRole(const std::string& ship) const override {
    return router_.GetRole(ship);
  }
  void AssignRole(const std::string& ship, const strategy::ShipRole& role) override {
    router_.AssignRole(ship, role);
  }

 private:
  strategy::StrategyRouter& router_;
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
// the miners, and every ship that joins goes to the miners (its role) and the traders
// (where it is and what it carries).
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
  void ShipJoined(const fleet::ShipSummary& ship, const strategy::ShipRole& role) override {
    mining_.SetShipRole(ship.Symbol, role);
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
