// The runner's loop on the manual clock: transitions, waits, persistence, pausing,
// stranding and the override slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/time_text.h"
#include "ship/testing.h"

namespace ship {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the loop on a thread of its own; the destructor stops and joins it.
struct Running {
  explicit Running(ShipRunner& r) : thread([&r](std::stop_token stop) { r.Run(stop); }) {}
  std::jthread thread;
};

TEST(ShipRunnerTest, NavigationArrivesDocksRefuelsAndPersistsEveryTransition) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  const core::TimePoint arrival = h.clock.Now() + 30s;
  h.provider.Queue({.Type = kActionNavigate, .Destination = "X1-AB12-B2"});
  h.game->Answer("OrbitShip", 200, "{}");
  h.game->Answer("NavigateShip", 200, NavAnswer(At(arrival), 40));
  h.game->Answer("DockShip", 200, DockAnswer("X1-AB12-B2"));
  h.game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");

  Running running(*runner);
  h.provider.WaitForStates(1);
  EXPECT_EQ(runner->State(), kStateNavigating);
  auto row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "NAVIGATING");
  EXPECT_EQ(row->Role, "UNDEFINED");
  EXPECT_EQ(row->WaypointSymbol, "X1-AB12-A1");  // moved only by the dock answer
  EXPECT_EQ(row->FuelCurrent, 40);
  EXPECT_EQ(row->CargoUsed, 0);
  EXPECT_EQ(row->CargoCapacity, 0);
  EXPECT_EQ(row->Paused, 0);
  ASSERT_TRUE(row->ArrivalTime);
  EXPECT_EQ(*row->ArrivalTime, arrival);
  EXPECT_FALSE(row->CooldownExpiry);

  // Transit lasts exactly until the arrival time.
  h.clock.WaitForSleepers(1);
  h.clock.Advance(29s);
  EXPECT_EQ(h.clock.Sleepers(), 1);
  h.clock.Advance(1s);
  h.provider.WaitForStates(4);
  h.provider.WaitForAsked(2);
  EXPECT_THAT(h.provider.States(), ElementsAre("NAVIGATING", "ARRIVED", "ACTING", "IDLE"));
  EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-B2");
  EXPECT_THAT(h.game->Calls(), ElementsAre("OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2",
                                           "DockShip HAL-1", "RefuelShip HAL-1"));
  const auto notices = h.provider.Notices();
  EXPECT_EQ(notices.front(), "location HAL-1 X1-AB12-A1 50/100");
  EXPECT_THAT(notices, ::testing::Contains("location HAL-1 X1-AB12-B2 40/100"));
  EXPECT_THAT(notices,
              ::testing::Contains(fmt::format(
                  "state HAL-1 NAVIGATING arrival={} cooldown= nav=IN_TRANSIT", At(arrival))));
  row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "IDLE");
  EXPECT_EQ(row->WaypointSymbol, "X1-AB12-B2");
  EXPECT_EQ(row->FuelCurrent, 100);
  EXPECT_EQ(h.dispatcher.LastPriority(), dispatcher::PriorityNormal);
}

TEST(ShipRunnerTest, ExtractionCoolsDownThenIdles) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  runner->SetNavStatus("IN_ORBIT");
  const core::TimePoint expiry = h.clock.Now() + 70s;
  h.provider.Queue({.Type = kActionExtract});
  h.game->Answer("ExtractResources", 201,
                 ExtractAnswer("IRON_ORE", 7, CargoJSON(7, 40, {{"IRON_ORE", 7}}),
                               CooldownJSON(70, At(expiry))));

  Running running(*runner);
  h.provider.WaitForStates(2);
  EXPECT_THAT(h.provider.States(), ElementsAre("ACTING", "COOLDOWN"));
  auto row = h.ShipRow();
  ASSERT_TRUE(row && row->CooldownExpiry);
  EXPECT_EQ(*row->CooldownExpiry, expiry);

  h.clock.WaitForSleepers(1);
  EXPECT_EQ(h.provider.Asked(), 1);
  h.clock.Advance(70s);
  h.provider.WaitForStates(3);
  EXPECT_EQ(h.provider.States().back(), "IDLE");
  // An expiry that is no longer ahead is stored as null.
  row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->CooldownExpiry);
  EXPECT_FALSE(h.game->Calls().empty());
  EXPECT_EQ(h.game->Calls().front(), "ExtractResources HAL-1");  // already in orbit
}

TEST(ShipRunnerTest, FailedActionReturnsToIdleAndBacksOffThirtySeconds) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  h.provider.Queue({.Type = kActionSell, .Good = "IRON_ORE", .Units = 5});
  h.game->Answer("SellCargo", 400, R"({"error":{"code":4602,"message":"not sold here"}})");

  Running running(*runner);
  h.provider.WaitForStates(2);
  EXPECT_THAT(h.provider.States(), ElementsAre("ACTING", "IDLE"));
  EXPECT_TRUE(h.LoggedMsg("acting failed, returning to IDLE"));
  h.clock.WaitForSleepers(1);
  h.clock.Advance(29s);
  EXPECT_EQ(h.provider.Asked(), 1);
  h.clock.Advance(1s);
  h.provider.WaitForAsked(2);
}

