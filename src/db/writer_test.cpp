#include "db/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "db/testing/capture_log.h"
#include "db/testing/temp_db.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::QueryInt;
using testing::TempDir;

// Polls a condition that another thread will make true soon.
template <class F>
void Eventually(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *OpenDB(dir_.File("w.db"), clock_);
    ASSERT_TRUE(db_->Exec({}, "CREATE TABLE t (v INTEGER)"));
  }
  void TearDown() override {
    root_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  // The writer lives in the fixture so that its loop is stopped before it goes away.
  DBWriter& Start(size_t capacity, core::Duration grace = 5s) {
    writer_ = std::make_unique<DBWriter>(*db_, clock_, capacity, grace);
    loop_ = std::jthread([this] { writer_->Run(root_.get_token()); });
    return *writer_;
  }
  static WriteFn Insert(int v) {
    return [v](std::stop_token stop, Database& db) {
      return db.Exec(stop, "INSERT INTO t VALUES (?)", {v});
    };
  }
  // An operation that holds the writer until `release` counts down.
  static WriteFn Hold(std::latch& started, std::latch& release) {
    return [s = &started, r = &release](std::stop_token, Database&) {
      s->count_down();
      r->wait();
      return core::Ok();
    };
  }
  std::vector<int64_t> Values() {
    std::vector<int64_t> out;
    EXPECT_TRUE(db_->Query({}, "SELECT v FROM t ORDER BY rowid", {}, [&](const Row& row) {
      out.push_back(row.Int(0));
      return core::Ok();
    }));
    return out;
  }

  core::ManualClock clock_;  // the writer's and the database's
  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::stop_source root_;
  std::unique_ptr<DBWriter> writer_;
  std::jthread loop_;
};

TEST_F(WriterTest, PerformsInEntryOrderAndMakesSubmittersWaitForRoom) {
  DBWriter& writer = Start(100);
  std::latch started(1), release(1);
  std::jthread slow([&] { EXPECT_TRUE(writer.Exec({}, Hold(started, release))); });
  started.wait();

  std::vector<std::jthread> submitters;
  for (int i = 0; i < 100; ++i) {
    submitters.emplace_back([&, i] { EXPECT_TRUE(writer.Exec({}, Insert(i))); });
    Eventually([&] { return writer.QueueLength() == static_cast<size_t>(i + 1); });
  }
  for (int i = 100; i < 150; ++i) {
    submitters.emplace_back([&, i] { EXPECT_TRUE(writer.Exec({}, Insert(i))); });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(writer.QueueLength(), 100u);  // the other 50 wait for room

  release.count_down();
  submitters.clear();  // joins
  std::vector<int64_t> got = Values();
  ASSERT_EQ(got.size(), 150u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  std::sort(got.begin() + 100, got.end());
  for (int i = 100; i < 150; ++i) EXPECT_EQ(got[i], i);  // each exactly once
}

TEST_F(WriterTest, ReturnsTheOperationsOwnErrorAndRunsUnderTheWritersSignal) {
  DBWriter& writer = Start(4);
  const core::Error failure = core::Error::Fixed("market refresh failed");
  auto r = writer.Exec(
      {}, [&](std::stop_token, Database&) -> core::Result<void> { return core::Fail(failure); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), failure));

  // A submitter that has given up still has its operation performed, under the
  // writer's signal rather than its own.
  std::latch started(1), release(1);
  std::jthread slow([&] { EXPECT_TRUE(writer.Exec({}, Hold(started, release))); });
  started.wait();  // so the next operation is still queued when its submitter gives up
  std::stop_source mine;
  mine.request_stop();
  std::atomic<bool> performed{false}, saw_stop{true};
  auto given_up = writer.Exec(mine.get_token(), [&](std::stop_token stop, Database&) {
    saw_stop = stop.stop_requested();
    performed = true;
    return core::Ok();
  });
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(core::Is(given_up.error(), kErrCancelled));
  release.count_down();
  ASSERT_TRUE(writer.Exec({}, Insert(7)));
  EXPECT_TRUE(performed.load());
  EXPECT_FALSE(saw_stop.load());
  EXPECT_EQ(Values(), std::vector<int64_t>{7});
}

TEST_F(WriterTest, CancelledSubmitterReturnsAtOnceAndItsOperationStillRuns) {
  DBWriter& writer = Start(4);
  std::latch started(1), release(1);
  std::jthread slow([&] { EXPECT_TRUE(writer.Exec({}, Hold(started, release))); });
  started.wait();

  std::stop_source mine;
  auto pending =
      std::async(std::launch::async, [&] { return writer.Exec(mine.get_token(), Insert(1)); });
  Eventually([&] { return writer.QueueLength() == 1; });
  mine.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), kErrCancelled));

  release.count_down();
  ASSERT_TRUE(writer.Exec({}, Insert(2)));
  EXPECT_EQ(Values(), (std::vector<int64_t>{1, 2}));
}

