/*
 * Runs the reset check against a local status server, a migrated database holding one row per
 * table, and a clock moved by hand. Tests that involve waiting run the check on a second thread
 * while the test thread advances the clock pause by pause, so minutes of backoff pass without real
 * waiting. Results are judged by the returned value, the row counts, the stored date, the number
 * of requests and the captured log lines. The last tests call the fetch and the duration text
 * directly.
 */
#include "reset/reset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "db/testing/capture_log.h"
#include "db/testing/temp_db.h"
#include "reset/testing/status_server.h"

namespace reset {
namespace {

using db::testing::CaptureLog;
using db::testing::QueryInt;
using db::testing::TempDir;
using testing::kResetting;
using testing::Status;
using testing::StatusServer;

// Tables that are missing from kPerUniverseTables on purpose: their rows must survive a wipe.
const std::vector<std::string> kKept = {"q_values", "rl_episodes"};

// Each test gets its own database and server. Because every table starts with exactly one row, a
// count of 1 means untouched and 0 means wiped. A table added to kPerUniverseTables needs a row in
// SetUp too, or the tests that expect 1 fail.
class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::testing::MigratedDB(dir_, clock_);
    ASSERT_TRUE(db_);
    // One row in every table.
    for (const char* sql : {
             "INSERT INTO sync_log (ship_count) VALUES (1)",
             "INSERT INTO rescue_queue (ship_symbol, stranded_at) VALUES ('S-1', 'X1-A-A1')",
             "INSERT INTO trade_history (ship_symbol, waypoint_symbol, trade_symbol, type, units, "
             "price_per_unit, total_price) VALUES ('S-1', 'X1-A-A1', 'ORE', 'SELL', 1, 1, 1)",
             "INSERT INTO surveys (signature, waypoint_symbol, deposits, size, expires_at) "
             "VALUES ('sig', 'X1-A-A1', '[]', 'SMALL', '2030-01-01 00:00:00')",
             "INSERT INTO price_history (waypoint_symbol, trade_symbol, purchase_price, "
             "sell_price, supply, trade_volume) VALUES ('X1-A-A1', 'ORE', 1, 1, 'HIGH', 1)",
             "INSERT INTO market_prices (waypoint_symbol, trade_symbol, type, purchase_price, "
             "sell_price, supply, trade_volume) VALUES ('X1-A-A1', 'ORE', 'EXPORT', 1, 1, 'HIGH', "
             "1)",
             "INSERT INTO waypoints (symbol, system_symbol, type, x, y) VALUES ('X1-A-A1', "
             "'X1-A', 'PLANET', 0, 0)",
             "INSERT INTO ships (symbol, status, waypoint_symbol) VALUES ('S-1', 'DOCKED', "
             "'X1-A-A1')",
             "INSERT INTO agent_tokens (id, token) VALUES (1, 'old-token')",
             "INSERT INTO market_model (waypoint_symbol, trade_symbol, trade_volume) VALUES "
             "('X1-A-A1', 'ORE', 10)",
             "INSERT INTO q_values (state_key, route_key, q_value) VALUES ('s', 'r', 3.5)",
             "INSERT INTO rl_episodes (ship_symbol, state_key, route_key, buy_cost, sell_revenue, "
             "reward, epsilon, was_exploit, reset_date) VALUES ('S-1', 's', 'r', 1, 2, 1, 0.1, 0, "
             "'d1')",
         }) {
      ASSERT_TRUE(db_->Exec({}, sql)) << sql;
    }
  }
  // Without this call the database has no stored date and the check takes the first-run path. A
  // failed ASSERT here leaves only this helper, not the calling test, though the test is still
  // marked failed.
  void StoreDate(const std::string& date) {
    ASSERT_TRUE(db_->Exec({}, "INSERT INTO reset_metadata (id, reset_date) VALUES (1, ?)", {date}));
  }
  int64_t Rows(const std::string& table) { return QueryInt(*db_, "SELECT COUNT(*) FROM " + table); }
  std::string Stored() {
    auto d = ReadStoredResetDate({}, *db_);
    return d ? *d : "<none>";
  }
  // Uses the default limits and retry policy, so the pauses listed in the tests follow from those
  // defaults and must change with them.
  ResetChecker Checker() { return ResetChecker(clock_, log_.Logger()); }
  // The check blocks in the manual clock's sleep, so the test thread must be free to advance it.
  // The task uses the fixture's members; the future has to be finished before the fixture goes
  // away, and a future from std::async waits for its task when destroyed.
  std::future<core::Result<ResetCheck>> CheckInBackground(std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, stop] {
      return Checker().CheckAndCleanupReset(stop, *db_, server_.URL());
    });
  }
  // Lets the waiting check through the given pauses, one fetch after another.
  // `base` is the server's request count before the check began.
  void DrivePauses(int base, const std::vector<core::Duration>& pauses) {
    // With `base` 4, the first pause waits for the fifth request, the second for the sixth, and so
    // on.
    for (size_t i = 0; i < pauses.size(); ++i) {
      // The fetch before this pause has been answered; now wait for the pause itself.
      while (server_.Requests() < base + static_cast<int>(i + 1)) std::this_thread::yield();
      // The clock may move only once the check is asleep. Advanced too early, the time would pass
      // before the sleep began, and the check would then wait for an advance that never comes.
      clock_.WaitForSleepers(1);
      clock_.Advance(pauses[i]);
    }
  }

  core::ManualClock clock_;  // the checker's and the database's
  TempDir dir_;
  // Members are destroyed in reverse order, so the database goes before the directory it lives in
  // and the clock it was given.
  std::unique_ptr<db::Database> db_;
  StatusServer server_;
  CaptureLog log_;
};

