// The runner's loop on the manual clock: transitions, waits, persistence, pausing,
// stranding, the override slot and the starting point taken from the game's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/time_text.h"
#include "ship/testing/runner_harness.h"

namespace ship {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the loop on a thread of its own; the destructor stops and joins it.
struct Running {
  // The loop holds the runner by reference, so a Running must be declared after the runner and
  // everything the runner uses. Locals are destroyed in reverse order, which ends the loop before
  // the objects it reads go away.
  explicit Running(ShipRunner& r) : Thread([&r](std::stop_token stop) { r.Run(stop); }) {}
  std::jthread Thread;
};

// The role the strategies give a ship, as a router would report it.
class FixedRoles : public RoleReader {
 public:
  // The test thread calls this while the loop may be asking for the role, so both sides take the
  // lock.
  void Set(std::string role) {
    core::MutexLock lock(mu_);
    role_ = std::move(role);
  }
  // Ignores which ship is asked about. The role is returned by value, copied while the lock is
  // held, so the caller keeps nothing that a later Set could change under it. Before the first Set
  // the answer is an empty text.
  std::string GetRole(const std::string&) const override {
    core::MutexLock lock(mu_);
    return role_;
  }

 private:
  // Mutable because GetRole is const and still has to lock it.
  mutable core::Mutex mu_;
  std::string role_ GUARDED_BY(mu_);
};

TEST(ShipRunnerTest, TheShipsRowCarriesItsCurrentRoleAndTheCargoLastSeen) {
  RunnerHarness h;
  FixedRoles roles;
  RunnerDeps deps = h.Deps();
  // Only the address is handed over, so roles is declared before the runner and outlives it.
  deps.Roles = &roles;
  // The fallback for the row's role: it is expected as long as the role reader answers with an
  // empty text.
  deps.RegistrationRole = "COMMAND";
  ShipStatus initial = RunnerHarness::AtHome();
  initial.CargoUnits = 12;
  initial.CargoCapacity = 40;
  ShipRunner runner(RunnerHarness::kShip, std::move(deps), initial);
  h.Provider.Queue({.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  h.Game->Answer("OrbitShip", 200, "{}");
  h.Game->Answer("NavigateShip", 200, NavAnswer(At(h.Clock.Now() + 30s), 40));
  h.Game->Answer("DockShip", 200, DockAnswer("X1-AB12-B2"));
  h.Game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");

  Running running(runner);
  // The row is read straight after the first state notice, so the test relies on the runner saving
  // the row before it tells the provider.
  h.Provider.WaitForStates(1);
  auto row = h.ShipRow();
  // An assert and not an expect, because the lines below dereference the row.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Role, "COMMAND");  // no role given yet
  EXPECT_EQ(row->CargoUsed, 12);
  EXPECT_EQ(row->CargoCapacity, 40);

  // Changed in mid-flight, so the next rows show whether the role is looked up again at each save
  // or kept from the start.
  roles.Set("TRADER");
  // The clock may move only once the loop is asleep in transit; the jump of 30 seconds then
  // reaches the arrival time and ends that wait.
  h.Clock.WaitForSleepers(1);
  h.Clock.Advance(30s);
  // The four states are NAVIGATING, ARRIVED, ACTING and IDLE, so the row read next is the one
  // saved at the end of the trip.
  h.Provider.WaitForStates(4);
  row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Role, "TRADER");
  EXPECT_EQ(row->CargoUsed, 12);
  EXPECT_EQ(row->CargoCapacity, 40);
}

TEST(ShipRunnerTest, NavigationArrivesDocksRefuelsAndPersistsEveryTransition) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  const core::TimePoint arrival = h.Clock.Now() + 30s;
  h.Provider.Queue({.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  h.Game->Answer("OrbitShip", 200, "{}");
  // The flight leaves 40 units of fuel. The first row must show 40 at once, and 100 appears only
  // after the refuel answer.
  h.Game->Answer("NavigateShip", 200, NavAnswer(At(arrival), 40));
  h.Game->Answer("DockShip", 200, DockAnswer("X1-AB12-B2"));
  h.Game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");

  const core::TimePoint start = h.Clock.Now();
  Running running(*runner);
  h.Provider.WaitForStates(1);
  EXPECT_EQ(runner->State(), ShipState::kNavigating);
  // Exact equality works because the manual clock has not moved since start was taken.
  EXPECT_EQ(runner->CurrentStateSince().Since, start);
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
  h.Clock.WaitForSleepers(1);
  // One second short of the arrival: the loop must still be asleep. The next second makes 30 and
  // lets it go on.
  h.Clock.Advance(29s);
  EXPECT_EQ(h.Clock.Sleepers(), 1);
  h.Clock.Advance(1s);
  h.Provider.WaitForStates(4);
  // The second question comes after the return to IDLE, so by then the first trip is complete and
  // the checks below do not race with the loop.
  h.Provider.WaitForAsked(2);
  EXPECT_THAT(h.Provider.States(), ElementsAre("NAVIGATING", "ARRIVED", "ACTING", "IDLE"));
  EXPECT_EQ(runner->CurrentStateSince().State, ShipState::kIdle);
  EXPECT_EQ(runner->CurrentStateSince().Since, start + 30s);  // idle since the arrival
  EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-B2");
  EXPECT_TRUE(h.Records("dock: corrected waypoint from API").empty())
      << "arriving where the flight was headed is no correction";
  // This starting status needs an orbit call before the flight. Tests that start the ship IN_ORBIT
  // go without it.
  EXPECT_THAT(h.Game->Calls(), ElementsAre("OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2",
                                           "DockShip HAL-1", "RefuelShip HAL-1"));
  const auto notices = h.Provider.Notices();
  // The first notice gives the starting point, with 50 of 100 fuel, before any action is taken.
  EXPECT_EQ(notices.front(), "location HAL-1 X1-AB12-A1 50/100");
  // Docking reports the new waypoint while the fuel is still the 40 left by the flight, since the
  // refuel comes after the dock.
  EXPECT_THAT(notices, ::testing::Contains("location HAL-1 X1-AB12-B2 40/100"));
  EXPECT_THAT(notices,
              ::testing::Contains(fmt::format(
                  "state HAL-1 NAVIGATING arrival={} cooldown= nav=IN_TRANSIT", At(arrival))));
  row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "IDLE");
  EXPECT_EQ(row->WaypointSymbol, "X1-AB12-B2");
  EXPECT_EQ(row->FuelCurrent, 100);
  EXPECT_EQ(h.Dispatcher.LastPriority(), dispatcher::PriorityNormal);
}

TEST(ShipRunnerTest, ExtractionCoolsDownThenIdles) {
  RunnerHarness h;
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  // The expiry is 70 seconds ahead, the same length the answer's cooldown gives, so the stored row
  // can be compared exactly.
  const core::TimePoint expiry = h.Clock.Now() + 70s;
  h.Provider.Queue({.Type = ActionType::kExtract});
  h.Game->Answer("ExtractResources", 201,
                 ExtractAnswer("IRON_ORE", 7, CargoJSON(7, 40, {{"IRON_ORE", 7}}),
                               CooldownJSON(70, At(expiry))));

  Running running(*runner);
  h.Provider.WaitForStates(2);
  EXPECT_THAT(h.Provider.States(), ElementsAre("ACTING", "COOLDOWN"));
  auto row = h.ShipRow();
  ASSERT_TRUE(row && row->CooldownExpiry);
  EXPECT_EQ(*row->CooldownExpiry, expiry);

  h.Clock.WaitForSleepers(1);
  // Still one question: the provider is not asked for work while the cooldown runs.
  EXPECT_EQ(h.Provider.Asked(), 1);
  h.Clock.Advance(70s);
  h.Provider.WaitForStates(3);
  EXPECT_EQ(h.Provider.States().back(), "IDLE");
  // An expiry that is no longer ahead is stored as null.
  row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->CooldownExpiry);
  EXPECT_FALSE(h.Game->Calls().empty());
  EXPECT_EQ(h.Game->Calls().front(), "ExtractResources HAL-1");  // already in orbit
}

TEST(ShipRunnerTest, FailedActionReturnsToIdleAndBacksOffThirtySeconds) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  h.Provider.Queue({.Type = ActionType::kSell, .Good = "IRON_ORE", .Units = 5});
  h.Game->Answer("SellCargo", 400, R"({"error":{"code":4602,"message":"not sold here"}})");

