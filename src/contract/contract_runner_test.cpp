#include "contract/contract_runner.h"

#include <gtest/gtest.h>

#include <functional>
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

const Action kGoBuy{.Type = ship::ActionType::kNavigate, .Destination = kBuyAt};
const Action kGoDeliver{.Type = ship::ActionType::kNavigate, .Destination = kDest};
Action BuyAction(int units) {
  return {.Type = ship::ActionType::kBuy, .Good = "COPPER", .Units = units};
}
Action DeliverAction(int units) {
  return {.Type = ship::ActionType::kDeliverContract,
          .Good = "COPPER",
          .Units = units,
          .ContractID = "c-1"};
}
const Action kSellAll{.Type = ship::ActionType::kSellAll};
const Action kFulfil{.Type = ship::ActionType::kFulfillContract, .ContractID = "c-1"};

class ContractRunnerTest : public ::testing::Test {
 protected:
  // A strategy for 30 units of COPPER whose callback counts its runs and keeps how
  // the last one ended.
  std::shared_ptr<ContractRunnerStrategy> Make(std::function<void()> extra = {},
                                               bool hold_in_use = false) {
    return std::make_shared<ContractRunnerStrategy>("c-1", "COPPER", kBuyAt, kDest, 30, kShip,
                                                    hold_in_use, [this, extra](RunEnd end) {
                                                      ++completions_;
                                                      ended_ = end;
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
          s.Notify(notice::BuyDone{step.Ship, step.Good, step.Units, 100});
          break;
      }
      EXPECT_EQ(s.Phase(), step.PhaseAfter);
    }
  }

  int completions_ = 0;
  std::optional<RunEnd> ended_;
};

// A whole run for a ship elsewhere, with the repeats a runner makes after a failed
// action, the notices that must not move the phase, and another ship asking meanwhile.
TEST_F(ContractRunnerTest, WalksTheShipThroughTheContract) {
  auto s = Make();
  Play(*s, {
               Ask(kGoBuy, ContractPhase::kGoToBuy),
               Ask(kGoBuy, ContractPhase::kGoToBuy),  // the flight failed: the same again
               At(kDest, ContractPhase::kGoToBuy),
               Bought("COPPER", 10, ContractPhase::kGoToBuy),
               At(kBuyAt, ContractPhase::kGoToBuy, kOther),
               Ask(std::nullopt, ContractPhase::kGoToBuy, kOther),
               At(kBuyAt, ContractPhase::kBuy),
               Ask(BuyAction(30), ContractPhase::kBuy),
               // The purchase failed: tried again.
               Ask(BuyAction(30), ContractPhase::kBuy),
               Bought("COPPER", 10, ContractPhase::kBuy, kOther),
               Bought("COPPER", 10, ContractPhase::kGoToDeliver),
               Bought("COPPER", 10, ContractPhase::kGoToDeliver),
               Bought("COPPER", 10, ContractPhase::kGoToDeliver),
               At(kBuyAt, ContractPhase::kGoToDeliver),
               Ask(kGoDeliver, ContractPhase::kGoToDeliver),
               At(kDest, ContractPhase::kDeliver),
               Ask(DeliverAction(30), ContractPhase::kFulfill),
               Ask(kFulfil, ContractPhase::kDone),
           });
  // The fulfilment is still on its way: the ship keeps its role until the runner is
  // back for more.
  EXPECT_EQ(completions_, 0);
  Play(*s, {
               Ask(std::nullopt, ContractPhase::kDone, kOther),
               Ask(std::nullopt, ContractPhase::kDone),
               Ask(std::nullopt, ContractPhase::kDone),
               At(kBuyAt, ContractPhase::kDone),
           });
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(ended_, RunEnd::kFulfilled);
}