TEST_F(ResetTest, FirstRunRecordsTheDateAndWipesNothing) {
  server_.Serve({Status("2026-03-01")});
  auto r = Checker().CheckAndCleanupReset({}, *db_, server_.URL());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Wiped);
  EXPECT_EQ(r->ResetDate, "2026-03-01");
  EXPECT_EQ(Stored(), "2026-03-01");
  // The rows from SetUp must still be there: with no stored date there is nothing to compare, so a
  // first run keeps existing data.
  for (const char* t : kPerUniverseTables) EXPECT_EQ(Rows(t), 1) << t;
  EXPECT_NE(log_.Find("reset check: first run, recording reset date")
                .find(R"("reset_date":"2026-03-01")"),
            std::string::npos);
}

TEST_F(ResetTest, UnchangedDateWritesNothing) {
  StoreDate("2026-03-01");
  server_.Serve({Status("2026-03-01")});
  // SQLite's total_changes() is a running count of changed rows, so an equal figure afterwards
  // rules out even a rewrite of the same date.
  int64_t changes = QueryInt(*db_, "SELECT total_changes()");
  auto r = Checker().CheckAndCleanupReset({}, *db_, server_.URL());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Wiped);
  EXPECT_EQ(r->ResetDate, "2026-03-01");
  EXPECT_EQ(QueryInt(*db_, "SELECT total_changes()"), changes);
}

TEST_F(ResetTest, ChangedDateEmptiesThePerUniverseTablesOnly) {
  StoreDate("2026-03-01");
  server_.Serve({Status("2026-03-08")});
  auto r = Checker().CheckAndCleanupReset({}, *db_, server_.URL());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Wiped);
  EXPECT_EQ(r->ResetDate, "2026-03-08");
  // Both lists are checked, so the test fails if the wipe misses a per-universe table and also if
  // it reaches one that should be kept.
  for (const char* t : kPerUniverseTables) EXPECT_EQ(Rows(t), 0) << t;
  for (const std::string& t : kKept) EXPECT_EQ(Rows(t), 1) << t;
  EXPECT_EQ(Stored(), "2026-03-08");
  EXPECT_NE(log_.Find("reset detected: resetDate changed")
                .find(R"("stored":"2026-03-01","server":"2026-03-08")"),
            std::string::npos);
  EXPECT_NE(log_.Find("reset cleanup: wiped ephemeral state")
                .find(R"("new_reset_date":"2026-03-08","tables_wiped":10)"),
            std::string::npos);
}

TEST_F(ResetTest, FailingDeleteLeavesEveryTableAsItWas) {
  StoreDate("2026-03-01");
  // ships is the eighth table in the wipe order, so seven deletes have already run when the
  // trigger aborts. Their rows can only be back if the whole transaction was rolled back.
  ASSERT_TRUE(db_->Exec({},
                        "CREATE TRIGGER keep_ships BEFORE DELETE ON ships "
                        "BEGIN SELECT RAISE(ABORT, 'ships are kept'); END"));
  server_.Serve({Status("2026-03-08")});
  auto r = Checker().CheckAndCleanupReset({}, *db_, server_.URL());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wipe table ships: ships are kept");
  for (const char* t : kPerUniverseTables) EXPECT_EQ(Rows(t), 1) << t;
  // The old date has to stay as well; the next check then sees the change again and repeats the
  // wipe.
  EXPECT_EQ(Stored(), "2026-03-01");
}

