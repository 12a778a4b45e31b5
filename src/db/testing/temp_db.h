// Test support for the persistence tests and benchmarks: a temporary directory that
// removes itself, a fresh migrated database inside one, and a one-number query. A
// fixture that cannot be built is reported through core::testing::FixtureFailure.
// Only test and benchmark targets link it (halcyra_db_testing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "db/database.h"

namespace db::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens and migrates a database file in `dir` whose datetime('now') reads `clock`; null
// when that fails. A test on a manual clock passes that clock, so the times it binds and
// the times SQLite stamps or compares with lie on one timeline.
std::unique_ptr<Database> MigratedDB(const TempDir& dir, core::Clock& clock,
                                     const std::string& name = "t.db");

// The single integer a query returns (-1 on error, reported as a failure).
int64_t QueryInt(DBTX& db, const std::string& sql);

}  // namespace db::testing
