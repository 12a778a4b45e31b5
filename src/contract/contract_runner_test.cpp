#include "contract/contract_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace contract {
namespace {

using ship::Action;

const std::string kShip = "HAL-1";
const std::string kOther = "HAL-2";
const std::string kBuyAt = "X1-AA-B2";
const std::string kDest = "X1-AA-C3";

// One step of a run: either a notice to the strategy, or a request whose answer is
// checked (nullopt: nothing handed out), with the phase expected afterwards.
struct Step {
  enum Kind { kAsk, kLocation, kBuy } Kind;
  std::string Ship = kShip;
  std::string Waypoint;  // kLocation
  std::string Good;      // kBuy
  int Units = 0;         // kBuy
  std::optional<Action> Want;
  ContractPhase PhaseAfter;
};

Step Ask(std::optional<Action> want, ContractPhase after, std::string ship = kShip) {
  return {.Kind = Step::kAsk,
          .Ship = std::move(ship),
          .Want = std::move(want),
          .PhaseAfter = std::move(after)};
}
Step At(std::string waypoint, ContractPhase after, std::string ship = kShip) {
  return {.Kind = Step::kLocation,
          .Ship = std::move(ship),
          .Waypoint = std::move(waypoint),
          .PhaseAfter = std::move(after)};
}
Step Bought(std::string good, int units, ContractPhase after, std::string ship = kShip) {
  return {.Kind = Step::kBuy,
          .Ship = std::move(ship),
          .Good = std::move(good),
          .Units = units,
          .PhaseAfter = std::move(after)};
}

const Action kGoBuy{.Type = ship::kActionNavigate, .Destination = kBuyAt};
const Action kGoDeliver{.Type = ship::kActionNavigate, .Destination = kDest};
Action BuyAction(int units) { return {.Type = ship::kActionBuy, .Good = "COPPER", .Units = units}; }
Action DeliverAction(int units) {
  return {
      .Type = ship::kActionDeliverContract, .Good = "COPPER", .Units = units, .ContractID = "c-1"};
}
const Action kSellAll{.Type = ship::kActionSellAll};
const Action kFulfil{.Type = ship::kActionFulfillContract, .ContractID = "c-1"};

class ContractRunnerTest : public ::testing::Test {
 protected:
  // A strategy for 30 units of COPPER whose callback counts its runs.
  std::shared_ptr<ContractRunnerStrategy> Make(ContractRunnerStrategy::CompletionFunc extra = {}) {
    return std::make_shared<ContractRunnerStrategy>("c-1", "COPPER", kBuyAt, kDest, 30, kShip,
                                                    [this, extra] {
                                                      ++completions_;
                                                      if (extra) extra();
                                                    });
  }

  // Plays the steps in order; each failure names the step.
  void Play(ContractRunnerStrategy& s, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.Kind) {
        case Step::kAsk:
          EXPECT_EQ(s.NextAction(step.Ship), step.Want);
          break;
        case Step::kLocation:
          s.SetShipLocation(step.Ship, step.Waypoint);
          break;
        case Step::kBuy:
          s.NotifyBuyComplete(step.Ship, step.Good, step.Units, 100);
          break;
      }
      EXPECT_EQ(s.Phase(), step.PhaseAfter);
    }
  }

  int completions_ = 0;
};

// A whole run for a ship elsewhere, with the repeats a runner makes after a failed
// action, the notices that must not move the phase, and another ship asking meanwhile.
TEST_F(ContractRunnerTest, WalksTheShipThroughTheContract) {
  auto s = Make();
  Play(*s, {
               Ask(kGoBuy, kPhaseGoToBuy),
               Ask(kGoBuy, kPhaseGoToBuy),  // the flight failed: the same again
               At(kDest, kPhaseGoToBuy),
               Bought("COPPER", 10, kPhaseGoToBuy),
               At(kBuyAt, kPhaseGoToBuy, kOther),
               Ask(std::nullopt, kPhaseGoToBuy, kOther),
               At(kBuyAt, kPhaseBuy),
               Ask(BuyAction(30), kPhaseBuy),
               // The purchase brought nothing (a hold full of a trader's cargo, say): the
               // hold is emptied before the next try, every time.
               Ask(kSellAll, kPhaseBuy),
               Ask(BuyAction(30), kPhaseBuy),
               Ask(kSellAll, kPhaseBuy),
               Ask(BuyAction(30), kPhaseBuy),
               Bought("COPPER", 10, kPhaseBuy, kOther),
               Bought("COPPER", 10, kPhaseGoToDeliver),
               Bought("COPPER", 10, kPhaseGoToDeliver),
               Bought("COPPER", 10, kPhaseGoToDeliver),
               At(kBuyAt, kPhaseGoToDeliver),
               Ask(kGoDeliver, kPhaseGoToDeliver),
               At(kDest, kPhaseDeliver),
               Ask(DeliverAction(30), kPhaseFulfill),
               Ask(kFulfil, kPhaseDone),
           });
  // The fulfilment is still on its way: the ship keeps its role until the runner is
  // back for more.
  EXPECT_EQ(completions_, 0);
  Play(*s, {
               Ask(std::nullopt, kPhaseDone, kOther),
               Ask(std::nullopt, kPhaseDone),
               Ask(std::nullopt, kPhaseDone),
               At(kBuyAt, kPhaseDone),
           });
  EXPECT_EQ(completions_, 1);
}