// The stored and served dates are equal, so the plain comparison would wipe nothing. Only having
// seen the reset in progress explains the wipe.
TEST_F(ResetTest, ResetInProgressWaitsThenWipesEvenForTheSameDate) {
  StoreDate("2026-03-01");
  server_.Serve({kResetting, Status("2026-03-01")});
  auto pending = CheckInBackground();
  DrivePauses(0, {10s});
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Wiped);
  EXPECT_EQ(r->ResetDate, "2026-03-01");
  // One fetch that met the reset and one after the 10 s pause; the date of the second is used
  // without a third.
  EXPECT_EQ(server_.Requests(), 2);
  for (const char* t : kPerUniverseTables) EXPECT_EQ(Rows(t), 0) << t;
  EXPECT_NE(log_.Find("reset detected: universe is resetting, waiting with backoff..."), "");
  EXPECT_NE(log_.Find("reset check: waiting for universe reset to complete")
                .find(R"("backoff":"10s","elapsed":"0s")"),
            std::string::npos);
  EXPECT_NE(log_.Find("reset check: universe reset complete, wiping ephemeral state")
                .find(R"("elapsed":"10s")"),
            std::string::npos);
}

TEST_F(ResetTest, GivesUpWhenTheResetOutlastsTheLimit) {
  StoreDate("2026-03-01");
  server_.Serve({kResetting});
  auto pending = CheckInBackground();
  // Doubling from 10 s is capped at 120 s. After seven pauses 510 s have passed, which is still
  // within the 600 s limit, so an eighth pause is made and the check gives up at 630 s.
  DrivePauses(0, {10s, 20s, 40s, 80s, 120s, 120s, 120s, 120s});
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "universe reset did not complete after 10m0s: universe is being reset — retry in a "
            "few minutes");
  // The added text must not hide the cause: callers still need to recognise a reset in progress.
  EXPECT_TRUE(core::Is(r.error(), kErrUniverseResetting));
  EXPECT_EQ(server_.Requests(), 9);  // the first fetch, then about 10, 30, ... 630 s later
  for (const char* t : kPerUniverseTables) EXPECT_EQ(Rows(t), 1) << t;
  std::vector<std::string> waits;
  for (const std::string& line : log_.Lines()) {
    if (line.find("waiting for universe reset") != std::string::npos) waits.push_back(line);
  }
  ASSERT_EQ(waits.size(), 8u);
  // The fifth wait begins after 10 + 20 + 40 + 80 = 150 s, shown as 2m30s, and is the first one
  // held at the maximum.
  EXPECT_NE(waits[4].find(R"("backoff":"2m0s","elapsed":"2m30s")"), std::string::npos) << waits[4];
}

TEST_F(ResetTest, StopSignalEndsTheWait) {
  server_.Serve({kResetting});
  std::stop_source stop;
  auto pending = CheckInBackground(stop.get_token());
  // Waiting for the sleeper makes sure the stop arrives during the pause and not during the fetch.
  // The clock is never advanced, so only the stop can end the sleep.
  clock_.WaitForSleepers(1);
  stop.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::kErrStopped)) << r.error().Message();
}

