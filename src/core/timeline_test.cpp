/*
 * Pins down the timeline's text form, its conversions, and the clock built on them. The first
 * tests work on plain values: text is parsed, formatted back and converted, with no clock or
 * thread involved. The fixture tests then put a TimelineClock over a ManualClock and let a second
 * thread sleep while the test thread moves real time. Those tests depend on an order: wait until
 * the sleeper is registered, then advance or stop, then join before reading the result.
 */
#include "core/timeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/time_text.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
TimePoint At(const char* text) { return *ParseRFC3339(text); }

TEST(TimelineTest, ParsesTheOneLineForm) {
  struct Case {
    const char* Text;
    const char* VirtualStart;
    const char* RealStart;
    double Rate;
  };
  // The second case changes the item order and uses a fractional second. The third adds blanks, an
  // exponent (1e3 is 1000) and a zone offset: 02:00 at +02:00 is 00:00 UTC.
  const Case cases[] = {
      {"virtual=2026-01-01T00:00:00Z,real=2026-12-14T12:00:00.000Z,rate=30", "2026-01-01T00:00:00Z",
       "2026-12-14T12:00:00Z", 30},
      {"rate=0.5,real=2026-12-14T12:00:00.25Z,virtual=2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
       "2026-12-14T12:00:00.25Z", 0.5},
      {" virtual = 2026-01-01T02:00:00+02:00 , real=2026-12-14T12:00:00Z, rate=1e3 ",
       "2026-01-01T00:00:00Z", "2026-12-14T12:00:00Z", 1000},
  };
  for (const Case& c : cases) {
    Result<Timeline> t = ParseTimeline(c.Text);
    // ASSERT rather than EXPECT: the lines below dereference the result, which holds no timeline
    // after an error.
    ASSERT_TRUE(t.has_value()) << c.Text << ": " << t.error().Message();
    EXPECT_EQ(t->VirtualStart(), At(c.VirtualStart)) << c.Text;
    EXPECT_EQ(t->RealStart(), At(c.RealStart)) << c.Text;
    EXPECT_EQ(t->Rate(), c.Rate) << c.Text;
  }
}

TEST(TimelineTest, RefusesEveryMalformedDescriptionSayingWhy) {
  struct Case {
    const char* Text;
    const char* Reason;  // part of the error text
  };
  const char* v = "virtual=2026-01-01T00:00:00Z";
  const char* r = "real=2026-12-14T12:00:00Z";
  // A valid start, so each case that extends it goes wrong only in what follows.
  const std::string vr = std::string(v) + "," + r;
  // Matched by position with the reasons below: insert, remove or move entries in both lists
  // together.
  const std::string cases_text[] = {
      "",
      "   ",
      vr,
      std::string(v) + ",rate=2",
      std::string(r) + ",rate=2",
      vr + ",rate=2,",
      vr + ",,rate=2",
      vr + ",rate",
      vr + ",rate=",
      vr + ",rate=0",
      vr + ",rate=-3",
      vr + ",rate=fast",
      vr + ",rate=2x",
      vr + ",rate=inf",
      vr + ",rate=nan",
      vr + ",rate=2,rate=3",
      vr + ",rate=2," + v,
      vr + ",rate=2,speed=3",
      "virtual=2026-01-01,real=2026-12-14T12:00:00Z,rate=2",
      "virtual=2026-01-01T00:00:00Z,real=2026-02-30T12:00:00Z,rate=2",
      "virtual=2026-01-01T00:00:00,real=2026-12-14T12:00:00Z,rate=2",
  };
  const char* reasons[] = {
      "empty description",
      "empty description",
      "rate is missing",
      "real is missing",
      "virtual is missing",
      "empty item",
      "empty item",
      "is not key=value",
      "rate has no value",
      "not above zero",
      "not above zero",
      "not a finite decimal number",
      "not a finite decimal number",
      "not a finite decimal number",
      "not a finite decimal number",
      "rate given twice",
      "virtual given twice",
      "unknown key \"speed\"",
      "virtual: parse time",
      "real: parse time \"2026-02-30T12:00:00Z\": value out of range",
      "missing zone offset",
  };
  // Catches lists of different length at compile time, but not entries that are out of step.
  static_assert(std::size(cases_text) == std::size(reasons));
  for (size_t i = 0; i < std::size(reasons); ++i) {
    Result<Timeline> t = ParseTimeline(cases_text[i]);
    ASSERT_FALSE(t.has_value()) << cases_text[i];
    const std::string message = t.error().Message();
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test. The text must be echoed unchanged, blanks included.
    EXPECT_EQ(message.rfind("timeline \"" + cases_text[i] + "\": ", 0), 0u) << message;
    EXPECT_NE(message.find(reasons[i]), std::string::npos) << message;
  }
}

