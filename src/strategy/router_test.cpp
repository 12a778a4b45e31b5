#include "strategy/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "strategy/route_policy.h"

namespace strategy {
namespace {

// Records every notice it is given and answers with a fixed action.
class Recorder : public ship::ActionProvider, public notice::NoticeSink {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}

  std::optional<ship::Action> NextAction(const std::string& ship) override {
    calls.push_back("next " + ship);
    return ship::Action{.Type = ship::ActionType::kGetMarket, .Destination = name_};
  }
  void Notify(const notice::Notice& n) override {
    using namespace notice;
    std::visit(
        Overloaded{
            [&](const ShipMoved& m) {
              calls.push_back("location " + m.Ship + " " + m.Waypoint);
              calls.push_back("fuel " + m.Ship + " " + std::to_string(m.Fuel));
            },
            [&](const BuyDone& b) {
              calls.push_back("buy " + b.Ship + " " + b.Good + " " + std::to_string(b.Units) + " " +
                              std::to_string(b.TotalPrice));
            },
            [&](const SellDone& s) {
              calls.push_back("sell " + s.Ship + " " + s.Good + " " + std::to_string(s.Units) +
                              " " + std::to_string(s.TotalPrice));
            },
            [&](const CargoChanged& c) {
              calls.push_back("cargo " + c.Ship + (c.Full ? " full" : " room"));
            },
            [&](const MarketRead& m) { calls.push_back("market " + m.Ship + " " + m.Waypoint); },
            [&](const CargoListed& c) {
              calls.push_back("hold " + c.Ship + " " + std::to_string(c.Units));
            },
            [&](const auto& other) { calls.push_back("other " + other.Ship); },
        },
        n);
  }

  std::vector<std::string> calls;

