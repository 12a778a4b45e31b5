// The runner's single operations against a scripted game: movement and its refusal
// recoveries, fuel, contracts, extraction and surveys, trade and market scans.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/time_text.h"
#include "ship/testing.h"

namespace ship {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A stop signal that has fired: the waits of an operation end at once.
std::stop_token Fired() {
  std::stop_source s;
  s.request_stop();
  return s.get_token();
}

int64_t Count(RunnerHarness& h, const std::string& sql) {
  return db::testing::QueryInt(*h.database, sql);
}

// ---- movement ----

TEST(MovementTest, DockedShipOrbitsThenNavigatesAndClampsFuel) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  const core::TimePoint arrival = h.clock.Now() + 45s;
  h.game->Answer("OrbitShip", 200, "{}");
  h.game->Answer("NavigateShip", 200, NavAnswer(At(arrival), 120));
  ASSERT_TRUE(peer.Navigate("X1-AB12-B2"));
  EXPECT_THAT(h.game->Calls(), ElementsAre("OrbitShip HAL-1", "NavigateShip HAL-1 X1-AB12-B2"));
  EXPECT_EQ(runner->State(), kStateNavigating);
  EXPECT_EQ(peer.FuelCurrent(), 100);
  EXPECT_EQ(peer.NavStatus(), "IN_TRANSIT");
  EXPECT_EQ(peer.ArrivalTime(), arrival);
  EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-A1");
  EXPECT_FALSE(h.states.IsShipPaused("HAL-1").first);
}

TEST(MovementTest, ShipWithoutTankSkipsFuelCheckAndCruiseMode) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  runner->SetFuel(0, 0);
  runner->SetFlightMode("DRIFT");
  h.router.cost = core::Fail("must not be asked");
  h.game->Answer("NavigateShip", 200, NavAnswer(At(h.clock.Now() + 5s), 0));
  ASSERT_TRUE(peer.Navigate("X1-AB12-B2"));
  EXPECT_THAT(h.game->Calls(), ElementsAre("NavigateShip HAL-1 X1-AB12-B2"));
}

TEST(MovementTest, CruiseModeIsSetOnceBeforeFlying) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  runner->SetFlightMode("DRIFT");
  h.game->Answer("PatchShipNav", 400, "{}");  // any answer counts
  h.game->Answer("NavigateShip", 200, NavAnswer(At(h.clock.Now() + 5s), 40));
  ASSERT_TRUE(peer.Navigate("X1-AB12-B2"));
  EXPECT_THAT(h.game->Calls(),
              ElementsAre("PatchShipNav HAL-1 CRUISE", "NavigateShip HAL-1 X1-AB12-B2"));
  EXPECT_TRUE(h.LoggedMsg("flight mode set to CRUISE"));
}

TEST(MovementTest, RefusalsAreRecoveredOnce) {
  const std::string in_transit37 =
      R"({"error":{"code":4214,"message":"in transit","data":{"secondsToArrival":37}}})";
  struct Case {
    const char* name;
    std::string first_body;
    std::string retry_body;  // empty: no retry expected
    core::Duration wait;     // how long the operation waits before its retry
    bool ok;
    std::string error;
    std::vector<std::string> calls;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h;
    auto runner = h.MakeRunner();
    RunnerPeer peer(*runner);
    runner->SetNavStatus("IN_ORBIT");
    h.game->Answer("NavigateShip", 400, c.first_body);
    h.game->Answer("OrbitShip", 200, "{}");
    if (!c.retry_body.empty()) {
      h.game->Answer("NavigateShip", c.retry_body.find("error") == std::string::npos ? 200 : 400,
                     c.retry_body);
    }
    auto result = std::async(std::launch::async, [&] { return peer.Navigate("X1-AB12-B2"); });
    if (c.wait > 0s) {
      h.clock.WaitForSleepers(1);
      h.clock.Advance(c.wait - 1ms);
      EXPECT_EQ(h.clock.Sleepers(), 1) << "retried too early";
      h.clock.Advance(1ms);
    }
    auto r = result.get();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(h.game->Calls(), c.calls);
    EXPECT_EQ(runner->State(), c.ok ? kStateNavigating : kStateIdle);
  }
}

