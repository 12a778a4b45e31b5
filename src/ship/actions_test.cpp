// The runner's single operations against a scripted game, each driven through the
// loop one pass at a time: movement and its refusal recoveries, fuel, contracts,
// extraction and surveys, trade and market scans.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/time_text.h"
#include "ship/testing/runner_harness.h"

namespace ship {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The harness with every wait of the runner at zero: a failed action or an idle pass
// returns at once, so a test can step the runner on its own thread.
struct ActionHarness : RunnerHarness {
  // Covers the waits after a failed action and on an idle pass. The waits before a resent
  // navigation are not covered: tests that reach them still have to advance the manual clock.
  ActionHarness() { NoWaits(); }
};

// Queues `action` and steps the runner until it has been carried out: one pass for an
// action done while idle (navigate, refuel) or given up before it starts, a second one
// for an action that was prepared (docked or put in orbit) and left to the acting pass.
void Perform(RunnerHarness& h, ShipRunner& runner, Action action) {
  // The runner must be idle here, because only then does the pass ask the provider for an action.
  // Success is not implied: a failed action also returns true from Step, so callers check the log
  // or the state.
  h.Provider.Queue(std::move(action));
  EXPECT_TRUE(runner.Step({}));
  // A dock or orbit that fails in the first pass leaves the state at kIdle, and a second step
  // would then ask for another action instead of finishing this one.
  if (runner.State() == ShipState::kActing) {
    EXPECT_TRUE(runner.Step({}));
  }
}

// Lets the running cooldown end on the manual clock and steps the runner back to idle.
void SitOutCooldown(RunnerHarness& h, ShipRunner& runner) {
  // Setting the clock exactly to the expiry is enough; no extra second is needed. The clock stays
  // there afterwards, so times computed from it earlier in a test may now lie in the past. The
  // assertion leaves only this helper, not the calling test.
  ASSERT_EQ(runner.State(), ShipState::kCooldown);
  h.Clock.Set(runner.Snapshot().CooldownExpiry);
  EXPECT_TRUE(runner.Step({}));
  EXPECT_EQ(runner.State(), ShipState::kIdle);
}

// Returns the single integer a query yields, which need not be a count: callers also read a SUM
// and a stored trade_volume with it.
int64_t Count(RunnerHarness& h, const std::string& sql) {
  return db::testing::QueryInt(*h.Database, sql);
}

// The game's record of the ship HAL-1, as a get-ship answer.
std::string ShipAnswer(const std::string& status, const std::string& waypoint,
                       const std::string& destination, core::TimePoint arrival, int fuel) {
  // Doubled braces are literal ones for fmt, and the arguments below follow the placeholders, not
  // the parameter list: waypoint comes before status. The empty cargo at the end is searched for
  // letter by letter by the test of unanswered purchases, which puts another hold in its place, so
  // a change in its spelling must be made there too.
  return fmt::format(
      R"({{"data":{{"symbol":"HAL-1","nav":{{"systemSymbol":"X1-AB12","waypointSymbol":"{}",)"
      R"("status":"{}","flightMode":"CRUISE","route":{{"destination":{{"symbol":"{}"}},)"
      R"("origin":{{"symbol":"X1-AB12-A1"}},"departureTime":"2026-01-01T00:00:00Z","arrival":"{}"}}}},)"
      R"("fuel":{{"current":{},"capacity":100}},"cargo":{{"capacity":40,"units":0,"inventory":[]}}}}}})",
      waypoint, status, destination, At(arrival), fuel);
}

// The log messages of the two ways an action fails. Many tests take "no record with this message"
// as success, so these texts must match the runner's exactly: after a rewording in the runner
// those checks would pass without testing anything.
constexpr const char* kActingFailed = "acting failed, returning to IDLE";
constexpr const char* kNavigateFailed = "navigate failed, staying IDLE";

// ---- movement ----

TEST(MovementTest, DockedShipOrbitsThenNavigatesAndClampsFuel) {
  // The default ship is docked, so the runner has to orbit it before it can fly. Both calls belong
  // to the first pass, which ends in kNavigating, so Perform takes no second step.
  ActionHarness h;
  auto runner = h.MakeRunner();
  const core::TimePoint arrival = h.Clock.Now() + 45s;
  h.Game->Answer("OrbitShip", 200, "{}");
  // The answer claims 120 units of fuel for a tank of 100, which is why the snapshot below must
  // show 100.
  h.Game->Answer("NavigateShip", 200, NavAnswer(At(arrival), 120));
  Perform(h, *runner, {.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  EXPECT_THAT(h.Game->Calls(), ElementsAre("OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2"));
  EXPECT_EQ(runner->State(), ShipState::kNavigating);
  const ShipStatus ship = runner->Snapshot();
  EXPECT_EQ(ship.FuelCurrent, 100);
  EXPECT_EQ(ship.NavStatus, "IN_TRANSIT");
  EXPECT_EQ(ship.ArrivalTime, arrival);
  // During the flight the runner still names the start as its waypoint; the destination is taken
  // over later, on arrival.
  EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-A1");
  EXPECT_FALSE(h.States.IsShipPaused("HAL-1").first);
}

TEST(MovementTest, ShipWithoutTankSkipsFuelCheckAndCruiseMode) {
  // A capacity of 0 marks a ship that needs no fuel. The check of the fuel is skipped for it, and
  // so is the change of flight mode: it starts in DRIFT, is asked to cruise, and still no
  // PatchShipNav is sent.
  ActionHarness h;
  ShipStatus tankless = RunnerHarness::AtHome("IN_ORBIT");
  tankless.FuelCurrent = 0;
  tankless.FuelCapacity = 0;
  tankless.FlightMode = "DRIFT";
  auto runner = h.MakeRunner(tankless);
  // Makes any question about fuel cost fail, so a runner that asked for one would not reach the
  // flight expected below.
  h.Router.cost = core::Fail("must not be asked");
  h.Game->Answer("NavigateShip", 200, NavAnswer(At(h.Clock.Now() + 5s), 0));
  Perform(h, *runner, {.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  EXPECT_THAT(h.Game->Calls(), ElementsAre("NavigateShip HAL-1 X1-AB12-B2"));
  EXPECT_EQ(runner->State(), ShipState::kNavigating);
}

TEST(MovementTest, CruiseModeIsSetOnceBeforeFlying) {
  // The ship starts in DRIFT while the action asks for the default cruise, so one mode change has
  // to come before the flight.
  ActionHarness h;
  ShipStatus drifting = RunnerHarness::AtHome("IN_ORBIT");
  drifting.FlightMode = "DRIFT";
  auto runner = h.MakeRunner(drifting);
  // The answer is a refusal on purpose: the runner still records CRUISE and flies. Only the mode
  // change is this lenient; a refused NavigateShip fails the action or is recovered.
  h.Game->Answer("PatchShipNav", 400, "{}");  // any answer counts
  h.Game->Answer("NavigateShip", 200, NavAnswer(At(h.Clock.Now() + 5s), 40));
  Perform(h, *runner, {.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  EXPECT_THAT(h.Game->Calls(),
              ElementsAre("PatchShipNav HAL-1 CRUISE", "NavigateShip HAL-1 X1-AB12-B2"));
  EXPECT_TRUE(h.LoggedMsg("flight mode set to CRUISE"));
  EXPECT_EQ(runner->Snapshot().FlightMode, "CRUISE");
}

TEST(MovementTest, TheActionsFlightModeIsFlownWhenTheFuelAllowsIt) {
  // 10 units of cruise fuel to every waypoint, no reserve: a burn takes 20, a drift 1.
  struct Case {
    // Fuel and CargoFuel are what the ship starts with. Calls lists every request expected, so an
    // absent PatchShipNav means the ship already was in the mode it flew. Nearest is the router's
    // reply when asked for a refuel point.
    const char* Name;
    nav::FlightMode Requested;
    int Fuel;
    int CargoFuel;
    int After;  // the tank as the game's answer leaves it
    core::Result<nav::Hop> Nearest;
    std::vector<std::string> Calls;
    std::string Flown;  // the mode the game is told, and that the notice reports
    std::string Logged;
    std::string Flight;  // the flight notice
  };
  // Wraps kErrUnreachable so that the runner can tell "no refuel point in reach" from a router
  // that failed. Only the former leads to a drift; a plain failure ends the action, as the
  // pre-flight test shows.
  const auto unreachable = core::Fail(core::Wrap(nav::kErrUnreachable, "from X1-AB12-A1"));
  // How the tank decides, case by case: 50 covers the burn's 20 and leaves 30. 15 with 10 in the
  // hold is topped up to 20 and leaves 0. 15 alone covers only the cruise's 10 and leaves 5. 5
  // covers neither, so the ship drifts for 1 and keeps 4, or cruises to F9 for 4 and keeps 1.
  const std::vector<Case> cases = {
      {"burn with its fuel",
       nav::FlightMode::kBurn,
       50,
       0,
       30,
       unreachable,
       {"PatchShipNav HAL-1 BURN", "NavigateShip HAL-1 X1-AB12-B2"},
       "BURN",
       "flight mode set to BURN",
       "flight HAL-1 X1-AB12-A1->X1-AB12-B2 BURN distance=10 seconds=45 fuel=20"},
      {"burn drawing on the hold's fuel",
       nav::FlightMode::kBurn,
       15,
       10,
       0,
       unreachable,
       {"PatchShipNav HAL-1 BURN", "NavigateShip HAL-1 X1-AB12-B2"},
       "BURN",
       "flight mode set to BURN",
       "flight HAL-1 X1-AB12-A1->X1-AB12-B2 BURN distance=10 seconds=45 fuel=20"},
      {"burn without its fuel",
       nav::FlightMode::kBurn,
       15,
       0,
       5,
       unreachable,
       {"NavigateShip HAL-1 X1-AB12-B2"},
       "CRUISE",
       "flight mode lowered to CRUISE: not enough fuel for BURN",
       "flight HAL-1 X1-AB12-A1->X1-AB12-B2 CRUISE distance=10 seconds=45 fuel=10"},
      {"cruise without its fuel, nowhere to refuel",
       nav::FlightMode::kCruise,
       5,
       0,
       4,
       unreachable,
       {"PatchShipNav HAL-1 DRIFT", "NavigateShip HAL-1 X1-AB12-B2"},
       "DRIFT",
       "flight mode lowered to DRIFT: not enough fuel and no refuel point in reach",
       "flight HAL-1 X1-AB12-A1->X1-AB12-B2 DRIFT distance=10 seconds=45 fuel=1"},
      {"burn without its fuel, nowhere to refuel",
       nav::FlightMode::kBurn,
       5,
       0,
       4,
       unreachable,
       {"PatchShipNav HAL-1 DRIFT", "NavigateShip HAL-1 X1-AB12-B2"},
       "DRIFT",
       "flight mode lowered to DRIFT: not enough fuel and no refuel point in reach",
       "flight HAL-1 X1-AB12-A1->X1-AB12-B2 DRIFT distance=10 seconds=45 fuel=1"},
      // A refuel point in reach is worth more than a drift: the ship cruises there.
      {"cruise without its fuel, a refuel point in reach",
       nav::FlightMode::kCruise,
       5,
       0,
       1,
       nav::Hop{"X1-AB12-F9", 4, true},
       {"NavigateShip HAL-1 X1-AB12-F9"},
       "CRUISE",
       "navigate: rerouting to refuel",
       "flight HAL-1 X1-AB12-A1->X1-AB12-F9 CRUISE distance=4 seconds=45 fuel=4"},
  };
  // Each case gets a fresh harness, since calls, notices, log records and queued answers all pile
  // up in one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ActionHarness h;
    h.Router.cost = 10;
    // A price of its own for the refuel point, below the general 10: with 5 in the tank the ship
    // can cruise to F9 but not to B2.
    h.Router.costs = {{"X1-AB12-F9", 4}};
    // Without a reserve the thresholds are exactly the 20, 10 and 1 units named above. A reserve
    // would shift the cases that sit close to them.
    h.Router.buffer = 0;
    h.Router.nearest = c.Nearest;
    ShipStatus start = RunnerHarness::AtHome("IN_ORBIT");
    start.FuelCurrent = c.Fuel;
    start.CargoFuelUnits = c.CargoFuel;
    auto runner = h.MakeRunner(start);
    // Takes the destination from the last expected call, the text after its final space:
    // "NavigateShip HAL-1 X1-AB12-F9" gives "X1-AB12-F9". The game's answer then names the place
    // really flown to, which in the reroute case is not the action's B2.
    const std::string to = c.Calls.back().substr(c.Calls.back().rfind(' ') + 1);
    // Queued for every case, also those that change no mode; there it simply stays unused, and the
    // comparison of the calls proves it.
    h.Game->Answer("PatchShipNav", 200, "{}");
    h.Game->Answer("NavigateShip", 200,
                   NavAnswer(At(h.Clock.Now() + 45s), c.After, to, "IN_TRANSIT", c.Flown));
    Perform(h, *runner,
            {.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2", .Mode = c.Requested});
    EXPECT_EQ(h.Game->Calls(), c.Calls);
    EXPECT_TRUE(h.LoggedMsg(c.Logged));
    EXPECT_EQ(runner->State(), ShipState::kNavigating);
    // The runner must remember the mode it flew, not the one requested: a burn lowered to a cruise
    // leaves CRUISE here.
    EXPECT_EQ(runner->Snapshot().FlightMode, c.Flown);
    EXPECT_THAT(h.Provider.OtherNotices(), ::testing::Contains(c.Flight));
  }
}

TEST(MovementTest, OnlyAnAcceptedFlightIsReported) {
  ActionHarness h;
  // The game's answer names the mode it flies in, not the one asked for; a ship without
  // a tank reports no length, since no estimate was made.
  ShipStatus tankless = RunnerHarness::AtHome("IN_ORBIT");
  tankless.FuelCurrent = 0;
  tankless.FuelCapacity = 0;
  auto runner = h.MakeRunner(tankless);
  // Not a flight, but not without effect: the runner now takes the ship to be at B2. The one
  // flight reported at the end therefore starts from B2 although the ship began at A1.
  h.Game->Answer("NavigateShip", 400, R"({"error":{"code":4204,"message":"already there"}})");
  Perform(h, *runner, {.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  // A plain refusal: it adds no flight notice and leaves the ship at B2.
  h.Game->Answer("NavigateShip", 400, R"({"error":{"code":4000,"message":"no"}})");
  Perform(h, *runner, {.Type = ActionType::kNavigate, .Destination = "X1-AB12-C3"});
  // Asked for a burn, the game answers DRIFT with an arrival 90 seconds ahead; both figures of the
  // notice come from this answer.
  h.Game->Answer("NavigateShip", 200,
                 NavAnswer(At(h.Clock.Now() + 90s), 0, "X1-AB12-D4", "IN_TRANSIT", "DRIFT"));
  Perform(
      h, *runner,
      {.Type = ActionType::kNavigate, .Destination = "X1-AB12-D4", .Mode = nav::FlightMode::kBurn});
  std::vector<std::string> flights;
  // Keeps only texts that begin with "flight ", as other notices, such as the new location after
  // the first answer, are sent too. rfind with position 0 looks at the start of the text only.
  for (const auto& n : h.Provider.Notices()) {
    if (n.rfind("flight ", 0) == 0) flights.push_back(n);
  }
  EXPECT_THAT(
      flights,
      ElementsAre("flight HAL-1 X1-AB12-B2->X1-AB12-D4 DRIFT distance=0 seconds=90 fuel=0"));
}

TEST(MovementTest, RefusalsAreRecoveredOnce) {
  // The wait is the game's figure plus one second: 37 gives 38 s here, and 9 gives 10 s in the
  // last case. Without a figure the runner waits 15 s.
  const std::string in_transit37 =
      R"({"error":{"code":4214,"message":"in transit","data":{"secondsToArrival":37}}})";
  struct Case {
    const char* Name;
    std::string FirstBody;
    std::string RetryBody;  // empty: no retry expected
    core::Duration Wait;    // how long the operation waits before its retry
    // Whether the flight succeeds in the end. It picks both the expected state and whether Error
    // is looked for in the log.
    bool Ok;
    std::string Error;
    std::vector<std::string> Calls;
  };
  const std::string ok_body = NavAnswer("2030-01-01T00:00:00Z", 40);
  const std::vector<Case> cases = {
      {"not in orbit",
       R"({"error":{"code":4236}})",
       ok_body,
       500ms,
       true,
       "",
       {"NavigateShip HAL-1 X1-AB12-B2", "OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2"}},
      {"not in orbit twice",
       R"({"error":{"code":4236}})",
       R"({"error":{"code":4236}})",
       500ms,
       false,
       "navigate: re-orbit retry failed for X1-AB12-B2",
       {"NavigateShip HAL-1 X1-AB12-B2", "OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2"}},
      {"in transit 37 s",
       in_transit37,
       ok_body,
       38s,
       true,
       "",
       {"NavigateShip HAL-1 X1-AB12-B2", "NavigateShip HAL-1 X1-AB12-B2"}},
      {"in transit, no figure",
       R"({"error":{"code":4214}})",
       R"({"error":{"code":4214}})",
       15s,
       false,
       "navigate: retry failed for X1-AB12-B2",
       {"NavigateShip HAL-1 X1-AB12-B2", "NavigateShip HAL-1 X1-AB12-B2"}},
      {"other refusal",
       R"({"error":{"code":4203,"message":"no fuel"}})",
       "",
       0s,
       false,
       "navigate: API returned 400 for X1-AB12-B2",
       {"NavigateShip HAL-1 X1-AB12-B2"}},
      // The code decides: digits of other refusals elsewhere in the body are not read.
      {"other refusal naming 4204, 4214 and 4236",
       R"({"error":{"code":4203,"message":"42040 short","data":{"ship":"X-4214","need":4236}}})",
       "",
       0s,
       false,
       "navigate: API returned 400 for X1-AB12-B2",
       {"NavigateShip HAL-1 X1-AB12-B2"}},
      {"in transit with the figure only in the data",
       R"({"error":{"code":4214,"message":"4204 left","data":{"secondsToArrival":9}}})",
       ok_body,
       10s,
       true,
       "",
       {"NavigateShip HAL-1 X1-AB12-B2", "NavigateShip HAL-1 X1-AB12-B2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ActionHarness h;
    auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
    h.Game->Answer("NavigateShip", 400, c.FirstBody);
    // Always queued but used only after "not in orbit", where the runner orbits the ship again
    // before the resend.
    h.Game->Answer("OrbitShip", 200, "{}");
    if (!c.RetryBody.empty()) {
      // The body sets the status: one containing "error" is sent with 400, any other with 200. An
      // empty RetryBody queues nothing, so an unexpected second request would go unanswered and
      // also show up in the calls.
      h.Game->Answer("NavigateShip", c.RetryBody.find("error") == std::string::npos ? 200 : 400,
                     c.RetryBody);
    }
    h.Provider.Queue({.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
    // Step sleeps on the manual clock during a recovery, so it runs on a second thread while this
    // one moves the time.
    auto stepped = std::async(std::launch::async, [&] { return runner->Step({}); });
    if (c.Wait > 0s) {
      // The clock may only be moved once the runner is asleep. Advancing earlier would start its
      // wait from the later time, and the step would then still be sleeping when get() is called
      // below.
      h.Clock.WaitForSleepers(1);
      // Checks the wait from both sides. For 38 s the runner must still sleep at 37.999 s and go
      // on at 38 s; a shorter wait fails the sleeper check, a longer one leaves get() blocked.
      h.Clock.Advance(c.Wait - 1ms);
      EXPECT_EQ(h.Clock.Sleepers(), 1) << "retried too early";
      h.Clock.Advance(1ms);
    }
    // Waits for the step to finish, so the log, the calls and the state are read only after the
    // runner's thread is done with them.
    EXPECT_TRUE(stepped.get());
    if (c.Ok) {
      EXPECT_TRUE(h.Records(kNavigateFailed).empty());
    } else {
      EXPECT_TRUE(h.LoggedError(kNavigateFailed, c.Error));
    }
    EXPECT_EQ(h.Game->Calls(), c.Calls);
    EXPECT_EQ(runner->State(), c.Ok ? ShipState::kNavigating : ShipState::kIdle);
  }
}

// "Already at the destination" says where the ship is, whether it answers the first
// request or the one resent after "not in orbit" or "in transit": the runner's waypoint
// becomes the destination, even when it believed the ship elsewhere.
TEST(MovementTest, AlreadyThereTakesTheDestinationAndStaysIdleInOrbit) {
  // The same refusal ends each case; only the answers before it differ. It counts as a success
  // without a flight, so no failure is logged and the state is kIdle, not kNavigating.
  const std::string already = R"({"error":{"code":4204,"message":"already there"}})";
  struct Case {
    const char* Name;
    std::vector<std::string> Refusals;  // the navigation answers, in order
    core::Duration Wait;                // the wait before the resend
    std::vector<std::string> Calls;
  };
  const std::string nav = "NavigateShip HAL-1 X1-AB12-B2";
  // The second case waits 500 ms around the new orbit, the third 4 s: the 3 seconds of the answer
  // plus one. Neither sends a third request.
  const std::vector<Case> cases = {
      {"at once", {already}, 0s, {nav}},
      {"after not in orbit",
       {R"({"error":{"code":4236}})", already},
       500ms,
       {nav, "OrbitShip HAL-1", nav}},
      {"after in transit",
       {R"({"error":{"code":4214,"data":{"secondsToArrival":3}}})", already},
       4s,
       {nav, nav}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ActionHarness h;
    auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
    // Answers to one operation are used in the order they were queued, so the first refusal meets
    // the first request and the second the resend.
    for (const auto& body : c.Refusals) h.Game->Answer("NavigateShip", 400, body);
    h.Game->Answer("OrbitShip", 200, "{}");
    h.Provider.Queue({.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
    auto stepped = std::async(std::launch::async, [&] { return runner->Step({}); });
    if (c.Wait > 0s) {
      h.Clock.WaitForSleepers(1);
      h.Clock.Advance(c.Wait);
    }
    EXPECT_TRUE(stepped.get());
    EXPECT_TRUE(h.Records(kNavigateFailed).empty());
    EXPECT_EQ(runner->State(), ShipState::kIdle);
    EXPECT_EQ(runner->Snapshot().NavStatus, "IN_ORBIT");
    EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-B2");
    // The location notice carries the fuel unchanged at 50 of 100: no flight took place, so none
    // was used.
    EXPECT_THAT(h.Provider.Notices(), ElementsAre("location HAL-1 X1-AB12-B2 50/100"));
    EXPECT_EQ(h.Game->Calls(), c.Calls);
  }
}

// A dock the game refuses fails the action, and before the next action the ship is
// re-read from the game: its waypoint, navigation status, fuel and arrival; a ship the
// game has in transit goes back to "NAVIGATING" until its arrival.
TEST(MovementTest, RefusedDockFailsAndTheShipIsReadAgain) {
  // The ship is in orbit and a sale needs a dock, so the DockShip call comes in the idle pass,
  // before the sale is prepared. Its refusal therefore leaves the state at kIdle, never kActing.
  ActionHarness h;
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  const core::TimePoint arrival = h.Clock.Now() + 90s;
  h.Game->Answer("DockShip", 400, R"({"error":{"code":4214,"message":"in transit"}})");
  // Fuel, status and place all differ from what the runner believes, so each figure checked
  // further down can only have come from this answer.
  h.Game->Answer("GetMyShip", 200,
                 ShipAnswer("IN_TRANSIT", "X1-AB12-A1", "X1-AB12-C3", arrival, 31));
  h.Provider.Queue({.Type = ActionType::kSell, .Good = "IRON_ORE", .Units = 5});
  ASSERT_TRUE(runner->Step({}));
  EXPECT_TRUE(h.LoggedError("dock before trade action failed, staying IDLE",
                            "dock: refused by the game (status=400)"));
  EXPECT_TRUE(h.LoggedMsg("dock: refused by the game", R"("status":400)"));
  EXPECT_EQ(runner->State(), ShipState::kIdle);
  // The refusal alone changes nothing in the runner's picture of the ship; that is corrected by
  // the read in the next pass.
  EXPECT_EQ(runner->Snapshot().NavStatus, "IN_ORBIT");

  // The next pass reads the ship and does not ask for an action.
  ASSERT_TRUE(runner->Step({}));
  // Still 1, from the first pass. Choosing an action before the ship has been read again would
  // base it on a status the game has just contradicted.
  EXPECT_EQ(h.Provider.Asked(), 1);
  const ShipStatus now = runner->Snapshot();
  EXPECT_EQ(now.State, ShipState::kNavigating);
  // For a ship in transit the route's destination is taken, not the waypoint field, which still
  // says A1 in this answer.
  EXPECT_EQ(now.Waypoint, "X1-AB12-C3");
  EXPECT_EQ(now.NavStatus, "IN_TRANSIT");
  EXPECT_EQ(now.FuelCurrent, 31);
  EXPECT_EQ(now.ArrivalTime, arrival);
  EXPECT_THAT(h.Game->Calls(), ElementsAre("DockShip HAL-1", "GetMyShip HAL-1"));

  // Read once: the passes after it go on as usual.
  h.Clock.Set(arrival);
  // With the clock at the arrival time taken from the game, the ordinary passes take over:
  // kNavigating becomes kArrived without another read.
  ASSERT_TRUE(runner->Step({}));
  EXPECT_EQ(runner->State(), ShipState::kArrived);
  EXPECT_EQ(h.Game->CallCount("GetMyShip"), 1u);
}

TEST(MovementTest, PreFlightDrawsOnCargoFuelReroutesOrStrands) {
  // 20 in the tank, 30 to fly, a tenth of 100 in reserve: 40 needed.
  ShipStatus short_of_fuel = RunnerHarness::AtHome("IN_ORBIT");
  short_of_fuel.FuelCurrent = 20;
  // Const and reused: Perform takes its action by value, so each call queues a copy.
  const Action to_b2{.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"};
  {
    SCOPED_TRACE("cargo fuel");
    ActionHarness h;
    // 30 for the flight and 0.1 of the 100-unit tank make 40. The tank holds 20, so 20 of the 25
    // units in the hold are moved over and 5 remain.
    h.Router.cost = 30;
    h.Router.buffer = 0.1;
    ShipStatus with_cargo_fuel = short_of_fuel;
    with_cargo_fuel.CargoFuelUnits = 25;
    auto runner = h.MakeRunner(with_cargo_fuel);
    // The flight itself goes unanswered, so the figures stay as the check left them.
    Perform(h, *runner, to_b2);
    EXPECT_THAT(h.Game->Calls(), ElementsAre("NavigateShip HAL-1 X1-AB12-B2"));
    // The tank shows 40 because NavigateShip has no scripted answer here. A successful answer
    // would replace the figure with the game's own and hide what the check did.
    EXPECT_EQ(runner->Snapshot().FuelCurrent, 40);
    EXPECT_EQ(runner->Snapshot().CargoFuelUnits, 5);
    EXPECT_TRUE(h.Logged(R"("units_consumed":20,"fuel_current":40,"cargo_fuel_remaining":5)"));
  }

  struct Case {
    const char* Name;
    int Fuel;
    // The router's reply decides the outcome: a hop leads to a reroute, an unreachable error with
    // an empty tank strands the ship, and any other error fails the action.
    core::Result<nav::Hop> Nearest;
    std::string Msg;
    std::string Error;
    ShipState State;
    bool Rerouted;
  };
  const std::vector<Case> cases = {
      // The check names the refuel point; the runner flies there, and the same check for
      // that flight finds too little fuel again.
      {"refuel point in reach", 20, nav::Hop{"X1-AB12-F9", 8, true}, "reroute navigate also failed",
       "pre-flight check: reroute required: insufficient fuel, nearest refuel at X1-AB12-F9",
       ShipState::kIdle, true},
      // With fuel in the tank the ship would drift instead; an empty one strands it.
      {"no refuel point in reach, empty tank", 0,
       core::Fail(core::Wrap(nav::kErrUnreachable, "from X1-AB12-A1")), kNavigateFailed,
       "pre-flight check: ship stranded: no reachable fuel source", ShipState::kStranded, false},
      {"router failure", 20, core::Fail("cache unavailable"), kNavigateFailed,
       "pre-flight check: find nearest refuel point: cache unavailable", ShipState::kIdle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ActionHarness h;
    // No separate price is set for F9, so the flight there is estimated at 30 as well and needs
    // 40. With 20 in the tank the second check fails like the first, which gives "reroute navigate
    // also failed".
    h.Router.cost = 30;
    h.Router.buffer = 0.1;
    h.Router.nearest = c.Nearest;
    ShipStatus start = short_of_fuel;
    start.FuelCurrent = c.Fuel;
    auto runner = h.MakeRunner(start);
    Perform(h, *runner, to_b2);
    EXPECT_TRUE(h.LoggedError(c.Msg, c.Error));
    EXPECT_EQ(runner->State(), c.State);
    // Compares with the flag instead of expecting true, so the reroute must be logged in the first
    // case and must not be in the other two.
    EXPECT_EQ(h.LoggedMsg("navigate: rerouting to refuel",
                          R"("original_dest":"X1-AB12-B2","refuel_at":"X1-AB12-F9")"),
              c.Rerouted);
    // All three cases end in the check, before the game is asked for anything.
    EXPECT_TRUE(h.Game->Calls().empty());
  }
}

TEST(MovementTest, RerouteFliesToTheRefuelPointThenBacksOffWhenItRepeats) {
  // The base harness is used because ActionHarness would set the back-off to zero.
  RunnerHarness h;  // the 60-second back-off is timed here
  ShipStatus start = RunnerHarness::AtHome("IN_ORBIT");
  start.FuelCurrent = 20;
  auto runner = h.MakeRunner(start);
  // 20 units in the tank cannot reach C5 at 60 but can reach F9 at 10, so the first attempt really
  // flies to the refuel point.
  h.Router.costs = {{"X1-AB12-C5", 60}, {"X1-AB12-F9", 10}};
  h.Router.nearest = nav::Hop{"X1-AB12-F9", 10, true};
  const Action to_c5{.Type = ActionType::kNavigate, .Destination = "X1-AB12-C5"};
  // The answer leaves 10 units in the tank, far below what C5 needs, so the shortage is still
  // there after the stop.
  h.Game->Answer("NavigateShip", 200, NavAnswer(At(h.Clock.Now() + 20s), 10, "X1-AB12-F9"));

  Perform(h, *runner, to_c5);
  EXPECT_THAT(h.Game->Calls(), ElementsAre("NavigateShip HAL-1 X1-AB12-F9"));
  EXPECT_TRUE(h.LoggedMsg("navigate: rerouting to refuel",
                          R"("original_dest":"X1-AB12-C5","refuel_at":"X1-AB12-F9")"));

  // The ship arrives at the refuel stop, but the dock answer names no waypoint and the
  // refuel goes unanswered: still short of fuel, at what the runner takes for its start,
  // and pointed at the same stop again, so only the stop it remembers can stop it.
  h.Game->Answer("DockShip", 200, DockAnswer(""));
  h.Clock.Advance(20s);
  // The three passes of an arrival: the flight ends, then the dock and the refuel are tried, then
  // the acting pass finds nothing prepared and goes idle.
  for (const ShipState& next : {ShipState::kArrived, ShipState::kActing, ShipState::kIdle}) {
    ASSERT_TRUE(runner->Step({}));
    ASSERT_EQ(runner->State(), next);
  }
  // These two are preconditions for the rest. Had the runner moved to F9 or filled its tank, the
  // next attempt would not be pointed at the same stop again.
  ASSERT_EQ(runner->WaypointSymbol(), "X1-AB12-A1");
  ASSERT_EQ(runner->Snapshot().FuelCurrent, 10);

  h.Game->Answer("OrbitShip", 200, "{}");  // docked on arrival
  // The second attempt at C5. The router names F9 again, which is the stop the runner remembers,
  // so it waits instead of flying there a second time.
  h.Provider.Queue(to_c5);
  auto backoff = std::async(std::launch::async, [&] { return runner->Step({}); });
  h.Clock.WaitForSleepers(1);
  // 59 seconds leave the runner asleep and one more wakes it, which fixes the back-off at 60
  // seconds.
  h.Clock.Advance(59s);
  EXPECT_EQ(h.Clock.Sleepers(), 1);
  h.Clock.Advance(1s);
  EXPECT_TRUE(backoff.get());
  EXPECT_TRUE(h.LoggedMsg("navigate: destination unreachable even after refueling, backing off",
                          R"("dest":"X1-AB12-C5","refuel_at":"X1-AB12-F9")"));
  // Only the flight of the first attempt: the second one sent no navigation at all.
  EXPECT_EQ(h.Game->CallCount("NavigateShip"), 1u);

  // The back-off forgets the stop: the next attempt reroutes to it again, and waits
  // only after the flight there fails.
  h.Provider.Queue(to_c5);
  auto again = std::async(std::launch::async, [&] { return runner->Step({}); });
  h.Clock.WaitForSleepers(1);
  // Two reroutes from three attempts, the first and the third; the second logged the back-off.
  // This wait follows "reroute navigate also failed", because the flight to F9 has no scripted
  // answer this time.
  EXPECT_EQ(h.Records("navigate: rerouting to refuel").size(), 2u);
  EXPECT_EQ(h.Records("navigate: destination unreachable even after refueling, backing off").size(),
            1u);
  EXPECT_EQ(h.Records("reroute navigate also failed").size(), 1u);
  // Releases the last wait. Without it get() would never return.
  h.Clock.Advance(60s);
  EXPECT_TRUE(again.get());
}

TEST(MovementTest, OrbitTakesAnyAnswerAsDoneRefuelReadsTheRefusal) {
  // One runner goes through the whole test, so each part starts from the dock or orbit the
  // previous one left. The expected calls at the end cover all of them.
  ActionHarness h;
  auto runner = h.MakeRunner();
  // Put in orbit for an extraction, on a refusal; the extraction goes unanswered.
  h.Game->Answer("OrbitShip", 400, R"({"error":{"code":4000}})");
  h.Provider.Queue({.Type = ActionType::kExtract});
  ASSERT_TRUE(runner->Step({}));
  EXPECT_EQ(runner->State(), ShipState::kActing);
  EXPECT_EQ(runner->Snapshot().NavStatus, "IN_ORBIT");
  // The acting pass. ExtractResources has no scripted answer, so the action fails and the runner
  // is idle again, as Perform needs it to be.
  ASSERT_TRUE(runner->Step({}));

  // Fails on the runner's own record of the ship: the final list of calls holds no RefuelShip for
  // this attempt.
  Perform(h, *runner, {.Type = ActionType::kRefuel});
  EXPECT_TRUE(h.LoggedError("refuel failed, staying IDLE",
                            "refuel: ship must be DOCKED (currently IN_ORBIT)"));

  // Only a call that got no answer fails them.
  Perform(h, *runner, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 0});
  EXPECT_TRUE(
      h.LoggedError("dock before trade action failed, staying IDLE",
                    "dock API call: connection refused (DockShip not scripted): request not sent"));
  EXPECT_EQ(runner->Snapshot().NavStatus, "IN_ORBIT");
  EXPECT_EQ(runner->State(), ShipState::kIdle);

  h.Game->Answer("DockShip", 200, DockAnswer("X1-AB12-Z9"));
  // Zero units make this a plain dock: the ship is docked as for any purchase, but no
  // PurchaseCargo follows. The dock answer names Z9, and the runner takes that over from its own
  // A1.
  Perform(h, *runner, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 0});
  EXPECT_EQ(runner->Snapshot().NavStatus, "DOCKED");
  EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-Z9");
  EXPECT_TRUE(h.LoggedMsg("dock: corrected waypoint from API",
                          R"("old":"X1-AB12-A1","actual":"X1-AB12-Z9")"));

  // A refused refuel is a failed one.
  h.Game->Answer("RefuelShip", 400, R"({"error":{"code":4600}})");
  Perform(h, *runner, {.Type = ActionType::kRefuel});
  // The refusal leaves the tank at the 50 units it started with.
  EXPECT_EQ(runner->Snapshot().FuelCurrent, 50);
  EXPECT_TRUE(
      h.LoggedError("refuel failed, staying IDLE", "refuel: API rejected refuel (status=400)"));
  EXPECT_TRUE(h.LoggedMsg("refuel: refused", R"("waypoint":"X1-AB12-Z9","status":400)"));
  EXPECT_TRUE(h.Records("ship refueled").empty());
  // Both figures come from the answer. The capacity goes from 100 to 120, and the current 130 is
  // cut to that new capacity, not to the old one.
  h.Game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":130,"capacity":120}}})");
  Perform(h, *runner, {.Type = ActionType::kRefuel});
  EXPECT_EQ(runner->Snapshot().FuelCurrent, 120);
  EXPECT_EQ(runner->Snapshot().FuelCapacity, 120);
  // Two failures in all: the attempt in orbit and the refused one. The last refuel adds none and
  // is the only one logged as "ship refueled".
  EXPECT_EQ(h.Records("refuel failed, staying IDLE").size(), 2u);
  EXPECT_EQ(h.Records("ship refueled").size(), 1u);
  EXPECT_THAT(h.Game->Calls(),
              ElementsAre("OrbitShip HAL-1", "ExtractResources HAL-1", "DockShip HAL-1",
                          "DockShip HAL-1", "RefuelShip HAL-1", "RefuelShip HAL-1"));
}

TEST(MovementTest, ArrivalSurvivesAFailedRefuel) {
  ActionHarness h;
  ShipStatus arrived = RunnerHarness::AtHome("IN_ORBIT");
  // Starts the runner in kArrived, so the first step is the arrival itself and no flight has to be
  // scripted.
  arrived.State = ShipState::kArrived;
  // 40 is below half of the 100-unit tank, so a refuel is attempted. It has no scripted answer,
  // and that must not keep the ship from acting.
  arrived.FuelCurrent = 40;
  auto runner = h.MakeRunner(arrived);
  h.Game->Answer("DockShip", 200, DockAnswer("X1-AB12-A1"));
  ASSERT_TRUE(runner->Step({}));
  EXPECT_EQ(runner->State(), ShipState::kActing);
  EXPECT_TRUE(h.LoggedMsg("refuel at arrival failed (no marketplace?), continuing"));
  EXPECT_THAT(h.Provider.OtherNotices(), ElementsAre("location HAL-1 X1-AB12-A1 40/100"));
  EXPECT_THAT(h.Game->Calls(), ElementsAre("DockShip HAL-1", "RefuelShip HAL-1"));

  // Without a dock the arrival fails, no location is reported and the ship is idle again.
  auto undocked = h.MakeRunner(arrived);
  ASSERT_TRUE(undocked->Step({}));
  EXPECT_EQ(undocked->State(), ShipState::kIdle);
  EXPECT_TRUE(h.LoggedError("arrival handling failed, returning to IDLE",
                            "dock on arrival: dock API call: connection refused (DockShip not "
                            "scripted): request not sent"));
  // Still the one location notice of the first runner: a failed dock reports none.
  EXPECT_EQ(h.Provider.OtherNotices().size(), 1u);
}

// Arrival fills a tank below half wherever fuel may be sold, the waypoints the router
// does not know included; it makes no refuel call where it is known that none is sold,
// nor for a tank still half full.
TEST(MovementTest, ArrivalRefuelsOnlyWhereFuelMayBeSoldAndTheTankIsLow) {
  struct Case {
    const char* Name;
    bool NoFuel;
    int Fuel;
    std::vector<std::string> Calls;
  };
  // The limit is half of the 100-unit tank and excludes it: 40 is refuelled, 50 is not. The
  // asteroid has the low tank too, so only the router's knowledge that no fuel is sold there saves
  // the call.
  const std::vector<Case> cases = {
      {"asteroid", true, 40, {"DockShip HAL-1"}},
      {"market or unknown", false, 40, {"DockShip HAL-1", "RefuelShip HAL-1"}},
      {"market, tank half full", false, 50, {"DockShip HAL-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ActionHarness h;
    // Lists the waypoints known to sell no fuel. A waypoint left out counts as one where fuel may
    // be sold.
    if (c.NoFuel) h.Router.no_fuel = {"X1-AB12-R7"};
    ShipStatus arrived = RunnerHarness::AtHome("IN_TRANSIT");
    arrived.State = ShipState::kArrived;
    arrived.Waypoint = "X1-AB12-R7";
    arrived.FuelCurrent = c.Fuel;
    auto runner = h.MakeRunner(arrived);
    h.Game->Answer("DockShip", 200, DockAnswer("X1-AB12-R7"));
    // Queued for all cases, so a refuel made by mistake would succeed and show both in the calls
    // and in the tank.
    h.Game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");
    ASSERT_TRUE(runner->Step({}));
    EXPECT_EQ(runner->State(), ShipState::kActing);
    EXPECT_EQ(h.Game->Calls(), c.Calls);
    // Two expected calls mean dock and refuel, hence a full tank of 100; with the dock alone the
    // tank keeps what it held.
    EXPECT_EQ(runner->Snapshot().FuelCurrent, c.Calls.size() == 2 ? 100 : c.Fuel);
  }
}

// A docked ship whose tank holds less than the flight ahead needs fills it before it
// leaves, where fuel may be sold, instead of being sent to a refuel point elsewhere.
TEST(MovementTest, ADockedShipShortOfFuelRefuelsBeforeLeaving) {
  struct Case {
    const char* Name;
    int Fuel;
    std::vector<std::string> Calls;
  };
  // 30 units of cruise fuel to the destination with a 10-unit reserve: 40 needed.
  const std::vector<Case> cases = {
      {"short of fuel",
       35,
       {"RefuelShip HAL-1", "OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2"}},
      {"enough fuel", 45, {"OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ActionHarness h;
    h.Router.cost = 30;
    // Docked is what matters here: with the same shortage in orbit the runner draws on the hold,
    // looks for a refuel point or drifts.
    ShipStatus docked = RunnerHarness::AtHome();
    docked.FuelCurrent = c.Fuel;
    auto runner = h.MakeRunner(docked);
    h.Game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");
    h.Game->Answer("OrbitShip", 200, "{}");
    // The answered 70 fits the refuelled case, 100 less 30. The test looks at the calls and the
    // state only, so it serves both cases.
    h.Game->Answer("NavigateShip", 200, NavAnswer(At(h.Clock.Now() + 45s), 70));
    Perform(h, *runner, {.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
    EXPECT_EQ(h.Game->Calls(), c.Calls);
    EXPECT_EQ(runner->State(), ShipState::kNavigating);
  }
}

TEST(MovementTest, ActingCarriesOutOnlyWhatWasPrepared) {
  ActionHarness h;
  ShipStatus acting = RunnerHarness::AtHome();
  // Puts the runner directly into the state an idle pass normally leads to, but without the action
  // such a pass would have left behind.
  acting.State = ShipState::kActing;
  auto runner = h.MakeRunner(acting);
  ASSERT_TRUE(runner->Step({}));  // nothing prepared: done at once
  EXPECT_EQ(runner->State(), ShipState::kIdle);
  EXPECT_TRUE(h.Records(kActingFailed).empty());

  Perform(h, *runner, {.Type = ActionType::kBuyShip, .ShipType = "SHIP_PROBE"});
  EXPECT_TRUE(h.LoggedError(kActingFailed, "purchaseShip not yet implemented"));
  EXPECT_EQ(runner->State(), ShipState::kIdle);
  EXPECT_TRUE(h.Game->Calls().empty());
}

TEST(MovementTest, ContractDeliveryAndFulfilment) {
  ActionHarness h;
  auto runner = h.MakeRunner();
  const Action deliver{
      .Type = ActionType::kDeliverContract, .Good = "IRON_ORE", .Units = 20, .ContractID = "C1"};
  // 5 units stay in the hold after the delivery, and the cargo notice checked at the end is built
  // from this answer.
  h.Game->Answer(
      "DeliverContract", 200,
      R"({"data":{"contract":{"id":"C1"},"cargo":{"capacity":40,"units":5,"inventory":[{"symbol":"IRON_ORE","units":5}]}}})");
  Perform(h, *runner, deliver);
  EXPECT_TRUE(h.LoggedMsg("contract goods delivered",
                          R"("contract_id":"C1","good":"IRON_ORE","units":20)"));
  EXPECT_TRUE(h.Records(kActingFailed).empty());

  const std::string refusal = R"({"error":{"code":4509,"message":"terms not met"}})";
  h.Game->Answer("DeliverContract", 400, refusal);
  Perform(h, *runner, deliver);
  // The error carries the whole answer body, so the game's reason can be read in the log.
  EXPECT_TRUE(h.LoggedError(kActingFailed, "deliver contract: API returned 400: " + refusal));

  h.Game->Answer("FulfillContract", 200,
                 R"({"data":{"agent":{"credits":175000},"contract":{"id":"C1"}}})");
  Perform(h, *runner, {.Type = ActionType::kFulfillContract, .ContractID = "C1"});
  // Still the one failure of the refused delivery, so the fulfilment went through.
  EXPECT_EQ(h.Records(kActingFailed).size(), 1u);
  // What the delivery left aboard is listed, for the role that takes the ship next.
  EXPECT_THAT(h.Provider.OtherNotices(),
              ElementsAre("cargo-detail HAL-1 5/40 IRON_OREx5", "credits HAL-1 175000"));
  // Two deliveries because two actions were performed: the refused one was not sent again by the
  // runner. It also left no notice, as the list above holds a single cargo line.
  EXPECT_THAT(h.Game->Calls(),
              ElementsAre("DeliverContract C1 HAL-1 IRON_ORE 20",
                          "DeliverContract C1 HAL-1 IRON_ORE 20", "FulfillContract C1"));
}

TEST(MovementTest, AnUndecodableSuccessIsAnErrorNotARetry) {
  ActionHarness h;
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  // The status says the flight was accepted, but "soon" is no time. The runner cannot tell when
  // the ship arrives, so it fails the action and does not enter kNavigating.
  h.Game->Answer("NavigateShip", 200, R"({"data":{"nav":{"route":{"arrival":"soon"}}}})");
  Perform(h, *runner, {.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  const auto failures = h.Records(kNavigateFailed);
  ASSERT_EQ(failures.size(), 1u);
  // Only the beginning of the error is compared; what follows it is the decoder's own wording.
  EXPECT_THAT(failures[0].value("error", ""),
              HasSubstr("navigate API call: decode NavigateShip answer"));
  // No second request: the game may already have the ship under way after a 200.
  EXPECT_EQ(h.Game->CallCount("NavigateShip"), 1u);
  EXPECT_EQ(runner->State(), ShipState::kIdle);
}

// ---- extraction ----

TEST(ExtractionTest, ExtractSetsCooldownAndReportsCargo) {
  ActionHarness h;
  auto runner = h.MakeRunner();  // docked: put in orbit first
  const core::TimePoint expiry = h.Clock.Now() + 70s;
  h.Game->Answer("OrbitShip", 200, "{}");
  // Status 201 is the success here. The hold in this answer is at 40 of 40, which is what makes
  // the notice below say full=true; the 8 units extracted play no part in that.
  h.Game->Answer(
      "ExtractResources", 201,
      ExtractAnswer("IRON_ORE", 8, CargoJSON(40, 40, {{"IRON_ORE", 32}, {"ICE_WATER", 8}}),
                    CooldownJSON(70, At(expiry))));
  Perform(h, *runner, {.Type = ActionType::kExtract});
  EXPECT_THAT(h.Game->Calls(), ElementsAre("OrbitShip HAL-1", "ExtractResources HAL-1"));
  EXPECT_EQ(runner->State(), ShipState::kCooldown);
  const ShipStatus ship = runner->Snapshot();
  // The expiry is the game's timestamp, and SitOutCooldown relies on this field in other tests.
  EXPECT_EQ(ship.CooldownExpiry, expiry);
  EXPECT_EQ(ship.CargoUnits, 40);
  EXPECT_EQ(ship.CargoCapacity, 40);
  EXPECT_THAT(
      h.Provider.OtherNotices(),
      ElementsAre("cargo HAL-1 full=true", "cargo-detail HAL-1 40/40 IRON_OREx32 ICE_WATERx8"));
}

TEST(ExtractionTest, CooldownRefusalIsAcceptedOtherRefusalsFail) {
  ActionHarness h;
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  const core::TimePoint expiry = h.Clock.Now() + 40s;

  // The refusal carries the running cooldown, so the runner takes over its expiry and waits as if
  // it had extracted. The 40 seconds in the log are the expiry less the current clock.
  h.Game->Answer("ExtractResources", 409, CooldownRefusal(4000, At(expiry)));
  Perform(h, *runner, {.Type = ActionType::kExtract});
  EXPECT_TRUE(h.Records(kActingFailed).empty());
  EXPECT_EQ(runner->State(), ShipState::kCooldown);
  EXPECT_EQ(runner->Snapshot().CooldownExpiry, expiry);
  EXPECT_TRUE(h.LoggedMsg("action on cooldown, waiting", R"("remaining_seconds":40)"));
  // The runner has to be idle again before the next action can be queued.
  SitOutCooldown(h, *runner);

  // The same kind of body with another code: here the code decides, and the cooldown inside it is
  // not used.
  h.Game->Answer("ExtractResources", 409, CooldownRefusal(4253, At(expiry)));
  Perform(h, *runner, {.Type = ActionType::kExtract});
  EXPECT_TRUE(h.LoggedError(kActingFailed, "extractResources: unexpected API response"));
  // Siphon and survey get an empty body, so there is no code to recognise and the refusal fails
  // the action.
  h.Game->Answer("SiphonResources", 400, "{}");
  Perform(h, *runner, {.Type = ActionType::kSiphon});
  EXPECT_TRUE(h.LoggedError(kActingFailed, "siphonResources: unexpected API response"));
  h.Game->Answer("CreateSurvey", 400, "{}");
  Perform(h, *runner, {.Type = ActionType::kSurvey});
  EXPECT_TRUE(h.LoggedError(kActingFailed, "createSurvey: unexpected API response (status 400)"));
  EXPECT_EQ(runner->State(), ShipState::kIdle);
}

// A hold the game says is full ends the extraction as a full hold: the miner hears it
// and moves on, where a plain failure would send it to extract again and again.
TEST(ExtractionTest, HoldFullRefusalReportsAFullHold) {
  for (const ActionType type : {ActionType::kExtract, ActionType::kSiphon}) {
    ActionHarness h;
    auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
    // The scripted operation must match the action type, or the request would go unanswered and
    // fail for another reason.
    const char* op = type == ActionType::kExtract ? "ExtractResources" : "SiphonResources";
    h.Game->Answer(op, 400, R"({"error":{"code":4228,"message":"cargo hold is full"}})");
    Perform(h, *runner, {.Type = type});
    EXPECT_TRUE(h.Records(kActingFailed).empty()) << op;
    // Just the one notice: the refusal brings no cargo, so there is no cargo-detail line to send.
    EXPECT_THAT(h.Provider.OtherNotices(), ElementsAre("cargo HAL-1 full=true")) << op;
    // Idle and not in cooldown, so the next action can be asked for at once.
    EXPECT_EQ(runner->State(), ShipState::kIdle) << op;
  }
}

TEST(ExtractionTest, SurveysAreStoredAndUsedOnce) {
  ActionHarness h;
  std::vector<std::string> completed;
  // The callback keeps ship, signature and expiry, so the check below sees which survey was
  // announced and how often.
  h.OnSurveyComplete = [&](const std::string& ship, const std::string& sig, core::TimePoint exp) {
    completed.push_back(fmt::format("{} {} {}", ship, sig, At(exp)));
  };
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  const std::string expires = At(h.Clock.Now() + 1h);
  // Builds one survey as the game lists it. The deposits are passed as ready JSON objects, so the
  // caller separates them with commas itself.
  auto survey = [&](const std::string& sig, const std::string& deposits) {
    return fmt::format(
        R"({{"signature":"{}","symbol":"X1-AB12-A1","deposits":[{}],"expiration":"{}","size":"MODERATE"}})",
        sig, deposits, expires);
  };
  h.Game->Answer("CreateSurvey", 201,
                 fmt::format(R"({{"data":{{"cooldown":{},"surveys":[{},{},{}]}}}})",
                             CooldownJSON(60, expires), survey("S-1", R"({"symbol":"IRON_ORE"})"),
                             survey("S-2", R"({"symbol":"GOLD_ORE"},{"symbol":"IRON_ORE"})"),
                             survey("S-3", R"({"symbol":"ICE_WATER"})")));
  Perform(h, *runner, {.Type = ActionType::kSurvey});
  // All three surveys of the answer are stored, but the callback hears of one, the first in the
  // list.
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE waypoint_symbol = 'X1-AB12-A1'"), 3);
  EXPECT_THAT(completed, ElementsAre("HAL-1 S-1 " + expires));
  EXPECT_TRUE(h.LoggedMsg("createSurvey: surveys created", R"("count":3,"cooldown_seconds":60)"));
  SitOutCooldown(h, *runner);

  // A refused survey extraction leaves the survey unused.
  const Action extract_s2{.Type = ActionType::kExtract, .SurveyKey = "S-2"};
  h.Game->Answer("ExtractResourcesWithSurvey", 400, R"({"error":{"code":4221}})");
  Perform(h, *runner, extract_s2);
  EXPECT_TRUE(
      h.LoggedError(kActingFailed, "extractResources: survey extraction unexpected API response"));
  // The survey must stay available after the refusal, as the next extraction uses it again.
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE used = 1"), 0);

  const std::string cargo = CargoJSON(5, 40, {{"GOLD_ORE", 5}});
  h.Game->Answer("ExtractResourcesWithSurvey", 201,
                 ExtractAnswer("GOLD_ORE", 5, cargo, CooldownJSON(70, At(h.Clock.Now() + 70s))));
  Perform(h, *runner, extract_s2);
  EXPECT_EQ(h.Records(kActingFailed).size(), 1u);
  // The survey sent is put together from its stored row, so these checks follow each field through
  // the database and back, including the order of the deposits.
  const api::Survey sent = h.Game->LastSurvey();
  EXPECT_EQ(sent.Signature, "S-2");
  EXPECT_EQ(sent.Symbol, "X1-AB12-A1");
  EXPECT_EQ(sent.Size, "MODERATE");
  EXPECT_EQ(At(sent.Expiration), expires);
  ASSERT_EQ(sent.Deposits.size(), 2u);
  EXPECT_EQ(sent.Deposits[0].Symbol, "GOLD_ORE");
  EXPECT_EQ(sent.Deposits[1].Symbol, "IRON_ORE");
  // Two queries are needed: this one shows that S-2 was marked, the next that no other survey was.
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE used = 1 AND signature = 'S-2'"), 1);
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE used = 1"), 1);
  SitOutCooldown(h, *runner);

  // A used or unknown survey falls back to a plain extraction.
  h.Game->Answer("ExtractResources", 201,
                 ExtractAnswer("IRON_ORE", 5, cargo, CooldownJSON(70, At(h.Clock.Now() + 70s))));
  // The third extraction with S-2. It finds the survey used, logs that and still extracts, so the
  // action counts as done and a cooldown starts.
  Perform(h, *runner, extract_s2);
  EXPECT_TRUE(h.LoggedMsg("extractResources: survey lookup failed, falling back to plain extract",
                          R"("survey_key":"S-2","error":"survey S-2 not found or expired")"));
  EXPECT_EQ(h.Game->CallCount("ExtractResources"), 1u);
  // Two from before, one refused and one accepted. The count has not grown, so the failed lookup
  // kept the request from being sent.
  EXPECT_EQ(h.Game->CallCount("ExtractResourcesWithSurvey"), 2u);
  SitOutCooldown(h, *runner);

  // Stored deposits nested past any list's depth are not parsed: a plain extraction.
  ASSERT_TRUE(h.Database->Exec(
      {}, "UPDATE surveys SET deposits = ?, expires_at = ? WHERE signature = 'S-3'",
      {std::string(200000, '[') + std::string(200000, ']'), h.Clock.Now() + 1h}));
  h.Game->Answer("ExtractResources", 201,
                 ExtractAnswer("ICE_WATER", 5, cargo, CooldownJSON(70, At(h.Clock.Now() + 70s))));
  Perform(h, *runner, {.Type = ActionType::kExtract, .SurveyKey = "S-3"});
  EXPECT_TRUE(
      h.LoggedMsg("extractResources: failed to build survey body, falling back to plain extract",
                  "unmarshal deposits: JSON nested deeper than 128 levels"));
  // One more plain extraction and no more with a survey: the bad row is given up before the
  // request.
  EXPECT_EQ(h.Game->CallCount("ExtractResources"), 2u);
  EXPECT_EQ(h.Game->CallCount("ExtractResourcesWithSurvey"), 2u);
}

TEST(ExtractionTest, SiphonSetsCooldownAndReportsCargo) {
  ActionHarness h;
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  const core::TimePoint expiry = h.Clock.Now() + 70s;
  // The hold comes back at 6 of 40, hence full=false. The yield and the cooldown sit in the same
  // answer, and the log line below joins all three.
  h.Game->Answer(
      "SiphonResources", 201,
      fmt::format(
          R"({{"data":{{"siphon":{{"shipSymbol":"HAL-1","yield":{{"symbol":"HYDROCARBON","units":6}}}},"cooldown":{},"cargo":{}}}}})",
          CooldownJSON(70, At(expiry)), CargoJSON(6, 40, {{"HYDROCARBON", 6}})));
  Perform(h, *runner, {.Type = ActionType::kSiphon});
  EXPECT_EQ(runner->State(), ShipState::kCooldown);
  EXPECT_EQ(runner->Snapshot().CooldownExpiry, expiry);
  EXPECT_THAT(h.Provider.OtherNotices(),
              ElementsAre("cargo HAL-1 full=false", "cargo-detail HAL-1 6/40 HYDROCARBONx6"));
  EXPECT_TRUE(h.Logged(R"("symbol":"HYDROCARBON","units":6,"cargo":"6/40","cooldown_seconds":70)"));
}

// ---- trade ----

// Without a stored trade volume purchases go 10 at a time; with one, a volume at a time.
TEST(TradeTest, PurchaseGoesInBatchesAndStopsAtTheFirstRefusal) {
  ActionHarness h;
  auto runner = h.MakeRunner();
  // A purchase of nothing is done without a request, and the ship stays idle.
  Perform(h, *runner, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 0});
  EXPECT_TRUE(h.Game->Calls().empty());
  EXPECT_EQ(runner->State(), ShipState::kIdle);

  // The game sold 9 at 11 although 10 were asked for: the record follows the game.
  h.Game->Answer("PurchaseCargo", 201,
                 TradeAnswer("PURCHASE", "FUEL", 9, 11, 90000, CargoJSON(9, 40, {{"FUEL", 9}})));
  h.Game->Answer("PurchaseCargo", 400, R"({"error":{"code":4604,"message":"insufficient funds"}})");
  // 25 units without a known volume are planned as 10, 10 and 5. The second request is refused, so
  // the third is never sent, while the first one stays recorded.
  Perform(h, *runner, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 25});
  EXPECT_TRUE(h.LoggedError(kActingFailed,
                            "buyGood: API rejected purchase (status=400, good=FUEL, units=10)"));
  EXPECT_THAT(h.Game->Calls(),
              ElementsAre("PurchaseCargo HAL-1 FUEL 10", "PurchaseCargo HAL-1 FUEL 10"));
  // One set of notices, for the answered batch: the trade, the credits, then the hold. The refused
  // batch adds none.
  EXPECT_THAT(h.Provider.OtherNotices(), ElementsAre("buy HAL-1 FUEL 9 99", "credits HAL-1 90000",
                                                     "cargo-detail HAL-1 9/40 FUELx9"));
  EXPECT_EQ(
      Count(h,
            "SELECT COUNT(*) FROM trade_history WHERE ship_symbol = 'HAL-1' AND waypoint_symbol = "
            "'X1-AB12-A1' AND trade_symbol = 'FUEL' AND type = 'PURCHASE' AND units = 9 AND "
            "price_per_unit = 11 AND total_price = 99"),
      1);
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM trade_history"), 1);

  // Answers are used in order and need not match the units asked for. From here on six are queued
  // for six requests: three in this purchase, two in the next and one in the last, which queues
  // none of its own. Adding or removing a batch shifts which answer the later purchases get.
  for (int i = 0; i < 3; ++i) {
    h.Game->Answer(
        "PurchaseCargo", 201,
        TradeAnswer("PURCHASE", "FUEL", 10, 11, 90000, CargoJSON(10, 40, {{"FUEL", 10}})));
  }
  h.Game->Answer("PurchaseCargo", 201,
                 TradeAnswer("PURCHASE", "FUEL", 5, 11, 90000, CargoJSON(10, 40, {{"FUEL", 10}})));
  Perform(h, *runner, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 25});
  EXPECT_EQ(h.Records(kActingFailed).size(), 1u);
  auto calls = h.Game->Calls();
  // Calls covers the whole test, so only the last three are compared. The batches follow the units
  // asked for, not those in the answers: 10, 10 and then 5, although the third answer says 10.
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("PurchaseCargo HAL-1 FUEL 10", "PurchaseCargo HAL-1 FUEL 10",
                          "PurchaseCargo HAL-1 FUEL 5"));

  // The store knows FUEL's trade volume here: 25 units go as 20 and 5.
  ASSERT_TRUE(h.Markets.UpsertMarketPrices({}, {{.WaypointSymbol = "X1-AB12-A1",
                                                 .TradeSymbol = "FUEL",
                                                 .Type = "EXCHANGE",
                                                 .PurchasePrice = 11,
                                                 .SellPrice = 10,
                                                 .Supply = "HIGH",
                                                 .TradeVolume = 20}}));
  h.Game->Answer("PurchaseCargo", 201,
                 TradeAnswer("PURCHASE", "FUEL", 20, 11, 90000, CargoJSON(20, 40, {{"FUEL", 20}})));
  h.Game->Answer("PurchaseCargo", 201,
                 TradeAnswer("PURCHASE", "FUEL", 5, 11, 90000, CargoJSON(25, 40, {{"FUEL", 25}})));
  Perform(h, *runner, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 25});
  calls = h.Game->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
              ElementsAre("PurchaseCargo HAL-1 FUEL 20", "PurchaseCargo HAL-1 FUEL 5"));

  // A ship in orbit is docked before it buys.
  auto in_orbit = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  h.Game->Answer("DockShip", 200, DockAnswer("X1-AB12-A1"));
  Perform(h, *in_orbit, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 5});
  calls = h.Game->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
              ElementsAre("DockShip HAL-1", "PurchaseCargo HAL-1 FUEL 5"));
  // The refused batch at the start remains the only failure of the whole test.
  EXPECT_EQ(h.Records(kActingFailed).size(), 1u);
}

// A purchase whose answer was lost may have been made: the failure comes back at once,
// and the ship is read from the game before the next action is chosen.
// A purchase without a readable answer is settled from the ship's cargo and the
// market: one the game made is recorded once, at the market's price, with the notices
// of an answered one; one it did not make fails as before and records nothing.
TEST(TradeTest, APurchaseWithoutAnAnswerIsSettledFromTheCargoAndTheMarket) {
  const std::string empty_hold = R"("cargo":{"capacity":40,"units":0,"inventory":[]})";
  auto ship_holding = [&](int units) {
    // Docked, so the arrival plays no part and the zero time will do. The hold is then swapped
    // into the text; if ShipAnswer no longer contained empty_hold, replace() would throw.
    std::string ship = ShipAnswer("DOCKED", "X1-AB12-A1", "X1-AB12-A1", core::TimePoint{}, 44);
    return ship.replace(ship.find(empty_hold), empty_hold.size(),
                        "\"cargo\":" + CargoJSON(units, 40, {{"FUEL", units}}));
  };
  // The market offers two sources for the price: its transactions, and the listed purchase price
  // of 80. The second serves when no transaction fits: 5 units then cost 400.
  auto market = [](const std::string& transactions) {
    return R"({"data":{"symbol":"X1-AB12-A1","exports":[],"imports":[],"exchange":[],)"
           R"("transactions":[)" +
           transactions +
           R"(],"tradeGoods":[{"symbol":"FUEL","type":"EXCHANGE","tradeVolume":10,)"
           R"("supply":"MODERATE","purchasePrice":80,"sellPrice":70}]}})";
  };
  // Same ship, good, type and units as the purchase, only long before it. If it were mistaken for
  // the purchase, the stored row would read "5 60 300", so it shows that the time is compared.
  const std::string earlier =
      R"({"waypointSymbol":"X1-AB12-A1","shipSymbol":"HAL-1",)"
      R"("tradeSymbol":"FUEL","type":"PURCHASE","units":5,)"
      R"("pricePerUnit":60,"totalPrice":300,"timestamp":"2020-01-01T00:00:00Z"})";
  struct Case {
    std::string Name;
    bool Undecodable;    // the answer came and did not decode, else it was lost
    int HeldAfter;       // the hold the game reports afterwards
    std::string Listed;  // the market's transactions, apart from an old one
    std::string Row;     // the trade recorded, "" for none
    std::vector<std::string> Notices;
    bool ReadsCut = false;  // the first reads of the ship and the market come back cut off
  };
  // Stamped with the very time the clock is set to in the loop; the two numbers must be changed
  // together. At 72 a unit, 5 units make the 360 expected in the row and in the notice.
  const std::string now_tx = fmt::format(
      R"({{"waypointSymbol":"X1-AB12-A1","shipSymbol":"HAL-1","tradeSymbol":"FUEL",)"
      R"("type":"PURCHASE","units":5,"pricePerUnit":72,"totalPrice":360,"timestamp":"{}"}})",
      At(core::TimePoint(std::chrono::seconds(1767225600))));
  // In the settled cases the hold is listed twice: once from reading the ship, and once more after
  // the purchase and the credits as for an answered one. The case that was not made has only the
  // read.
  const Case cases[] = {
      {"made, answer lost",
       false,
       5,
       now_tx,
       "5 72 360",
       {"cargo-detail HAL-1 5/40 FUELx5", "buy HAL-1 FUEL 5 360", "credits HAL-1 90000",
        "cargo-detail HAL-1 5/40 FUELx5"}},
      {"made, answer undecodable, not listed",
       true,
       5,
       "",
       "5 80 400",
       {"cargo-detail HAL-1 5/40 FUELx5", "buy HAL-1 FUEL 5 400", "credits HAL-1 90000",
        "cargo-detail HAL-1 5/40 FUELx5"}},
      {"not made", false, 0, "", "", {"cargo-detail HAL-1 0/40 FUELx0"}},
      {"made, answer lost, the reads cut off once",
       false,
       5,
       now_tx,
       "5 72 360",
       {"cargo-detail HAL-1 5/40 FUELx5", "buy HAL-1 FUEL 5 360", "credits HAL-1 90000",
        "cargo-detail HAL-1 5/40 FUELx5"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ActionHarness h;
    h.Clock.Set(core::TimePoint(std::chrono::seconds(1767225600)));
    auto runner = h.MakeRunner();
    if (c.Undecodable) {
      h.Game->Answer("PurchaseCargo", 201, R"({"data":{"agent":)");
    } else {
      h.Game->Lose("PurchaseCargo");
    }
    // Queued ahead of the good answers, so the first read of each gets a body that does not parse.
    // The purchase can be settled only if both reads are made again.
    if (c.ReadsCut) {
      h.Game->Answer("GetMyShip", 200, R"({"data":{"symbol")");
      h.Game->Answer("GetMarket", 200, R"({"data":{"symbol")");
    }
    h.Game->Answer("GetMyShip", 200, ship_holding(c.HeldAfter));
    h.Game->Answer("GetMarket", 200, market(c.Listed.empty() ? earlier : earlier + "," + c.Listed));
    // Supplies the credits for the notice, which would otherwise have come from the lost purchase
    // answer.
    h.Game->Answer("GetMyAgent", 200,
                   R"({"data":{"symbol":"HAL","headquarters":"X1-AB12-A1","credits":90000,)"
                   R"("startingFaction":"COSMIC","shipCount":1}})");
    Perform(h, *runner, {.Type = ActionType::kBuy, .Good = "FUEL", .Units = 5});
    // A failure is expected exactly where no row is: a purchase that turns out to have been made
    // counts as a success.
    EXPECT_EQ(h.Records(kActingFailed).size(), c.Row.empty() ? 1u : 0u);
    EXPECT_THAT(h.Provider.OtherNotices(), ::testing::ElementsAreArray(c.Notices));
    std::string rows;
    ASSERT_TRUE(h.Database->Query(
        {},
        "SELECT units, price_per_unit, total_price FROM trade_history WHERE ship_symbol = "
        "'HAL-1' AND trade_symbol = 'FUEL' AND type = 'PURCHASE'",
        {}, [&](const db::Row& r) {
          // Rows are joined without a separator, so a purchase recorded twice gives "5 72 3605 72
          // 360" and fails the comparison.
          rows += fmt::format("{} {} {}", r.Int(0), r.Int(1), r.Int(2));
          return core::Ok();
        }));
    EXPECT_EQ(rows, c.Row);
    // The purchase itself is never sent again, in any of the cases: it may have gone through, and
    // a second request could buy twice.
    EXPECT_EQ(h.Game->CallCount("PurchaseCargo"), 1u);
  }
}

TEST(TradeTest, SaleLargerThanTheTradeVolumeIsSplit) {
  ActionHarness h;
  auto runner = h.MakeRunner();
  // Stored for IRON_ORE only; ICE_WATER has no row, which gives the unsplit sale below.
  market::MarketPrice price{.WaypointSymbol = "X1-AB12-A1",
                            .TradeSymbol = "IRON_ORE",
                            .Type = "IMPORT",
                            .PurchasePrice = 60,
                            .SellPrice = 50,
                            .Supply = "SCARCE",
                            .TradeVolume = 20};
  ASSERT_TRUE(h.Markets.UpsertMarketPrices({}, {price}));

  // Without a stored volume the whole amount is offered at once.
  h.Game->Answer("SellCargo", 201,
                 TradeAnswer("SELL", "ICE_WATER", 45, 5, 1000, CargoJSON(0, 40, {})));
  Perform(h, *runner, {.Type = ActionType::kSell, .Good = "ICE_WATER", .Units = 45});
  EXPECT_THAT(h.Game->Calls(), ElementsAre("SellCargo HAL-1 ICE_WATER 45"));

  // 45 units at a volume of 20 go as 20, 20 and 5. The price drops with each answer, so each part
  // has to be recorded at its own price.
  h.Game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 20, 50, 2000, CargoJSON(25, 40, {{"IRON_ORE", 25}})));
  h.Game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 20, 49, 3000, CargoJSON(5, 40, {{"IRON_ORE", 5}})));
  h.Game->Answer("SellCargo", 201,
                 TradeAnswer("SELL", "IRON_ORE", 5, 48, 3240, CargoJSON(0, 40, {})));
  Perform(h, *runner, {.Type = ActionType::kSell, .Good = "IRON_ORE", .Units = 45});
  EXPECT_TRUE(h.Records(kActingFailed).empty());
  const auto calls = h.Game->Calls();
  // Skips the ICE_WATER sale, which is the first call in the list.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()),
              ElementsAre("SellCargo HAL-1 IRON_ORE 20", "SellCargo HAL-1 IRON_ORE 20",
                          "SellCargo HAL-1 IRON_ORE 5"));
  EXPECT_EQ(
      Count(h,
            "SELECT COUNT(*) FROM trade_history WHERE trade_symbol = 'IRON_ORE' AND type = 'SELL'"),
      3);
  // 20 at 50, 20 at 49 and 5 at 48 make 2220. Using the first price throughout would give 2250.
  EXPECT_EQ(Count(h, "SELECT SUM(total_price) FROM trade_history WHERE trade_symbol = 'IRON_ORE'"),
            1000 + 980 + 240);
  EXPECT_TRUE(h.LoggedMsg(
      "sellGood: sold cargo",
      R"("good":"IRON_ORE","units":5,"price_per_unit":48,"total_profit":240,"credits":3240)"));

  // A refused transaction ends the sale after the ones before it.
  h.Game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 20, 50, 4000, CargoJSON(5, 40, {{"IRON_ORE", 5}})));
  h.Game->Answer("SellCargo", 400, R"({"error":{"code":4602}})");
  Perform(h, *runner, {.Type = ActionType::kSell, .Good = "IRON_ORE", .Units = 25});
  EXPECT_TRUE(h.LoggedError(kActingFailed,
                            "sellGood: API rejected sell (status=400, good=IRON_ORE, units=5)"));
  // Three rows from before and one for the 20 units sold here: the action fails, but what was sold
  // is kept on record.
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM trade_history WHERE trade_symbol = 'IRON_ORE'"), 4);
}

TEST(TradeTest, SellAllJettisonsWhatCannotBeSold) {
  ActionHarness h;
  auto runner = h.MakeRunner();
  const Action sell_all{.Type = ActionType::kSellAll};
  // The hold is read from the game before anything is sold, so the runner's own cargo figures are
  // not relied on. An empty one ends the action as a success.
  h.Game->Answer("GetMyShip", 200,
                 R"({"data":{"symbol":"HAL-1","cargo":{"capacity":40,"units":0,"inventory":[]}}})");
  Perform(h, *runner, sell_all);
  EXPECT_TRUE(h.LoggedMsg("sellAllCargo: cargo already empty"));
  EXPECT_TRUE(h.Provider.OtherNotices().empty());

  // Three lines, one of them with 0 units. That line must cause neither a sale nor a jettison, as
  // the list of calls shows.
  h.Game->Answer(
      "GetMyShip", 200,
      fmt::format(R"({{"data":{{"symbol":"HAL-1","cargo":{}}}}})",
                  CargoJSON(35, 40, {{"IRON_ORE", 30}, {"QUARTZ_SAND", 0}, {"ICE_WATER", 5}})));
  h.Game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 30, 40, 5000, CargoJSON(5, 40, {{"ICE_WATER", 5}})));
  // The refusal meets ICE_WATER, the second good, since IRON_ORE took the first answer. The
  // refused good is thrown away so that it does not block the hold.
  h.Game->Answer("SellCargo", 400, R"({"error":{"code":4602,"message":"not traded here"}})");
  h.Game->Answer("Jettison", 200, R"({"data":{"cargo":{"capacity":40,"units":0,"inventory":[]}}})");
  Perform(h, *runner, sell_all);
  const auto calls = h.Game->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()),
              ElementsAre("GetMyShip HAL-1", "SellCargo HAL-1 IRON_ORE 30",
                          "SellCargo HAL-1 ICE_WATER 5", "Jettison HAL-1 ICE_WATER 5"));
  // The items are the lines of the hold as it was read, so the empty one and the jettisoned one
  // are counted too.
  EXPECT_TRUE(
      h.LoggedMsg("sellAllCargo: sold all cargo", R"("items":3,"total_revenue_approx":30)"));
  // The last notice tells the provider that the hold has room again.
  EXPECT_EQ(h.Provider.OtherNotices().back(), "cargo HAL-1 full=false");

  // A failed jettison leaves the item and the sell-all still succeeds.
  h.Game->Answer("GetMyShip", 200,
                 fmt::format(R"({{"data":{{"symbol":"HAL-1","cargo":{}}}}})",
                             CargoJSON(5, 40, {{"ICE_WATER", 5}})));
  // No jettison answer is queued, so both ways of getting rid of the good fail. That is only
  // logged, as one good that stays aboard must not fail the whole action.
  h.Game->Answer("SellCargo", 400, "{}");
  Perform(h, *runner, sell_all);
  EXPECT_TRUE(h.LoggedMsg("sellAllCargo: jettison also failed"));
  EXPECT_TRUE(h.Records(kActingFailed).empty());

  // Without the hold there is nothing to work from, so this failure does fail the action.
  h.Game->Answer("GetMyShip", 404, "{}");
  Perform(h, *runner, sell_all);
  EXPECT_TRUE(h.LoggedError(kActingFailed, "sellAllCargo: unexpected get-ship response"));
}

// A sale split by the trade volume that the game refuses part way leaves only the rest
// aboard: the sell-all throws away exactly that, and a jettison the game refuses is a
// failure of that step, not "discarded cargo".
TEST(TradeTest, SellAllJettisonsWhatIsStillHeldAfterAPartSale) {
  ActionHarness h;
  auto runner = h.MakeRunner();
  ASSERT_TRUE(h.Markets.UpsertMarketPrices({}, {{.WaypointSymbol = "X1-AB12-A1",
                                                 .TradeSymbol = "IRON_ORE",
                                                 .Type = "IMPORT",
                                                 .PurchasePrice = 60,
                                                 .SellPrice = 50,
                                                 .Supply = "SCARCE",
                                                 .TradeVolume = 20}}));
  // A hold of 60 lets 45 units stand in one line, enough for more than one transaction at a volume
  // of 20.
  const std::string hold = fmt::format(R"({{"data":{{"symbol":"HAL-1","cargo":{}}}}})",
                                       CargoJSON(45, 60, {{"IRON_ORE", 45}}));
  const Action sell_all{.Type = ActionType::kSellAll};
  // Queues one round: the hold with 45, a sale of 20 and a refusal. The refusal meets the second
  // request for 20, so 45 less 20 leaves 25 aboard. Both halves of the test use it and differ only
  // in the jettison's answer.
  auto sell_half_way = [&] {
    h.Game->Answer("GetMyShip", 200, hold);
    h.Game->Answer(
        "SellCargo", 201,
        TradeAnswer("SELL", "IRON_ORE", 20, 50, 2000, CargoJSON(25, 60, {{"IRON_ORE", 25}})));
    h.Game->Answer("SellCargo", 400, R"({"error":{"code":4604,"message":"market saturated"}})");
  };

  sell_half_way();
  h.Game->Answer("Jettison", 200, R"({"data":{"cargo":{"capacity":60,"units":0,"inventory":[]}}})");
  Perform(h, *runner, sell_all);
  // The jettison asks for 25, neither the 45 read at the start nor the 20 just refused. Asking for
  // 45 would be more than the ship still holds.
  EXPECT_THAT(h.Game->Calls(),
              ElementsAre("GetMyShip HAL-1", "SellCargo HAL-1 IRON_ORE 20",
                          "SellCargo HAL-1 IRON_ORE 20", "Jettison HAL-1 IRON_ORE 25"));
  EXPECT_TRUE(
      h.LoggedMsg("sellAllCargo: failed to sell, jettisoning", R"("good":"IRON_ORE","units":25)"));
  EXPECT_TRUE(h.LoggedMsg("jettison: discarded cargo", R"("good":"IRON_ORE","units":25)"));
  EXPECT_TRUE(
      h.LoggedMsg("sellAllCargo: sold all cargo", R"("items":1,"total_revenue_approx":20)"));

  // The game refuses the jettison: logged as a refusal and as a failed jettison.
  sell_half_way();
  h.Game->Answer("Jettison", 400, R"({"error":{"code":4219,"message":"not enough units"}})");
  Perform(h, *runner, sell_all);
  // Both figures cover the two rounds: two jettisons asked for, and one "discarded cargo", from
  // the first.
  EXPECT_EQ(h.Game->CallCount("Jettison"), 2u);
  EXPECT_EQ(h.Records("jettison: discarded cargo").size(), 1u);
  EXPECT_TRUE(
      h.LoggedMsg("jettison: refused by the game", R"("good":"IRON_ORE","units":25,"status":400)"));
  // Logged twice on purpose: the jettison reports the refusal, and the sell-all reports that its
  // fallback failed. The action as a whole still succeeds.
  EXPECT_TRUE(
      h.LoggedError("sellAllCargo: jettison also failed",
                    "jettison: API rejected jettison (status=400, good=IRON_ORE, units=25)"));
  EXPECT_TRUE(h.Records(kActingFailed).empty());
}

TEST(TradeTest, MarketScanStoresPricesAndNotifies) {
  ActionHarness h;
  auto runner = h.MakeRunner();
  const Action scan{.Type = ActionType::kGetMarket};
  // A market without tradeGoods. It has no prices to store, and the scan must neither fail nor
  // write rows.
  h.Game->Answer("GetMarket", 200,
                 R"({"data":{"symbol":"X1-AB12-A1","exports":[],"imports":[],"exchange":[]}})");
  Perform(h, *runner, scan);
  EXPECT_TRUE(h.Logged("fetchAndPersistMarket: no trade goods data (ship not present?)"));
  h.Game->Answer("GetMarket", 404, R"({"error":{"code":404}})");
  Perform(h, *runner, scan);
  EXPECT_TRUE(
      h.Logged("fetchAndPersistMarket: no market data (waypoint may not be a marketplace)"));
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM market_prices"), 0);

  // The raw string spans several lines, and the breaks inside it are plain JSON whitespace. Only
  // the second good has an activity, so both forms are stored here.
  h.Game->Answer("GetMarket", 200, R"({"data":{"symbol":"X1-AB12-A1","tradeGoods":[
      {"symbol":"FUEL","type":"EXCHANGE","tradeVolume":100,"supply":"ABUNDANT","purchasePrice":72,"sellPrice":68},
      {"symbol":"IRON_ORE","type":"IMPORT","tradeVolume":20,"supply":"SCARCE","activity":"STRONG","purchasePrice":60,"sellPrice":55}]}})");
  Perform(h, *runner, scan);
  EXPECT_TRUE(h.Records(kActingFailed).empty());
  // The system in the request is the waypoint without its last part: X1-AB12-A1 gives X1-AB12. No
  // dock or orbit comes before a scan of a docked ship.
  EXPECT_THAT(h.Game->Calls(),
              ElementsAre("GetMarket X1-AB12 X1-AB12-A1", "GetMarket X1-AB12 X1-AB12-A1",
                          "GetMarket X1-AB12 X1-AB12-A1"));
  // Two rows, one for each good, and both from the third scan, as the table was still empty after
  // the second.
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM market_prices WHERE waypoint_symbol = 'X1-AB12-A1'"), 2);
  EXPECT_EQ(Count(h, "SELECT trade_volume FROM market_prices WHERE trade_symbol = 'IRON_ORE'"), 20);
  // A scan that found nothing to store still counts as a refresh.
  EXPECT_THAT(
      h.Provider.OtherNotices(),
      ElementsAre("market HAL-1 X1-AB12-A1", "market HAL-1 X1-AB12-A1", "market HAL-1 X1-AB12-A1"));
  EXPECT_TRUE(h.LoggedMsg("fetchAndPersistMarket: market scanned",
                          R"("waypoint":"X1-AB12-A1","goods_count":2)"));
}

}  // namespace
}  // namespace ship