 private:
  std::string name_;
};

// Handles locations and purchases only, as a contract runner does.
class BuyOnly : public ship::ActionProvider, public notice::NoticeSink {
 public:
  std::optional<ship::Action> NextAction(const std::string&) override { return std::nullopt; }
  void Notify(const notice::Notice& n) override {
    // get_if yields null when the notice holds another kind, so a sale or cargo change falls
    // through both branches and leaves no entry.
    if (const auto* m = std::get_if<notice::ShipMoved>(&n)) {
      calls.push_back("location " + m->Ship + " " + m->Waypoint);
    } else if (const auto* b = std::get_if<notice::BuyDone>(&n)) {
      calls.push_back("buy " + b->Ship + " " + b->Good + " " + std::to_string(b->Units));
    }
  }
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST(StrategyRouterTest, ShipsWithoutAServedRoleGetNothingAndTheirNoticesAreDropped) {
  StrategyRouter router;
  auto trader = std::make_shared<Recorder>("trader");
  router.RegisterStrategy(kRoleTrader, trader);
  router.AssignRole("CMD-1", kRoleCommand);  // no strategy serves it

  // Two different ways to be unserved: CMD-1 has a role that no strategy is registered for,
  // NOBODY-1 was never given a role.
  for (const std::string ship : {"CMD-1", "NOBODY-1"}) {
    EXPECT_EQ(router.NextAction(ship), std::nullopt) << ship;
    router.Notify(notice::BuyDone{ship, "IRON", 5, 50});
    router.Notify(notice::SellDone{ship, "IRON", 5, 80});
    router.Notify(notice::CargoChanged{ship, true});
    router.Notify(notice::MarketRead{ship, "X1-A-1"});
  }
  // The trader is the sole registered strategy, so an empty list shows that neither requests nor
  // notices fall back to whichever strategy happens to exist.
  EXPECT_TRUE(trader->calls.empty());

  // Their locations still reach every strategy.
  router.Notify(notice::ShipMoved{"CMD-1", "X1-A-2", 40, 100});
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
  router.Notify(notice::BuyDone{"S-1", "IRON", 5, 50});
  router.Notify(notice::SellDone{"S-1", "IRON", 5, 80});
  router.Notify(notice::CargoChanged{"S-1", false});
  router.Notify(notice::MarketRead{"S-1", "X1-A-1"});
  router.Notify(notice::CargoListed{"S-1", {{"IRON", 5}}, 5, 40});
  // What only the dashboard and the books hear is not passed on.
  router.Notify(notice::StateChanged{"S-1", notice::ShipState::kActing, "", "", "DOCKED"});
  router.Notify(notice::CreditsSeen{"S-1", 1000});
  EXPECT_EQ(trader->calls, (Calls{"next S-1", "buy S-1 IRON 5 50", "sell S-1 IRON 5 80",
                                  "cargo S-1 room", "market S-1 X1-A-1", "hold S-1 5"}));
  EXPECT_TRUE(miner->calls.empty());

  // A role change moves the ship at its next request, and its new strategy hears the
  // last listing of its hold; the same role again tells nothing new.
  router.AssignRole("S-1", kRoleMiner);
  EXPECT_EQ(miner->calls, Calls{"hold S-1 5"});
  router.AssignRole("S-1", kRoleMiner);
  EXPECT_EQ(router.NextAction("S-1")->Destination, "miner");
  EXPECT_EQ(miner->calls, (Calls{"hold S-1 5", "next S-1"}));
  // A ship whose hold was never listed brings nothing along.
  router.AssignRole("S-2", kRoleTrader);
  router.AssignRole("S-2", kRoleMiner);
  EXPECT_EQ(miner->calls.size(), 2u);
}

TEST(StrategyRouterTest, ALocationReachesEachStrategyOnceWithItsFuel) {
  StrategyRouter router;
  auto mining = std::make_shared<Recorder>("mining");  // serves two roles
  auto runner = std::make_shared<BuyOnly>();
  router.RegisterStrategy(kRoleMiner, mining);
  router.RegisterStrategy(kRoleHauler, mining);
  router.RegisterStrategy(kRoleContractRunner, runner);
  router.AssignRole("M-1", kRoleMiner);

  router.Notify(notice::ShipMoved{"M-1", "X1-A-7", 12, 0});
  // Two entries, not four: the same object stands under both the miner and the hauler role, and a
  // fan-out per role would have told it twice.
  EXPECT_EQ(mining->calls, (Calls{"location M-1 X1-A-7", "fuel M-1 12"}));
  EXPECT_EQ(runner->calls, (Calls{"location M-1 X1-A-7"}));
}

TEST(StrategyRouterTest, AContractRunnerHearsPurchasesButNotSales) {
  StrategyRouter router;
  auto runner = std::make_shared<BuyOnly>();
  router.RegisterStrategy(kRoleContractRunner, runner);
  router.AssignRole("T-1", kRoleContractRunner);

  router.Notify(notice::SellDone{"T-1", "IRON", 3, 30});
  router.Notify(notice::BuyDone{"T-1", "IRON", 3, 21});
  router.Notify(notice::CargoChanged{"T-1", true});
  // The sale and the cargo change are dropped by BuyOnly itself, which has no branch for them, so
  // this case shows that a strategy may ignore kinds it has no use for.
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
    // Writing a member after the replacement touches this object's own memory, which gives a
    // memory checker something to catch if the router did not keep the strategy alive during the
    // call.
    served_ = "old";                                       // still a live object
    return ship::Action{.Type = ship::ActionType::kNavigate, .Destination = served_};
  }

 private:
  StrategyRouter& router_;
  std::shared_ptr<ship::ActionProvider> next_;
  std::string served_;
};

TEST(StrategyRouterTest, ReplacingAStrategyDuringItsCallIsSafeAndServesShipsWithTheNewOne) {
  StrategyRouter router;
  auto next = std::make_shared<Recorder>("new");
  // The strategy is passed as a temporary so that the test keeps no shared_ptr to it. A local
  // variable here would hold it alive and hide an ownership mistake in the router.
  router.RegisterStrategy(kRoleContractRunner, std::make_shared<ReplacesItself>(router, next));
  router.AssignRole("T-1", kRoleContractRunner);

  // The first request is still answered by the replaced strategy, although the table already names
  // the new one; the second looks the role up again and finds the recorder.
  EXPECT_EQ(router.NextAction("T-1")->Destination, "old");
  EXPECT_EQ(router.NextAction("T-1")->Destination, "new");
}

TEST(HeuristicPolicyTest, TakesTheBestEstimateOrNone) {
  HeuristicPolicy policy;
  EXPECT_EQ(policy.ChooseLane("S-1", {LaneOption{"a", 5}}), 0);
  EXPECT_EQ(policy.ChooseLane("S-1", {LaneOption{"a", 5}, LaneOption{"b", 3}}), 0);
  EXPECT_EQ(policy.ChooseLane("S-1", {}), -1);
}

}  // namespace
}  // namespace strategy
