/*
 * Exercises Decode through its public interface with literal answer texts. One full ship checks
 * that values land in the right fields, and smaller bodies check defaults, wide integers and
 * optional times. A table of bad bodies then checks that decoding fails and that the message names
 * the failing member. Most cases use the ship shape because it nests records, arrays and optionals
 * deeply enough to reach most kinds of reader.
 */
#include "api/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time_text.h"

namespace api {
namespace {

using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so it is meant only for literals known to be valid
// times.
core::TimePoint Time(const char* text) { return *core::ParseRFC3339(text); }

// Some members here have no field in the records, such as "description" and "requirements", so the
// fixture also shows that unknown members are ignored. Others are left out on purpose: the module
// has no "range" and the cooldown no "expiration", which must come out as nullopt.
constexpr const char* kShip = R"({"data": {
  "symbol": "HAL-1",
  "registration": {"name": "HAL-1", "factionSymbol": "COSMIC", "role": "COMMAND"},
  "nav": {"systemSymbol": "X1-AB12", "waypointSymbol": "X1-AB12-C3",
          "route": {"destination": {"symbol": "X1-AB12-C3", "type": "MOON",
                                    "systemSymbol": "X1-AB12", "x": -12, "y": 40},
                    "origin": {"symbol": "X1-AB12-A1", "type": "PLANET",
                               "systemSymbol": "X1-AB12", "x": 3, "y": 4},
                    "departureTime": "2026-03-01T12:00:00Z",
                    "arrival": "2026-03-01T12:01:05.250+01:00"},
          "status": "IN_TRANSIT", "flightMode": "CRUISE"},
  "crew": {"current": 57, "required": 57, "capacity": 80, "morale": 100, "wages": 0,
           "rotation": "STRICT"},
  "frame": {"symbol": "FRAME_FRIGATE", "name": "Frigate", "description": "unread",
            "condition": 1, "integrity": 0.75, "quality": 4, "moduleSlots": 8,
            "mountingPoints": 5, "fuelCapacity": 400,
            "requirements": {"power": 8, "crew": 25}},
  "reactor": {"symbol": "REACTOR_FISSION_I", "name": "Fission", "condition": 1,
              "integrity": 1, "quality": 5, "powerOutput": 31, "requirements": {"crew": 8}},
  "engine": {"symbol": "ENGINE_ION_DRIVE_II", "name": "Ion", "condition": 1, "integrity": 1,
             "quality": 5, "speed": 30, "requirements": {"power": 6, "crew": 8}},
  "modules": [{"symbol": "MODULE_CARGO_HOLD_II", "name": "Hold", "capacity": 40,
               "requirements": {"slots": 2}}],
  "mounts": [{"symbol": "MOUNT_MINING_LASER_II", "name": "Laser", "strength": 5,
              "deposits": ["IRON_ORE", "COPPER_ORE"], "requirements": {}}],
  "cargo": {"capacity": 40, "units": 7,
            "inventory": [{"symbol": "IRON_ORE", "name": "Iron ore", "description": "x",
                           "units": 7}]},
  "cooldown": {"shipSymbol": "HAL-1", "totalSeconds": 0, "remainingSeconds": 0},
  "fuel": {"current": 310, "capacity": 400,
           "consumed": {"amount": 90, "timestamp": "2026-03-01T12:00:00Z"}}
}})";

