// The contract manager, a contract runner strategy and a real ship runner against
// kosmara-sim on loopback: the real client, dispatcher, write queue, market store and
// strategy router, with the game's durations scaled down to milliseconds. The manager
// ticks when a case says so; the game itself (contracts, ledger) says what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "api/client.h"
#include "api/testing/must.h"
#include "app/testing/sim_rig.h"
#include "contract/contract_runner.h"
#include "contract/manager.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "market/routes.h"
#include "market/store.h"
#include "nav/flight_times.h"
#include "ship/runner.h"
#include "strategy/router.h"

namespace contract {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every wait is bounded by this, so a run that stalls fails instead of hanging.
constexpr auto kWaitLimit = 30s;

using api::testing::HasTrait;
using api::testing::Must;
using api::testing::Success;

// The manager's clock: the real time, but its waits end only when the test lets one
// tick run, so each tick happens exactly when a case asks for it.
class TickClock final : public core::Clock {
 public:
  core::TimePoint Now() const override { return core::RealClock().Now(); }

  bool SleepUntil(std::stop_token stop, core::TimePoint) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ++asleep_;
    cv_.notify_all();
    const bool woke = cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return grants_ > 0; });
    --asleep_;
    if (woke) --grants_;
    cv_.notify_all();
    return woke;
  }

  // Waits until the sleeper has finished its current tick and sleeps again.
  ::testing::AssertionResult Settled() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (!cv_.wait_for(lock, kWaitLimit,
                      [&]() REQUIRES(mu_) { return asleep_ > 0 && grants_ == 0; })) {
      return ::testing::AssertionFailure() << "the manager did not finish its tick";
    }
    return ::testing::AssertionSuccess();
  }

  // Lets one more tick run and waits for its end.
  ::testing::AssertionResult Tick() EXCLUDES(mu_) {
    if (auto settled = Settled(); !settled) return settled;
    {
      core::MutexLock lock(mu_);
      ++grants_;
      cv_.notify_all();
    }
    return Settled();
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  int asleep_ GUARDED_BY(mu_) = 0;
  int grants_ GUARDED_BY(mu_) = 0;
};

// What a trader does between contracts, for these cases: nothing.
class IdleTrader final : public ship::ActionProvider {
 public:
  std::optional<ship::Action> NextAction(const std::string&) override { return std::nullopt; }
};

// The test's ship runner as the manager sees a ship.
class RunnerAsShip final : public ShipAccessor {
 public:
  explicit RunnerAsShip(ship::ShipRunner& runner) : runner_(runner) {}
  bool HasOverrideAction() const override { return runner_.HasOverrideAction(); }
  void SetOverrideAction(ship::Action action) override {
    runner_.SetOverrideAction(std::move(action));
  }
  std::string ShipID() const override { return runner_.ShipID(); }
  std::string WaypointSymbol() const override { return runner_.WaypointSymbol(); }
  ShipLoad Load() const override {
    const ship::ShipStatus s = runner_.Snapshot();
    return {s.CargoUnits, s.CargoCapacity, s.FuelCapacity};
  }

 private:
  ship::ShipRunner& runner_;
};

// Trading as it stands in these cases: no trader on a trip, and no lane that pays, so
// a contract competes only with its goods and fuel.
class NoTrading final : public TradingView {
 public:
  bool OnTrip(const std::string&) override { return false; }
  double PerHour(int, int) override { return 0; }
};

// Cruises from the rig's hop estimates, timed by flight times that have seen no flight.
class RigFlights final : public RunFlights {
 public:
  explicit RigFlights(nav::DijkstraRouter& router) : hops_(router) {}
  std::optional<Leg> Cruise(const std::string& ship, const std::string& from,
                            const std::string& to) override {
    auto distance = hops_.EstimateFuelCost(from, to);
    if (!distance) return std::nullopt;
    return Leg{times_.Seconds(ship, *distance, nav::FlightMode::kCruise),
               times_.Fuel(ship, *distance, nav::FlightMode::kCruise)};
  }
  double FuelPrice() override { return times_.FuelPrice(); }

