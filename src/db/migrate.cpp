/*
 * Brings a database schema up to date from SQL files built into the program. LoadMigrations turns
 * the top-level .sql files into up and down statement lists sorted by number, and RunMigrations
 * compares them with the version table as ReadVersions reports it. It creates that table when the
 * first read fails, refuses to go on if an older number was skipped, then applies the newer files.
 * Rows are only ever added to the table here, so the newest row of a version decides its state.
 * Down statements are parsed but not run.
 */
#include "db/migrate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "obs/log.h"

// Generated from the migrations folder at build time.
core::EmbeddedFS HalcyraMigrationFiles();

namespace db {
namespace {

// A marker counts only when it is the whole line after trimming. With more text behind it, the
// line is skipped as an ordinary SQL comment.
constexpr std::string_view kUpMarker = "-- halcyra:up";
constexpr std::string_view kDownMarker = "-- halcyra:down";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

core::Result<Migration> Parse(std::string_view name, std::string_view text) {
  Migration m;
  m.Name = std::string(name);
  size_t underscore = name.find('_');
  std::string_view digits = name.substr(0, underscore);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m.Version);
  // For 0001_initial.sql the digits are 0001 and the version is 1. A name like 12a_x.sql stops the
  // parse at the a, which the end check catches, and a number too large for 64 bits sets ec.
  if (underscore == std::string_view::npos || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return core::Fail(core::Errorf("migration file {:?}: no version number before '_'", name));
  }

  // Stays null until the first marker, so text above it is ignored.
  std::vector<std::string>* section = nullptr;
  bool seen_up = false;
  std::string current;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view trimmed = Trim(line);
    if (trimmed == kUpMarker || trimmed == kDownMarker) {
      if (!Trim(current).empty()) {
        return core::Fail(
            core::Errorf("migration {}: statement without ';' before {:?}", name, trimmed));
      }
      current.clear();
      seen_up = seen_up || trimmed == kUpMarker;
      section = trimmed == kUpMarker ? &m.Up : &m.Down;
      continue;
    }
    // Blank lines and lines starting with -- are dropped even in the middle of a statement, so a
    // multi-line string literal must not depend on them.
    if (section == nullptr || trimmed.empty() || trimmed.starts_with("--")) continue;
    current.append(line);
    current.push_back('\n');
    // Only a semicolon that ends the trimmed line closes a statement. Two statements on one line
    // stay one entry, and a comment after the semicolon leaves the statement open.
    if (trimmed.back() == ';') {
      section->emplace_back(Trim(current));
      current.clear();
    }
  }
  if (!Trim(current).empty()) {
    return core::Fail(core::Errorf("migration {}: last statement has no ';'", name));
  }
  if (!seen_up) return core::Fail(core::Errorf("migration {}: no up section", name));
  return m;
}

// Creates the version table with its version 0 row, in one transaction.
core::Result<void> CreateVersionTable(Database& db) {
  auto tx = db.Begin({});
  if (!tx) return core::Fail(tx.error());
  auto r = (*tx)->ExecOnce({}, fmt::format("CREATE TABLE {} ("
                                           "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                           "version_id INTEGER NOT NULL, "
                                           "is_applied INTEGER NOT NULL, "
                                           "tstamp TIMESTAMP DEFAULT (datetime('now')))",
                                           kVersionTable));
  // The row matters as much as the table, because ReadVersions fails when it finds no applied
  // version.
  if (r) {
    r = (*tx)->Exec(
        {}, fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (0, 1)", kVersionTable));
  }
  if (!r) return core::Fail(core::Wrap(r.error(), "create version table"));
  return (*tx)->Commit();
}

struct Recorded {
  int64_t Current = 0;
  std::set<int64_t> Applied;  // versions whose newest row says applied
};

// Walks the rows newest first and lets the first row met for a version decide it. With 0, 1, 2 and
// 3 applied and then 3 marked not applied, Applied is {0, 1, 2} and Current is 2. Current comes
// from the newest applied row, which need not hold the highest number.
core::Result<Recorded> ReadVersions(DBTX& db) {
  Recorded rec;
  std::set<int64_t> seen;
  bool found = false;
  auto r = db.Query(
      {}, fmt::format("SELECT version_id, is_applied FROM {} ORDER BY id DESC", kVersionTable), {},
      [&](const Row& row) -> core::Result<void> {
        int64_t version = row.Int(0);
        if (!seen.insert(version).second) return core::Ok();  // an older row of a known version
        if (row.Int(1) != 0) {
          rec.Applied.insert(version);
          if (!found) rec.Current = version;
          found = true;
        }
        return core::Ok();
      });
  if (!r) return core::Fail(r.error());
  if (!found) return core::Fail("no applied version recorded");
  return rec;
}

// The statements and the version row share one transaction, so a failure at any step leaves
// neither the schema change nor a record of it.
core::Result<void> Apply(Database& db, const Migration& m) {
  auto tx = db.Begin({});
  if (!tx) return core::Fail(tx.error());
  for (const std::string& stmt : m.Up) {
    if (auto r = (*tx)->ExecOnce({}, stmt); !r) return core::Fail(r.error());
  }
  if (auto r = (*tx)->Exec(
          {}, fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, 1)", kVersionTable),
          {m.Version});
      !r) {
    return core::Fail(r.error());
  }
  return (*tx)->Commit();
}

}  // namespace

