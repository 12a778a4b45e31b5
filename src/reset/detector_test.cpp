#include "reset/detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/transport.h"
#include "core/one_shot.h"
#include "core/testing/subprocess.h"
#include "core/time_text.h"
#include "db/testing/capture_log.h"
#include "db/testing/temp_db.h"
#include "db/writer.h"
#include "dispatcher/dispatcher.h"
#include "reset/testing/status_server.h"

namespace reset {
namespace {

using db::testing::CaptureLog;
using db::testing::TempDir;
using testing::kResetting;
using testing::Status;
using testing::StatusServer;

constexpr const char* kConfirmed =
    "reset-detector: server reset confirmed, exiting for process manager restart";
constexpr const char* kFastPoll =
    "reset-detector: scheduled reset time has passed, switching to fast poll";

// What the exit sequence did, in order, from whichever threads did it.
class Steps {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

class RecordingFleet final : public FleetStopper {
 public:
  explicit RecordingFleet(Steps& steps) : steps_(steps) {}
  void StopAll() override { steps_.Add("stop fleet"); }

 private:
  Steps& steps_;
};

// Lines of `log` whose message is `msg`.
std::vector<std::string> LinesWith(const CaptureLog& log, const std::string& msg) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// A detector polling a scripted status document on a manual clock, with a fleet, a
// root signal and an exit that only record what was done to them.
class DetectorTest : public ::testing::Test {
 protected:
  DetectorTest() : clock_(*core::ParseRFC3339("2026-03-05T00:00:00Z")), server_(&clock_) {}
  ~DetectorTest() override {
    // A test that failed half way may leave the exit sequence in its pause.
    root_.request_stop();
    clock_.Advance(1s);
    if (runner_.joinable()) runner_.join();
  }

  void SetUp() override { ASSERT_TRUE(db_); }

  void StoreDate(const std::string& date) {
    ASSERT_TRUE(db_->Exec({}, "INSERT INTO reset_metadata (id, reset_date) VALUES (1, ?)", {date}));
  }

  // Builds the detector (reading the stored date now) and starts its loop on the root
  // signal, as the wiring does.
  void Start() {
    detector_ = std::make_unique<ResetDetector>(
        *db_, server_.URL(), fleet_,
        [this] {
          steps_.Add("fire root");
          root_.request_stop();
        },
        [this] {
          steps_.Add("drain writes");
          if (drain_) drain_();
        },
        [this](int status) {
          if (on_exit_) on_exit_();
          steps_.Add("exit " + std::to_string(status));
        },
        clock_, log_.Logger());
    runner_ = std::thread([this] {
      detector_->Run(root_.get_token());
      run_returned_ = true;
    });
  }

  // Waits until the loop sleeps on the clock again (its poll is done) or has ended.
  void Settle() {
    while (clock_.Sleepers() == 0 && !run_returned_) std::this_thread::yield();
  }

  // Moves the clock on by `d` in steps of `step`, letting each poll finish before the
  // next step.
  void Pass(core::Duration d, core::Duration step = 5s) {
    for (core::Duration done{}; done < d; done += step) {
      Settle();
      clock_.Advance(step);
    }
    Settle();
  }

  // Ends every pause on the clock, as they come, until `done` holds.
  template <class Pred>
  void AdvanceUntil(Pred done) {
    while (!done()) {
      if (clock_.Sleepers() > 0) {
        clock_.Advance(100ms);
      } else {
        std::this_thread::yield();
      }
    }
  }

  // Lets the exit sequence, on whichever thread runs it, through its pause, and waits
  // for the loop to end.
  void FinishExit() {
    AdvanceUntil([this] {
      if (!run_returned_) return false;
      for (const std::string& s : steps_.Get()) {
        if (s.starts_with("exit")) return true;
      }
      return false;
    });
    runner_.join();
  }

  // Seconds since the start at which the polls came.
  std::vector<int> PollSeconds() {
    std::vector<int> out;
    for (core::TimePoint t : server_.Times()) {
      out.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                         t - *core::ParseRFC3339("2026-03-05T00:00:00Z"))
                                         .count()));
    }
    return out;
  }