TEST(TimelineTest, FormatReadsBackToTheSameTimeline) {
  // Equality compares the rate exactly, so 0.1 and a third must be written with enough digits to
  // give back the same double. The single nanosecond shows that no digit of a fraction is dropped.
  const Timeline cases[] = {
      Timeline(At("2026-01-01T00:00:00Z"), At("2026-12-14T12:00:00Z"), 30),
      Timeline(At("2026-01-01T00:00:00.000000001Z"), At("2026-12-14T12:00:00.123Z"), 0.1),
      Timeline(At("1999-12-31T23:59:59Z"), At("2026-12-14T12:00:00Z"), 1.0 / 3.0),
      Timeline(At("2026-01-01T00:00:00Z"), At("2026-12-14T12:00:00Z"), 1e-5),
  };
  for (const Timeline& t : cases) {
    std::string text = t.Format();
    Result<Timeline> back = ParseTimeline(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
  // Reading back would also accept longer spellings, so this fixes the short one: no fraction on
  // whole seconds, and 30 without a decimal point.
  EXPECT_EQ(cases[0].Format(), "virtual=2026-01-01T00:00:00Z,real=2026-12-14T12:00:00Z,rate=30");
}

TEST(TimelineTest, ConvertsBetweenVirtualAndRealTime) {
  const TimePoint v0 = At("2026-01-01T00:00:00Z");
  const TimePoint r0 = At("2026-12-14T12:00:00Z");
  Timeline fast(v0, r0, 30);
  EXPECT_EQ(fast.ToVirtual(r0), v0);
  EXPECT_EQ(fast.ToVirtual(r0 + 10s), v0 + 300s);
  EXPECT_EQ(fast.ToVirtual(r0 - 1s), v0 - 30s);  // before the agreed instant too
  EXPECT_EQ(fast.ToReal(v0 + 300s), r0 + 10s);
  // 3600 virtual seconds at 30 times take 120 real seconds.
  EXPECT_EQ(fast.ToReal(v0 + 1h), r0 + 2min);

  Timeline slow(v0, r0, 0.5);
  EXPECT_EQ(slow.ToVirtual(r0 + 10s), v0 + 5s);
  EXPECT_EQ(slow.ToReal(v0 + 5s), r0 + 10s);

  // Far beyond what a TimePoint holds, conversions saturate instead of wrapping.
  Timeline huge(v0, r0, 1e6);
  // Ten real years at this rate are about ten million virtual years. Both directions are tried
  // because each has its own limit.
  EXPECT_EQ(huge.ToVirtual(r0 + 24h * 365 * 10), TimePoint::max());
  EXPECT_EQ(huge.ToVirtual(r0 - 24h * 365 * 10), TimePoint::min());
}

// A sleeper woken at ToReal(v) must find virtual time at v or later, and a
// nanosecond earlier it must not: otherwise it would wake early, or a test moving a
// manual clock to the announced instant would wait for ever.
TEST(TimelineTest, ToRealIsTheEarliestRealInstantReachingTheVirtualOne) {
  const TimePoint v0 = At("2026-01-01T00:00:00Z");
  // The odd 7 ns keep the real start off a round value that could hide a rounding mistake.
  const TimePoint r0 = At("2026-12-14T12:00:00.000000007Z");
  // At rate 3, one virtual nanosecond ahead needs one real nanosecond, which already shows 3 ns.
  // At 0.3 it needs four: 4 × 0.3 = 1.2 rounds down to 1, while 3 × 0.3 = 0.9 gives 0.
  for (double rate : {1.0, 3.0, 7.0, 30.0, 1000.0, 1e6, 0.3, 1.0 / 3.0, 0.01, 0.001}) {
    Timeline t(v0, r0, rate);
    // The widest span is 40 days back at rate 0.001, or 40,000 real days (about 110 years). That
    // still fits a TimePoint, so no case here relies on saturation.
    for (Duration ahead : {Duration(0), Duration(1), Duration(999), Duration(1s), Duration(-7s),
                           Duration(1h + 1ns), Duration(24h * 20), Duration(-24h * 40 - 3ns)}) {
      TimePoint real = t.ToReal(v0 + ahead);
      EXPECT_GE(t.ToVirtual(real), v0 + ahead) << rate << " " << ahead.count();
      EXPECT_LT(t.ToVirtual(real - 1ns), v0 + ahead) << rate << " " << ahead.count();
    }
  }
}

// Declaration order matters: the two instants initialise the clocks, and clock_ keeps a reference
// to real_, which must be built before it and destroyed after it. Each test gets a fresh fixture,
// so real time starts again at r0_.
class TimelineClockTest : public ::testing::Test {
 protected:
  const TimePoint v0_ = At("2030-06-01T00:00:00Z");
  const TimePoint r0_ = At("2026-12-14T12:00:00Z");
  ManualClock real_{r0_};
  TimelineClock clock_{Timeline(v0_, r0_, 60), real_};
};

TEST_F(TimelineClockTest, NowFollowsTheRealClockAtTheRate) {
  EXPECT_EQ(clock_.Now(), v0_);
  real_.Advance(1500ms);
  // 1.5 s × 60 = 90 s.
  EXPECT_EQ(clock_.Now(), v0_ + 90s);
  EXPECT_EQ(clock_.GetTimeline().Rate(), 60);
}

TEST_F(TimelineClockTest, SleepWaitsForTheMatchingRealInstant) {
  // -1 means the sleep has not returned; 1 and 0 stand for true and false.
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock_.SleepUntil({}, v0_ + 1h) ? 1 : 0; });
  // Without this wait the thread might not be asleep yet when the sleepers are counted below.
  real_.WaitForSleepers(1);
  // One virtual hour is one real minute at sixty times.
  real_.Advance(60s - 1ns);
  // One real nanosecond short leaves virtual time 60 ns before the deadline, so the sleeper must
  // still be waiting.
  EXPECT_EQ(real_.Sleepers(), 1);
  real_.Advance(1ns);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock_.Now(), v0_ + 1h);

  // SleepFor measures virtual time as well.
  std::thread again([&] { result = clock_.SleepFor({}, 30min) ? 1 : 0; });
  // A relative sleep counts from its own start. Advancing before it begins would leave it waiting
  // for time that nobody adds, and the join would hang.
  real_.WaitForSleepers(1);
  real_.Advance(30s);
  again.join();
  EXPECT_EQ(result.load(), 1);

  // A deadline already passed returns at once, without sleeping on the real clock.
  EXPECT_TRUE(clock_.SleepUntil({}, v0_));
}

TEST_F(TimelineClockTest, StopEndsTheSleepEarly) {
  std::stop_source stop;
  std::atomic<int> result{-1};
  // 24 virtual hours are 24 real minutes here and nobody advances the clock, so only the stop
  // signal can end this sleep.
  std::thread sleeper([&] { result = clock_.SleepUntil(stop.get_token(), v0_ + 24h) ? 1 : 0; });
  real_.WaitForSleepers(1);
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  // The deadline is already reached as well, so this fixes which one wins: a fired stop gives
  // false.
  EXPECT_FALSE(clock_.SleepUntil(stop.get_token(), v0_));  // stopped before it starts
}

}  // namespace
}  // namespace core
