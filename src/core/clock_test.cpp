/*
 * Checks the clocks, the ticker and the stop sources, mostly on manual time. Threads go to sleep
 * on a ManualClock, and the test waits for them with WaitForSleepers before it moves time, since a
 * relative sleep begun after the move would get a later deadline. Results set by another thread
 * are read after a join or polled for.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/stop.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  ManualClock clock(TimePoint(1000s));
  std::atomic<int> woke{0};
  // The two threads add different amounts, so the sum tells which have woken: 1 is a alone, 11 is
  // both. Their deadlines are 1030 s and 1060 s.
  std::jthread a([&](std::stop_token st) { if (clock.SleepFor(st, 30s)) woke += 1; });
  std::jthread b([&](std::stop_token st) { if (clock.SleepFor(st, 60s)) woke += 10; });
  clock.WaitForSleepers(2);
  clock.Advance(29s);
  EXPECT_EQ(clock.Sleepers(), 2);
  clock.Advance(1s);
  EXPECT_EQ(clock.Sleepers(), 1);  // a no longer counts, even before it wakes
  a.join();
  EXPECT_EQ(woke.load(), 1);
  clock.Advance(30s);
  b.join();
  EXPECT_EQ(woke.load(), 11);
  EXPECT_EQ(clock.Now(), TimePoint(1060s));
}

TEST(ManualClockTest, StopEndsASleepEarlyAndReportsIt) {
  ManualClock clock;
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread t([&] { result = clock.SleepFor(stop.get_token(), 1h) ? 1 : 0; });
  clock.WaitForSleepers(1);
  stop.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 0);
  // A deadline already passed returns at once.
  EXPECT_TRUE(clock.SleepUntil(std::stop_token{}, clock.Now()));
}

TEST(SystemClockTest, SleepIsCutShortByStop) {
  std::stop_source stop;
  stop.request_stop();
  // The stop has already fired, so the wait loop is never entered and the hour is not slept.
  EXPECT_FALSE(RealClock().SleepFor(stop.get_token(), 1h));
  EXPECT_TRUE(RealClock().SleepFor(std::stop_token{}, 1ms));
}

TEST(TickerTest, TicksOnAFixedGridAndSkipsMissedTicks) {
  ManualClock clock(TimePoint(0s));
  Ticker ticker(clock, 30s);
  std::stop_source stop;
  std::atomic<int> ticks{0};
  std::jthread t([&] {
    while (ticker.Wait(stop.get_token())) ++ticks;
  });
  clock.WaitForSleepers(1);
  clock.Advance(30s);  // tick 1 at 30 s
  while (ticks.load() < 1) std::this_thread::yield();
  // The tick count rises before the ticker sleeps again. Without this wait, time could move before
  // the next sleep has registered.
  clock.WaitForSleepers(1);
  // The tick due at 60 s fires late. Wait moves next to 90 s, finds it (130 - 90) / 30 + 1 = 2
  // periods behind, and lands on 150 s.
  clock.Advance(100s);  // now 130 s: one tick, not three
  while (ticks.load() < 2) std::this_thread::yield();
  clock.WaitForSleepers(1);
  clock.Advance(19s);  // 149 s: next tick is at 150 s
  EXPECT_EQ(ticks.load(), 2);
  clock.Advance(1s);
  while (ticks.load() < 3) std::this_thread::yield();
  clock.WaitForSleepers(1);
  stop.request_stop();
  t.join();
  EXPECT_EQ(ticks.load(), 3);
}

TEST(StopTest, ChildFiresWithParentOrAlone) {
  std::stop_source root;
  ChildStopSource child(root.get_token());
  ChildStopSource grandchild(child.Token());
  EXPECT_FALSE(grandchild.Token().stop_requested());
  root.request_stop();
  // Checked without polling, so the stop must have reached both descendants by the time
  // request_stop returns.
  EXPECT_TRUE(child.Token().stop_requested());
  EXPECT_TRUE(grandchild.Token().stop_requested());

  std::stop_source root2;
  ChildStopSource alone(root2.get_token());
  alone.Stop();
  EXPECT_TRUE(alone.Stopped());
  EXPECT_FALSE(root2.stop_requested());
}

TEST(StopTest, DeadlineFiresWhenTheClockReachesIt) {
  ManualClock clock(TimePoint(0s));
  std::stop_source root;
  DeadlineStopSource deadline(clock, root.get_token(), TimePoint(5s));
  clock.WaitForSleepers(1);
  clock.Advance(4s);
  EXPECT_FALSE(deadline.Token().stop_requested());
  // The token fires from another thread once that has woken, hence the polling below.
  clock.Advance(1s);
  while (!deadline.Token().stop_requested()) std::this_thread::yield();
  EXPECT_TRUE(deadline.Expired());
}

TEST(StopTest, DeadlineFollowsItsParentAndEndsItsTimerOnDestruction) {
  ManualClock clock(TimePoint(0s));
  std::stop_source root;
  {
    DeadlineStopSource deadline(clock, root.get_token(), TimePoint(5s));
    root.request_stop();
    EXPECT_TRUE(deadline.Token().stop_requested());
    // Expired tells a deadline that came from a stop passed down by the parent.
    EXPECT_FALSE(deadline.Expired());
  }
  // Destroying one whose deadline never came must not hang.
  DeadlineStopSource idle(clock, std::stop_token{}, TimePoint(100s));
}

}  // namespace
}  // namespace core