  core::ManualClock clock_;     // the detector's
  core::ManualClock db_clock_;  // the database's: nothing sleeps on it
  TempDir dir_;
  std::unique_ptr<db::Database> db_ = db::testing::MigratedDB(dir_, db_clock_);
  StatusServer server_;
  CaptureLog log_;
  Steps steps_;
  RecordingFleet fleet_{steps_};
  std::stop_source root_;
  std::function<void()> drain_;    // what the drain does besides being noted
  std::function<void()> on_exit_;  // runs as the process would end
  std::unique_ptr<ResetDetector> detector_;
  std::atomic<bool> run_returned_{false};
  std::thread runner_;
};

struct PeriodCase {
  const char* Name;
  std::optional<core::Duration> NextReset;  // from the start; none: not announced
  const char* NextText;                     // used when next_reset is none
  std::vector<int> Polls;                   // seconds after the start, over 90 seconds
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.Name; }

class PollPeriodTest : public DetectorTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(PollPeriodTest, PollsEvery30SecondsUntilTheAnnouncedResetHasPassed) {
  const PeriodCase& c = GetParam();
  std::string next = c.NextText;
  if (c.NextReset) next = core::FormatRFC3339(clock_.Now() + *c.NextReset);
  StoreDate("2026-03-01");
  server_.Serve({Status("2026-03-01", next)});
  Start();
  Pass(90s);

  EXPECT_EQ(PollSeconds(), c.Polls);
  auto fast = LinesWith(log_, kFastPoll);
  bool switched = c.Polls.size() > 3;
  ASSERT_EQ(fast.size(), switched ? 1u : 0u);
  if (switched) {
    EXPECT_TRUE(Has(fast[0], R"("level":"INFO")")) << fast[0];
    EXPECT_TRUE(Has(fast[0], R"("next_reset":")" + next + R"(","fast_poll_interval":5000000000)"))
        << fast[0];
  }
  EXPECT_TRUE(steps_.Get().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Periods, PollPeriodTest,
    ::testing::Values(
        PeriodCase{"ahead", 7 * 24h, "", {30, 60, 90}},
        PeriodCase{"passed", -2min, "", {30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90}},
        // Long past: the reset was postponed, so there is nothing to hurry for.
        PeriodCase{"long_past", -1h, "", {30, 60, 90}},
        // Still ahead at the first poll, passed at the second.
        PeriodCase{"passing", 45s, "", {30, 60, 65, 70, 75, 80, 85, 90}},
        PeriodCase{"unparsable", std::nullopt, "next tuesday", {30, 60, 90}},
        PeriodCase{"absent", std::nullopt, "", {30, 60, 90}}),
    [](const auto& param_info) { return std::string(param_info.param.Name); });

// Fast polling lasts ten minutes after the announced time; a reset that has not come by
// then leaves the detector polling every 30 seconds again.
TEST_F(DetectorTest, FastPollingEndsWhenTheAnnouncedResetDoesNotCome) {
  const std::string next = core::FormatRFC3339(clock_.Now() + 1min);
  StoreDate("2026-03-01");
  server_.Serve({Status("2026-03-01", next)});
  Start();
  Pass(15min);

  const std::vector<int> polls = PollSeconds();
  ASSERT_GE(polls.size(), 3u);
  // 30 s until a poll sees the time passed (at 90 s), 5 s for its ten minutes (to 60 s
  // + 600 s), then 30 s again.
  for (size_t i = 1; i < polls.size(); ++i) {
    const int gap = polls[i] - polls[i - 1];
    if (polls[i - 1] >= 90 && polls[i] <= 660) {
      EXPECT_EQ(gap, 5) << "poll at " << polls[i];
    } else if (polls[i - 1] >= 665 || polls[i] <= 90) {
      EXPECT_EQ(gap, 30) << "poll at " << polls[i];
    }
  }
  EXPECT_GT(polls.back(), 700);
  EXPECT_EQ(LinesWith(log_, kFastPoll).size(), 1u);
  EXPECT_EQ(LinesWith(log_, "reset-detector: announced reset has not come, back to the normal poll")
                .size(),
            1u);
  EXPECT_TRUE(steps_.Get().empty());
}

TEST_F(DetectorTest, FailedPollsAreLoggedUntilTheNewDateEndsTheProcess) {
  StoreDate("2026-03-01");
  server_.Serve({kResetting, kResetting, kResetting, Status("2026-03-08")});
  Start();
  Pass(120s, 30s);
  // In the pause: the fleet is stopped and the root signal fired, the process not yet
  // ended.
  EXPECT_EQ(steps_.Get(), (std::vector<std::string>{"stop fleet", "fire root"}));
  FinishExit();
  EXPECT_EQ(steps_.Get(),
            (std::vector<std::string>{"stop fleet", "fire root", "drain writes", "exit 2"}));
  EXPECT_EQ(server_.Requests(), 4);

  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Has(lines[i], R"("level":"WARN","msg":"reset-detector: failed to fetch server )"
                              R"(status","error":"universe is being reset — retry in a few )"
                              R"(minutes")"))
        << lines[i];
  }
  EXPECT_TRUE(Has(lines[3], R"("level":"WARN","msg":"reset-detector: resetDate changed",)"
                            R"("stored":"2026-03-01","server":"2026-03-08")"))
      << lines[3];
  EXPECT_TRUE(
      Has(lines[4], std::string(R"("level":"WARN","msg":")") + kConfirmed + R"(","exit_code":2)"))
      << lines[4];
}