TEST(ShipRunnerTest, OverrideIsTakenOnceBeforeTheProvider) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  runner->SetOverrideAction({.Type = kActionRefuel});
  EXPECT_TRUE(runner->HasOverrideAction());
  h.game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");

  Running running(*runner);
  h.provider.WaitForAsked(1);  // the override came first, then the provider
  EXPECT_FALSE(runner->HasOverrideAction());
  EXPECT_EQ(h.game->CallCount("RefuelShip"), 1u);
  h.clock.WaitForSleepers(1);
  h.clock.Advance(10s);
  h.provider.WaitForAsked(2);
  EXPECT_EQ(h.game->CallCount("RefuelShip"), 1u);
  EXPECT_TRUE(h.provider.States().empty());  // a refuel changes no state
}

TEST(ShipRunnerTest, UnknownActionIsLoggedAndWaitedOut) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  h.provider.Queue({.Type = "TELEPORT"});
  Running running(*runner);
  h.clock.WaitForSleepers(1);
  EXPECT_EQ(h.provider.Asked(), 1);  // no spinning on the provider
  EXPECT_TRUE(h.LoggedMsg("executeAction: unknown action type, staying IDLE"));
  EXPECT_TRUE(h.Logged(R"("type":"TELEPORT")"));
  h.clock.Advance(10s);
  h.provider.WaitForAsked(2);
  EXPECT_EQ(runner->State(), kStateIdle);
  EXPECT_TRUE(h.game->Calls().empty());
}

TEST(ShipRunnerTest, PausedShipStopsWithoutATransition) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  h.states.PauseShip("HAL-1", "negative fuel");
  runner->Run({});  // returns by itself
  EXPECT_THAT(h.provider.Notices(), ElementsAre("location HAL-1 X1-AB12-A1 50/100"));
  EXPECT_EQ(h.provider.Asked(), 0);
  EXPECT_TRUE(h.LoggedMsg("ship paused, halting FSM", R"("reason":"negative fuel")"));
  EXPECT_TRUE(h.LoggedMsg("ship FSM stopped"));
  EXPECT_FALSE(h.ShipRow());
}

TEST(ShipRunnerTest, ImpossibleFuelAfterNavigationPausesTheShip) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  runner->SetNavStatus("IN_ORBIT");
  h.provider.Queue({.Type = kActionNavigate, .Destination = "X1-AB12-B2"});
  h.game->Answer("NavigateShip", 200, NavAnswer(At(h.clock.Now() + 30s), -5));
  runner->Run({});  // ends at the next pass
  EXPECT_EQ(h.states.IsShipPaused("HAL-1"), std::make_pair(true, std::string("negative fuel")));
  EXPECT_THAT(h.provider.States(), ElementsAre("NAVIGATING"));
}

TEST(ShipRunnerTest, StrandedShipIsHandedToRescueOnceAndStops) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  runner->SetNavStatus("IN_ORBIT");
  runner->SetFuel(5, 100);
  h.router.cost = 30;  // with no refuel point in reach
  h.provider.Queue({.Type = kActionNavigate, .Destination = "X1-AB12-B2"});

  std::thread loop([&] { runner->Run({}); });
  h.clock.WaitForSleepers(1);  // the 30-second back-off after the failed navigation
  EXPECT_TRUE(h.LoggedMsg("navigate failed, staying IDLE"));
  EXPECT_TRUE(h.Logged("ship stranded: no reachable fuel source"));
  h.clock.Advance(30s);
  loop.join();
  {
    core::MutexLock lock(h.rescued_mu);
    EXPECT_THAT(h.rescued, ElementsAre("HAL-1@X1-AB12-A1"));
  }
  EXPECT_TRUE(h.LoggedMsg("ship stranded — no reachable fuel source"));
  auto row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "STRANDED");
  EXPECT_TRUE(h.game->Calls().empty());
}

TEST(ShipRunnerTest, EveryWaitEndsOnTheStopSignal) {
  // Idle, transit, cooldown and back-off waits each end at once when stopped.
  struct Case {
    const char* name;
    std::function<void(RunnerHarness&, ShipRunner&)> setup;
  };
  const std::vector<Case> cases = {
      {"idle", [](RunnerHarness&, ShipRunner&) {}},
      {"transit",
       [](RunnerHarness& h, ShipRunner& r) {
         r.SetState(kStateNavigating);
         r.SetArrivalTime(h.clock.Now() + 1h);
       }},
      {"cooldown",
       [](RunnerHarness& h, ShipRunner& r) {
         r.SetState(kStateCooldown);
         r.SetCooldownExpiry(h.clock.Now() + 1h);
       }},
      {"failed action",
       [](RunnerHarness& h, ShipRunner&) {
         h.provider.Queue({.Type = kActionBuy, .Good = "X", .Units = 1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h;
    auto runner = h.MakeRunner();
    c.setup(h, *runner);
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { runner->Run(stop.get_token()); });
    h.clock.WaitForSleepers(1);
    stop.request_stop();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  }
}

TEST(ShipRunnerTest, StateAndWaypointAreSafeToReadFromOtherThreads) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  runner->SetNavStatus("IN_ORBIT");
  for (int i = 0; i < 20; ++i) {
    h.provider.Queue({.Type = kActionNavigate, .Destination = "X1-AB12-B2"});
    h.game->Answer("NavigateShip", 400, R"({"error":{"code":4204,"message":"already there"}})");
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_FALSE(runner->State().empty());
      EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-A1");
      EXPECT_FALSE(runner->HasOverrideAction());
    }
  });
  Running running(*runner);
  h.provider.WaitForAsked(21);
  done = true;
  reader.join();
}

}  // namespace
}  // namespace ship