TEST(MovementTest, AlreadyThereStaysIdleInOrbitAndReportsLocation) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  h.game->Answer("NavigateShip", 400, R"({"error":{"code":4204,"message":"already there"}})");
  ASSERT_TRUE(peer.Navigate("X1-AB12-B2"));
  EXPECT_EQ(runner->State(), kStateIdle);
  EXPECT_EQ(peer.NavStatus(), "IN_ORBIT");
  EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-A1");
  EXPECT_THAT(h.provider.Notices(), ElementsAre("location HAL-1 X1-AB12-A1 50/100"));
}

TEST(MovementTest, PreFlightDrawsOnCargoFuelReroutesOrStrands) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  h.router.cost = 30;
  h.router.buffer = 0.1;

  // 20 in the tank, 30 to fly, a tenth of 100 in reserve: 40 needed.
  runner->SetFuel(20, 100);
  runner->SetCargoFuel(25);
  ASSERT_TRUE(peer.PreFlight("X1-AB12-B2"));
  EXPECT_EQ(peer.FuelCurrent(), 40);
  EXPECT_EQ(peer.CargoFuel(), 5);
  EXPECT_TRUE(h.Logged(R"("units_consumed":20,"fuel_current":40,"cargo_fuel_remaining":5)"));

  runner->SetFuel(20, 100);
  runner->SetCargoFuel(0);
  h.router.nearest = nav::Hop{"X1-AB12-F9", 8, true};
  auto reroute = peer.PreFlight("X1-AB12-B2");
  ASSERT_FALSE(reroute);
  const auto* to = core::As<ErrRerouteTo>(reroute.error());
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->Symbol, "X1-AB12-F9");
  EXPECT_EQ(reroute.error().Message(),
            "reroute required: insufficient fuel, nearest refuel at X1-AB12-F9");
  EXPECT_EQ(runner->State(), kStateIdle);

  h.router.nearest = core::Fail(core::Wrap(nav::kErrUnreachable, "from X1-AB12-A1"));
  auto stranded = peer.PreFlight("X1-AB12-B2");
  ASSERT_FALSE(stranded);
  EXPECT_TRUE(core::Is(stranded.error(), kErrStranded));
  EXPECT_EQ(runner->State(), kStateStranded);

  h.router.nearest = core::Fail("cache unavailable");
  EXPECT_EQ(peer.PreFlight("X1-AB12-B2").error().Message(),
            "find nearest refuel point: cache unavailable");
}

TEST(MovementTest, RerouteFliesToTheRefuelPointThenBacksOffWhenItRepeats) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  runner->SetFuel(20, 100);
  h.router.costs = {{"X1-AB12-C5", 60}, {"X1-AB12-F9", 10}};
  h.router.nearest = nav::Hop{"X1-AB12-F9", 10, true};
  h.game->Answer("NavigateShip", 200, NavAnswer(At(h.clock.Now() + 20s), 10, "X1-AB12-F9"));

  peer.ExecuteAction({.Type = kActionNavigate, .Destination = "X1-AB12-C5"}, Fired());
  EXPECT_THAT(h.game->Calls(), ElementsAre("NavigateShip HAL-1 X1-AB12-F9"));
  EXPECT_EQ(peer.LastReroute(), "X1-AB12-F9");
  EXPECT_TRUE(h.LoggedMsg("navigate: rerouting to refuel",
                          R"("original_dest":"X1-AB12-C5","refuel_at":"X1-AB12-F9")"));

  // Still short of fuel after the refuel stop, and pointed at it again: give up for now.
  runner->SetState(kStateIdle);
  runner->SetFuel(20, 100);
  std::stop_source never;
  auto backoff = std::async(std::launch::async, [&] {
    peer.ExecuteAction({.Type = kActionNavigate, .Destination = "X1-AB12-C5"}, never.get_token());
  });
  h.clock.WaitForSleepers(1);
  h.clock.Advance(59s);
  EXPECT_EQ(h.clock.Sleepers(), 1);
  h.clock.Advance(1s);
  backoff.get();
  EXPECT_TRUE(h.LoggedMsg("navigate: destination unreachable even after refueling, backing off"));
  EXPECT_EQ(peer.LastReroute(), "");
  EXPECT_EQ(h.game->CallCount("NavigateShip"), 1u);
}

