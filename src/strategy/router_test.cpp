#include "strategy/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "strategy/route_policy.h"

namespace strategy {
namespace {

// Hears every notice a strategy can listen to and answers with a fixed action.
class Recorder : public ship::ActionProvider,
                 public LocationAware,
                 public FuelAware,
                 public BuyListener,
                 public SellListener,
                 public CargoListener,
                 public MarketListener {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}

  std::optional<ship::Action> NextAction(const std::string& ship) override {
    calls.push_back("next " + ship);
    return ship::Action{.Type = ship::kActionGetMarket, .Destination = name_};
  }
  void SetShipLocation(const std::string& ship, const std::string& wp) override {
    calls.push_back("location " + ship + " " + wp);
  }
  void SetShipFuel(const std::string& ship, int fuel) override {
    calls.push_back("fuel " + ship + " " + std::to_string(fuel));
  }
  void NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                         int64_t cost) override {
    calls.push_back("buy " + ship + " " + good + " " + std::to_string(units) + " " +
                    std::to_string(cost));
  }
  void NotifySellComplete(const std::string& ship, const std::string& good, int units,
                          int64_t revenue) override {
    calls.push_back("sell " + ship + " " + good + " " + std::to_string(units) + " " +
                    std::to_string(revenue));
  }
  void NotifyCargoUpdate(const std::string& ship, bool full) override {
    calls.push_back("cargo " + ship + (full ? " full" : " room"));
  }
  void NotifyMarketRefreshed(const std::string& ship, const std::string& wp) override {
    calls.push_back("market " + ship + " " + wp);
  }

  std::vector<std::string> calls;

 private:
  std::string name_;
};