  Running running(*runner);
  h.Provider.WaitForStates(2);
  EXPECT_THAT(h.Provider.States(), ElementsAre("ACTING", "IDLE"));
  EXPECT_TRUE(h.LoggedMsg("acting failed, returning to IDLE"));
  h.Clock.WaitForSleepers(1);
  // After 29 seconds the provider has still been asked only once; the thirtieth second ends the
  // back-off and brings the second question.
  h.Clock.Advance(29s);
  EXPECT_EQ(h.Provider.Asked(), 1);
  h.Clock.Advance(1s);
  h.Provider.WaitForAsked(2);
}

TEST(ShipRunnerTest, OverrideIsTakenOnceBeforeTheProvider) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  // Set before the loop starts, so the very first pass finds it.
  runner->SetOverrideAction({.Type = ActionType::kRefuel});
  EXPECT_TRUE(runner->HasOverrideAction());
  h.Game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");

  Running running(*runner);
  h.Provider.WaitForAsked(1);  // the override came first, then the provider
  EXPECT_FALSE(runner->HasOverrideAction());
  EXPECT_EQ(h.Game->CallCount("RefuelShip"), 1u);
  h.Clock.WaitForSleepers(1);
  // An idle wait with nothing to do lasts 10 seconds, against 30 after a failed action. The pass
  // that follows asks the provider again and sends no second refuel, which shows the slot was
  // emptied when taken.
  h.Clock.Advance(10s);
  h.Provider.WaitForAsked(2);
  EXPECT_EQ(h.Game->CallCount("RefuelShip"), 1u);
  EXPECT_TRUE(h.Provider.States().empty());  // a refuel changes no state
}

