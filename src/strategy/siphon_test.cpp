/*
 * Drives the siphon strategy through scripted round trips, then through a router for a ship that
 * at first has no group, and last checks the phase names. A script mixes what the ship hears with
 * what it asks, because location, cargo notices and the group's market together decide each
 * answer. The registry is the real one, so a market changed in mid-script reaches the strategy
 * through its own lookup.
 */
#include "strategy/siphon.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "strategy/router.h"

namespace strategy {
namespace {

using ship::Action;

constexpr const char* kShip = "S-1";
constexpr const char* kHome = "X1-A-HQ";
constexpr const char* kGiant = "X1-A-GIANT";
constexpr const char* kMarket = "X1-A-MKT";

Action Navigate(const std::string& to) {
  return {.Type = ship::ActionType::kNavigate, .Destination = to};
}
const Action kSiphon{.Type = ship::ActionType::kSiphon};
const Action kSellAll{.Type = ship::ActionType::kSellAll};

// One step of a script: a notice, a change of the group's market, or a request with the
// answer expected.
struct Step {
  // Arg is a waypoint for kAt and kSellAt, Full is read only for kCargo, and Want only for kAsk,
  // where nullopt means no action is expected.
  enum Kind { kAt, kCargo, kSellAt, kAsk } Kind;
  std::string Arg;
  bool Full = false;
  std::optional<Action> Want;
};
Step At(const std::string& wp) { return {Step::kAt, wp}; }
Step Cargo(bool full) { return {Step::kCargo, "", full}; }
Step SellAt(const std::string& wp) { return {Step::kSellAt, wp}; }
// The builders fill Step by position, so the empty text and false stand in for Arg and Full;
// reordering the fields would break them.
Step Ask(std::optional<Action> want) { return {Step::kAsk, "", false, std::move(want)}; }

struct PhaseCase {
  const char* Name;
  std::vector<Step> Steps;
};

// In the round trip the market flight is asked for twice, since a ship that has not arrived gets
// the same answer again. In the last case At("") makes the ship's location equal to the empty
// market, and the answer must still be nothing rather than a sale; naming a depot then sends the
// ship there without another cargo notice.
const PhaseCase kCases[] = {
    {"round trip",
     {At(kHome), Ask(Navigate(kGiant)), At(kGiant), Ask(kSiphon), Cargo(false), Ask(kSiphon),
      Cargo(true), Ask(Navigate(kMarket)), Ask(Navigate(kMarket)), At(kMarket), Ask(kSellAll),
      Ask(Navigate(kGiant)), At(kGiant), Ask(kSiphon)}},
    {"a siphoner at its giant siphons on its first request", {At(kGiant), Ask(kSiphon)}},
    {"a full hold outside siphoning is ignored",
     {Cargo(true), At(kHome), Ask(Navigate(kGiant)), Cargo(true), Ask(Navigate(kGiant)), At(kGiant),
      Ask(kSiphon), Cargo(true), Ask(Navigate(kMarket)), Cargo(true), At(kMarket), Ask(kSellAll),
      Cargo(true), Ask(Navigate(kGiant))}},
    {"a full siphoner without a market waits",
     {At(kGiant), Ask(kSiphon), SellAt(""), Cargo(true), Ask(std::nullopt), At(""),
      Ask(std::nullopt), SellAt("X1-A-DEPOT"), Ask(Navigate("X1-A-DEPOT")), At("X1-A-DEPOT"),
      Ask(kSellAll)}},
};

TEST(SiphonStrategyTest, RoundTripPhases) {
  for (const PhaseCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    // Every case uses the same ship, so a fresh registry and strategy keep phases and locations
    // from carrying over.
    taskgroup::TaskGroupRegistry registry;
    SiphonStrategy strategy(registry);
    auto group = registry.CreateGroup(taskgroup::kGroupMining, kGiant, kShip, "");
    ASSERT_TRUE(group);
    registry.SetSellWaypoint(group->ID, kMarket);
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      const Step& s = c.Steps[i];
      switch (s.Kind) {
        case Step::kAt:
          strategy.SetShipLocation(kShip, s.Arg);
          break;
        case Step::kCargo:
          strategy.Notify(notice::CargoChanged{kShip, s.Full});
          break;
        case Step::kSellAt:
          registry.SetSellWaypoint(group->ID, s.Arg);
          break;
        case Step::kAsk:
          // The same answer can occur several times in one script, so the step index tells which
          // request failed.
          EXPECT_EQ(strategy.NextAction(kShip), s.Want) << "step " << i;
          break;
      }
    }
  }
}

// A siphoner outside a group gets nothing, however often it asks and whatever it
// hears, and no group appears for it; once put in one it starts from the beginning.
TEST(SiphonStrategyTest, NothingWithoutAGroup) {
  taskgroup::TaskGroupRegistry registry;
  auto shared = std::make_shared<SiphonStrategy>(registry);
  StrategyRouter router;
  router.RegisterStrategy(kRoleSiphoner, shared);
  router.AssignRole(kShip, kRoleSiphoner);
  // The location is kept although the ship has no group yet; the first answer after joining
  // depends on it.
  router.Notify(notice::ShipMoved{kShip, kGiant, 10, 80});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(router.NextAction(kShip), std::nullopt);
    router.Notify(notice::CargoChanged{kShip, true});
  }
  EXPECT_TRUE(registry.ListGroups().empty());

  auto group = registry.CreateGroup(taskgroup::kGroupMining, kGiant, kShip, "");
  ASSERT_TRUE(group);
  registry.SetSellWaypoint(group->ID, kMarket);
  // The full-hold notices heard earlier left no phase behind: the ship starts at the giant, where
  // it already stands, and siphons instead of flying to the market.
  EXPECT_EQ(router.NextAction(kShip), kSiphon);
  router.Notify(notice::CargoChanged{kShip, true});
  EXPECT_EQ(router.NextAction(kShip), Navigate(kMarket));
}

// Each phase has its name in logs and tests, and reads back from it.
TEST(SiphonPhaseTest, TextsRoundTrip) {
  const std::pair<SiphonPhase, std::string_view> kTexts[] = {
      {SiphonPhase::kGoToGiant, "GO_TO_GIANT"},
      {SiphonPhase::kSiphon, "SIPHON"},
      {SiphonPhase::kGoToSell, "GO_TO_SELL"},
      {SiphonPhase::kSell, "SELL"}};
  for (const auto& [phase, text] : kTexts) {
    EXPECT_EQ(ToText(phase), text);
    EXPECT_EQ(SiphonPhaseFromText(text), phase) << text;
  }
  // A text that names no siphon phase gives nothing, not a default phase.
  EXPECT_EQ(SiphonPhaseFromText("EXTRACT"), std::nullopt);
}

}  // namespace
}  // namespace strategy