TEST(MovementTest, DockOrbitAndRefuelTakeAnyAnswerAsDone) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  h.game->Answer("OrbitShip", 400, R"({"error":{"code":4000}})");
  ASSERT_TRUE(peer.Orbit());
  EXPECT_EQ(peer.NavStatus(), "IN_ORBIT");

  EXPECT_EQ(peer.Refuel().error().Message(), "refuel: ship must be DOCKED (currently IN_ORBIT)");

  h.game->Answer("DockShip", 200, DockAnswer("X1-AB12-Z9"));
  ASSERT_TRUE(peer.Dock());
  EXPECT_EQ(peer.NavStatus(), "DOCKED");
  EXPECT_EQ(runner->WaypointSymbol(), "X1-AB12-Z9");
  EXPECT_TRUE(h.LoggedMsg("dock: corrected waypoint from API",
                          R"("old":"X1-AB12-A1","actual":"X1-AB12-Z9")"));

  h.game->Answer("RefuelShip", 400, R"({"error":{"code":4600}})");
  ASSERT_TRUE(peer.Refuel());
  EXPECT_EQ(peer.FuelCurrent(), 50);
  h.game->Answer("RefuelShip", 200, R"({"data":{"fuel":{"current":130,"capacity":120}}})");
  ASSERT_TRUE(peer.Refuel());
  EXPECT_EQ(peer.FuelCurrent(), 120);

  // Only a call that got no answer fails them.
  EXPECT_EQ(peer.Dock().error().Message(),
            "dock API call: connection refused (DockShip not scripted)");
}

TEST(MovementTest, ArrivalSurvivesAFailedRefuel) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  h.game->Answer("DockShip", 200, DockAnswer("X1-AB12-A1"));
  ASSERT_TRUE(peer.HandleArrival());
  EXPECT_TRUE(h.LoggedMsg("refuel at arrival failed (no marketplace?), continuing"));
  EXPECT_THAT(h.provider.Notices(), ElementsAre("location HAL-1 X1-AB12-A1 50/100"));
  EXPECT_EQ(peer.HandleArrival().error().Message(),
            "dock on arrival: dock API call: connection refused (DockShip not scripted)");
}

TEST(MovementTest, ActingRejectsTypesThatAreCarriedOutWhileIdle) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  EXPECT_TRUE(peer.HandleActing());  // nothing prepared
  for (const ActionType& type : {kActionRefuel, kActionNavigate}) {
    runner->SetCurrentAction(Action{.Type = type});
    EXPECT_EQ(peer.HandleActing().error().Message(),
              fmt::format("handleActing: unknown action type \"{}\"", type));
  }
  runner->SetCurrentAction(Action{.Type = kActionBuyShip, .ShipType = "SHIP_PROBE"});
  EXPECT_EQ(peer.HandleActing().error().Message(), "purchaseShip not yet implemented");
  EXPECT_TRUE(h.game->Calls().empty());
}

