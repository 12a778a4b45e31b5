/*
 * Checks the time texts in both directions against fixed instants, chiefly where digits could be
 * lost or the nanosecond count could overflow. The accepted and refused texts are tables, so a new
 * case is one more row.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(TimeTextTest, FormatDropsTrailingFractionZeros) {
  TimePoint base(1772366405s);  // 2026-03-01T12:00:05Z
  EXPECT_EQ(FormatRFC3339(base), "2026-03-01T12:00:05Z");
  EXPECT_EQ(FormatRFC3339(base + 250ms), "2026-03-01T12:00:05.25Z");
  EXPECT_EQ(FormatRFC3339(base + 1ns), "2026-03-01T12:00:05.000000001Z");
  EXPECT_EQ(FormatRFC3339(TimePoint(-1s)), "1969-12-31T23:59:59Z");
}

// Every row is the same second written differently, some with a fraction added. In the -04:30 row,
// 07:30:05.1 plus four and a half hours gives 12:00:05.1 UTC.
TEST(TimeTextTest, ParseAcceptsFractionsAndOffsets) {
  struct Case {
    const char* Text;
    TimePoint Want;
  };
  TimePoint base(1772366405s);
  const Case cases[] = {
      {"2026-03-01T12:00:05Z", base},
      {"2026-03-01T12:00:05.5Z", base + 500ms},
      {"2026-03-01T12:00:05.123456789Z", base + 123456789ns},
      {"2026-03-01T14:00:05+02:00", base},
      {"2026-03-01T07:30:05.1-04:30", base + 100ms},
      {"2026-03-01t12:00:05z", base},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.Text);
    ASSERT_TRUE(got.has_value()) << c.Text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Text;
  }
}

TEST(TimeTextTest, ParseRejectsMalformedTexts) {
  const char* bad[] = {
      "",
      "2026-03-01",
      "2026-03-01T12:00:05",              // no zone
      "2026-03-01 12:00:05Z",             // space separator
      "2026-02-30T12:00:05Z",             // no such day
      "2026-03-01T24:00:05Z",             // hour out of range
      "2026-03-01T12:00:05.Z",            // empty fraction
      "2026-03-01T12:00:05.1234567890Z",  // ten digits
      "2026-03-01T12:00:05+0200",         // offset without colon
      "2026-03-01T12:00:05Zjunk",
      // Beyond what a TimePoint holds: reading them overflowed the nanosecond count.
      "2262-04-11T23:47:16.854775808Z",
      "3000-01-01T00:00:00Z",
      "1677-09-21T00:12:43.145224191Z",
      "0000-01-01T00:00:00+23:59",
  };
  for (const char* text : bad) {
    auto got = ParseRFC3339(text);
    EXPECT_FALSE(got.has_value()) << text;
    if (!got) {
      // rfind from position 0 can match only at the start, so this tests for the prefix.
      EXPECT_EQ(got.error().Message().rfind("parse time \"", 0), 0u) << text;
    }
  }
}

// These texts lie one nanosecond inside the limits; the rejected list above holds their
// neighbours, ending in 808 and 191.
TEST(TimeTextTest, ParseReachesBothEndsOfTheRange) {
  EXPECT_EQ(*ParseRFC3339("2262-04-11T23:47:16.854775807Z"), TimePoint::max());
  EXPECT_EQ(*ParseRFC3339("1677-09-21T00:12:43.145224192Z"), TimePoint::min());
  // Second -1 plus 5 ns: the fraction counts forward from the second, not away from the epoch.
  EXPECT_EQ(*ParseRFC3339("1969-12-31T23:59:59.000000005Z"), TimePoint(-999999995ns));
  // A full second of nanos is refused, not carried over into second 0.
  EXPECT_EQ(TimeFromUnix(-1, 1'000'000'000), std::nullopt);
}

// All nine fraction digits are nonzero, so dropping any of them would show.
TEST(TimeTextTest, RoundTripsThroughBothForms) {
  TimePoint t(1772366405s + 987654321ns);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339(t)), t);
  // The local text names its own offset, so the test need not fix the machine's zone.
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Local(t)), t);
}

}  // namespace
}  // namespace core