 private:
  market::RouterEstimator hops_;
  nav::FlightTimes times_;
};

// The group registry as it stands when no extraction group exists.
class NoGroups final : public GroupLister {
 public:
  std::vector<taskgroup::ExtractionGroup> ListGroups() override { return {}; }
  void SetSellWaypoint(const std::string&, const std::string&) override {}
};

class ContractSimTest : public ::testing::Test {
 protected:
  void SetUp() override { CALL(rig_.StartSim()); }

  void TearDown() override {
    if (manager_thread_.joinable()) {
      manager_thread_.request_stop();
      manager_thread_.join();
    }
    rig_.StopRunners();
  }

  // Registers agents until one is offered a contract for a good that some market
  // exports and that is not mined, of at least `min_units` units; learns the system.
  api::Contract Join(const std::string& prefix, int min_units) {
    for (int i = 1; i <= 12; ++i) {
      const std::string symbol = prefix + std::to_string(i);
      api::RegisterData joined = CALL(rig_.Register(symbol));
      const api::Contract& offer = joined.Contract;
      if (!offer.Terms.Deliver || offer.Terms.Deliver->empty()) continue;
      const api::ContractDeliverGood& terms = offer.Terms.Deliver->front();
      if (IsMiningGood(terms.TradeSymbol) || terms.UnitsRequired < min_units) continue;
      CALL(rig_.Adopt(joined));
      exporters_.clear();
      for (const auto& w : rig_.Waypoints()) {
        if (!HasTrait(w, "MARKETPLACE")) continue;
        api::Market m = DATA(rig_.API().GetMarketWithResponse({}, rig_.SystemSymbol(), w.Symbol));
        for (const auto& g : m.Exports) {
          if (g.Symbol == terms.TradeSymbol) exporters_.push_back(w.Symbol);
        }
      }
      if (!exporters_.empty()) return offer;
    }
    throw std::runtime_error("no agent was offered a contract for an exported good");
  }

  // Fills `units` of `ship`'s hold, in lots of ten, with a good the home market sells
  // that is neither fuel nor `besides`; returns that good ("" when there is none).
  std::string LoadOtherCargo(const std::string& ship, const std::string& besides, int units) {
    api::Market hq =
        DATA(rig_.API().GetMarketWithResponse({}, rig_.SystemSymbol(), rig_.Headquarters()));
    std::string other;
    for (const auto& g : hq.TradeGoods.value_or(std::vector<api::MarketTradeGood>{})) {
      if (g.Symbol != "FUEL" && g.Symbol != besides && g.TradeVolume >= 10) other = g.Symbol;
    }
    if (other.empty()) return other;
    for (int left = units; left > 0; left -= 10) {
      DATA(rig_.API().PurchaseCargoWithResponse({}, ship, other, std::min(left, 10)));
    }
    return other;
  }

  // The probe, which needs no fuel, visits every market exporting `good`; the store
  // learns that good's prices there, and only that good's.
  void ScanExporters(const std::string& good) {
    const std::string probe = rig_.Agent() + "-2";
    CALL(rig_.API().OrbitShipWithResponse({}, probe));
    for (const std::string& wp : exporters_) {
      api::Ship at = DATA(rig_.API().GetMyShipWithResponse({}, probe));
      if (at.Nav.WaypointSymbol != wp) {
        api::NavFuelData flight = DATA(rig_.API().NavigateShipWithResponse({}, probe, wp));
        std::this_thread::sleep_until(flight.Nav.Route.Arrival + 5ms);
      }
      api::Market m = DATA(rig_.API().GetMarketWithResponse({}, rig_.SystemSymbol(), wp));
      std::vector<market::MarketPrice> prices = market::MarketPricesFrom(wp, m);
      std::erase_if(prices, [&](const market::MarketPrice& p) { return p.TradeSymbol != good; });
      ASSERT_EQ(prices.size(), 1u) << wp << " shows no price for " << good;
      CALL(rig_.Markets().UpsertMarketPrices({}, prices));
    }
  }