TEST(MovementTest, ContractDeliveryAndFulfilment) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  h.game->Answer("DeliverContract", 200, R"({"data":{"contract":{"id":"C1"},"cargo":{}}})");
  ASSERT_TRUE(peer.Deliver("C1", "IRON_ORE", 20));
  EXPECT_TRUE(h.LoggedMsg("contract goods delivered",
                          R"("contract_id":"C1","good":"IRON_ORE","units":20)"));

  const std::string refusal = R"({"error":{"code":4509,"message":"terms not met"}})";
  h.game->Answer("DeliverContract", 400, refusal);
  EXPECT_EQ(peer.Deliver("C1", "IRON_ORE", 20).error().Message(),
            "deliver contract: API returned 400: " + refusal);

  h.game->Answer("FulfillContract", 200,
                 R"({"data":{"agent":{"credits":175000},"contract":{"id":"C1"}}})");
  ASSERT_TRUE(peer.Fulfill("C1"));
  EXPECT_THAT(h.provider.Notices(), ElementsAre("credits HAL-1 175000"));
  EXPECT_THAT(h.game->Calls(),
              ElementsAre("DeliverContract C1 HAL-1 IRON_ORE 20",
                          "DeliverContract C1 HAL-1 IRON_ORE 20", "FulfillContract C1"));
}

TEST(MovementTest, MissingCollaboratorsFailClearly) {
  RunnerHarness h;
  ShipRunner bare("HAL-9", nullptr, nullptr, nullptr, nullptr, &h.provider, nullptr, nullptr,
                  nullptr, h.clock, h.log);
  RunnerPeer peer(bare);
  EXPECT_EQ(peer.Dock().error().Message(), "no API client available for dock");
  ShipRunner no_dispatcher("HAL-9", nullptr, nullptr, nullptr, nullptr, &h.provider, h.client,
                           nullptr, nullptr, h.clock, h.log);
  RunnerPeer peer2(no_dispatcher);
  EXPECT_EQ(peer2.Orbit().error().Message(), "orbit API call: no dispatcher available");
}

TEST(MovementTest, AnUndecodableSuccessIsAnErrorNotARetry) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  h.game->Answer("NavigateShip", 200, R"({"data":{"nav":{"route":{"arrival":"soon"}}}})");
  auto r = peer.Navigate("X1-AB12-B2");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("navigate API call: decode NavigateShip answer"));
  EXPECT_EQ(h.game->CallCount("NavigateShip"), 1u);
}

// ---- extraction ----

TEST(ExtractionTest, ExtractSetsCooldownAndReportsCargo) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  EXPECT_EQ(peer.Extract("").error().Message(),
            "extractResources: ship must be IN_ORBIT (currently DOCKED)");
  EXPECT_TRUE(h.game->Calls().empty());

  runner->SetNavStatus("IN_ORBIT");
  const core::TimePoint expiry = h.clock.Now() + 70s;
  h.game->Answer(
      "ExtractResources", 201,
      ExtractAnswer("IRON_ORE", 8, CargoJSON(40, 40, {{"IRON_ORE", 32}, {"ICE_WATER", 8}}),
                    CooldownJSON(70, At(expiry))));
  ASSERT_TRUE(peer.Extract(""));
  EXPECT_EQ(peer.CooldownExpiry(), expiry);
  EXPECT_THAT(
      h.provider.Notices(),
      ElementsAre("cargo HAL-1 full=true", "cargo-detail HAL-1 40/40 IRON_OREx32 ICE_WATERx8"));
}