// Listens to locations and purchases only, as a contract runner does.
class BuyOnly : public ship::ActionProvider, public LocationAware, public BuyListener {
 public:
  std::optional<ship::Action> NextAction(const std::string&) override { return std::nullopt; }
  void SetShipLocation(const std::string& ship, const std::string& wp) override {
    calls.push_back("location " + ship + " " + wp);
  }
  void NotifyBuyComplete(const std::string& ship, const std::string& good, int units,
                         int64_t) override {
    calls.push_back("buy " + ship + " " + good + " " + std::to_string(units));
  }
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST(StrategyRouterTest, ShipsWithoutAServedRoleGetNothingAndTheirNoticesAreDropped) {
  StrategyRouter router;
  auto trader = std::make_shared<Recorder>("trader");
  router.RegisterStrategy(kRoleTrader, trader);
  router.AssignRole("CMD-1", kRoleCommand);  // no strategy serves it

  for (const std::string ship : {"CMD-1", "NOBODY-1"}) {
    EXPECT_EQ(router.NextAction(ship), std::nullopt) << ship;
    router.NotifyBuyComplete(ship, "IRON", 5, 50);
    router.NotifySellComplete(ship, "IRON", 5, 80);
    router.NotifyCargoUpdate(ship, true);
    router.NotifyMarketRefreshed(ship, "X1-A-1");
  }
  EXPECT_TRUE(trader->calls.empty());

  // Their locations still reach every strategy.
  router.NotifyShipLocation("CMD-1", "X1-A-2", 40, 100);
  EXPECT_EQ(trader->calls, (Calls{"location CMD-1 X1-A-2", "fuel CMD-1 40"}));
  EXPECT_EQ(router.GetRole("CMD-1"), kRoleCommand);
  EXPECT_EQ(router.GetRole("NOBODY-1"), "");
}

TEST(StrategyRouterTest, ActionsAndNoticesGoToTheStrategyOfTheShipsRole) {
  StrategyRouter router;
  auto trader = std::make_shared<Recorder>("trader");
  auto miner = std::make_shared<Recorder>("miner");
  router.RegisterStrategy(kRoleTrader, trader);
  router.RegisterStrategy(kRoleMiner, miner);
  router.AssignRole("S-1", kRoleTrader);

  EXPECT_EQ(router.NextAction("S-1")->Destination, "trader");
  router.NotifyBuyComplete("S-1", "IRON", 5, 50);
  router.NotifySellComplete("S-1", "IRON", 5, 80);
  router.NotifyCargoUpdate("S-1", false);
  router.NotifyMarketRefreshed("S-1", "X1-A-1");
  EXPECT_EQ(trader->calls, (Calls{"next S-1", "buy S-1 IRON 5 50", "sell S-1 IRON 5 80",
                                  "cargo S-1 room", "market S-1 X1-A-1"}));
  EXPECT_TRUE(miner->calls.empty());

  // A role change moves the ship at its next request.
  router.AssignRole("S-1", kRoleMiner);
  EXPECT_EQ(router.NextAction("S-1")->Destination, "miner");
}

TEST(StrategyRouterTest, ALocationReachesEachStrategyOnceAndFuelOnlyThoseThatWantIt) {
  StrategyRouter router;
  auto mining = std::make_shared<Recorder>("mining");  // serves two roles
  auto runner = std::make_shared<BuyOnly>();
  router.RegisterStrategy(kRoleMiner, mining);
  router.RegisterStrategy(kRoleHauler, mining);
  router.RegisterStrategy(kRoleContractRunner, runner);
  router.AssignRole("M-1", kRoleMiner);

  router.NotifyShipLocation("M-1", "X1-A-7", 12, 0);
  EXPECT_EQ(mining->calls, (Calls{"location M-1 X1-A-7", "fuel M-1 12"}));
  EXPECT_EQ(runner->calls, (Calls{"location M-1 X1-A-7"}));
}

TEST(StrategyRouterTest, AContractRunnerHearsPurchasesButNotSales) {
  StrategyRouter router;
  auto runner = std::make_shared<BuyOnly>();
  router.RegisterStrategy(kRoleContractRunner, runner);
  router.AssignRole("T-1", kRoleContractRunner);

  router.NotifySellComplete("T-1", "IRON", 3, 30);
  router.NotifyBuyComplete("T-1", "IRON", 3, 21);
  router.NotifyCargoUpdate("T-1", true);
  EXPECT_EQ(runner->calls, (Calls{"buy T-1 IRON 3"}));
}

// Replaces the contract-runner strategy from inside its own NextAction, as the
// contract manager may do on another thread while a runner is asking. The router must
// not hold its lock across the call, and the replaced strategy must stay alive until
// its call returns.
class ReplacesItself : public ship::ActionProvider {
 public:
  ReplacesItself(StrategyRouter& router, std::shared_ptr<ship::ActionProvider> next)
      : router_(router), next_(std::move(next)) {}
  std::optional<ship::Action> NextAction(const std::string&) override {
    router_.RegisterStrategy(kRoleContractRunner, next_);  // drops the last owner of this
    served_ = "old";                                       // still a live object
    return ship::Action{.Type = ship::kActionNavigate, .Destination = served_};
  }

 private:
  StrategyRouter& router_;
  std::shared_ptr<ship::ActionProvider> next_;
  std::string served_;
};

TEST(StrategyRouterTest, ReplacingAStrategyDuringItsCallIsSafeAndServesShipsWithTheNewOne) {
  StrategyRouter router;
  auto next = std::make_shared<Recorder>("new");
  router.RegisterStrategy(kRoleContractRunner, std::make_shared<ReplacesItself>(router, next));
  router.AssignRole("T-1", kRoleContractRunner);

  EXPECT_EQ(router.NextAction("T-1")->Destination, "old");
  EXPECT_EQ(router.NextAction("T-1")->Destination, "new");
}

TEST(HeuristicPolicyTest, TakesTheTopRouteOrNone) {
  HeuristicPolicy policy;
  EXPECT_EQ(policy.ChooseRoute("S-1", {market::TradeRoute{}}), 0);
  EXPECT_EQ(policy.ChooseRoute("S-1", {market::TradeRoute{}, market::TradeRoute{}}), 0);
  EXPECT_EQ(policy.ChooseRoute("S-1", {}), -1);
}

}  // namespace
}  // namespace strategy
