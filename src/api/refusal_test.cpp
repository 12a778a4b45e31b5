/*
 * Checks the refusal readers against tables of bodies, one row per rule. The rows set a JSON
 * member against the same digits elsewhere in the text, and cover bodies that are malformed,
 * incomplete or nested too deep. Each loop adds a trace for its row, so a failure shows which body
 * caused it.
 */
#include "api/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/time_text.h"

namespace api {
namespace {

using ::testing::StartsWith;

// The game's cooldown refusal, with the given code and expiry.
std::string CooldownBody(int code, const std::string& expiration) {
  // The code is written as a JSON number, and remainingSeconds is fixed at 40, the figure the
  // cooldown test expects back.
  return R"({"error":{"code":)" + std::to_string(code) +
         R"(,"message":"cooling down","data":{"cooldown":{"shipSymbol":"HAL-1",)"
         R"("totalSeconds":70,"remainingSeconds":40,"expiration":")" +
         expiration + R"("}}}})";
}

TEST(RefusalCodeTest, TheCodeMemberDecidesAndTheTextOnlyWhenThereIsNone) {
  struct Case {
    const char* Name;
    std::string Body;
    int Code;
    bool Has;
  };
  // Code is what the test asks about, not always what the body holds. In the "digits in the
  // message" row the body has 4000 and its message contains 4204 inside "42040"; the answer must
  // be false because the code member decides.
  const std::vector<Case> cases = {
      {"code member", R"({"error":{"code":4204,"message":"already there"}})", 4204, true},
      {"other code member", R"({"error":{"code":4203,"message":"no fuel"}})", 4204, false},
      // The digits elsewhere in a body that has its code are not the refusal.
      {"digits in the message", R"({"error":{"code":4000,"message":"42040 units"}})", 4204, false},
      {"digits in a symbol", R"({"error":{"code":4236,"data":{"ship":"X-4107"}}})", 4107, false},
      {"digits in the data", R"({"error":{"code":4214,"data":{"secondsToArrival":4204}}})", 4204,
       false},
      {"digits in a request id", R"({"error":{"code":401,"requestId":"a4102b"}})", 4102, false},
      // Without an integer code the text is searched.
      {"not JSON", "upstream said 4204", 4204, true},
      {"not JSON, other digits", "upstream said 4203", 4204, false},
      {"JSON without a code", R"({"message":"4107 token reset"})", 4107, true},
      {"code as text", R"({"error":{"code":"4204"}})", 4204, true},
      {"empty body", "", 4204, false},
      // Too deep to parse safely: read as text like any other body without a code.
      {"nested too deep", std::string(1 << 20, '[') + "4107", 4107, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(HasRefusalCode(c.Body, c.Code), c.Has);
  }
  EXPECT_EQ(RefusalCode(R"({"error":{"code":4214}})"), 4214);
  // A bare 4214 is valid JSON but not an object, so there is no error member to step into and
  // RefusalCode does not search the text.
  EXPECT_EQ(RefusalCode("4214"), std::nullopt);
}

TEST(RefusalCodeTest, SecondsToArrivalPrefersTheDataMember) {
  struct Case {
    const char* Name;
    std::string Body;
    std::optional<int64_t> Seconds;
  };
  // The second row puts 99 right after the key in the message, so a text search would return 99
  // where the member gives 4214. The negative row must give nothing, not the 5 that a text search
  // would find.
  const std::vector<Case> cases = {
      {"data member", R"({"error":{"code":4214,"data":{"secondsToArrival":37}}})", 37},
      {"data member with digits in the message",
       R"({"error":{"code":4214,"message":"secondsToArrival 99","data":{"secondsToArrival":4214}}})",
       4214},
      {"text only", R"(in transit, "secondsToArrival": 12 left)", 12},
      {"key without digits", R"({"error":{"code":4214,"message":"secondsToArrival unknown"}})",
       std::nullopt},
      {"no key", R"({"error":{"code":4214}})", std::nullopt},
      {"digits too large", "secondsToArrival 99999999999999999999999", std::nullopt},
      {"negative member", R"({"error":{"data":{"secondsToArrival":-5}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SecondsToArrival(c.Body), c.Seconds);
  }
}

TEST(ReadCooldownRefusalTest, ReadsOnlyTheGamesCooldownRefusal) {
  const std::string expiry = "2026-03-01T12:00:40Z";
  struct Case {
    int Status;
    std::string Body;
    std::string Error;  // empty: read as a refusal expiring at `expiry` with 40 s left
  };
  // The rows follow the order of checks in ReadCooldownRefusal: status, then parsing and member
  // types, then code and expiry. With empty data the code is right but no expiry was read, hence
  // "conflict error code 4000". With no error object the code keeps its initial 0.
  const std::vector<Case> cases = {
      {409, CooldownBody(4000, expiry), ""},
      {400, CooldownBody(4000, expiry), "not a 409 response (status 400)"},
      {409, "not json", "parse cooldown error response: "},
      {409, R"({"error":{"code":"4000"}})", "parse cooldown error response: "},
      {409, CooldownBody(4000, "soon"), "parse cooldown error response: "},
      {409, CooldownBody(4001, expiry), "conflict error code 4001"},
      {409, R"({"error":{"code":4000,"data":{}}})", "conflict error code 4000"},
      {409, R"({"message":"conflict"})", "conflict error code 0"},
      {409, std::string(1 << 20, '['),
       "parse cooldown error response: JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one row's body is 1,048,576 brackets long.
    SCOPED_TRACE(c.Body.substr(0, 80));
    auto r = ReadCooldownRefusal(c.Status, c.Body);
    if (c.Error.empty()) {
      // ASSERT ends the test on failure, so the result is dereferenced below only when it holds a
      // refusal.
      ASSERT_TRUE(r) << r.error().Message();
      // Formatting the parsed time back to text must reproduce the input exactly, which checks the
      // value without building a TimePoint by hand.
      EXPECT_EQ(core::FormatRFC3339(r->Expiration), expiry);
      EXPECT_EQ(r->RemainingSeconds, 40);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the parse errors go on with detail from the parser
      // that the rows leave out.
      EXPECT_THAT(r.error().Message(), StartsWith(c.Error));
    }
  }
}

}  // namespace
}  // namespace api