TEST(ExtractionTest, CooldownRefusalIsAcceptedOtherRefusalsFail) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  const core::TimePoint expiry = h.clock.Now() + 40s;

  h.game->Answer("ExtractResources", 409, CooldownRefusal(4000, At(expiry)));
  ASSERT_TRUE(peer.Extract(""));
  EXPECT_EQ(peer.CooldownExpiry(), expiry);
  EXPECT_TRUE(h.LoggedMsg("action on cooldown, waiting", R"("remaining_seconds":40)"));

  h.game->Answer("ExtractResources", 409, CooldownRefusal(4228, At(expiry)));
  EXPECT_EQ(peer.Extract("").error().Message(), "extractResources: unexpected API response");
  h.game->Answer("SiphonResources", 400, "{}");
  EXPECT_EQ(peer.Siphon().error().Message(), "siphonResources: unexpected API response");
  h.game->Answer("CreateSurvey", 400, "{}");
  EXPECT_EQ(peer.Survey().error().Message(), "createSurvey: unexpected API response (status 400)");

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {400, CooldownRefusal(4000, At(expiry)), "not a 409 response (status 400)"},
      {409, "not json", "parse cooldown error response: "},
      {409, R"({"error":{"code":"4000"}})", "parse cooldown error response: "},
      {409, CooldownRefusal(4001, At(expiry)), "conflict error code 4001"},
      {409, R"({"error":{"code":4000,"data":{}}})", "conflict error code 4000"},
      {409, R"({"message":"conflict"})", "conflict error code 0"},
  };
  for (const auto& c : cases) {
    auto r = peer.CooldownFromBody(c.status, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error)) << c.body;
  }
}

TEST(ExtractionTest, SurveysAreStoredAndUsedOnce) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  std::vector<std::string> completed;
  runner->SetSurveyCompleteFunc(
      [&](const std::string& ship, const std::string& sig, core::TimePoint exp) {
        completed.push_back(fmt::format("{} {} {}", ship, sig, At(exp)));
      });
  const std::string expires = At(h.clock.Now() + 1h);
  auto survey = [&](const std::string& sig, const std::string& deposits) {
    return fmt::format(
        R"({{"signature":"{}","symbol":"X1-AB12-A1","deposits":[{}],"expiration":"{}","size":"MODERATE"}})",
        sig, deposits, expires);
  };
  h.game->Answer("CreateSurvey", 201,
                 fmt::format(R"({{"data":{{"cooldown":{},"surveys":[{},{},{}]}}}})",
                             CooldownJSON(60, expires), survey("S-1", R"({"symbol":"IRON_ORE"})"),
                             survey("S-2", R"({"symbol":"GOLD_ORE"},{"symbol":"IRON_ORE"})"),
                             survey("S-3", R"({"symbol":"ICE_WATER"})")));
  ASSERT_TRUE(peer.Survey());
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE waypoint_symbol = 'X1-AB12-A1'"), 3);
  EXPECT_THAT(completed, ElementsAre("HAL-1 S-1 " + expires));
  EXPECT_TRUE(h.LoggedMsg("createSurvey: surveys created", R"("count":3,"cooldown_seconds":60)"));

  // A refused survey extraction leaves the survey unused.
  h.game->Answer("ExtractResourcesWithSurvey", 400, R"({"error":{"code":4221}})");
  EXPECT_EQ(peer.Extract("S-2").error().Message(),
            "extractResources: survey extraction unexpected API response");
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE used = 1"), 0);

  const std::string cargo = CargoJSON(5, 40, {{"GOLD_ORE", 5}});
  h.game->Answer("ExtractResourcesWithSurvey", 201,
                 ExtractAnswer("GOLD_ORE", 5, cargo, CooldownJSON(70, At(h.clock.Now() + 70s))));
  ASSERT_TRUE(peer.Extract("S-2"));
  const api::Survey sent = h.game->LastSurvey();
  EXPECT_EQ(sent.signature, "S-2");
  EXPECT_EQ(sent.symbol, "X1-AB12-A1");
  EXPECT_EQ(sent.size, "MODERATE");
  EXPECT_EQ(At(sent.expiration), expires);
  ASSERT_EQ(sent.deposits.size(), 2u);
  EXPECT_EQ(sent.deposits[0].symbol, "GOLD_ORE");
  EXPECT_EQ(sent.deposits[1].symbol, "IRON_ORE");
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE used = 1 AND signature = 'S-2'"), 1);
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM surveys WHERE used = 1"), 1);

  // A used or unknown survey falls back to a plain extraction.
  h.game->Answer("ExtractResources", 201,
                 ExtractAnswer("IRON_ORE", 5, cargo, CooldownJSON(70, At(h.clock.Now() + 70s))));
  ASSERT_TRUE(peer.Extract("S-2"));
  EXPECT_TRUE(h.LoggedMsg("extractResources: survey lookup failed, falling back to plain extract",
                          R"("survey_key":"S-2","error":"survey S-2 not found or expired")"));
  EXPECT_EQ(h.game->CallCount("ExtractResources"), 1u);
}