// Built on first use and kept until the program exits, so callers may hold on to the reference.
const core::EmbeddedFS& Migrations() {
  static const core::EmbeddedFS files = HalcyraMigrationFiles();
  return files;
}

core::Result<std::vector<Migration>> LoadMigrations(const core::EmbeddedFS& files) {
  std::vector<Migration> out;
  for (const core::EmbeddedFile& f : files.Files()) {
    if (!f.Name.ends_with(".sql") || f.Name.find('/') != std::string_view::npos) continue;
    auto m = Parse(f.Name, f.Data);
    if (!m) return core::Fail(m.error());
    out.push_back(std::move(*m));
  }
  // Orders by number, so 10_b.sql comes after 9_a.sql. It also puts equal versions side by side,
  // which the duplicate check below relies on.
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].Version == out[i - 1].Version) {
      return core::Fail(core::Errorf("migrations {} and {} share version {}", out[i - 1].Name,
                                     out[i].Name, out[i].Version));
    }
  }
  return out;
}

core::Result<int64_t> CurrentVersion(DBTX& db) {
  auto rec = ReadVersions(db);
  if (!rec) return core::Fail(rec.error());
  return rec->Current;
}

core::Result<void> RunMigrations(Database& db) { return RunMigrations(db, Migrations()); }

core::Result<void> RunMigrations(Database& db, const core::EmbeddedFS& files,
                                 const PrintFn& print) {
  // The files are parsed before the database is touched, so a malformed one stops the run with the
  // schema unchanged.
  auto migrations = LoadMigrations(files);
  if (!migrations) return core::Fail(migrations.error());

  auto rec = ReadVersions(db);
  if (!rec) {
    // A connection that cannot be made shows up here; anything else means the table
    // has yet to be created.
    if (auto r = CreateVersionTable(db); !r) return core::Fail(r.error());
    rec = ReadVersions(db);
    if (!rec) return core::Fail(core::Wrap(rec.error(), "read version table"));
  }

  // Gathers all gaps first so that the error can name them together. With versions 0, 1 and 9
  // applied and Current at 9, files 1, 2 and 3 yield 2 and 3.
  std::vector<int64_t> missing;
  for (const Migration& m : *migrations) {
    if (m.Version < rec->Current && !rec->Applied.contains(m.Version)) missing.push_back(m.Version);
  }
  if (!missing.empty()) {
    return core::Fail(core::Errorf("found {} missing migrations before version {}: {}",
                                   missing.size(), rec->Current, fmt::join(missing, ", ")));
  }

  // Follows the progress for the closing message, while the loop keeps comparing with the version
  // found at the start.
  int64_t version = rec->Current;
  int applied = 0;
  for (const Migration& m : *migrations) {
    if (m.Version <= rec->Current) continue;
    if (auto r = Apply(db, m); !r) {
      return core::Fail(core::Wrap(r.error(), fmt::format("migration {}", m.Name)));
    }
    // Comes after the commit in Apply, so a migration reported here is already in place.
    print(fmt::format("migrate: applied {}", m.Name));
    version = m.Version;
    ++applied;
  }
  if (applied == 0) {
    print(fmt::format("migrate: no migrations to run, database is at version {}", version));
  } else {
    print(fmt::format("migrate: database is now at version {}", version));
  }
  return core::Ok();
}

}  // namespace db