TEST(DecodeTest, ShipWithEveryReadMember) {
  auto got = Decode<DataOf<Ship>>(kShip);
  // Stops the test on failure, because the lines below reach into the decoded value.
  ASSERT_TRUE(got) << got.error().Message();
  const Ship& s = got->Data;
  EXPECT_EQ(s.Symbol, "HAL-1");
  EXPECT_EQ(s.Registration.Role, "COMMAND");
  EXPECT_EQ(s.Nav.WaypointSymbol, "X1-AB12-C3");
  EXPECT_EQ(s.Nav.Status, "IN_TRANSIT");
  EXPECT_EQ(s.Nav.FlightMode, "CRUISE");
  EXPECT_EQ(s.Nav.Route.Destination.Symbol, "X1-AB12-C3");
  // A negative coordinate goes through the signed branch of the integer reader.
  EXPECT_EQ(s.Nav.Route.Destination.X, -12);
  // The fixture gives 12:01:05.250 at offset +01:00, which is 11:01:05.25 in UTC, so this checks
  // both the offset and the fraction. The result lies before the departure time; the decoder does
  // not compare the two.
  EXPECT_EQ(s.Nav.Route.Arrival, Time("2026-03-01T11:01:05.25Z"));
  EXPECT_EQ(s.Frame.Symbol, "FRAME_FRIGATE");
  EXPECT_EQ(s.Frame.FuelCapacity, 400);
  EXPECT_DOUBLE_EQ(s.Frame.Integrity, 0.75);
  EXPECT_EQ(s.Engine.Speed, 30);
  // The size is asserted before indexing, so a missing element fails the test instead of reading
  // past the end.
  ASSERT_EQ(s.Modules.size(), 1u);
  // Comparing the optional with a plain number also requires it to hold a value.
  EXPECT_EQ(s.Modules[0].Capacity, 40);
  EXPECT_EQ(s.Modules[0].Range, std::nullopt);
  ASSERT_EQ(s.Mounts.size(), 1u);
  EXPECT_EQ(s.Mounts[0].Symbol, "MOUNT_MINING_LASER_II");
  EXPECT_EQ(s.Mounts[0].Deposits, (std::vector<std::string>{"IRON_ORE", "COPPER_ORE"}));
  EXPECT_EQ(s.Cargo.Units, 7);
  ASSERT_EQ(s.Cargo.Inventory.size(), 1u);
  EXPECT_EQ(s.Cargo.Inventory[0].Symbol, "IRON_ORE");
  EXPECT_EQ(s.Cooldown.Expiration, std::nullopt);
  EXPECT_EQ(s.Fuel.Current, 310);
  EXPECT_EQ(s.Fuel.Capacity, 400);
  ASSERT_TRUE(s.Fuel.Consumed);
  EXPECT_EQ(s.Fuel.Consumed->Amount, 90);
}

// Covers null for a nested record, an optional and a vector, and also members that are absent
// altogether, such as "fuel".
TEST(DecodeTest, AbsentAndNullMembersTakeTheirEmptyValue) {
  auto got = Decode<DataOf<Ship>>(R"({"data": {"symbol": "HAL-2", "nav": null,
      "cooldown": {"expiration": null}, "mounts": null}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Data.Symbol, "HAL-2");
  EXPECT_EQ(got->Data.Nav.WaypointSymbol, "");
  // Null for "nav" leaves the whole nested record untouched, so even the arrival two levels down
  // is the default time point.
  EXPECT_EQ(got->Data.Nav.Route.Arrival, core::TimePoint{});
  EXPECT_EQ(got->Data.Cooldown.Expiration, std::nullopt);
  EXPECT_TRUE(got->Data.Mounts.empty());
  EXPECT_EQ(got->Data.Fuel.Consumed, std::nullopt);

  // An empty object is a valid page: no items, and a total of 0 from the default Meta.
  auto empty = Decode<PageOf<Waypoint>>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Data.empty());
  EXPECT_EQ(empty->Meta.Total, 0);
}