TEST_F(DetectorTest, NoStoredDateMeansTheFirstAnswerIsAChange) {
  Start();
  EXPECT_EQ(detector_->StoredDate(), "");
  server_.Serve({Status("2026-03-01")});
  Pass(30s, 30s);
  FinishExit();
  EXPECT_EQ(steps_.Get(),
            (std::vector<std::string>{"stop fleet", "fire root", "drain writes", "exit 2"}));
  auto changed = LinesWith(log_, "reset-detector: resetDate changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(Has(changed[0], R"("stored":"","server":"2026-03-01")")) << changed[0];
}

TEST_F(DetectorTest, TokenReportRacingAChangedDateExitsOnce) {
  StoreDate("2026-03-01");
  server_.Serve({Status("2026-03-08")});
  Start();
  Pass(30s, 30s);  // the poll found the new date; its exit sequence is in the pause
  // Meanwhile the dispatcher reports the invalidated token from a thread of its own.
  std::atomic<bool> reported{false};
  std::thread report([&] {
    detector_->TriggerExit();
    steps_.Add("report returned");
    reported = true;
  });
  FinishExit();
  AdvanceUntil([&] { return reported.load(); });
  report.join();

  // The report waited for the running sequence (or came after it) and did nothing.
  EXPECT_EQ(steps_.Get(), (std::vector<std::string>{"stop fleet", "fire root", "drain writes",
                                                    "exit 2", "report returned"}));
  EXPECT_EQ(LinesWith(log_, kConfirmed).size(), 1u);
}

// Writes the write queue holds when the root signal fires (the first still running,
// more waiting behind it) are in the database before the process ends.
TEST_F(DetectorTest, QueuedWritesAreStoredBeforeTheExit) {
  core::ManualClock writer_clock;  // never advanced: its grace period does not run out
  db::DBWriter writer(*db_, writer_clock);
  std::thread writing([&] { writer.Run(root_.get_token()); });
  core::OneShot<bool> release;
  std::atomic<bool> first_running{false};
  auto insert = [](int n) {
    return [n](std::stop_token stop, db::Database& db) -> core::Result<void> {
      return db.Exec(stop, "INSERT INTO sync_log (ship_count) VALUES (?)", {n});
    };
  };
  std::vector<core::Result<void>> results(5, core::Ok());
  std::vector<std::thread> submitters;
  submitters.emplace_back([&] {
    results[0] = writer.Exec({}, [&](std::stop_token stop, db::Database& db) {
      first_running = true;
      release.Wait({});
      return insert(0)(stop, db);
    });
  });
  while (!first_running) std::this_thread::yield();
  for (int i = 1; i < 5; ++i) {
    submitters.emplace_back([&, i] { results[i] = writer.Exec({}, insert(i)); });
  }
  while (writer.QueueLength() < 4) std::this_thread::yield();

  drain_ = [&] {
    release.Put(true);
    writer.WaitStopped(db::DBWriter::kDefaultShutdownGrace);
  };
  int64_t rows_at_exit = -1;
  on_exit_ = [&] { rows_at_exit = db::testing::QueryInt(*db_, "SELECT COUNT(*) FROM sync_log"); };
  StoreDate("2026-03-01");
  server_.Serve({Status("2026-03-08")});
  Start();
  Pass(30s, 30s);
  FinishExit();
  release.Put(true);  // should the drain never have come
  for (std::thread& t : submitters) t.join();
  writing.join();

  EXPECT_EQ(rows_at_exit, 5);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(steps_.Get(),
            (std::vector<std::string>{"stop fleet", "fire root", "drain writes", "exit 2"}));
}

TEST(ExitProcessTest, EndsWithTheStatusAfterFlushingBufferedOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::clog << "last words";  // buffered, unlike std::cerr
        ExitProcess(kExitStatusReset);
      },
      ::testing::ExitedWithCode(2), "last words");
}