TEST(ExtractionTest, SiphonSetsCooldownAndReportsCargo) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  runner->SetNavStatus("IN_ORBIT");
  const core::TimePoint expiry = h.clock.Now() + 70s;
  h.game->Answer(
      "SiphonResources", 201,
      fmt::format(
          R"({{"data":{{"siphon":{{"shipSymbol":"HAL-1","yield":{{"symbol":"HYDROCARBON","units":6}}}},"cooldown":{},"cargo":{}}}}})",
          CooldownJSON(70, At(expiry)), CargoJSON(6, 40, {{"HYDROCARBON", 6}})));
  ASSERT_TRUE(peer.Siphon());
  EXPECT_EQ(peer.CooldownExpiry(), expiry);
  EXPECT_THAT(h.provider.Notices(),
              ElementsAre("cargo HAL-1 full=false", "cargo-detail HAL-1 6/40 HYDROCARBONx6"));
  EXPECT_TRUE(h.Logged(R"("symbol":"HYDROCARBON","units":6,"cargo":"6/40","cooldown_seconds":70)"));
}

// ---- trade ----

TEST(TradeTest, PurchaseGoesInBatchesAndStopsAtTheFirstRefusal) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  ASSERT_TRUE(peer.Buy("FUEL", 0));
  EXPECT_TRUE(h.game->Calls().empty());

  // The game sold 9 at 11 although 10 were asked for: the record follows the game.
  h.game->Answer("PurchaseCargo", 201,
                 TradeAnswer("PURCHASE", "FUEL", 9, 11, 90000, CargoJSON(9, 40, {{"FUEL", 9}})));
  h.game->Answer("PurchaseCargo", 400, R"({"error":{"code":4604,"message":"insufficient funds"}})");
  auto r = peer.Buy("FUEL", 25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "buyGood: API rejected purchase (status=400, good=FUEL, units=10)");
  EXPECT_THAT(h.game->Calls(),
              ElementsAre("PurchaseCargo HAL-1 FUEL 10", "PurchaseCargo HAL-1 FUEL 10"));
  EXPECT_THAT(h.provider.Notices(), ElementsAre("buy HAL-1 FUEL 9 99", "credits HAL-1 90000",
                                                "cargo-detail HAL-1 9/40 FUELx9"));
  EXPECT_EQ(
      Count(h,
            "SELECT COUNT(*) FROM trade_history WHERE ship_symbol = 'HAL-1' AND waypoint_symbol = "
            "'X1-AB12-A1' AND trade_symbol = 'FUEL' AND type = 'PURCHASE' AND units = 9 AND "
            "price_per_unit = 11 AND total_price = 99"),
      1);
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM trade_history"), 1);

  for (int i = 0; i < 3; ++i) {
    h.game->Answer(
        "PurchaseCargo", 201,
        TradeAnswer("PURCHASE", "FUEL", 10, 11, 90000, CargoJSON(10, 40, {{"FUEL", 10}})));
  }
  h.game->Answer("PurchaseCargo", 201,
                 TradeAnswer("PURCHASE", "FUEL", 5, 11, 90000, CargoJSON(10, 40, {{"FUEL", 10}})));
  ASSERT_TRUE(peer.Buy("FUEL", 25, 0));  // a batch size of 0 means 10
  const auto calls = h.game->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("PurchaseCargo HAL-1 FUEL 10", "PurchaseCargo HAL-1 FUEL 10",
                          "PurchaseCargo HAL-1 FUEL 5"));

  runner->SetNavStatus("IN_ORBIT");
  EXPECT_EQ(peer.Buy("FUEL", 5).error().Message(),
            "buyGood: ship must be DOCKED (currently IN_ORBIT)");
}