// A wait the strategy chose is logged once as it begins and once as it ends, however
// many idle passes it lasts: what tells it from a ship that has work and cannot act.
TEST(ShipRunnerTest, AChosenWaitIsLoggedOnceAtEachEnd) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  h.Game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":100,"capacity":100}}})");

  Running running(*runner);
  for (int asked = 1; asked <= 3; ++asked) {
    h.Provider.WaitForAsked(asked);
    h.Clock.WaitForSleepers(1);
    // Queued during the third wait, so the first three questions find nothing, the fourth gets the
    // refuel and the fifth finds nothing again.
    if (asked == 3) h.Provider.Queue({.Type = ActionType::kRefuel});
    h.Clock.Advance(10s);
  }
  h.Provider.WaitForAsked(5);  // the refuel, then nothing again
  h.Clock.WaitForSleepers(1);
  EXPECT_EQ(h.Game->CallCount("RefuelShip"), 1u);
  // Questions one to three share a single start record, and the fifth begins a second wait. That
  // one is still running, so only one end has been logged.
  EXPECT_EQ(h.Records("nothing to do, waiting").size(), 2u);
  const auto woke = h.Records("wait over, acting");
  ASSERT_EQ(woke.size(), 1u);
  EXPECT_EQ(woke[0].value("action", ""), "REFUEL");
}

TEST(ShipRunnerTest, PausedShipStopsWithoutATransition) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  h.States.PauseShip("HAL-1", "negative fuel");
  // An empty stop token can never ask for a stop, so this call returns only if the pause itself
  // ends the loop.
  runner->Run({});  // returns by itself
  EXPECT_THAT(h.Provider.Notices(), ElementsAre("location HAL-1 X1-AB12-A1 50/100"));
  EXPECT_EQ(h.Provider.Asked(), 0);
  EXPECT_TRUE(h.LoggedMsg("ship paused, halting FSM", R"("reason":"negative fuel")"));
  EXPECT_TRUE(h.LoggedMsg("ship FSM stopped"));
  // Rows are written on transitions, and none took place.
  EXPECT_FALSE(h.ShipRow());
}