TEST_F(WriterTest, OrderlyStopPerformsQueuedWritesAndRefusesTheRest) {
  DBWriter& writer = Start(2);
  std::latch started(1), release(1);
  std::jthread slow([&] { EXPECT_TRUE(writer.Exec({}, Hold(started, release))); });
  started.wait();

  auto a = std::async(std::launch::async, [&] { return writer.Exec({}, Insert(1)); });
  Eventually([&] { return writer.QueueLength() == 1; });
  auto b = std::async(std::launch::async, [&] { return writer.Exec({}, Insert(2)); });
  Eventually([&] { return writer.QueueLength() == 2; });
  auto blocked = std::async(std::launch::async, [&] { return writer.Exec({}, Insert(3)); });

  root_.request_stop();
  release.count_down();
  auto refused = blocked.get();  // was waiting for room
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), kErrWriterStopped));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(writer.WaitStopped(1s));
  EXPECT_EQ(Values(), (std::vector<int64_t>{1, 2}));

  auto late = writer.Exec({}, Insert(4));
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), kErrWriterStopped));
}

TEST_F(WriterTest, DrainEndsAtTheGraceDeadline) {
  DBWriter& writer = Start(4);
  std::latch started(1), release(1);
  std::jthread slow([&] { EXPECT_TRUE(writer.Exec({}, Hold(started, release))); });
  started.wait();

  // Waits for its stop signal: only the grace deadline can end it.
  std::latch stuck_started(1);
  auto stuck = std::async(std::launch::async, [&] {
    return writer.Exec({}, [&](std::stop_token stop, Database&) -> core::Result<void> {
      stuck_started.count_down();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return core::Fail(kErrCancelled);
    });
  });
  Eventually([&] { return writer.QueueLength() == 1; });
  auto after = std::async(std::launch::async, [&] { return writer.Exec({}, Insert(1)); });
  Eventually([&] { return writer.QueueLength() == 2; });

  root_.request_stop();
  release.count_down();
  stuck_started.wait();       // performed after the stop, during the grace period
  clock_.WaitForSleepers(1);  // the grace timer
  EXPECT_FALSE(writer.WaitStopped(0s));
  clock_.Advance(5s);
  EXPECT_TRUE(core::Is(stuck.get().error(), kErrCancelled));
  auto dropped = after.get();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(core::Is(dropped.error(), kErrWriterStopped));
  EXPECT_TRUE(writer.WaitStopped(1s));
  EXPECT_TRUE(Values().empty());
  EXPECT_EQ(writer.DroppedWrites(), 1u);  // the one left over; the stuck one was performed
}

TEST_F(WriterTest, UnattendedWriteIsDroppedWhenTheQueueIsFullOrItsTurnComesTooLate) {
  DBWriter& writer = Start(2);
  testing::CaptureLog log;
  std::latch started(1), release(1);
  std::jthread slow([&] { EXPECT_TRUE(writer.Exec({}, Hold(started, release))); });
  started.wait();

  // Submitted at 0s, 1s and 1s with 5s to start; the queue holds two.
  EXPECT_TRUE(writer.TrySubmit("insert 1", Insert(1), 5s, log.Logger()));
  clock_.Advance(1s);
  EXPECT_TRUE(writer.TrySubmit("insert 2", Insert(2), 5s, log.Logger()));
  EXPECT_FALSE(writer.TrySubmit("insert 3", Insert(3), 5s, log.Logger()));  // returns at once
  std::string full = log.Find("db-writer: queue full, write dropped");
  EXPECT_NE(full.find("\"write\":\"insert 3\""), std::string::npos) << full;

  // Their turn comes at 6s: 6s after the first (too late), exactly 5s after the second.
  clock_.Advance(5s);
  release.count_down();
  ASSERT_TRUE(writer.Exec({}, Insert(4)));  // performed after both
  EXPECT_EQ(Values(), (std::vector<int64_t>{2, 4}));
  std::string late = log.Find("db-writer: write started too late, dropped");
  EXPECT_NE(late.find("\"write\":\"insert 1\""), std::string::npos) << late;
  EXPECT_EQ(log.Lines().size(), 2u) << "the write on time is not reported";
  EXPECT_EQ(writer.DroppedWrites(), 2u);

  // A failing unattended write is reported, since nobody waits for its result.
  EXPECT_TRUE(writer.TrySubmit(
      "broken",
      [](std::stop_token stop, Database& db) {
        return db.Exec(stop, "INSERT INTO missing VALUES (1)");
      },
      5s, log.Logger()));
  ASSERT_TRUE(writer.Exec({}, Insert(5)));
  std::string failed = log.Find("db-writer: write failed");
  EXPECT_NE(failed.find("\"write\":\"broken\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("missing"), std::string::npos) << failed;

  root_.request_stop();
  EXPECT_TRUE(writer.WaitStopped(1s));
  EXPECT_FALSE(writer.TrySubmit("insert 6", Insert(6), 5s, log.Logger()));
  EXPECT_NE(log.Find("db-writer: writer stopped, write dropped"), "");
  EXPECT_EQ(Values(), (std::vector<int64_t>{2, 4, 5}));
  // A failed write was performed, so it is not a dropped one.
  EXPECT_EQ(writer.DroppedWrites(), 3u);
}

}  // namespace
}  // namespace db