TEST(TradeTest, SaleLargerThanTheTradeVolumeIsSplit) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  market::MarketPrice price{.WaypointSymbol = "X1-AB12-A1",
                            .TradeSymbol = "IRON_ORE",
                            .Type = "IMPORT",
                            .PurchasePrice = 60,
                            .SellPrice = 50,
                            .Supply = "SCARCE",
                            .TradeVolume = 20};
  ASSERT_TRUE(h.markets.UpsertMarketPrices({}, {price}));

  // Without a stored volume the whole amount is offered at once.
  h.game->Answer("SellCargo", 201,
                 TradeAnswer("SELL", "ICE_WATER", 45, 5, 1000, CargoJSON(0, 40, {})));
  ASSERT_TRUE(peer.Sell("ICE_WATER", 45));
  EXPECT_THAT(h.game->Calls(), ElementsAre("SellCargo HAL-1 ICE_WATER 45"));

  h.game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 20, 50, 2000, CargoJSON(25, 40, {{"IRON_ORE", 25}})));
  h.game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 20, 49, 3000, CargoJSON(5, 40, {{"IRON_ORE", 5}})));
  h.game->Answer("SellCargo", 201,
                 TradeAnswer("SELL", "IRON_ORE", 5, 48, 3240, CargoJSON(0, 40, {})));
  ASSERT_TRUE(peer.Sell("IRON_ORE", 45));
  const auto calls = h.game->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()),
              ElementsAre("SellCargo HAL-1 IRON_ORE 20", "SellCargo HAL-1 IRON_ORE 20",
                          "SellCargo HAL-1 IRON_ORE 5"));
  EXPECT_EQ(
      Count(h,
            "SELECT COUNT(*) FROM trade_history WHERE trade_symbol = 'IRON_ORE' AND type = 'SELL'"),
      3);
  EXPECT_EQ(Count(h, "SELECT SUM(total_price) FROM trade_history WHERE trade_symbol = 'IRON_ORE'"),
            1000 + 980 + 240);
  EXPECT_TRUE(h.LoggedMsg(
      "sellGood: sold cargo",
      R"("good":"IRON_ORE","units":5,"price_per_unit":48,"total_profit":240,"credits":3240)"));

  // A refused transaction ends the sale after the ones before it.
  h.game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 20, 50, 4000, CargoJSON(5, 40, {{"IRON_ORE", 5}})));
  h.game->Answer("SellCargo", 400, R"({"error":{"code":4602}})");
  EXPECT_EQ(peer.Sell("IRON_ORE", 25).error().Message(),
            "sellGood: API rejected sell (status=400, good=IRON_ORE, units=5)");
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM trade_history WHERE trade_symbol = 'IRON_ORE'"), 4);
}