TEST(ShipRunnerTest, ImpossibleFuelAfterNavigationPausesTheShip) {
  RunnerHarness h;
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  h.Provider.Queue({.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
  h.Game->Answer("NavigateShip", 200, NavAnswer(At(h.Clock.Now() + 30s), -5));
  // Nobody advances the clock here, so the pause has to be noticed before the transit wait begins;
  // otherwise this call would not return.
  runner->Run({});  // ends at the next pass
  EXPECT_EQ(h.States.IsShipPaused("HAL-1"), std::make_pair(true, std::string("negative fuel")));
  EXPECT_THAT(h.Provider.States(), ElementsAre("NAVIGATING"));
}

TEST(ShipRunnerTest, StrandedShipIsHandedToRescueOnceAndStops) {
  RunnerHarness h;
  ShipStatus low = RunnerHarness::AtHome("IN_ORBIT");
  low.FuelCurrent = 0;  // not even the unit a drift takes
  auto runner = h.MakeRunner(low);
  h.Router.cost = 30;  // with no refuel point in reach
  h.Provider.Queue({.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});

  // The loop gets an empty token and has to end by itself, or the join below would wait forever.
  std::thread loop([&] { runner->Run({}); });
  h.Clock.WaitForSleepers(1);  // the 30-second back-off after the failed navigation
  EXPECT_TRUE(h.LoggedMsg("navigate failed, staying IDLE"));
  EXPECT_TRUE(h.Logged("ship stranded: no reachable fuel source"));
  // The failed navigation only marks the ship as stranded. The pass after the back-off hands it to
  // rescue and ends the loop.
  h.Clock.Advance(30s);
  loop.join();
  EXPECT_THAT(h.Rescued(), ElementsAre("HAL-1@X1-AB12-A1"));
  EXPECT_TRUE(h.LoggedMsg("ship stranded — no reachable fuel source"));
  auto row = h.ShipRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "STRANDED");
  // The lack of fuel is found before any request is sent, so the game sees no calls.
  EXPECT_TRUE(h.Game->Calls().empty());
}

TEST(ShipRunnerTest, EveryWaitEndsOnTheStopSignal) {
  // Idle, transit, cooldown and back-off waits each end at once when stopped.
  struct Case {
    const char* Name;
    // Changes the harness or the starting status, and therefore runs before the runner is built
    // from them.
    std::function<void(RunnerHarness&, ShipStatus&)> Setup;
  };
  const std::vector<Case> cases = {
      {"idle", [](RunnerHarness&, ShipStatus&) {}},
      {"transit",
       [](RunnerHarness& h, ShipStatus& s) {
         // An hour ahead on a clock nobody advances, so the arrival cannot end the wait in place
         // of the stop signal.
         s.State = ShipState::kNavigating;
         s.ArrivalTime = h.Clock.Now() + 1h;
       }},
      {"cooldown",
       [](RunnerHarness& h, ShipStatus& s) {
         s.State = ShipState::kCooldown;
         s.CooldownExpiry = h.Clock.Now() + 1h;
       }},
      {"failed action",
       [](RunnerHarness& h, ShipStatus&) {
         h.Provider.Queue({.Type = ActionType::kBuy, .Good = "X", .Units = 1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh harness for each case keeps sleepers and queued actions from one case out of the
    // next.
    RunnerHarness h;
    ShipStatus initial = RunnerHarness::AtHome();
    c.Setup(h, initial);
    auto runner = h.MakeRunner(initial);
    std::stop_source stop;
    // The future's destructor waits for the loop, so it is declared after the runner and the stop
    // source that the loop uses.
    auto done = std::async(std::launch::async, [&] { runner->Run(stop.get_token()); });
    h.Clock.WaitForSleepers(1);
    stop.request_stop();
    // These 10 seconds are real time, a limit for the thread to finish; the manual clock stands
    // still.
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  }
}

TEST(ShipRunnerTest, StateAndWaypointAreSafeToReadFromOtherThreads) {
  RunnerHarness h;
  auto runner = h.MakeRunner(RunnerHarness::AtHome("IN_ORBIT"));
  for (int i = 0; i < 20; ++i) {
    h.Provider.Queue({.Type = ActionType::kNavigate, .Destination = "X1-AB12-B2"});
    h.Game->Answer("NavigateShip", 400, R"({"error":{"code":4204,"message":"already there"}})");
  }
  std::atomic<bool> done{false};
  // The first refusal moves the ship to the destination it names.
  const auto known = ::testing::AnyOf("X1-AB12-A1", "X1-AB12-B2");
  // Polls the getters without pause while the loop changes the ship, so that reads and writes
  // overlap. Each value read must be one the ship could really have held.
  std::thread reader([&] {
    while (!done) {
      EXPECT_FALSE(ToText(runner->State()).empty());
      EXPECT_THAT(runner->WaypointSymbol(), known);
      EXPECT_FALSE(runner->HasOverrideAction());
      const ShipStatus seen = runner->Snapshot();
      EXPECT_THAT(seen.Waypoint, known);
      EXPECT_EQ(seen.NavStatus, "IN_ORBIT");
    }
  });
  Running running(*runner);
  // Twenty refusals and one empty answer make 21 questions. The clock is never advanced, so
  // getting this far also shows that this refusal starts no back-off.
  h.Provider.WaitForAsked(21);
  done = true;
  // Joined before the test returns, because destroying a std::thread that is still joinable ends
  // the program.
  reader.join();
}

TEST(InitialShipTest, StartingPointFollowsTheGamesRecord) {
  const core::TimePoint now = *core::ParseRFC3339("2026-03-01T12:00:00Z");
  const core::TimePoint later = now + 70s;
  const core::TimePoint earlier = now - 1s;
  // Builds the game's record with a waypoint and a route destination that differ, so each case
  // shows which of the two was taken.
  auto record = [&](const std::string& status, std::optional<core::TimePoint> cooldown) {
    api::Ship ship;
    ship.Symbol = "HAL-1";
    ship.Nav.WaypointSymbol = "X1-AB12-A1";
    ship.Nav.Route.Destination.Symbol = "X1-AB12-B2";
    // Set for every status, so the cases that want no arrival prove it is used only in transit.
    ship.Nav.Route.Arrival = later;
    ship.Nav.Status = status;
    ship.Nav.FlightMode = "DRIFT";
    ship.Fuel = {.Current = 80, .Capacity = 100};
    // The 12 units are 5 of ore and 7 of fuel; the fuel part is expected on its own as
    // CargoFuelUnits.
    ship.Cargo = {.Capacity = 40,
                  .Units = 12,
                  .Inventory = {{"IRON_ORE", "Iron ore", 5}, {"FUEL", "Fuel", 7}}};
    ship.Cooldown.Expiration = cooldown;
    return ship;
  };
  // Every case shares the figures; only the state, waypoint and times differ.
  auto want = [](const ShipState& state, const std::string& wp, const std::string& nav,
                 core::TimePoint arrival, core::TimePoint cooldown) {
    // A default time point means there is no arrival or no cooldown.
    return ShipStatus{.State = state,
                      .Waypoint = wp,
                      .NavStatus = nav,
                      .FlightMode = "DRIFT",
                      .FuelCurrent = 80,
                      .FuelCapacity = 100,
                      .CargoFuelUnits = 7,
                      .CargoUnits = 12,
                      .CargoCapacity = 40,
                      .ArrivalTime = arrival,
                      .CooldownExpiry = cooldown};
  };
  struct Case {
    const char* Name;
    api::Ship Ship;
    ShipStatus Want;
  };
  // Among these cases a running cooldown counts only for a docked ship; in orbit the ship starts
  // idle and the expiry is dropped. In transit the waypoint is already the destination. An unknown
  // status starts idle with no waypoint, but its text is kept.
  const std::vector<Case> cases = {
      {"docked, cooling down", record("DOCKED", later),
       want(ShipState::kCooldown, "X1-AB12-A1", "DOCKED", {}, later)},
      {"docked, cooldown over", record("DOCKED", earlier),
       want(ShipState::kIdle, "X1-AB12-A1", "DOCKED", {}, {})},
      {"docked, no cooldown", record("DOCKED", std::nullopt),
       want(ShipState::kIdle, "X1-AB12-A1", "DOCKED", {}, {})},
      {"in orbit, cooling down", record("IN_ORBIT", later),
       want(ShipState::kIdle, "X1-AB12-A1", "IN_ORBIT", {}, {})},
      {"in transit", record("IN_TRANSIT", std::nullopt),
       want(ShipState::kNavigating, "X1-AB12-B2", "IN_TRANSIT", later, {})},
      {"unknown status", record("LOST", later), want(ShipState::kIdle, "", "LOST", {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ShipStatus got = InitialShip(c.Ship, now);
    // The fields most likely to differ are compared one by one first, so a failure names the field
    // before the whole is compared.
    EXPECT_EQ(got.State, c.Want.State);
    EXPECT_EQ(got.Waypoint, c.Want.Waypoint);
    EXPECT_EQ(got.ArrivalTime, c.Want.ArrivalTime);
    EXPECT_EQ(got.CooldownExpiry, c.Want.CooldownExpiry);
    EXPECT_TRUE(got == c.Want);  // and every figure
  }

  // More fuel than the tank holds is lowered to it; a ship without a tank keeps its figure.
  api::Ship overfull = record("IN_ORBIT", std::nullopt);
  overfull.Fuel = {.Current = 130, .Capacity = 100};
  EXPECT_EQ(InitialShip(overfull, now).FuelCurrent, 100);
  // Lowering to the capacity would give 0 here, so the limit applies only when the capacity is
  // above zero.
  overfull.Fuel = {.Current = 3, .Capacity = 0};
  EXPECT_EQ(InitialShip(overfull, now).FuelCurrent, 3);
}

// A ship row's state text reads back as its state; one naming no state reads as IDLE,
// with the warning that says so.
TEST(ShipRunnerTest, StoredStateTextsReadBack) {
  RunnerHarness h;
  EXPECT_EQ(StoredShipState("COOLDOWN", h.Log), ShipState::kCooldown);
  // Checked before the unknown text is read, since that read logs the very warning that must be
  // absent here.
  EXPECT_FALSE(h.LoggedMsg("unknown ship state, returning to IDLE"));
  EXPECT_EQ(StoredShipState("TELEPORTING", h.Log), ShipState::kIdle);
  EXPECT_TRUE(h.LoggedMsg("unknown ship state, returning to IDLE"));
  EXPECT_TRUE(h.Logged(R"("state":"TELEPORTING")"));
}

// Each action type has its name in logs, and reads back from it.
TEST(ActionTypeTest, TextsRoundTrip) {
  // Written out by hand, so a new action type needs its own row here to be covered.
  const std::pair<ActionType, std::string_view> kTexts[] = {
      {ActionType::kNavigate, "NAVIGATE"},
      {ActionType::kRefuel, "REFUEL"},
      {ActionType::kBuy, "BUY"},
      {ActionType::kSell, "SELL"},
      {ActionType::kSellAll, "SELL_ALL"},
      {ActionType::kGetMarket, "GET_MARKET"},
      {ActionType::kExtract, "EXTRACT"},
      {ActionType::kSurvey, "SURVEY"},
      {ActionType::kSiphon, "SIPHON"},
      {ActionType::kDeliverContract, "DELIVER_CONTRACT"},
      {ActionType::kFulfillContract, "FULFILL_CONTRACT"},
      {ActionType::kBuyShip, "BUY_SHIP"},
      {ActionType::kJettison, "JETTISON"}};
  for (const auto& [type, text] : kTexts) {
    EXPECT_EQ(ToText(type), text);
    EXPECT_EQ(ActionTypeFromText(text), type) << text;
  }
  // An unknown action name gives no value at all, unlike an unknown ship state, which falls back
  // to IDLE.
  EXPECT_EQ(ActionTypeFromText("TELEPORT"), std::nullopt);
}

}  // namespace
}  // namespace ship
