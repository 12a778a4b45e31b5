/*
 * Checks the pause registry from one thread and from several, then the timing and shutdown of the
 * sync loop. The loop tests run RunPeriodicSync on a thread of its own against a manual clock, so
 * minutes of waiting pass at once. Each follows the same handshake: wait until the loop is asleep,
 * advance the clock, then wait until it sleeps again before looking at the results. Log lines
 * captured in memory serve as the record of what the loop did, and are read in full after the
 * thread has been joined.
 */
#include "state/state_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "obs/testing/memory_output.h"

namespace state {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Paused = std::pair<bool, std::string>;

const TimePoint kStart{1772366400s};

TEST(StateManagerTest, PauseIsRecordedReplacedAndLifted) {
  core::ManualClock clock(kStart);
  auto out = std::make_shared<obs::MemoryOutput>();
  StateManager manager(clock, obs::MemoryLogger(out));
  EXPECT_EQ(manager.IsShipPaused("HAL-1"), Paused(false, ""));

  // The validator pauses through the manager as its ShipPauser.
  validation::ShipData ship{.Symbol = "HAL-1", .Fuel = {-5, 100}};
  validation::CheckAndPauseShip(ship, manager, clock, obs::MemoryLogger(out));
  EXPECT_EQ(manager.IsShipPaused("HAL-1"), Paused(true, "negative fuel"));
  EXPECT_EQ(manager.IsShipPaused("HAL-2"), Paused(false, ""));
  EXPECT_THAT(out->Text(), HasSubstr(R"("level":"WARN","msg":"pausing ship due to invalid state",)"
                                     R"("ship_id":"HAL-1","reason":"negative fuel"})"));

  // Pausing again without lifting the first pause must leave one entry with the newer reason, so
  // the single unpause below is enough to clear it.
  manager.PauseShip("HAL-1", "cargo units exceed capacity");
  EXPECT_EQ(manager.IsShipPaused("HAL-1"), Paused(true, "cargo units exceed capacity"));

  manager.UnpauseShip("HAL-1");
  EXPECT_EQ(manager.IsShipPaused("HAL-1"), Paused(false, ""));
}

// Every runner reads the registry on every pass while others pause their ships; run
// under ThreadSanitizer this checks that the table is only touched under its lock.
TEST(StateManagerTest, RunnersPauseAndReadConcurrently) {
  core::ManualClock clock(kStart);
  StateManager manager(clock, obs::MemoryLogger(std::make_shared<obs::MemoryOutput>()));
  constexpr int kRunners = 4, kShips = 50;
  auto name = [](int r, int s) { return "HAL-" + std::to_string(r) + "-" + std::to_string(s); };
  {
    // The vector lives in its own block because its jthreads join when it is destroyed. All 200
    // pauses (4 runners with 50 ships each) are therefore done before the final check.
    std::vector<std::jthread> runners;
    for (int r = 0; r < kRunners; ++r) {
      // The runner number is captured by value, since the loop changes r while the threads are
      // running.
      runners.emplace_back([&, r] {
        for (int s = 0; s < kShips; ++s) {
          manager.PauseShip(name(r, s), "negative fuel");
          EXPECT_TRUE(manager.IsShipPaused(name(r, s)).first);
          // Reads a neighbour's ship, which may or may not be paused yet. Either answer is right,
          // so the result is not checked; the point is a read that overlaps another thread's
          // write.
          manager.IsShipPaused(name((r + 1) % kRunners, s));
        }
      });
    }
  }
  for (int r = 0; r < kRunners; ++r) {
    for (int s = 0; s < kShips; ++s) EXPECT_TRUE(manager.IsShipPaused(name(r, s)).first);
  }
}

class PeriodicSyncTest : public ::testing::Test {
 protected:
  core::ManualClock clock_{kStart};
  std::shared_ptr<obs::MemoryOutput> out_ = std::make_shared<obs::MemoryOutput>();
  // Declared after clock_ and out_ because it is built from both and keeps a reference to the
  // clock; members are built in this order and destroyed in reverse.
  StateManager manager_{clock_, obs::MemoryLogger(out_)};

  // The "msg" of every line logged so far, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    for (const auto& line : out_->Lines()) msgs.push_back(core::Json::parse(line)["msg"]);
    return msgs;
  }
};