// Purchases that keep bringing nothing end the run after kPurchaseAttempts of them: the
// ship is handed back (the callback hears it was given up) and is asked nothing more,
// rather than trying until the deadline. A hold that held cargo is emptied once, before
// the second try; a purchase that brings something before the end goes on to deliver.
TEST_F(ContractRunnerTest, PurchasesThatBringNothingEndInARelease) {
  static_assert(ContractRunnerStrategy::kPurchaseAttempts == 3, "the cases below try three times");
  struct Case {
    const char* Name;
    bool HoldInUse;
    std::vector<Step> Steps;  // after arrival at the buy market
    std::optional<RunEnd> Ended;
  };
  const std::vector<Case> cases = {
      {"EmptyHold",
       false,
       {Ask(BuyAction(30), ContractPhase::kBuy), Ask(BuyAction(30), ContractPhase::kBuy),
        Ask(BuyAction(30), ContractPhase::kBuy), Ask(std::nullopt, ContractPhase::kGaveUp),
        Ask(std::nullopt, ContractPhase::kGaveUp), At(kBuyAt, ContractPhase::kGaveUp),
        Bought("COPPER", 10, ContractPhase::kGaveUp), Ask(std::nullopt, ContractPhase::kGaveUp)},
       RunEnd::kGaveUp},
      {"HoldInUseEmptiedOnce",
       true,
       {Ask(BuyAction(30), ContractPhase::kBuy), Ask(kSellAll, ContractPhase::kBuy),
        Ask(BuyAction(30), ContractPhase::kBuy), Ask(BuyAction(30), ContractPhase::kBuy),
        Ask(std::nullopt, ContractPhase::kGaveUp), Ask(std::nullopt, ContractPhase::kGaveUp)},
       RunEnd::kGaveUp},
      {"ThirdTryBrings",
       false,
       {Ask(BuyAction(30), ContractPhase::kBuy), Ask(BuyAction(30), ContractPhase::kBuy),
        Ask(BuyAction(30), ContractPhase::kBuy), Bought("COPPER", 10, ContractPhase::kGoToDeliver),
        Ask(kGoDeliver, ContractPhase::kGoToDeliver)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    completions_ = 0;
    ended_.reset();
    auto s = Make({}, c.HoldInUse);
    Play(*s, {At(kBuyAt, ContractPhase::kBuy)});
    Play(*s, c.Steps);
    EXPECT_EQ(completions_, c.Ended ? 1 : 0);
    EXPECT_EQ(ended_, c.Ended);
  }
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
       {Bought("COPPER", 10, ContractPhase::kGoToDeliver),
        Bought("COPPER", 10, ContractPhase::kGoToDeliver)},
       20},
      {"OtherGoodsNotCounted",
       {Bought("FUEL", 5, ContractPhase::kGoToDeliver),
        Bought("COPPER", 10, ContractPhase::kGoToDeliver),
        Bought("COPPER", 5, ContractPhase::kGoToDeliver)},
       15},
      {"OtherShipNotCounted",
       {Bought("COPPER", 10, ContractPhase::kBuy, kOther),
        Bought("COPPER", 10, ContractPhase::kGoToDeliver)},
       10},
      {"NeverMoreThanOwed",
       {Bought("COPPER", 20, ContractPhase::kGoToDeliver),
        Bought("COPPER", 20, ContractPhase::kGoToDeliver)},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = Make();
    // A purchase reported before the ship reached the market is not this contract's.
    Play(*s, {Bought("COPPER", 10, ContractPhase::kGoToBuy), At(kBuyAt, ContractPhase::kBuy)});
    Play(*s, c.Notices);
    Play(*s, {At(kDest, ContractPhase::kDeliver),
              Ask(DeliverAction(c.Delivered), ContractPhase::kFulfill)});
  }
}

// The hold as listed (the router passes the last listing on when the ship changes
// role): a purchase asks for no more than fits, and a hold with no room is emptied once
// before buying, instead of a purchase the game would refuse.
TEST_F(ContractRunnerTest, PurchasesFitTheListedHold) {
  auto s = Make({}, /*hold_in_use=*/true);
  s->Notify(notice::CargoListed{kShip, {{"IRON", 20}}, 20, 40});
  s->Notify(notice::CargoListed{kOther, {}, 0, 40});  // another ship's hold: ignored
  Play(*s, {At(kBuyAt, ContractPhase::kBuy), Ask(BuyAction(20), ContractPhase::kBuy)});

  auto full = Make({}, /*hold_in_use=*/true);
  full->Notify(notice::CargoListed{kShip, {{"IRON", 40}}, 40, 40});
  Play(*full, {At(kBuyAt, ContractPhase::kBuy), Ask(kSellAll, ContractPhase::kBuy)});
  full->Notify(notice::CargoListed{kShip, {}, 0, 40});
  Play(*full, {Ask(BuyAction(30), ContractPhase::kBuy)});
}

// A location notice, as the router passes it on, moves the phase as SetShipLocation
// does.
TEST_F(ContractRunnerTest, LocationNoticesMoveThePhase) {
  auto s = Make();
  s->Notify(notice::ShipMoved{kShip, kBuyAt});
  EXPECT_EQ(s->Phase(), ContractPhase::kBuy);
  s->Notify(notice::BuyDone{kShip, "COPPER", 10, 100});
  s->Notify(notice::ShipMoved{kShip, kDest});
  EXPECT_EQ(s->Phase(), ContractPhase::kDeliver);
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
  s->Notify(notice::BuyDone{kShip, "COPPER", 30, 100});
  s->SetShipLocation(kShip, kDest);
  for (int i = 0; i < 5; ++i) s->NextAction(kShip);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(seen, ContractPhase::kDone);
}

// A strategy without a callback finishes the same way.
TEST_F(ContractRunnerTest, RunsWithoutACallback) {
  ContractRunnerStrategy s("c-1", "COPPER", kBuyAt, kDest, 30, kShip, false, nullptr);
  s.SetShipLocation(kShip, kBuyAt);
  s.Notify(notice::BuyDone{kShip, "COPPER", 30, 100});
  s.SetShipLocation(kShip, kDest);
  EXPECT_EQ(s.NextAction(kShip), DeliverAction(30));
  EXPECT_EQ(s.NextAction(kShip), kFulfil);
  EXPECT_EQ(s.NextAction(kShip), std::nullopt);
}

// Each phase has its name in logs and tests, and reads back from it.
TEST(ContractPhaseTest, TextsRoundTrip) {
  const std::pair<ContractPhase, std::string_view> kTexts[] = {
      {ContractPhase::kGoToBuy, "GO_TO_BUY"},
      {ContractPhase::kBuy, "BUY"},
      {ContractPhase::kGoToDeliver, "GO_TO_DELIVER"},
      {ContractPhase::kDeliver, "DELIVER"},
      {ContractPhase::kFulfill, "FULFILL"},
      {ContractPhase::kDone, "DONE"},
      {ContractPhase::kGaveUp, "GAVE_UP"}};
  for (const auto& [phase, text] : kTexts) {
    EXPECT_EQ(ToText(phase), text);
    EXPECT_EQ(ContractPhaseFromText(text), phase) << text;
  }
  EXPECT_EQ(ContractPhaseFromText("DELIVERED"), std::nullopt);
}

}  // namespace
}  // namespace contract