TEST(TradeTest, SellAllJettisonsWhatCannotBeSold) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  h.game->Answer("GetMyShip", 200,
                 R"({"data":{"symbol":"HAL-1","cargo":{"capacity":40,"units":0,"inventory":[]}}})");
  ASSERT_TRUE(peer.SellAll());
  EXPECT_TRUE(h.LoggedMsg("sellAllCargo: cargo already empty"));
  EXPECT_TRUE(h.provider.Notices().empty());

  h.game->Answer(
      "GetMyShip", 200,
      fmt::format(R"({{"data":{{"symbol":"HAL-1","cargo":{}}}}})",
                  CargoJSON(35, 40, {{"IRON_ORE", 30}, {"QUARTZ_SAND", 0}, {"ICE_WATER", 5}})));
  h.game->Answer(
      "SellCargo", 201,
      TradeAnswer("SELL", "IRON_ORE", 30, 40, 5000, CargoJSON(5, 40, {{"ICE_WATER", 5}})));
  h.game->Answer("SellCargo", 400, R"({"error":{"code":4602,"message":"not traded here"}})");
  h.game->Answer("Jettison", 200, R"({"data":{"cargo":{"capacity":40,"units":0,"inventory":[]}}})");
  ASSERT_TRUE(peer.SellAll());
  const auto calls = h.game->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()),
              ElementsAre("GetMyShip HAL-1", "SellCargo HAL-1 IRON_ORE 30",
                          "SellCargo HAL-1 ICE_WATER 5", "Jettison HAL-1 ICE_WATER 5"));
  EXPECT_TRUE(
      h.LoggedMsg("sellAllCargo: sold all cargo", R"("items":3,"total_revenue_approx":30)"));
  EXPECT_EQ(h.provider.Notices().back(), "cargo HAL-1 full=false");

  // A failed jettison leaves the item and the sell-all still succeeds.
  h.game->Answer("GetMyShip", 200,
                 fmt::format(R"({{"data":{{"symbol":"HAL-1","cargo":{}}}}})",
                             CargoJSON(5, 40, {{"ICE_WATER", 5}})));
  h.game->Answer("SellCargo", 400, "{}");
  ASSERT_TRUE(peer.SellAll());
  EXPECT_TRUE(h.LoggedMsg("sellAllCargo: jettison also failed"));

  h.game->Answer("GetMyShip", 404, "{}");
  EXPECT_EQ(peer.SellAll().error().Message(), "sellAllCargo: unexpected get-ship response");
}

TEST(TradeTest, MarketScanStoresPricesAndNotifies) {
  RunnerHarness h;
  auto runner = h.MakeRunner();
  RunnerPeer peer(*runner);
  h.game->Answer("GetMarket", 200,
                 R"({"data":{"symbol":"X1-AB12-A1","exports":[],"imports":[],"exchange":[]}})");
  ASSERT_TRUE(peer.ScanMarket());
  EXPECT_TRUE(h.Logged("fetchAndPersistMarket: no trade goods data (ship not present?)"));
  h.game->Answer("GetMarket", 404, R"({"error":{"code":404}})");
  ASSERT_TRUE(peer.ScanMarket());
  EXPECT_TRUE(
      h.Logged("fetchAndPersistMarket: no market data (waypoint may not be a marketplace)"));
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM market_prices"), 0);

  h.game->Answer("GetMarket", 200, R"({"data":{"symbol":"X1-AB12-A1","tradeGoods":[
      {"symbol":"FUEL","type":"EXCHANGE","tradeVolume":100,"supply":"ABUNDANT","purchasePrice":72,"sellPrice":68},
      {"symbol":"IRON_ORE","type":"IMPORT","tradeVolume":20,"supply":"SCARCE","activity":"STRONG","purchasePrice":60,"sellPrice":55}]}})");
  runner->SetCurrentAction(Action{.Type = kActionGetMarket});
  ASSERT_TRUE(peer.HandleActing());
  EXPECT_EQ(h.game->Calls().back(), "GetMarket X1-AB12 X1-AB12-A1");
  EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM market_prices WHERE waypoint_symbol = 'X1-AB12-A1'"), 2);
  EXPECT_EQ(Count(h, "SELECT trade_volume FROM market_prices WHERE trade_symbol = 'IRON_ORE'"), 20);
  EXPECT_THAT(h.provider.Notices(), ElementsAre("market HAL-1 X1-AB12-A1"));
  EXPECT_TRUE(h.LoggedMsg("fetchAndPersistMarket: market scanned",
                          R"("waypoint":"X1-AB12-A1","goods_count":2)"));
}

}  // namespace
}  // namespace ship
