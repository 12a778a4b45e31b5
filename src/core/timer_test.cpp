#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/one_shot.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Spins until `done` holds; the thread that makes it true is already on its way.
template <class F>
void AwaitTrue(F done) {
  while (!done()) std::this_thread::yield();
}

TEST(TimerTest, RunsOnceWhenTheClockReachesTheDeadline) {
  ManualClock clock(TimePoint(100s));
  std::atomic<int> runs{0};
  Timer timer(clock, TimePoint(110s), std::stop_token{}, [&] { runs++; });
  EXPECT_FALSE(timer.Finished());
  clock.WaitForSleepers(1);
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1);  // still waiting
  EXPECT_FALSE(timer.Fired());
  clock.Advance(1h);  // well past the deadline: it still runs, once
  AwaitTrue([&] { return timer.Finished(); });
  EXPECT_TRUE(timer.Fired());
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerTest, EndsWithoutRunningWhenCancelledStoppedOrDestroyedFirst) {
  enum class Ending { kCancel, kStop, kStoppedAtStart, kDestroy };
  struct Case {
    const char* Name;
    Ending End;
  };
  const Case cases[] = {{"cancel", Ending::kCancel},
                        {"stop signal", Ending::kStop},
                        {"stop signal fired before the start", Ending::kStoppedAtStart},
                        {"destruction", Ending::kDestroy}};
  for (const auto& c : cases) {
    ManualClock clock(TimePoint(0s));
    std::stop_source stop;
    if (c.End == Ending::kStoppedAtStart) stop.request_stop();
    std::atomic<int> runs{0};
    {
      Timer timer(clock, TimePoint(5s), stop.get_token(), [&] { runs++; });
      if (c.End != Ending::kStoppedAtStart) clock.WaitForSleepers(1);
      if (c.End == Ending::kCancel) timer.Cancel();
      if (c.End == Ending::kStop) stop.request_stop();
      if (c.End != Ending::kDestroy) {
        AwaitTrue([&] { return timer.Finished(); });
        EXPECT_EQ(clock.Sleepers(), 0) << c.Name;  // nothing is left waiting
        EXPECT_FALSE(timer.Fired()) << c.Name;
      }
    }  // destruction joins the timer's thread, whatever state it is in
    EXPECT_EQ(clock.Sleepers(), 0) << c.Name;
    clock.Advance(10s);  // the deadline passes with nobody left to run the callback
    EXPECT_EQ(runs.load(), 0) << c.Name;
  }
}

TEST(TimerTest, ADeadlineAlreadyReachedRunsAtOnceOnTheTimersOwnThread) {
  ManualClock clock(TimePoint(50s));
  OneShot<std::thread::id> ran_on;
  Timer timer(clock, clock.Now() - 1s, std::stop_token{},
              [&] { ran_on.Put(std::this_thread::get_id()); });
  auto id = ran_on.Wait(std::stop_token{});  // no time has to pass
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());
}

TEST(TimerTest, StartReplacesThePendingSchedule) {
  ManualClock clock(TimePoint(0s));
  std::atomic<int> first{0}, second{0};
  Timer timer;
  EXPECT_TRUE(timer.Finished());  // idle
  timer.Start(clock, TimePoint(10s), std::stop_token{}, [&] { first++; });
  clock.WaitForSleepers(1);
  timer.Start(clock, TimePoint(20s), std::stop_token{}, [&] { second++; });
  clock.WaitForSleepers(1);
  EXPECT_EQ(clock.Sleepers(), 1);  // the first schedule's waiter is gone
  clock.Advance(10s);
  EXPECT_FALSE(timer.Fired());
  clock.Advance(10s);
  AwaitTrue([&] { return timer.Finished(); });
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
}

TEST(TimerTest, CancelWaitsForARunningCallback) {
  ManualClock clock(TimePoint(0s));
  std::latch entered(1), release(1);
  std::atomic<bool> callback_done{false};
  Timer timer(clock, TimePoint(0s), std::stop_token{}, [&] {
    entered.count_down();
    release.wait();
    callback_done = true;
  });
  entered.wait();
  EXPECT_TRUE(timer.Fired());
  EXPECT_FALSE(timer.Finished());
  std::atomic<bool> saw_done_after_cancel{false};
  std::jthread canceller([&] {
    timer.Cancel();
    saw_done_after_cancel = callback_done.load();
  });
  release.count_down();
  canceller.join();
  EXPECT_TRUE(saw_done_after_cancel.load());
  EXPECT_TRUE(timer.Finished());
}

TEST(OneShotTest, TheFirstPutWinsAndEveryWaiterSeesIt) {
  OneShot<int> slot;
  EXPECT_EQ(slot.TryGet(), std::nullopt);
  std::atomic<int> sum{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (auto v = slot.Wait(std::stop_token{})) sum += *v;
    });
  }
  EXPECT_TRUE(slot.Put(7));
  EXPECT_FALSE(slot.Put(8));
  waiters.clear();  // joins
  EXPECT_EQ(sum.load(), 14);
  EXPECT_EQ(slot.TryGet(), 7);
  EXPECT_EQ(slot.Wait(std::stop_token{}), 7);  // at once, the value stays
}

TEST(OneShotTest, StopEndsAWaitWithoutAValue) {
  OneShot<std::string> slot;
  std::stop_source stop;
  std::optional<std::string> got = "unset";
  std::jthread waiter([&] { got = slot.Wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  // A value that arrives after the waiter left is still kept for a later reader.
  EXPECT_TRUE(slot.Put("late"));
  EXPECT_EQ(slot.TryGet(), "late");
  EXPECT_EQ(slot.Wait(stop.get_token()), "late");  // a value wins over a fired signal
}

}  // namespace
}  // namespace core
