/*
 * Table-driven tests for ship validation: one test pins the exact error list ValidateShipResponse
 * returns, the other pins what CheckAndPauseShip logs, returns and pauses. Table rows start from a
 * healthy ship and change only the readings under test, so an unexpected error points at that
 * change. A manual clock fixed at kNow makes the cooldown limits exact, and in the second test a
 * recording pauser and an in-memory log capture the side effects. The second test also compares
 * its result with ValidateShipResponse, so the two functions must agree on the errors.
 */
#include "validation/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time_text.h"
#include "obs/testing/memory_output.h"

namespace validation {

using namespace std::chrono_literals;
using core::TimePoint;

// Readable failure messages for the tables below.
void PrintTo(const ValidationError& e, std::ostream* os) {
  *os << "{" << e.ShipID << ", " << e.Field << ", ";
  // Value holds either an integer reading or a time, so once the integer case is ruled out,
  // std::get cannot throw for a variant that holds a value.
  if (const auto* i = std::get_if<int64_t>(&e.Value)) {
    *os << *i;
  } else {
    *os << core::FormatRFC3339(std::get<TimePoint>(e.Value));
  }
  *os << ", " << e.Reason << "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Cooldown cases are offsets from this instant, which lets them land exactly on a limit.
const TimePoint kNow{1772366400s};

// A ship with nothing wrong: half a tank, room in the hold, no cooldown.
ShipData Healthy() {
  ShipData ship;
  ship.Symbol = "HAL-1";
  // Current fuel first, then capacity.
  ship.Fuel = {50, 100};
  // Capacity, reported units, then the items; here 25 + 15 matches the reported 40.
  ship.Cargo = {60, 40, {{"IRON_ORE", 25}, {"COPPER_ORE", 15}}};
  return ship;
}

// Builds a fresh healthy ship on each call and lets the callback edit it, so no case can leak
// changes into another.
template <class F>
ShipData With(F change) {
  ShipData ship = Healthy();
  change(ship);
  return ship;
}

// Expected error for the ship built by Healthy(); the ID must match the Symbol set there or the
// comparisons fail.
ValidationError Err(std::string field, std::variant<int64_t, TimePoint> value, std::string reason) {
  return {"HAL-1", std::move(field), value, std::move(reason)};
}

struct ValidateCase {
  std::string Name;
  ShipData Ship;
  std::vector<ValidationError> Want;
};

// Want is compared as a whole vector, so a missing, extra or reordered error fails the case, and
// an empty Want means the ship must pass.
TEST(ValidateShipResponseTest, ReportsEachFailedCheckInOrder) {
  const std::vector<ValidateCase> cases = {
      {"healthy ship", Healthy(), {}},
      {"empty tank",
       With([](ShipData& s) {
         s.Fuel = {0, 100};
       }),
       {}},
      {"full tank",
       With([](ShipData& s) {
         s.Fuel = {100, 100};
       }),
       {}},
      {"fuel above capacity",
       With([](ShipData& s) {
         s.Fuel = {120, 100};
       }),
       {Err("fuel.current", 120, "fuel exceeds capacity")}},
      {"negative fuel",
       With([](ShipData& s) {
         s.Fuel = {-5, 100};
       }),
       {Err("fuel.current", -5, "negative fuel")}},
      {"negative fuel in a negative tank",
       With([](ShipData& s) {
         // The two fuel checks are independent: -5 is below zero and also above -10, so both
         // errors are expected, the sign error first.
         s.Fuel = {-5, -10};
       }),
       {Err("fuel.current", -5, "negative fuel"),
        Err("fuel.current", -5, "fuel exceeds capacity")}},
      {"items over the hold, value is the item sum",
       With([](ShipData& s) {
         // 30 + 50 = 80 exceeds the capacity of 60, although the reported 10 units would fit.
         s.Cargo = {60, 10, {{"IRON_ORE", 30}, {"ICE_WATER", 50}}};
       }),
       {Err("cargo.inventory", 80, "cargo units exceed capacity")}},
      {"reported units are not compared", With([](ShipData& s) { s.Cargo.Units = 999; }), {}},
      {"items exactly filling the hold",
       With([](ShipData& s) {
         // 30 + 30 equals the capacity of 60, and only a sum above it is an error.
         s.Cargo = {60, 60, {{"IRON_ORE", 30}, {"ICE_WATER", 30}}};
       }),
       {}},
      {"cooldown 4 minutes past",
       With([](ShipData& s) { s.CooldownExpiration = kNow - 4min; }),
       {}},
      {"cooldown exactly 5 minutes past",
       With([](ShipData& s) { s.CooldownExpiration = kNow - 5min; }),
       {}},
      {"cooldown 6 minutes past",
       With([](ShipData& s) { s.CooldownExpiration = kNow - 6min; }),
       {Err("cooldown.expiration", kNow - 6min, "cooldown in past beyond tolerance")}},
      {"cooldown 23 hours ahead", With([](ShipData& s) { s.CooldownExpiration = kNow + 23h; }), {}},
      {"cooldown exactly 24 hours ahead",
       With([](ShipData& s) { s.CooldownExpiration = kNow + 24h; }),
       {}},
      {"cooldown 25 hours ahead",
       With([](ShipData& s) { s.CooldownExpiration = kNow + 25h; }),
       {Err("cooldown.expiration", kNow + 25h, "cooldown impossibly far in future")}},
      {"everything wrong at once",
       With([](ShipData& s) {
         // One failure per group fixes the order across groups: fuel, cargo, cooldown.
         s.Fuel = {-5, 100};
         s.Cargo = {10, 0, {{"IRON_ORE", 11}}};
         s.CooldownExpiration = kNow - 1h;
       }),
       {Err("fuel.current", -5, "negative fuel"),
        Err("cargo.inventory", 11, "cargo units exceed capacity"),
        Err("cooldown.expiration", kNow - 1h, "cooldown in past beyond tolerance")}},
  };
  core::ManualClock clock(kNow);
  for (const auto& c : cases) {
    // Adds the case name to a failure, since every row shares the same assertion line.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ValidateShipResponse(c.Ship, clock), c.Want);
  }
}

// Records every pause it is asked for.
class RecordingPauser final : public ShipPauser {
 public:
  void PauseShip(const std::string& ship_symbol, const std::string& reason) override {
    // Keeps repeated calls as separate entries, so pausing twice would show up in the comparison.
    pauses.emplace_back(ship_symbol, reason);
  }
  std::vector<std::pair<std::string, std::string>> pauses;
};

using Pauses = std::vector<std::pair<std::string, std::string>>;

// One row for CheckAndPauseShip. WantErrors counts logged-only quirks too, so it can exceed what
// WantPauses suggests; NotLog lists text that must be absent from the whole log.
struct CheckCase {
  std::string Name;
  ShipData Ship;
  Pauses WantPauses;
  size_t WantErrors;
  std::vector<std::string> WantLog;  // fragments of the log text
  std::vector<std::string> NotLog;
};

TEST(CheckAndPauseShipTest, LogsEveryErrorAndPausesOnceOnHardOnes) {
  // Begins at the level key, so whatever precedes it in the record is not pinned, but key order
  // and the closing brace are.
  const std::string quirk =
      R"("level":"WARN","msg":"validation anomaly (API quirk) — clamping, not pausing",)"
      R"("ship":"HAL-1","field":"fuel.current","value":120,"capacity":100,)"
      R"("reason":"fuel exceeds capacity"})";
  // Left open at the end so it can serve as a prefix for a full record or, in NotLog, rule out any
  // such record.
  const std::string failed = R"("level":"ERROR","msg":"validation failed")";
  const std::vector<CheckCase> cases = {
      {"healthy ship", Healthy(), {}, 0, {}, {"validation"}},
      {"fuel quirk is only logged",
       With([](ShipData& s) {
         // 120 over 100 is still returned as an error, yet it must cause neither a pause nor an
         // ERROR record.
         s.Fuel = {120, 100};
       }),
       {},
       1,
       {quirk},
       {failed}},
      {"negative fuel pauses",
       With([](ShipData& s) {
         s.Fuel = {-5, 100};
       }),
       {{"HAL-1", "negative fuel"}},
       1,
       {failed + R"(,"ship":"HAL-1","field":"fuel.current","value":-5,"reason":"negative fuel"})"},
       {"quirk"}},
      {"two hard errors pause once with both reasons",
       With([](ShipData& s) {
         s.Fuel = {-5, 100};
         // The item sum is 80 against 60, giving a second hard error; both reasons are joined with
         // a comma in check order and passed in a single pause.
         s.Cargo = {60, 0, {{"IRON_ORE", 30}, {"ICE_WATER", 50}}};
       }),
       {{"HAL-1", "negative fuel, cargo units exceed capacity"}},
       2,
       {R"("field":"fuel.current","value":-5,"reason":"negative fuel"})",
        R"("field":"cargo.inventory","value":80,"reason":"cargo units exceed capacity"})"},
       {}},
      {"quirk stays out of the pause reason",
       With([](ShipData& s) {
         s.Fuel = {120, 100};
         // Adds a hard error beside the quirk: two errors come back, but the pause reason names
         // only the cooldown.
         s.CooldownExpiration = kNow + 25h;
       }),
       {{"HAL-1", "cooldown impossibly far in future"}},
       2,
       {quirk, failed + R"(,"ship":"HAL-1","field":"cooldown.expiration","value":")" +
                   core::FormatRFC3339Local(kNow + 25h) + R"(",)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    core::ManualClock clock(kNow);
    // Shared with the logger so the text can be read after the call, and created per case so
    // earlier records cannot satisfy or break the fragment checks.
    auto out = std::make_shared<obs::MemoryOutput>();
    RecordingPauser pauser;
    auto errors = CheckAndPauseShip(c.Ship, pauser, clock, obs::MemoryLogger(out));
    EXPECT_EQ(errors, ValidateShipResponse(c.Ship, clock));
    EXPECT_EQ(errors.size(), c.WantErrors);
    EXPECT_EQ(pauser.pauses, c.WantPauses);
    for (const auto& fragment : c.WantLog) EXPECT_THAT(out->Text(), HasSubstr(fragment));
    for (const auto& fragment : c.NotLog) EXPECT_THAT(out->Text(), Not(HasSubstr(fragment)));
  }
}

}  // namespace
}  // namespace validation