// The real game stand-in resets its universe: the poll sees the new date, and the
// dispatcher's report of the invalidated token, arriving during the exit, adds nothing.
TEST(DetectorSimTest, UniverseResetEndsTheProcessOnce) {
  auto sim = core::StartLocalSim(KOSMARA_SIM_BIN);
  ASSERT_TRUE(sim) << sim.error().Message();
  api::Transport http(10s);
  auto call = [&](const std::string& method, const std::string& url, const std::string& body,
                  const std::string& token) -> api::HTTPResponsePtr {
    auto req = api::NewRequest(method, url, body);
    EXPECT_TRUE(req) << req.error().Message();
    if (!req) return nullptr;
    req->Headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) req->Headers.push_back({"Authorization", "Bearer " + token});
    auto resp = http.Do({}, *req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : nullptr;
  };
  auto registered = call("POST", sim->BaseURL + "/register",
                         R"({"faction":"COSMIC","symbol":"RESETDET"})", "sim-account-token");
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->StatusCode, 201) << registered->Body;
  const std::string token =
      nlohmann::json::parse(registered->Body)["data"]["token"].get<std::string>();

  core::ManualClock db_clock;
  TempDir dir;
  auto db = db::testing::MigratedDB(dir, db_clock);
  ASSERT_TRUE(db);
  auto date = FetchServerResetDate({}, sim->BaseURL);
  ASSERT_TRUE(date) << date.error().Message();
  ASSERT_TRUE(db->Exec({}, "INSERT INTO reset_metadata (id, reset_date) VALUES (1, ?)", {*date}));

  core::ManualClock clock(core::RealClock().Now());
  CaptureLog log;
  Steps steps;
  RecordingFleet fleet(steps);
  std::stop_source root;
  ResetDetector detector(
      *db, sim->BaseURL, fleet,
      [&] {
        steps.Add("fire root");
        root.request_stop();
      },
      [&] { steps.Add("drain writes"); },
      [&](int status) { steps.Add("exit " + std::to_string(status)); }, clock, log.Logger());
  std::thread runner([&] { detector.Run(root.get_token()); });
  // Should an assertion end the test early, the loop and an exit pause still end.
  struct Cleanup {
    std::stop_source& Root;
    core::ManualClock& Clock;
    std::thread& Runner;
    ~Cleanup() {
      Root.request_stop();
      Clock.Advance(1s);
      if (Runner.joinable()) Runner.join();
    }
  } cleanup{root, clock, runner};
  {
    dispatcher::Dispatcher dispatcher(clock, dispatcher::Dispatcher::kDefaultRate, log.Logger());
    dispatcher.SetOnResetSignal([&] { detector.TriggerExit(); });
    std::jthread dispatching([&](std::stop_token stop) { dispatcher.Run(stop); });

    auto reset =
        call("POST", "http://127.0.0.1:" + std::to_string(sim->Port) + "/_sim/reset", "", "");
    ASSERT_TRUE(reset);
    ASSERT_EQ(reset->StatusCode, 200) << reset->Body;

    clock.WaitForSleepers(1);
    clock.Advance(30s);
    clock.WaitForSleepers(1);  // the exit's pause
    EXPECT_EQ(steps.Get(), (std::vector<std::string>{"stop fleet", "fire root"}));

    auto answer = dispatcher.Submit({}, dispatcher::PriorityNormal, [&](std::stop_token) {
      return core::Result<api::HTTPResponsePtr>(call("GET", sim->BaseURL + "/my/agent", "", token));
    });
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ((*answer)->StatusCode, 401) << (*answer)->Body;
    clock.Advance(100ms);
    runner.join();
    // Leaving the block joins the dispatcher's report thread: it has returned.
  }
  EXPECT_EQ(steps.Get(),
            (std::vector<std::string>{"stop fleet", "fire root", "drain writes", "exit 2"}));
  EXPECT_EQ(LinesWith(log, kConfirmed).size(), 1u);
  EXPECT_EQ(LinesWith(log, "reset-detector: resetDate changed").size(), 1u);
  EXPECT_EQ(LinesWith(log, "dispatcher: token invalidation detected, triggering reset exit").size(),
            1u);
}

}  // namespace
}  // namespace reset