// Every case fails before the stored date is read, so the cases can share one database without
// affecting each other.
TEST_F(ResetTest, FetchFailuresEndTheCheck) {
  struct Case {
    std::deque<std::string> Bodies;
    std::string Error;                        // whole text, or its beginning when it ends in "..."
    // Empty means that the first fetch alone settles the outcome, with no retry. The 1, 2, 4, 8 s
    // series is the quick retry, while the single 10 s pause is the wait for a reset.
    std::vector<core::Duration> Pauses = {};  // the waits before the fetches after the first
  } cases[] = {
      {{R"({"error":{"code":401,"message":"x"}})"}, "fetch server reset date: API error 401: x"},
      {{R"({"status":"ok"})"}, "fetch server reset date: server status missing resetDate field"},
      {{R"({"resetDate":7})"},
       R"(fetch server reset date: parse server status: member "resetDate" is number, not a string)"},
      // Not JSON: tried again as a body cut off would be, then given up.
      {{"<html>down</html>"},
       "fetch server reset date: parse server status: [json.exception.parse_error.101]...",
       {1s, 2s, 4s, 8s}},
      {{kResetting, R"({"error":{"code":500,"message":"boom"}})"},
       "fetch server reset date: API error 500: boom",
       {10s}},
  };
  for (const Case& c : cases) {
    server_.Serve(c.Bodies);
    // The server's request count runs on across cases, so each one measures from where the last
    // ended.
    int base = server_.Requests();
    auto pending = CheckInBackground();
    DrivePauses(base, c.Pauses);
    auto r = pending.get();
    ASSERT_FALSE(r) << c.Error;
    std::string got = r.error().Message();
    if (c.Error.ends_with("...")) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The parser's own wording after the prefix is left open.
      EXPECT_EQ(got.rfind(c.Error.substr(0, c.Error.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.Error);
    }
  }
}

// A status answer that says nothing of the date (5xx, 429, a body cut off) is fetched
// again after a growing wait, each retry logged, a bounded number of times; the reset
// in progress keeps its own long wait.
TEST_F(ResetTest, PassingFetchFailuresAreTriedAgain) {
  const std::string busy = R"({"error":{"code":5000,"message":"busy"}})";
  StoreDate("2026-03-01");
  const std::string whole = Status("2026-03-01");
  // Three different passing failures and then the whole document: the first two are retried for
  // their status, the third because half a document is not valid JSON although its status is 200.
  server_.ServeAnswers(
      {{503, busy}, {429, busy}, {200, whole.substr(0, whole.size() / 2)}, {200, whole}});
  auto pending = CheckInBackground();
  // Three failures cost three waits, doubling from 1 s, before the fourth fetch succeeds.
  DrivePauses(0, {1s, 2s, 4s});
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Wiped);
  EXPECT_EQ(server_.Requests(), 4);
  EXPECT_NE(log_.Find("reset check: status fetch failed, retrying").find(R"("attempt":1)"),
            std::string::npos);

  // Five tries over 1 + 2 + 4 + 8 s, then the last failure ends the check.
  server_.ServeAnswers({{502, busy}});
  pending = CheckInBackground();
  // The first check made four requests, so this one starts from a base of 4. Its five tries bring
  // the total to 9.
  DrivePauses(4, {1s, 2s, 4s, 8s});
  r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetch server reset date: API error 5000: busy");
  EXPECT_EQ(server_.Requests(), 9);
  // A check that never learned the date must leave the tables alone.
  for (const char* t : kPerUniverseTables) EXPECT_EQ(Rows(t), 1) << t;
}

TEST(StatusFetchTest, ReadsTheDocumentAndReportsUnusableAddresses) {
  StatusServer server;
  server.Serve({Status("2026-03-01")});
  auto status = FetchServerStatus({}, server.URL());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->ResetDate, "2026-03-01");
  EXPECT_EQ(status->NextReset, "2026-04-01T00:00:00Z");
  // A second fetch is made here, and the one body given to Serve answers it too.
  EXPECT_EQ(*FetchServerResetDate({}, server.URL()), "2026-03-01");

  auto unreachable = FetchServerResetDate({}, "http://127.0.0.1:1/v2");
  ASSERT_FALSE(unreachable);
  // Only the beginning is compared, because the rest is the system's own description of the failed
  // connection.
  EXPECT_EQ(
      unreachable.error().Message().rfind("fetch server status: GET http://127.0.0.1:1/v2: ", 0),
      0u)
      << unreachable.error().Message();
  // The text fails while the request is being built, so the error has a different prefix from that
  // of a request which got no answer.
  auto bad = FetchServerResetDate({}, "::not a url::");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("create request: ", 0), 0u) << bad.error().Message();
}

// The cases cover zero, a negative value, whole and fractional seconds, and values below a second.
// 1500us is 1500000 ns, which is 1 whole millisecond with the fraction 500000, trimmed to 1.5ms;
// -90s is split by its magnitude and gets the sign in front once.
TEST(DurationTextTest, MatchesTheUsualForm) {
  using namespace std::chrono_literals;
  struct Case {
    core::Duration D;
    const char* Want;
  } cases[] = {
      {0s, "0s"},        {10s, "10s"},      {80s, "1m20s"},   {120s, "2m0s"},
      {600s, "10m0s"},   {3723s, "1h2m3s"}, {1500ms, "1.5s"}, {250ms, "250ms"},
      {1500us, "1.5ms"}, {-90s, "-1m30s"},  {7ns, "7ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.D), c.Want);
}

}  // namespace
}  // namespace reset