TEST_F(PeriodicSyncTest, FirstRunsOneIntervalAfterStartAndGoesOnAfterAFailure) {
  core::Mutex mu;
  std::vector<TimePoint> runs;
  SyncFunc sync = [&](std::stop_token) -> core::Result<bool> {
    // The sync runs on the loop's thread while the test thread reads the list, so both sides take
    // this lock.
    core::MutexLock lock(mu);
    runs.push_back(clock_.Now());
    if (runs.size() == 1) return core::Fail("list ships: 503 Service Unavailable");
    return true;
  };
  auto Runs = [&] {
    core::MutexLock lock(mu);
    return runs;
  };
  // Declared after everything the sync captures. Should the test leave early, the jthread's
  // destructor stops and joins the loop while those objects still exist.
  std::jthread loop([&](std::stop_token stop) { manager_.RunPeriodicSync(stop, sync); });

  // The loop must already be asleep when the clock moves, so that its first wait counts from
  // kStart.
  clock_.WaitForSleepers(1);
  clock_.Advance(StateManager::kSyncInterval - 1s);
  clock_.WaitForSleepers(1);  // a run due now would have happened before the loop slept again
  EXPECT_TRUE(Runs().empty());
  clock_.Advance(1s);
  clock_.WaitForSleepers(1);  // asleep again after the first run
  EXPECT_THAT(Runs(), ElementsAre(kStart + 5min));
  EXPECT_THAT(out_->Text(), HasSubstr(R"("level":"ERROR","msg":"periodic sync failed",)"
                                      R"("error":"list ships: 503 Service Unavailable"})"));

  clock_.Advance(StateManager::kSyncInterval);
  clock_.WaitForSleepers(1);
  // The second run comes 5 minutes after the failed one, so a failure neither ends the loop nor
  // lengthens the wait.
  EXPECT_THAT(Runs(), ElementsAre(kStart + 5min, kStart + 10min));

  loop.request_stop();
  loop.join();
  EXPECT_THAT(Messages(),
              ElementsAre("periodic state sync started", "periodic sync: fetching all ship states",
                          "periodic sync failed", "periodic sync: fetching all ship states",
                          "periodic sync completed successfully", "periodic state sync stopped"));
  // The interval is logged as a count of nanoseconds: 5 minutes is 300 seconds, or
  // 300,000,000,000.
  EXPECT_THAT(out_->Lines()[0], HasSubstr(R"("interval":300000000000})"));
}

// Runs that find nothing stretch the wait to 10, 20, then 30 minutes at most; one that
// finds something brings it back to 5.
TEST_F(PeriodicSyncTest, AQuietSyncDoublesTheWaitUpToHalfAnHour) {
  core::Mutex mu;
  std::vector<TimePoint> runs;
  const std::vector<bool> found = {false, false, false, false, true, false};
  SyncFunc sync = [&](std::stop_token) -> core::Result<bool> {
    core::MutexLock lock(mu);
    runs.push_back(clock_.Now());
    // The run just recorded picks its own answer: run 1 reads index 0, run 5 the only true at
    // index 4. Runs past the sixth would repeat the last entry instead of reading beyond the end.
    return found[std::min(runs.size(), found.size()) - 1];
  };
  auto Count = [&] {
    core::MutexLock lock(mu);
    return runs.size();
  };
  std::jthread loop([&](std::stop_token stop) { manager_.RunPeriodicSync(stop, sync); });
  // Each wait follows from the answer before it. The fourth quiet run would double 30 to 60 and is
  // held at 30; the fifth finds something, so the sixth comes after 5.
  for (const core::Duration wait : {5min, 10min, 20min, 30min, 30min, 5min}) {
    const size_t before = Count();
    clock_.WaitForSleepers(1);
    // Stopping one second short proves the run is not early, and the last second below proves it
    // is not late.
    clock_.Advance(wait - 1s);
    clock_.WaitForSleepers(1);
    EXPECT_EQ(Count(), before) << "ran before its wait of " << wait.count();
    clock_.Advance(1s);
    clock_.WaitForSleepers(1);
    EXPECT_EQ(Count(), before + 1);
  }
  loop.request_stop();
  loop.join();
  core::MutexLock lock(mu);
  // Running totals of the waits above: 5, 15, 35, 65, 95 and 100 minutes.
  EXPECT_THAT(runs, ElementsAre(kStart + 5min, kStart + 15min, kStart + 35min, kStart + 65min,
                                kStart + 95min, kStart + 100min));
}

TEST_F(PeriodicSyncTest, StopEndsTheLoopWhileWaitingAndWhileRunning) {
  {
    // Stopped between runs: no run happens and the clock need not move.
    int calls = 0;
    std::jthread loop([&](std::stop_token stop) {
      manager_.RunPeriodicSync(stop, [&](std::stop_token) -> core::Result<bool> {
        ++calls;
        return true;
      });
    });
    clock_.WaitForSleepers(1);
    loop.request_stop();
    loop.join();
    // A plain int is enough for the count, because the join orders the loop thread's writes before
    // this read.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Messages().back(), "periodic state sync stopped");
  }
  {
    // Stopped during a run: the run hears the same signal, and the loop ends after it.
    std::latch running(1);
    std::jthread loop([&](std::stop_token stop) {
      manager_.RunPeriodicSync(stop, [&](std::stop_token st) -> core::Result<bool> {
        running.count_down();
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true, so only the stop signal can end this wait. If the loop did
        // not pass its own token on, the join below would hang.
        cv.wait(lock, st, [] { return false; });
        return core::Fail("list ships: interrupted");
      });
    });
    clock_.WaitForSleepers(1);
    clock_.Advance(StateManager::kSyncInterval);
    // Makes sure the sync has begun before the stop is requested; otherwise this could repeat the
    // case above, where the loop is stopped asleep.
    running.wait();
    loop.request_stop();
    loop.join();
    // The interrupted run returns an error, which is logged first; the next sleep then sees the
    // stop and the loop logs its end.
    EXPECT_EQ(Messages().back(), "periodic state sync stopped");
  }
}

}  // namespace
}  // namespace state