  // A runner for the command ship, served by the router, as a trader.
  void StartTrader() {
    trader_ = rig_.Agent() + "-1";
    router_.RegisterStrategy(strategy::kRoleTrader, std::make_shared<IdleTrader>());
    router_.AssignRole(trader_, strategy::kRoleTrader);
    runner_ = CALL(rig_.StartRunner(trader_, router_, &router_));
  }

  // The manager over the game client, the store, the router and the runner; its
  // first tick runs at once.
  ::testing::AssertionResult StartManager() {
    client_api_ = std::make_unique<ClientContractAPI>(rig_.API(), rig_.Dispatcher());
    manager_ = std::make_unique<ContractManager>(ManagerDeps{
        .API = *client_api_,
        .Markets = rig_.Markets(),
        .Groups = groups_,
        .Roles = &roles_,
        .Credits = [this] { return DATA(rig_.API().GetMyAgentWithResponse({})).Credits; },
        .Ships =
            [this] {
              ShipTable table;
              table[trader_] = std::make_shared<RunnerAsShip>(*runner_);
              return table;
            },
        .Trading = trading_,
        .Flights = flights_,
        .Clock = manager_clock_,
        .Log = rig_.Log(),
    });
    manager_thread_ = std::jthread([this](std::stop_token stop) { manager_->Run(stop); });
    return manager_clock_.Settled();
  }

  // Polls until `done` holds.
  ::testing::AssertionResult Eventually(const std::function<bool()>& done, const char* what) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) {
        return ::testing::AssertionFailure() << "timed out waiting for " << what;
      }
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  }

  api::Contract Contract(const std::string& id) {
    auto page = Success(CALL(rig_.API().GetContractsWithResponse({}, {.Limit = 20})), "contracts");
    for (auto& c : page.Data) {
      if (c.ID == id) return c;
    }
    throw std::runtime_error("contract " + id + " not listed");
  }

  json Ledger() { return CALL(rig_.SimGet("/_sim/ledger?agent=" + rig_.Agent()))["data"]; }

  // The records logged with this message.
  std::vector<json> Logged(const std::string& msg) const { return rig_.Records(msg); }

  // The game's payments for contract `id`: (acceptance, fulfilment) amounts.
  std::pair<int64_t, int64_t> Payments(const std::string& id) {
    int64_t accepted = 0, fulfilled = 0;
    const json ledger = Ledger();
    for (const auto& e : ledger["entries"]) {
      if (e.value("contract", "") != id) continue;
      if (e["kind"] == "contract_acceptance") accepted += e["amount"].get<int64_t>();
      if (e["kind"] == "contract_fulfilment") fulfilled += e["amount"].get<int64_t>();
    }
    return {accepted, fulfilled};
  }

  app::testing::SimRig rig_{{.IdleWait = 20ms, .FailureBackoff = 50ms, .UnreachableBackoff = 50ms}};
  strategy::StrategyRouter& router_ = rig_.StrategyRouter();
  RouterRoleAssigner roles_{router_};
  NoGroups groups_;
  NoTrading trading_;
  RigFlights flights_{rig_.NavRouter()};
  std::string trader_;
  std::vector<std::string> exporters_;
  ship::ShipRunner* runner_ = nullptr;

  TickClock manager_clock_;
  std::unique_ptr<ClientContractAPI> client_api_;
  std::unique_ptr<ContractManager> manager_;
  std::jthread manager_thread_;
};