TEST(DecodeTest, SixtyFourBitCreditsAndOptionalTimes) {
  auto agent = Decode<DataOf<Agent>>(
      R"({"data": {"symbol": "HAL", "credits": 9007199254740993, "shipCount": 2}})");
  ASSERT_TRUE(agent);
  // This is 2^53 + 1, the first whole number a double cannot hold. Had the value passed through a
  // double, it would come back as 9007199254740992.
  EXPECT_EQ(agent->Data.Credits, 9007199254740993);
  EXPECT_EQ(agent->Data.AccountID, std::nullopt);

  auto survey = Decode<DataOf<SurveyData>>(R"({"data": {
      "cooldown": {"shipSymbol": "HAL-1", "totalSeconds": 70, "remainingSeconds": 70,
                   "expiration": "2026-03-01T12:01:10Z"},
      "surveys": [{"signature": "X1-AB12-C3-5F1A", "symbol": "X1-AB12-C3", "size": "SMALL",
                   "deposits": [{"symbol": "IRON_ORE"}],
                   "expiration": "2026-03-01T12:30:00.123456789Z"}]}})");
  ASSERT_TRUE(survey) << survey.error().Message();
  EXPECT_EQ(survey->Data.Cooldown.Expiration, Time("2026-03-01T12:01:10Z"));
  ASSERT_EQ(survey->Data.Surveys.size(), 1u);
  EXPECT_EQ(survey->Data.Surveys[0].Deposits[0].Symbol, "IRON_ORE");
  // Formatting the time back to text shows that all nine fractional digits survive.
  EXPECT_EQ(core::FormatRFC3339(survey->Data.Surveys[0].Expiration),
            "2026-03-01T12:30:00.123456789Z");
}

// The integer cases each fail for their own reason: "310" is text, 1.5 has a fraction, 1e2 is
// whole but its exponent makes the parser store a floating-point number, and 3000000000 is above
// the int maximum of 2147483647. In the inventory case the first element is good, so the expected
// index 1 shows that the path names the element that failed. The last case is also unfinished
// JSON, yet the depth error is expected, which fixes the order of the two checks in Decode.
TEST(DecodeTest, WrongTypesAndBadTimesFailTheWholeDecode) {
  struct Case {
    // An owning string, since the deeply nested body is built at run time.
    std::string JSON;
    const char* Error;  // a part of the expected error text
  } cases[] = {
      {R"({"data": {"nav": {"route": {"arrival": "soon"}}}})",
       "data.nav.route.arrival: parse time"},
      {R"({"data": {"nav": {"route": {"arrival": 1700000000}}}})", "data.nav.route.arrival"},
      {R"({"data": {"fuel": {"current": "310"}}})", "data.fuel.current: cannot decode string"},
      {R"({"data": {"fuel": {"current": 1.5}}})", "data.fuel.current"},
      {R"({"data": {"fuel": {"current": 1e2}}})", "data.fuel.current"},
      {R"({"data": {"fuel": {"current": 3000000000}}})", "data.fuel.current"},
      {R"({"data": {"cargo": {"inventory": {}}}})", "data.cargo.inventory: cannot decode object"},
      {R"({"data": {"cargo": {"inventory": [{"units": 1}, {"units": true}]}}})",
       "data.cargo.inventory[1].units"},
      {R"({"data": {"mounts": [{"deposits": ["A", 7]}]}})", "data.mounts[0].deposits[1]"},
      {R"({"data": "HAL-1"})", "data: cannot decode string as object"},
      {R"([1, 2])", "cannot decode array as object"},
      {R"({"data": )", "invalid JSON"},
      // Deep enough to overflow the JSON parser's stack, were it handed to it.
      {"{\"data\": " + std::string(1 << 20, '['), "JSON nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    // All cases decode as a ship, so a path in the table must follow the ship's members.
    auto got = Decode<DataOf<Ship>>(c.JSON);
    // The error may be read only after a failed decode, so this asserts; an unexpected success
    // ends the loop and skips the remaining cases. Only the first 80 characters are printed
    // because one body is over a megabyte long.
    ASSERT_FALSE(got) << c.JSON.substr(0, 80);
    // Matches a part of the message, so the time parser's exact wording after "parse time" can
    // change without breaking the test.
    EXPECT_THAT(got.error().Message(), HasSubstr(c.Error)) << c.JSON.substr(0, 80);
  }
}

}  // namespace
}  // namespace api
