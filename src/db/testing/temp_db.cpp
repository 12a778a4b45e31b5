/*
 * Each database file lies inside a TempDir, whose destructor deletes the whole tree, so the
 * TempDir must be declared before the database and outlive it.
 */
#include "db/testing/temp_db.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/testing/fixture_failure.h"
#include "db/migrate.h"

namespace db::testing {

using core::testing::FixtureFailure;

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halcyra-db-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    FixtureFailure("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removing entries needs write and search permission on the directory, so the owner's access is
  // restored first. Passing ec keeps filesystem errors from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<Database> MigratedDB(const TempDir& dir, core::Clock& clock,
                                     const std::string& name) {
  auto db = OpenDB(dir.File(name), clock);
  if (!db) {
    FixtureFailure(db.error().Message());
    return nullptr;
  }
  if (auto r = RunMigrations(**db, Migrations(), [](std::string_view) {}); !r) {
    FixtureFailure(r.error().Message());
  }
  return std::move(*db);
}

int64_t QueryInt(DBTX& db, const std::string& sql) {
  // Stays -1 unless the row callback runs.
  int64_t v = -1;
  auto r = db.QueryRow({}, sql, {}, [&](const Row& row) {
    v = row.Int(0);
    return core::Ok();
  });
  if (!r) FixtureFailure(sql + ": " + r.error().Message());
  return v;
}

}  // namespace db::testing