// A trader is staffed for the offered contract, buys where the good is cheapest,
// delivers and fulfils it, and is a trader again; the game paid both parts.
TEST_F(ContractSimTest, StaffedTraderFulfilsAContract) {
  const api::Contract offer = Join("RUNNER", 1);
  const api::ContractDeliverGood terms = offer.Terms.Deliver->front();
  ScanExporters(terms.TradeSymbol);
  StartTrader();
  ASSERT_TRUE(StartManager());

  auto accepted = Logged("contract accepted");
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_EQ(accepted[0]["contract_id"], offer.ID);
  auto assigned = Logged("contract: assigned ship for contract");
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0]["ship"], trader_);
  EXPECT_EQ(assigned[0]["previous_role"], strategy::kRoleTrader);
  const std::string buy_wp = assigned[0]["buy_wp"];
  EXPECT_NE(std::find(exporters_.begin(), exporters_.end(), buy_wp), exporters_.end());
  EXPECT_EQ(router_.GetRole(trader_), strategy::kRoleContractRunner);

  ASSERT_TRUE(Eventually([&] { return router_.GetRole(trader_) == strategy::kRoleTrader; },
                         "the trader's role to come back"));
  // The role came back only once the fulfilment was done.
  ASSERT_TRUE(Contract(offer.ID).Fulfilled);

  ASSERT_TRUE(manager_clock_.Tick());
  auto fulfilled = Logged("contract: fulfilled");
  ASSERT_EQ(fulfilled.size(), 1u);
  EXPECT_EQ(fulfilled[0]["contract_id"], offer.ID);
  EXPECT_EQ(fulfilled[0]["reward"],
            offer.Terms.Payment.OnAccepted + offer.Terms.Payment.OnFulfilled);

  EXPECT_EQ(Payments(offer.ID),
            std::make_pair(offer.Terms.Payment.OnAccepted, offer.Terms.Payment.OnFulfilled));
  const api::Contract done = Contract(offer.ID);
  EXPECT_EQ(done.Terms.Deliver->front().UnitsFulfilled, terms.UnitsRequired);
  api::Ship ship = DATA(rig_.API().GetMyShipWithResponse({}, trader_));
  EXPECT_EQ(ship.Nav.WaypointSymbol, terms.DestinationSymbol);
  EXPECT_EQ(ship.Cargo.Units, 0);
}

// The trader's hold is part full when it is staffed, so it buys and delivers only part
// of the units; the next tick staffs it again for the rest, and the contract ends
// fulfilled, paid in full.
TEST_F(ContractSimTest, APartFullHoldIsStaffedAgainUntilFulfilled) {
  const api::Contract offer = Join("PARTFULL", 15);
  const api::ContractDeliverGood terms = offer.Terms.Deliver->front();
  const int units = terms.UnitsRequired;
  ScanExporters(terms.TradeSymbol);

  // Other cargo leaves room for five units fewer than the contract asks for; a
  // purchase is made in lots of ten, so the first run brings at most that many.
  const std::string ship = rig_.Agent() + "-1";
  api::Ship before = DATA(rig_.API().GetMyShipWithResponse({}, ship));
  const int junk = before.Cargo.Capacity - (units - 5);
  ASSERT_GT(junk, 0);
  const std::string other = LoadOtherCargo(ship, terms.TradeSymbol, junk);
  ASSERT_FALSE(other.empty());

  StartTrader();
  ASSERT_TRUE(StartManager());
  auto accepted = Logged("contract accepted");
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_EQ(accepted[0]["contract_id"], offer.ID);
  ASSERT_EQ(router_.GetRole(trader_), strategy::kRoleContractRunner);

  ASSERT_TRUE(Eventually([&] { return router_.GetRole(trader_) == strategy::kRoleTrader; },
                         "the end of the first run"));
  const api::Contract part = Contract(offer.ID);
  EXPECT_FALSE(part.Fulfilled);
  const int first = part.Terms.Deliver->front().UnitsFulfilled;
  EXPECT_GT(first, 0);
  EXPECT_LT(first, units);

  ASSERT_TRUE(manager_clock_.Tick());
  ASSERT_EQ(Logged("contract: runner released before fulfillment, staffing again").size(), 1u);
  ASSERT_EQ(router_.GetRole(trader_), strategy::kRoleContractRunner);
  ASSERT_TRUE(Eventually([&] { return router_.GetRole(trader_) == strategy::kRoleTrader; },
                         "the end of the second run"));
  const api::Contract done = Contract(offer.ID);
  EXPECT_TRUE(done.Fulfilled);
  EXPECT_EQ(done.Terms.Deliver->front().UnitsFulfilled, units);

  ASSERT_TRUE(manager_clock_.Tick());
  EXPECT_EQ(Logged("contract: fulfilled").size(), 1u);
  EXPECT_EQ(Payments(offer.ID),
            std::make_pair(offer.Terms.Payment.OnAccepted, offer.Terms.Payment.OnFulfilled));
  // The other cargo is still aboard, untouched.
  int held = 0;
  for (const auto& item : DATA(rig_.API().GetMyShipWithResponse({}, ship)).Cargo.Inventory) {
    if (item.Symbol == other) held += item.Units;
  }
  EXPECT_EQ(held, junk);
}