// The delivery carries what this ship's purchases of the good brought aboard, at most
// what the contract owes (30): a purchase cut short by a part-full hold delivers less.
TEST_F(ContractRunnerTest, DeliversWhatItsPurchasesBrought) {
  struct Case {
    const char* Name;
    std::vector<Step> Notices;  // after arrival at the buy market
    int Delivered;
  };
  const std::vector<Case> cases = {
      {"CutShort",
       {Bought("COPPER", 10, kPhaseGoToDeliver), Bought("COPPER", 10, kPhaseGoToDeliver)},
       20},
      {"OtherGoodsNotCounted",
       {Bought("FUEL", 5, kPhaseGoToDeliver), Bought("COPPER", 10, kPhaseGoToDeliver),
        Bought("COPPER", 5, kPhaseGoToDeliver)},
       15},
      {"OtherShipNotCounted",
       {Bought("COPPER", 10, kPhaseBuy, kOther), Bought("COPPER", 10, kPhaseGoToDeliver)},
       10},
      {"NeverMoreThanOwed",
       {Bought("COPPER", 20, kPhaseGoToDeliver), Bought("COPPER", 20, kPhaseGoToDeliver)},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = Make();
    // A purchase reported before the ship reached the market is not this contract's.
    Play(*s, {Bought("COPPER", 10, kPhaseGoToBuy), At(kBuyAt, kPhaseBuy)});
    Play(*s, c.Notices);
    Play(*s, {At(kDest, kPhaseDeliver), Ask(DeliverAction(c.Delivered), kPhaseFulfill)});
  }
}

// The router forwards the location fan-out under the name SetShipLocation; the
// runner's own name for it behaves the same.
TEST_F(ContractRunnerTest, BothLocationNamesMoveThePhase) {
  auto s = Make();
  s->NotifyShipLocation(kShip, kBuyAt);
  EXPECT_EQ(s->Phase(), kPhaseBuy);
  s->NotifyBuyComplete(kShip, "COPPER", 10, 100);
  s->NotifyShipLocation(kShip, kDest);
  EXPECT_EQ(s->Phase(), kPhaseDeliver);
}

// The callback changes roles through the router, which takes its own lock, and the
// router in turn may call into this strategy: it must run with the strategy's lock
// released. Here it calls back into the strategy, which would never return if the lock
// were still held.
TEST_F(ContractRunnerTest, CompletionRunsOnceOutsideTheLock) {
  std::shared_ptr<ContractRunnerStrategy> s;
  std::optional<ContractPhase> seen;
  s = Make([&] {
    s->SetShipLocation(kShip, kBuyAt);
    seen = s->Phase();
  });
  s->SetShipLocation(kShip, kBuyAt);
  s->NotifyBuyComplete(kShip, "COPPER", 30, 100);
  s->SetShipLocation(kShip, kDest);
  for (int i = 0; i < 5; ++i) s->NextAction(kShip);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(seen, kPhaseDone);
}

// A strategy without a callback finishes the same way.
TEST_F(ContractRunnerTest, RunsWithoutACallback) {
  ContractRunnerStrategy s("c-1", "COPPER", kBuyAt, kDest, 30, kShip, nullptr);
  s.SetShipLocation(kShip, kBuyAt);
  s.NotifyBuyComplete(kShip, "COPPER", 30, 100);
  s.SetShipLocation(kShip, kDest);
  EXPECT_EQ(s.NextAction(kShip), DeliverAction(30));
  EXPECT_EQ(s.NextAction(kShip), kFulfil);
  EXPECT_EQ(s.NextAction(kShip), std::nullopt);
}

}  // namespace
}  // namespace contract
