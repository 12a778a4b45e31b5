/*
 * Exercises the database handle against real SQLite files in temporary directories, and the
 * stored-time text on its own. In the database tests the directory is declared first, then any
 * manual clock, then the handle; destruction runs in reverse, so the handle is gone before the
 * clock it reads and the directory it lives in. Calls on a handle share its one connection, so a
 * test that holds a transaction must end it, or pass a stop signal that fires, before the same
 * thread uses the handle directly. The clock tests swap real time for a manual clock, which makes
 * the stamps SQLite writes exact values to compare.
 */
#include "db/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <thread>

#include "core/time_text.h"
#include "db/testing/temp_db.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::MigratedDB;
using testing::QueryInt;
using testing::TempDir;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 text that a
// TimePoint can hold.
core::TimePoint At(std::string_view rfc3339) { return *core::ParseRFC3339(rfc3339); }

// The offset is folded into the time before writing: 11:05 at +02:00 comes out as 09:05. The
// fraction is cut after its last non-zero digit, so a quarter second gives ".25", a whole second
// gives no point, and one nanosecond needs the full nine digits.
TEST(StoredTimeTest, WritesTheLongFormInUTC) {
  EXPECT_EQ(FormatStoredTime(At("2025-01-31T09:05:00.25Z")), "2025-01-31 09:05:00.25 +0000 UTC");
  EXPECT_EQ(FormatStoredTime(At("2025-01-31T11:05:00+02:00")), "2025-01-31 09:05:00 +0000 UTC");
  EXPECT_EQ(FormatStoredTime(At("2025-01-31T09:05:00.000000001Z")),
            "2025-01-31 09:05:00.000000001 +0000 UTC");
}

