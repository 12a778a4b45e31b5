/*
 * Drives the queue from one thread for its plain order and limits, then from several for blocking,
 * stopping and closing. Most threaded cases fill a one-slot queue first, so that the next Push has
 * to wait. Short sleeps give threads time to reach their waits before the main thread acts.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(BoundedQueueTest, FifoWithTryPushRefusingWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.Pop(std::stop_token{}), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// Producers blocked on a full queue must enter in the order they began waiting.
TEST(BoundedQueueTest, BlockedProducersEnterInArrivalOrder) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(0));
  std::vector<std::jthread> producers;
  std::atomic<int> started{0};
  for (int i = 1; i <= 5; ++i) {
    producers.emplace_back([&, i] {
      started++;
      q.Push(std::stop_token{}, i);
    });
    // Let producer i block before starting producer i+1.
    while (started.load() < i) std::this_thread::yield();
    // The counter only shows that the thread is running; its ticket is taken inside Push, so this
    // pause keeps the next producer from overtaking it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<int> got;
  for (int i = 0; i <= 5; ++i) got.push_back(*q.Pop(std::stop_token{}));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BoundedQueueTest, AProducerThatGivesUpDoesNotBlockThoseBehindIt) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(0));
  std::stop_source first_stop;
  std::atomic<bool> first_result{true};
  std::jthread first([&] { first_result = q.Push(first_stop.get_token(), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::jthread second([&] { q.Push(std::stop_token{}, 2); });
  // The first producer holds ticket 1 and the second ticket 2, as TryPush used 0. Giving up ticket
  // 1 moves serving to 2, so the second enters once 0 is popped.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  first_stop.request_stop();
  first.join();
  EXPECT_FALSE(first_result.load());
  EXPECT_EQ(q.Pop(std::stop_token{}), 0);
  EXPECT_EQ(q.Pop(std::stop_token{}), 2);
}

TEST(BoundedQueueTest, CloseFailsProducersAndLetsConsumersDrain) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(7));
  // Starts at -1 so that a Push that never returned differs from one that failed.
  std::atomic<int> blocked_result{-1};
  std::jthread blocked([&] { blocked_result = q.Push(std::stop_token{}, 8) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Close();
  blocked.join();
  EXPECT_EQ(blocked_result.load(), 0);
  EXPECT_FALSE(q.TryPush(9));
  EXPECT_EQ(q.Pop(std::stop_token{}), 7);
  EXPECT_EQ(q.Pop(std::stop_token{}), std::nullopt);
}

TEST(BoundedQueueTest, PopEndsWhenStopFires) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  std::jthread t([&] { EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
}

}  // namespace
}  // namespace core
