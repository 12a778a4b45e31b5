#include "history/credits_recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/time_text.h"
#include "db/testing/capture_log.h"
#include "db/testing/temp_db.h"
#include "history/store.h"

namespace history {
namespace {

using namespace std::chrono_literals;

core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

// A recorder writing through a real write queue into a migrated database, all on one
// manual clock.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::testing::MigratedDB(dir_, clock_);
    ASSERT_TRUE(db_);
    writer_ = std::make_unique<db::DBWriter>(*db_, clock_);
    writer_loop_ = std::jthread([this] { writer_->Run(stop_.get_token()); });
    recorder_ = std::make_unique<CreditsRecorder>(*writer_, clock_, log_.Logger());
  }
  void TearDown() override {
    stop_.request_stop();
    if (run_loop_.joinable()) run_loop_.join();
    writer_loop_.join();
  }

  void RecordAt(const char* when, int64_t credits) {
    clock_.Set(At(when));
    recorder_->Record(credits);
  }

  // Every sample stored, oldest first, once the writes queued so far are done (the
  // queue performs in order, so an empty write of our own comes after them).
  std::vector<std::pair<std::string, int64_t>> Stored() {
    EXPECT_TRUE(writer_->Exec({}, [](std::stop_token, db::Database&) { return core::Ok(); }));
    auto samples = ListCreditSamples(*db_, {}, core::TimePoint{});
    EXPECT_TRUE(samples) << samples.error().Message();
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& s : *samples) out.emplace_back(core::FormatRFC3339(s.At), s.Credits);
    return out;
  }

  core::ManualClock clock_{At("2026-03-01T10:00:00Z")};
  db::testing::TempDir dir_;
  db::testing::CaptureLog log_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::DBWriter> writer_;
  std::unique_ptr<CreditsRecorder> recorder_;
  std::stop_source stop_;
  std::jthread writer_loop_;
  std::jthread run_loop_;
};

// As a runner's notice sink it takes the credits of credits notices and nothing else.
TEST_F(RecorderTest, HearsOnlyCreditsNotices) {
  clock_.Set(At("2026-03-01T10:00:05Z"));
  recorder_->Notify(notice::CreditsSeen{"S-1", 100});
  recorder_->Notify(notice::SellDone{"S-1", "IRON", 10, 900});
  recorder_->Notify(notice::BuyDone{"S-1", "IRON", 10, 400});
  recorder_->Flush();
  using Rows = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Stored(), (Rows{{"2026-03-01T10:00:00Z", 100}}));
}

TEST_F(RecorderTest, StoresOneRowAMinuteWithTheMinutesLastValue) {
  RecordAt("2026-03-01T10:00:05Z", 100);
  RecordAt("2026-03-01T10:00:20Z", 150);
  RecordAt("2026-03-01T10:00:59.9Z", 120);
  // Nothing is stored while its minute lasts.
  EXPECT_TRUE(Stored().empty());

  RecordAt("2026-03-01T10:01:10Z", 200);
  RecordAt("2026-03-01T10:01:40Z", 210);
  RecordAt("2026-03-01T10:04:00Z", 190);
  using Rows = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Stored(), (Rows{{"2026-03-01T10:00:00Z", 120}, {"2026-03-01T10:01:00Z", 210}}));

  // A quiet spell does not hold the last change back: Run writes it once its minute
  // is over.
  run_loop_ = std::jthread([this] { recorder_->Run(stop_.get_token()); });
  clock_.WaitForSleepers(1);
  clock_.Advance(30s);  // 10:04:30, still the held value's minute
  clock_.WaitForSleepers(1);
  EXPECT_EQ(Stored().size(), 2u);
  clock_.Advance(1min);  // 10:05:30
  clock_.WaitForSleepers(1);
  EXPECT_EQ(Stored(), (Rows{{"2026-03-01T10:00:00Z", 120},
                            {"2026-03-01T10:01:00Z", 210},
                            {"2026-03-01T10:04:00Z", 190}}));
}

TEST_F(RecorderTest, WritesNothingWhenNothingChanged) {
  // No notice, no row, however long the recorder runs.
  run_loop_ = std::jthread([this] { recorder_->Run(stop_.get_token()); });
  for (int i = 0; i < 3; ++i) {
    clock_.WaitForSleepers(1);
    clock_.Advance(1min);
  }
  clock_.WaitForSleepers(1);
  EXPECT_TRUE(Stored().empty());

  // The same value again in later minutes, and a change that comes back within its
  // minute, store nothing new.
  RecordAt("2026-03-01T10:10:00Z", 500);
  RecordAt("2026-03-01T10:11:00Z", 500);
  RecordAt("2026-03-01T10:12:00Z", 500);
  RecordAt("2026-03-01T10:13:10Z", 650);
  RecordAt("2026-03-01T10:13:20Z", 500);
  RecordAt("2026-03-01T10:20:00Z", 500);
  recorder_->Flush();
  recorder_->Flush();
  using Rows = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Stored(), (Rows{{"2026-03-01T10:10:00Z", 500}}));
}

TEST_F(RecorderTest, KeepsThirtyDays) {
  // Each write is let through before the clock leaps on, or the queue would find it
  // weeks late and drop it.
  RecordAt("2026-03-01T10:00:00Z", 1);
  RecordAt("2026-03-10T10:00:00Z", 2);
  EXPECT_EQ(Stored().size(), 1u);
  RecordAt("2026-03-31T09:59:00Z", 3);  // writes day 10's; day 1 is 30 days old in a minute
  EXPECT_EQ(Stored().size(), 2u);
  RecordAt("2026-03-31T10:01:00Z", 4);  // writes 09:59's, deleting what is over 30 days old
  using Rows = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Stored(), (Rows{{"2026-03-10T10:00:00Z", 2}, {"2026-03-31T09:59:00Z", 3}}));
}

TEST_F(RecorderTest, FlushWritesTheHeldValueAndLaterChangesAsTheyCome) {
  RecordAt("2026-03-01T10:00:10Z", 100);
  RecordAt("2026-03-01T10:00:20Z", 110);
  recorder_->Flush();
  using Rows = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Stored(), (Rows{{"2026-03-01T10:00:00Z", 110}}));

  // A sale that lands while the process stops still reaches the database, and the
  // minute keeps one row holding its last value.
  RecordAt("2026-03-01T10:00:40Z", 130);
  EXPECT_EQ(Stored(), (Rows{{"2026-03-01T10:00:00Z", 130}}));
  RecordAt("2026-03-01T10:01:05Z", 90);
  EXPECT_EQ(Stored(), (Rows{{"2026-03-01T10:00:00Z", 130}, {"2026-03-01T10:01:00Z", 90}}));
}

}  // namespace
}  // namespace history
