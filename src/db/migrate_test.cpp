/*
 * Runs the migration runner against database files in temporary directories, then reads
 * schema_versions and sqlite_master back to see what was really committed. The cases use either
 * the embedded migrations or small trees built by Files, so the runner's rules can be tested apart
 * from the real schema. Expected versions, log line counts and kTables are written out by hand:
 * adding an embedded migration means changing them here too.
 */
#include "db/migrate.h"

#include <gtest/gtest.h>

#include <memory>

#include "db/testing/capture_log.h"
#include "db/testing/temp_db.h"

namespace db {
namespace {

using testing::MigratedDB;
using testing::QueryInt;
using testing::TempDir;

// Kept in name order, because UserTables sorts by name and the two vectors are compared element by
// element. The runner's own schema_versions table is left out of both.
const std::vector<std::string> kTables = {
    "agent_tokens", "credit_samples", "market_model",   "market_prices", "price_history",
    "q_values",     "rescue_queue",   "reset_metadata", "rl_episodes",   "ships",
    "surveys",      "sync_log",       "trade_history",  "waypoints",
};

// Collects column 0 of every row. EXPECT is used since ASSERT needs a function returning void;
// after a failed query the caller therefore still gets the rows read so far.
std::vector<std::string> Strings(DBTX& db, const std::string& sql) {
  std::vector<std::string> out;
  auto r = db.Query({}, sql, {}, [&](const Row& row) {
    out.push_back(row.Text(0));
    return core::Ok();
  });
  EXPECT_TRUE(r) << r.error().Message();
  return out;
}

// Sorted by row id, so the result shows the order in which rows were recorded, and a version
// recorded twice appears twice.
std::vector<int64_t> Versions(DBTX& db) {
  std::vector<int64_t> out;
  auto r =
      db.Query({}, "SELECT version_id FROM schema_versions ORDER BY id", {}, [&](const Row& row) {
        out.push_back(row.Int(0));
        return core::Ok();
      });
  EXPECT_TRUE(r) << r.error().Message();
  return out;
}

// SQLite's internal tables, such as sqlite_sequence, are filtered out by their prefix. In LIKE the
// underscore matches any one character, so the filter is slightly wider than it looks.
std::vector<std::string> UserTables(DBTX& db) {
  return Strings(db,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "AND name != 'schema_versions' ORDER BY name");
}

TEST(MigrateTest, FreshFileGetsEveryVersionAndTableThenASecondRunAppliesNothing) {
  TempDir dir;
  testing::CaptureLog log;
  obs::Logger logger = log.Logger();
  auto print = [&](std::string_view line) { logger.Info(line); };
  auto db = *OpenDB(dir.File("t.db"), core::RealClock());
  ASSERT_TRUE(RunMigrations(*db, Migrations(), print));
  // Seven files give eight rows, since creating the table writes the row for version 0.
  EXPECT_EQ(Versions(*db), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(UserTables(*db), kTables);
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM schema_versions WHERE is_applied = 1"), 8);

  ASSERT_TRUE(RunMigrations(*db, Migrations(), print));
  EXPECT_EQ(Versions(*db), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  std::vector<std::string> lines = log.Lines();
  // Seven "applied" lines and one closing line from the first run, then a single line from the
  // second: 7 + 1 + 1 = 9.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_NE(lines[0].find(R"("level":"INFO","msg":"migrate: applied 0001_initial.sql")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[7].find("database is now at version 7"), std::string::npos) << lines[7];
  EXPECT_NE(lines[8].find("no migrations to run, database is at version 7"), std::string::npos);
}

TEST(MigrateTest, RecordedVersionsUpToTwoGetEveryLaterOne) {
  TempDir dir;
  {
    // This handle lives only in the inner scope, so it is gone before the directory is opened
    // again below.
    auto db = MigratedDB(dir, core::RealClock());
    ASSERT_TRUE(db);
    // The tables must agree with the version rows deleted next. Nine of the fourteen go, leaving
    // agent_tokens, rescue_queue, ships, sync_log and waypoints as the schema of version 2.
    for (const char* t :
         {"market_prices", "price_history", "surveys", "trade_history", "reset_metadata",
          "q_values", "rl_episodes", "credit_samples", "market_model"}) {
      ASSERT_TRUE(db->Exec({}, std::string("DROP TABLE ") + t));
    }
    ASSERT_TRUE(db->Exec({}, "DELETE FROM schema_versions WHERE version_id > 2"));
  }
  auto db = MigratedDB(dir, core::RealClock());
  ASSERT_TRUE(db);
  EXPECT_EQ(Versions(*db), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(UserTables(*db), kTables);
}

// A file tree standing in for the embedded migrations.
core::EmbeddedFS Files(const std::vector<core::EmbeddedFile>& files) {
  static std::vector<std::vector<core::EmbeddedFile>> keep;  // outlives the returned view
  // When the outer vector grows it moves the inner ones, which keeps their element buffers in
  // place, so views returned by earlier calls stay valid.
  keep.push_back(files);
  return core::EmbeddedFS(keep.back().data(), keep.back().size());
}

TEST(MigrateTest, EachMigrationIsItsOwnTransaction) {
  TempDir dir;
  auto db = *OpenDB(dir.File("m.db"), core::RealClock());
  // The second file creates b before its INSERT fails, so a missing rollback would show up as an
  // extra table.
  auto fs = Files({
      {"0001_a.sql", "-- halcyra:up\nCREATE TABLE a (x);\n-- halcyra:down\nDROP TABLE a;\n"},
      {"0002_b.sql", "-- halcyra:up\nCREATE TABLE b (x);\nINSERT INTO nowhere VALUES (1);\n"},
      {"0003_c.sql", "-- halcyra:up\nCREATE TABLE c (x);\n"},
  });
  auto r = RunMigrations(*db, fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "migration 0002_b.sql: no such table: nowhere");
  EXPECT_EQ(Versions(*db), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(UserTables(*db), (std::vector<std::string>{"a"}));  // b rolled back, c never ran
}

TEST(MigrateTest, VersionBookkeeping) {
  TempDir dir;
  auto db = *OpenDB(dir.File("v.db"), core::RealClock());
  auto fs = Files({
      {"0001_a.sql", "-- halcyra:up\nCREATE TABLE a (x);\n"},
      {"0002_b.sql", "-- halcyra:up\nCREATE TABLE b (x);\n"},
      {"0003_c.sql", "-- halcyra:up\nCREATE TABLE c (x);\n"},
      {"README.md", "not a migration"},
  });
  ASSERT_TRUE(RunMigrations(*db, fs));
  EXPECT_EQ(*CurrentVersion(*db), 3);

  // Only the newest row of a version counts: version 3 undone means version 2.
  ASSERT_TRUE(db->Exec({}, "INSERT INTO schema_versions (version_id, is_applied) VALUES (3, 0)"));
  EXPECT_EQ(*CurrentVersion(*db), 2);

  // A version below the current one that was never recorded stops the run.
  ASSERT_TRUE(db->Exec({}, "INSERT INTO schema_versions (version_id, is_applied) VALUES (9, 1)"));
  // Version 9 is now the newest applied. Version 2 has no row and the newest row of version 3 says
  // undone, so both are reported.
  ASSERT_TRUE(db->Exec({}, "DELETE FROM schema_versions WHERE version_id = 2"));
  auto r = RunMigrations(*db, fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "found 2 missing migrations before version 9: 2, 3");

  // A newer database than the program knows is accepted untouched.
  auto newer = *OpenDB(dir.File("newer.db"), core::RealClock());
  ASSERT_TRUE(RunMigrations(*newer, fs));
  ASSERT_TRUE(
      newer->Exec({}, "INSERT INTO schema_versions (version_id, is_applied) VALUES (7, 1)"));
  // The tree ends at 3 and the database is at 7. Versions 1 to 3 are recorded, so nothing is
  // missing; 4 to 6 have no file and are not asked for.
  ASSERT_TRUE(RunMigrations(*newer, fs));
  EXPECT_EQ(Versions(*newer), (std::vector<int64_t>{0, 1, 2, 3, 7}));
}

TEST(MigrateTest, MalformedFilesAreRefused) {
  struct Case {
    core::EmbeddedFile File;
    const char* Error;
  } cases[] = {
      {{"init.sql", "-- halcyra:up\nSELECT 1;\n"},
       R"(migration file "init.sql": no version number before '_')"},
      {{"0001_x.sql", "SELECT 1;\n"}, "migration 0001_x.sql: no up section"},
      {{"0001_x.sql", "-- halcyra:up\nSELECT 1\n"},
       "migration 0001_x.sql: last statement has no ';'"},
  };
  for (const Case& c : cases) {
    auto got = LoadMigrations(Files({c.File}));
    ASSERT_FALSE(got) << c.Error;
    EXPECT_EQ(got.error().Message(), c.Error);
  }
  // "01" and "1" are both read as the number 1, so different file names can still clash.
  auto dup =
      LoadMigrations(Files({{"01_a.sql", "-- halcyra:up\n"}, {"1_b.sql", "-- halcyra:up\n"}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "migrations 01_a.sql and 1_b.sql share version 1");
}

TEST(MigrateTest, EmbeddedFilesHaveUpAndDownSectionsThatUndoEachOther) {
  auto migrations = LoadMigrations(Migrations());
  ASSERT_TRUE(migrations) << migrations.error().Message();
  ASSERT_EQ(migrations->size(), 7u);
  TempDir dir;
  auto db = MigratedDB(dir, core::RealClock());
  ASSERT_TRUE(db);
  // Undone from newest to oldest, so that whatever a later migration built on an earlier one is
  // removed first.
  for (auto it = migrations->rbegin(); it != migrations->rend(); ++it) {
    EXPECT_FALSE(it->Down.empty()) << it->Name;
    for (const std::string& stmt : it->Down) ASSERT_TRUE(db->ExecOnce({}, stmt)) << stmt;
  }
  EXPECT_TRUE(UserTables(*db).empty());
  EXPECT_EQ(QueryInt(*db,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                     "name LIKE 'idx_%'"),
            0);
}

TEST(MigrateTest, ResetMetadataHoldsOneRowOnly) {
  TempDir dir;
  auto db = MigratedDB(dir, core::RealClock());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec({}, "INSERT INTO reset_metadata (id, reset_date) VALUES (1, '2025-01-01')"));
  // The id differs from the first row's, so a key collision cannot be the cause of the refusal;
  // the CHECK has to be.
  auto second =
      db->Exec({}, "INSERT INTO reset_metadata (id, reset_date) VALUES (2, '2025-01-02')");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("CHECK constraint failed"), std::string::npos);
}

}  // namespace
}  // namespace db