TEST(StoredTimeTest, ReadsEveryStoredForm) {
  struct Case {
    const char* Text;
    const char* Want;  // RFC 3339; nullptr when the text is no time
  } cases[] = {
      {"2025-01-31 09:05:00.25 +0000 UTC", "2025-01-31T09:05:00.25Z"},
      {"2025-01-31 11:05:00 +0200 EET", "2025-01-31T09:05:00Z"},
      {"2025-01-31 09:05:00.5 +0000 UTC m=+0.001", "2025-01-31T09:05:00.5Z"},
      {"2025-01-31 09:05:00", "2025-01-31T09:05:00Z"},  // datetime('now')
      {"2025-01-31T09:05:00.123Z", "2025-01-31T09:05:00.123Z"},
      {"2025-01-31 10:05:00+01:00", "2025-01-31T09:05:00Z"},
      {"2025-01-31T08:05:00-01:00", "2025-01-31T09:05:00Z"},
      {"2025-01-31 09:05", "2025-01-31T09:05:00Z"},
      {"2025-01-31T09:05Z", "2025-01-31T09:05:00Z"},
      {"2025-01-31", "2025-01-31T00:00:00Z"},
      {"2025-02-30", nullptr},
      {"2025-01-31 25:00:00", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
      {"2025-01-31 09:05:00 +0000", nullptr},  // long form without its zone name
      // Beyond what a TimePoint holds (the count of nanoseconds overflowed).
      {"2262-04-11 23:47:16.854775807 +0000 UTC", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11 23:47:16.854775808 +0000 UTC", nullptr},
      {"9999-12-31", nullptr},
      {"0001-01-01T00:00:00Z", nullptr},
  };
  // Results are compared after formatting back to RFC 3339 in UTC, so inputs with different
  // offsets meet in one expected text: "2025-01-31 10:05:00+01:00" and "2025-01-31T08:05:00-01:00"
  // both yield 09:05:00Z.
  for (const Case& c : cases) {
    auto got = ParseStoredTime(c.Text);
    if (c.Want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.Text;
    } else {
      // This must be an ASSERT, since the next line dereferences the value; a failure here ends
      // the test and skips the remaining cases.
      ASSERT_TRUE(got.has_value()) << c.Text;
      EXPECT_EQ(core::FormatRFC3339(*got), c.Want) << c.Text;
    }
  }
}

TEST(DatabaseTest, BindsAndReadsEveryKindOfValue) {
  TempDir dir;
  core::ManualClock clock(At("2026-03-01T12:30:00Z"));
  auto db = *OpenDB(dir.File("v.db"), clock);
  // The empty braces in first place build a stop token with no source behind it, so such a call
  // can never be cancelled.
  ASSERT_TRUE(db->Exec({},
                       "CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, d DATETIME, "
                       "e DATETIME, x DATETIME, plain TEXT)"));
  // Half an hour away from the clock's 12:30, so the bound column d and the column e that SQLite
  // stamps cannot be mistaken for each other.
  core::TimePoint when = At("2026-03-01T12:00:05.25Z");
  // An empty optional goes through Arg's optional constructor, which starts as NULL and is
  // overwritten only when a value is present.
  std::optional<std::string> none;
  // 1 << 40 does not fit in 32 bits, so a narrowing anywhere between binding and reading would
  // change it.
  ASSERT_TRUE(
      db->Exec({}, "INSERT INTO t VALUES (?, ?, ?, ?, ?, datetime('now'), NULL, ?)",
               {int64_t{1} << 40, 2.5, std::string("text"), none, when, "2026-03-01 12:00:05"}));

  // Column d is selected twice: index 4 is read as a time and index 8 as plain text, which shows
  // the exact characters that were stored.
  auto r = db->QueryRow({}, "SELECT i, r, s, n, d, e, x, plain, d FROM t", {},
                        [&](const Row& row) -> core::Result<void> {
                          EXPECT_EQ(row.Int(0), int64_t{1} << 40);
                          EXPECT_EQ(row.Real(1), 2.5);
                          EXPECT_EQ(row.Text(2), "text");
                          EXPECT_EQ(row.OptText(3), std::nullopt);
                          EXPECT_EQ(row.Time(4).value(), when);
                          // datetime('now') writes whole seconds, so this equality holds only
                          // because the clock was started without a fraction.
                          EXPECT_EQ(row.Time(5).value(), clock.Now());  // SQLite's own form
                          // The outer value() says the read succeeded; the optional inside it is
                          // what is empty. Time on the same column fails instead.
                          EXPECT_EQ(row.OptTime(6).value(), std::nullopt);
                          EXPECT_FALSE(row.Time(6).has_value());
                          // A TEXT column is never read as a point in time.
                          EXPECT_FALSE(row.Time(7).has_value());
                          EXPECT_EQ(row.Text(8), "2026-03-01 12:00:05.25 +0000 UTC");
                          return core::Ok();
                        });
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(DatabaseTest, QueryRowWithoutRowsIsNoRowsAndBadStatementsFail) {
  TempDir dir;
  auto db = *OpenDB(dir.File("n.db"), core::RealClock());
  ASSERT_TRUE(db->Exec({}, "CREATE TABLE t (a INTEGER)"));
  // The table is empty, so the visitor is never called and the error comes from the missing row
  // alone.
  auto none = db->QueryRow({}, "SELECT a FROM t", {}, [](const Row&) { return core::Ok(); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), kErrNoRows));

  auto syntax = db->Exec({}, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().Message().find("syntax error"), std::string::npos);
  // The statement has one placeholder and gets two values. The mismatch is an error of its own,
  // and no row is inserted.
  auto count = db->Exec({}, "INSERT INTO t VALUES (?)", {1, 2});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "expected 1 arguments, got 2");
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so results
// compare directly with values such as 0600. If stat fails, the failure is recorded and the zeroed
// struct gives mode 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A path that cannot be used fails the open, under its name, and a file that is not a
// database keeps its bytes and its mode.
TEST(DatabaseTest, AnUnusablePathFailsTheOpenAndLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string garbage = dir.File("garbage.db");
  std::string noise(8192, '\0');
  // The bytes run 7, 38, 69 and so on, so the file does not begin with the header text SQLite
  // looks for.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 31 + 7);
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before its mode is set.
  std::ofstream(garbage, std::ios::binary) << noise;
  ::chmod(garbage.c_str(), 0644);
  // A regular file that one case below uses as if it were a directory, which makes the system
  // report "Not a directory".
  const std::string plain = dir.File("plain");
  std::ofstream(plain) << "x";
  struct Case {
    std::string Path;
    const char* Cause;
  };
  const Case cases[] = {
      {dir.File("missing/dir/x.db"), "unable to open database file (No such file or directory)"},
      {garbage, "file is not a database"},
      {plain + "/x.db", "unable to open database file (Not a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    auto db = OpenDB(c.Path, core::RealClock());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), fmt::format("open db: {}: {}", c.Path, c.Cause));
  }
  std::ifstream in(garbage, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), noise);
  EXPECT_EQ(Mode(garbage), 0644u);
  // A refused open must not leave SQLite's companion files beside the rejected one either.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(garbage + suffix)) << suffix;
  }
}

TEST(DatabaseTest, ConnectionSettingsAreApplied) {
  TempDir dir;
  auto db = *OpenDB(dir.File("p.db"), core::RealClock());
  // The settings are asked through the handle itself. Apart from the journal mode, which is
  // recorded in the file, they belong to a connection, so a second connection would report its own
  // values.
  auto text = [&](const char* sql) {
    std::string v;
    EXPECT_TRUE(db->QueryRow({}, sql, {}, [&](const Row& row) {
      v = row.Text(0);
      return core::Ok();
    }));
    return v;
  };
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryInt(*db, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(QueryInt(*db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(QueryInt(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(QueryInt(*db, "PRAGMA temp_store"), 2);  // MEMORY
}

TEST(DatabaseTest, FilesAreReadableByTheOwnerOnly) {
  TempDir dir;
  // With this mask a newly created file would normally end up 0644, so the 0600 seen below cannot
  // come from the environment. The mask is process-wide, which is why the old one is put back at
  // the end.
  mode_t old_mask = ::umask(022);
  std::string fresh = dir.File("fresh.db");
  {
    auto db = MigratedDB(dir, core::RealClock(), "fresh.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec({}, "INSERT INTO agent_tokens (id, token) VALUES (1, 'secret')"));
    EXPECT_EQ(Mode(fresh), 0600u);
    // SQLite normally removes both companions when the last connection closes, so their modes are
    // read while the handle is still open.
    EXPECT_EQ(Mode(fresh + "-wal"), 0600u);
    EXPECT_EQ(Mode(fresh + "-shm"), 0600u);
  }

  // An existing file and its companions, left readable by others, are narrowed.
  std::string old = dir.File("old.db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Opening the stream creates the file with no content. SQLite takes a zero-length file as an
    // empty database, so it passes the check that comes before narrowing.
    std::ofstream(old + suffix).flush();
    ::chmod((old + suffix).c_str(), 0644);
  }
  {
    auto db = *OpenDB(old, core::RealClock());
    ASSERT_TRUE(db->Exec({}, "CREATE TABLE t (a)"));
    EXPECT_EQ(Mode(old), 0600u);
    EXPECT_EQ(Mode(old + "-wal"), 0600u);
    EXPECT_EQ(Mode(old + "-shm"), 0600u);
  }
  ::umask(old_mask);
}

TEST(DatabaseTest, TransactionsCommitOrRollBackAndHoldTheConnection) {
  TempDir dir;
  auto db = *OpenDB(dir.File("tx.db"), core::RealClock());
  ASSERT_TRUE(db->Exec({}, "CREATE TABLE t (a INTEGER)"));
  {
    // The inner block must end before the handle is used again: this thread would otherwise wait
    // for a connection that its own transaction holds.
    auto tx = *db->Begin({});
    ASSERT_TRUE(tx->Exec({}, "INSERT INTO t VALUES (1)"));
    // Dropped without a commit: rolled back.
  }
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM t"), 0);

  auto tx = *db->Begin({});
  ASSERT_TRUE(tx->Exec({}, "INSERT INTO t VALUES (2)"));
  // Another thread's statement waits for the transaction to end.
  std::atomic<bool> ran{false};
  std::thread other([&] {
    EXPECT_TRUE(db->Exec({}, "INSERT INTO t VALUES (3)"));
    ran = true;
  });
  // Gives the other thread time to reach its wait. If it starts late the check below proves less
  // but still passes, since the insert cannot run while the transaction lives.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
  // The commit has to come before the join, because the other thread finishes only once the
  // connection is free.
  ASSERT_TRUE(tx->Commit());
  other.join();
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM t"), 2);
  // The object outlives its transaction; a statement on it now fails instead of running outside
  // any transaction.
  EXPECT_FALSE(tx->Exec({}, "INSERT INTO t VALUES (4)"));  // ended
}

TEST(DatabaseTest, StopSignalEndsTheWaitForTheConnectionAndARunningStatement) {
  TempDir dir;
  auto db = *OpenDB(dir.File("s.db"), core::RealClock());
  ASSERT_TRUE(db->Exec({}, "SELECT 1"));

  {
    auto tx = *db->Begin({});
    std::stop_source stop;
    // Requested before the call, so the wait ends without help from a second thread. With a token
    // that never fires, this call would block forever on the transaction above.
    stop.request_stop();
    auto waited = db->Exec(stop.get_token(), "SELECT 1");
    ASSERT_FALSE(waited);
    EXPECT_TRUE(core::Is(waited.error(), kErrCancelled));
  }

  std::stop_source stop;
  std::thread canceller([&] {
    // The delay lets the statement start, so the signal interrupts running work and not the wait
    // for the connection.
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // Runs for far longer than any test may take unless interrupted.
  auto r = db->Exec(stop.get_token(),
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                    "SELECT max(x) FROM c");
  // Joined before any ASSERT, because a failed one returns from the test and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), kErrCancelled)) << r.error().Message();
  EXPECT_TRUE(db->Exec({}, "SELECT 1"));  // the connection is usable again
}

TEST(DatabaseTest, CheckpointCopiesALargeEnoughLogBack) {
  TempDir dir;
  auto db = *OpenDB(dir.File("k.db"), core::RealClock());
  ASSERT_TRUE(db->Exec({}, "CREATE TABLE t (a)"));
  // Outside a transaction each insert commits by itself and adds at least one page to the log. The
  // log thus holds more than 1 page but stays far below the 1000 asked for first.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->Exec({}, "INSERT INTO t VALUES (?)", {i}));
  EXPECT_EQ(*db->CheckpointIfLarge({}, 1000), false);
  EXPECT_EQ(*db->CheckpointIfLarge({}, 1), true);
  EXPECT_EQ(*db->CheckpointIfLarge({}, 1), false);  // nothing left to copy
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM t"), 20);
}

TEST(DatabaseTest, ClosedHandleRefusesStatements) {
  TempDir dir;
  auto db = *OpenDB(dir.File("c.db"), core::RealClock());
  ASSERT_TRUE(db->Exec({}, "SELECT 1"));
  {
    auto tx = *db->Begin({});
    std::stop_source give_up;
    give_up.request_stop();
    // The signal has already fired, so Close gives up at once. The commit that follows succeeds,
    // which shows that the handle was left open.
    auto busy = db->Close(give_up.get_token());  // the transaction holds the connection
    ASSERT_FALSE(busy);
    EXPECT_TRUE(core::Is(busy.error(), kErrCancelled));
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());
  auto r = db->Exec({}, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), kErrClosed));
}

// ---------------------------------------------------------------------------------------
// SQLite's 'now' is the database's clock.

std::string Text(DBTX& db, const std::string& sql) {
  std::string v;
  auto r = db.QueryRow({}, sql, {}, [&](const Row& row) {
    v = row.Text(0);
    return core::Ok();
  });
  // The message part is evaluated only when the check fails, so error() is not called on a
  // successful result. After a failure the caller gets an empty string and the test goes on.
  EXPECT_TRUE(r) << sql << ": " << r.error().Message();
  return v;
}

// SQLite's 'now' to the millisecond.
std::string NowMs(DBTX& db) { return Text(db, "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')"); }

// The file layers of this system SQLite knows of at the moment.
int RegisteredLayers() {
  int n = 0;
  // Looking up a null name returns SQLite's default layer, which heads the linked list of
  // registered ones, so following pNext reaches them all. The walk takes no lock; count only while
  // no other thread is opening or closing a handle.
  for (sqlite3_vfs* v = sqlite3_vfs_find(nullptr); v != nullptr; v = v->pNext) {
    if (std::string_view(v->zName).starts_with("halcyra-")) ++n;
  }
  return n;
}

TEST(DatabaseClockTest, NowIsTheClocksTimeAndMovesWithIt) {
  TempDir dir;
  core::ManualClock clock(At("2026-03-01T12:00:05.25Z"));
  auto db = *OpenDB(dir.File("now.db"), clock);
  EXPECT_EQ(Text(*db, "SELECT datetime('now')"), "2026-03-01 12:00:05");
  EXPECT_EQ(NowMs(*db), "2026-03-01 12:00:05.250");
  // unixepoch returns whole seconds, so the clock's time is floored to match: the .25 is dropped
  // on both sides.
  EXPECT_EQ(QueryInt(*db, "SELECT unixepoch('now')"),
            std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count());

  // 12:00:05.25 on 1 March plus 36 h and 1.5 s is 00:00:06.75 on 3 March; datetime shows :06 and
  // the millisecond form :06.750.
  clock.Advance(36h + 1500ms);
  EXPECT_EQ(Text(*db, "SELECT datetime('now')"), "2026-03-03 00:00:06");
  EXPECT_EQ(NowMs(*db), "2026-03-03 00:00:06.750");
  // A prepared statement that is kept asks again on every run.
  clock.Set(At("1999-12-31T23:59:59Z"));
  // The clock has jumped backwards by decades, so a 'now' that could only grow would fail here.
  EXPECT_EQ(Text(*db, "SELECT datetime('now')"), "1999-12-31 23:59:59");
}

TEST(DatabaseClockTest, ColumnDefaultsAndComparisonsUseTheClock) {
  TempDir dir;
  core::ManualClock clock(At("2026-03-01T12:00:00Z"));
  auto db = MigratedDB(dir, clock);
  ASSERT_TRUE(db);
  // The insert names no synced_at, so the stamp comes from the column's default and thus from the
  // clock.
  ASSERT_TRUE(db->Exec({}, "INSERT INTO sync_log (ship_count) VALUES (1)"));
  clock.Advance(10min);
  ASSERT_TRUE(db->Exec({}, "INSERT INTO sync_log (ship_count) VALUES (2)"));

  std::vector<core::TimePoint> stamps;
  ASSERT_TRUE(db->Query({}, "SELECT synced_at FROM sync_log ORDER BY id", {},
                        [&](const Row& row) -> core::Result<void> {
                          auto t = row.Time(0);
                          // Returning the error ends the query and makes it the query's own
                          // result, so an unreadable stamp fails the surrounding ASSERT.
                          if (!t) return core::Fail(t.error());
                          stamps.push_back(*t);
                          return core::Ok();
                        }));
  EXPECT_EQ(stamps,
            (std::vector<core::TimePoint>{At("2026-03-01T12:00:00Z"), At("2026-03-01T12:10:00Z")}));
  // A time bound from the clock and SQLite's own stamps compare on one timeline.
  EXPECT_EQ(QueryInt(*db,
                     "SELECT COUNT(*) FROM sync_log WHERE synced_at > datetime('now', "
                     "'-5 minutes')"),
            1);
  // No count can be -1, so a visitor that never ran would show up in the final check.
  int64_t newer = -1;
  // The limit is bound as "2026-03-01 12:05:00 +0000 UTC" and compared as text with the shorter
  // stamps. The minutes already differ, so the longer tail does not affect the outcome.
  ASSERT_TRUE(db->QueryRow({}, "SELECT COUNT(*) FROM sync_log WHERE synced_at >= ?",
                           {clock.Now() - 5min}, [&](const Row& row) {
                             newer = row.Int(0);
                             return core::Ok();
                           }));
  EXPECT_EQ(newer, 1);
}

TEST(DatabaseClockTest, EachDatabaseReadsItsOwnClock) {
  TempDir dir;
  core::ManualClock early(At("2026-01-01T00:00:00Z"));
  core::ManualClock late(At("2027-06-15T08:30:00Z"));
  auto a = *OpenDB(dir.File("a.db"), early);
  auto b = *OpenDB(dir.File("b.db"), late);

  // Both open (and so register their layers) at the same moment on two threads.
  std::array<std::string, 2> seen;
  {
    // Each thread writes only its own array element, and both are joined at the end of the block,
    // before the results are read.
    std::jthread ta([&] { seen[0] = Text(*a, "SELECT datetime('now')"); });
    std::jthread tb([&] { seen[1] = Text(*b, "SELECT datetime('now')"); });
  }
  EXPECT_EQ(seen[0], "2026-01-01 00:00:00");
  EXPECT_EQ(seen[1], "2027-06-15 08:30:00");

  early.Advance(1h);
  EXPECT_EQ(Text(*a, "SELECT datetime('now')"), "2026-01-01 01:00:00");
  EXPECT_EQ(Text(*b, "SELECT datetime('now')"), "2027-06-15 08:30:00");

  // Two handles on one file still each keep their own time.
  auto a2 = *OpenDB(dir.File("a.db"), late);
  EXPECT_EQ(Text(*a2, "SELECT datetime('now')"), "2027-06-15 08:30:00");
  EXPECT_EQ(Text(*a, "SELECT datetime('now')"), "2026-01-01 01:00:00");
}

TEST(DatabaseClockTest, ClosingForgetsTheLayerAndANewHandleWorks) {
  TempDir dir;
  // Layers are registered for the whole process, so the test compares against this starting count
  // instead of assuming zero.
  const int before = RegisteredLayers();
  std::string path = dir.File("re.db");
  core::ManualClock first(At("2026-03-01T12:00:00Z"));
  {
    auto db = *OpenDB(path, first);
    ASSERT_TRUE(db->Exec({}, "CREATE TABLE t (at DATETIME DEFAULT (datetime('now')), n)"));
    ASSERT_TRUE(db->Exec({}, "INSERT INTO t (n) VALUES (1)"));
    EXPECT_EQ(RegisteredLayers(), before + 1);
    ASSERT_TRUE(db->Close());
    // The handle object still exists here, so it is Close, not the destructor, that removed the
    // layer.
    EXPECT_EQ(RegisteredLayers(), before);
  }
  // Never used, or dropped without Close: nothing stays registered either.
  { auto unused = *OpenDB(path, first); }
  {
    auto dropped = *OpenDB(path, first);
    ASSERT_TRUE(dropped->Exec({}, "SELECT 1"));
  }
  EXPECT_EQ(RegisteredLayers(), before);

  // Many handles one after another: each registers afresh and sees its own clock.
  for (int i = 0; i < 5; ++i) {
    // Declared before the handle inside the loop body, so each clock outlives the handle that
    // reads it.
    core::ManualClock later(At("2026-03-02T00:00:00Z") + std::chrono::hours(i));
    auto db = *OpenDB(path, later);
    // Row 1 exists already, so the rounds add n = 2 to 6. For i = 3, row 5 is stamped "2026-03-02
    // 03:00:00".
    ASSERT_TRUE(db->Exec({}, "INSERT INTO t (n) VALUES (?)", {i + 2}));
    EXPECT_EQ(Text(*db, "SELECT at FROM t WHERE n = " + std::to_string(i + 2)),
              fmt::format("2026-03-02 {:02}:00:00", i));
    // A default is worked out once, at insert, and stored; opening the file later with another
    // clock leaves the old stamp alone.
    EXPECT_EQ(Text(*db, "SELECT at FROM t WHERE n = 1"), "2026-03-01 12:00:00");
  }
  EXPECT_EQ(RegisteredLayers(), before);
}

}  // namespace
}  // namespace db