// A trader staffed with a hold full of another good (taken off its route mid-trip)
// cannot buy at all: the hold is emptied, and the contract is worked and fulfilled.
TEST_F(ContractSimTest, AFullHoldIsEmptiedBeforeTheContractPurchase) {
  const api::Contract offer = Join("FULLHOLD", 1);
  const api::ContractDeliverGood terms = offer.Terms.Deliver->front();
  ScanExporters(terms.TradeSymbol);

  const std::string ship = rig_.Agent() + "-1";
  api::Ship before = DATA(rig_.API().GetMyShipWithResponse({}, ship));
  const std::string other = LoadOtherCargo(ship, terms.TradeSymbol, before.Cargo.Capacity);
  ASSERT_FALSE(other.empty());

  StartTrader();
  ASSERT_TRUE(StartManager());
  ASSERT_EQ(router_.GetRole(trader_), strategy::kRoleContractRunner);
  ASSERT_TRUE(Eventually([&] { return router_.GetRole(trader_) == strategy::kRoleTrader; },
                         "the contract run to end"));
  EXPECT_TRUE(Contract(offer.ID).Fulfilled);
  EXPECT_EQ(Contract(offer.ID).Terms.Deliver->front().UnitsFulfilled, terms.UnitsRequired);
  for (const auto& item : DATA(rig_.API().GetMyShipWithResponse({}, ship)).Cargo.Inventory) {
    EXPECT_NE(item.Symbol, other) << "the other good is still aboard";
  }
}

// Every purchase of the good is refused for a while (scripted in the game): the runner
// gives up after a few tries and the trader is a trader again, with no sell-all and no
// endless retry; the next tick staffs it again and, the refusals over, the contract is
// fulfilled.
TEST_F(ContractSimTest, APurchaseBringingNothingReleasesTheRunner) {
  const api::Contract offer = Join("NOBUY", 1);
  const api::ContractDeliverGood terms = offer.Terms.Deliver->front();
  ScanExporters(terms.TradeSymbol);
  CALL(rig_.SimPost(
      "/_sim/faults",
      json{{"rules", json::array({{{"method", "POST"},
                                   {"path", "/v2/my/ships/*/purchase"},
                                   {"count", ContractRunnerStrategy::kPurchaseAttempts},
                                   {"mode", "status"},
                                   {"status", 400}}})}}));
  StartTrader();
  ASSERT_TRUE(StartManager());
  ASSERT_EQ(router_.GetRole(trader_), strategy::kRoleContractRunner);
  ASSERT_TRUE(Eventually([&] { return router_.GetRole(trader_) == strategy::kRoleTrader; },
                         "the runner to give up"));
  auto released = Logged("contract: purchase brought nothing, ship released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["contract_id"], offer.ID);
  EXPECT_FALSE(Contract(offer.ID).Fulfilled);
  const json faults = CALL(rig_.SimGet("/_sim/faults"))["data"];
  EXPECT_EQ(faults["rules"][0]["remaining"], 0) << faults.dump();
  EXPECT_TRUE(Logged("sellAllCargo: cargo already empty").empty());
  EXPECT_TRUE(Logged("sellAllCargo: sold all cargo").empty());

  ASSERT_TRUE(manager_clock_.Tick());
  ASSERT_EQ(Logged("contract: runner released before fulfillment, staffing again").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return router_.GetRole(trader_) == strategy::kRoleTrader; },
                         "the second run to end"));
  EXPECT_TRUE(Contract(offer.ID).Fulfilled);
  EXPECT_EQ(Logged("contract: purchase brought nothing, ship released").size(), 1u);
}

}  // namespace
}  // namespace contract
