#include "dispatcher/call_account.h"

#include <gtest/gtest.h>

#include <chrono>

namespace dispatcher {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

const TimePoint t0 = TimePoint(1772366400s);

TEST(CallAccountTest, CountsBacklogOnlyWhileARequestWaitedThroughThePreviousCall) {
  CallAccount account;
  // A lone call: nothing was waiting before it.
  account.OnCall(t0, t0, t0);
  // Queued before the first went out, released at its slot a second later, sent 200 ms
  // late: one second and 200 ms of backlog for one call.
  account.OnCall(t0 - 1ms, t0 + 1s, t0 + 1200ms);
  // A retry of the same request after its back-off: backlog, but no slot to be late for.
  account.OnCall(t0 - 1ms, std::nullopt, t0 + 3s);
  // Queued after the previous call went out: the fleet had nothing to ask meanwhile.
  account.OnCall(t0 + 10s, t0 + 10s, t0 + 10s);
  // Queued the instant the previous call went out, and sent right at its slot.
  account.OnCall(t0 + 10s, t0 + 11s, t0 + 11s);

  CallSummary s = account.Summary();
  EXPECT_EQ(s.Calls, 5u);
  EXPECT_EQ(s.BacklogCalls, 3u);
  EXPECT_EQ(s.Backlog, 1200ms + 1800ms + 1s);
  EXPECT_DOUBLE_EQ(s.BacklogRate(), 0.75);
  EXPECT_EQ(s.LaggedCalls, 2u);
  EXPECT_EQ(s.LagMean(), 100ms);
  EXPECT_EQ(s.LagMax, 200ms);
  EXPECT_EQ(s.LagP99, 200ms);  // the bucket's top is cut to the largest lag seen
}

// Calls that each waited 20 s in the queue bring the running average there; calls that
// then go out at once bring it back down, a fiftieth of the way per call.
TEST(CallAccountTest, RecentWaitFollowsTheLatestCalls) {
  CallAccount account;
  EXPECT_EQ(account.Summary().RecentWait, 0s);
  TimePoint at = t0;
  for (int i = 0; i < 500; ++i, at += 1s) account.OnCall(at - 20s, at, at);
  EXPECT_NEAR(std::chrono::duration<double>(account.Summary().RecentWait).count(), 20, 0.01);
  account.OnCall(at, at, at);
  EXPECT_NEAR(std::chrono::duration<double>(account.Summary().RecentWait).count(),
              20 * (1 - 1.0 / CallAccount::kRecentCalls), 0.01);
  for (int i = 0; i < 500; ++i, at += 1s) account.OnCall(at, at, at);
  EXPECT_LT(account.Summary().RecentWait, 1ms);
}

TEST(CallAccountTest, NinetyNinthPercentileIgnoresTheRareLongLag) {
  CallAccount account;
  TimePoint sent = t0;
  account.OnCall(sent, sent, sent);
  auto call = [&](core::Duration lag) {
    TimePoint slot = sent + 1s;
    account.OnCall(sent, slot, slot + lag);
    sent = slot + lag;
  };
  for (int i = 0; i < 990; ++i) call(10ms);
  for (int i = 0; i < 10; ++i) call(3s);
  CallSummary s = account.Summary();
  EXPECT_EQ(s.LaggedCalls, 1000u);
  EXPECT_EQ(s.LagMax, 3s);
  EXPECT_GE(s.LagP99, 10ms);
  EXPECT_LE(s.LagP99, 10ms + 10ms / 8);
}

TEST(CallAccountTest, BucketsHoldTheirValuesWithinAnEighth) {
  for (uint64_t v : {0ull, 1ull, 7ull, 8ull, 9ull, 15ull, 16ull, 17ull, 1000ull, 123456ull,
                     (1ull << 40) + 12345ull}) {
    size_t i = CallAccount::BucketOf(v);
    ASSERT_LT(i, CallAccount::kBuckets);
    EXPECT_GE(CallAccount::BucketTop(i), v) << v;
    EXPECT_LE(CallAccount::BucketTop(i), v + v / 8) << v;
    if (i > 0) {
      EXPECT_LT(CallAccount::BucketTop(i - 1), v) << v;
    }
  }
  // Past the last bucket everything lands in it rather than outside the table.
  EXPECT_EQ(CallAccount::BucketOf(~0ull), CallAccount::kBuckets - 1);
}

}  // namespace
}  // namespace dispatcher
