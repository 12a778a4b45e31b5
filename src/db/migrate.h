// Schema migrations: the numbered .sql files compiled into the binary, applied in
// version order, each in its own transaction, with every applied version recorded in
// a table of the runner's own. Runs once at start-up, before anything else uses the
// database; not meant to run concurrently with other writers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed.h"
#include "core/error.h"
#include "db/database.h"
#include "obs/log.h"

namespace db {

// The table recording applied versions: (id, version_id, is_applied, tstamp). Its
// first row, written when the table is created, is version 0.
inline constexpr const char* kVersionTable = "schema_versions";

// The migrations compiled into the binary ("0001_initial.sql" to "0005_rl.sql").
const core::EmbeddedFS& Migrations();

// One migration file. Its version is the number before the first underscore of its
// name. The file's "-- halcyra:up" section lists the statements that apply it, its
// "-- halcyra:down" section those that undo it; each statement ends with a semicolon
// at the end of a line.
struct Migration {
  int64_t Version = 0;
  std::string Name;
  std::vector<std::string> Up;
  std::vector<std::string> Down;
};

// Reads and orders the migrations of a file tree (files not ending in ".sql" are
// skipped). Fails for a name without a version, a repeated version, or a file without
// an up section.
core::Result<std::vector<Migration>> LoadMigrations(const core::EmbeddedFS& files);

// The database's version: the newest applied row's version, where only the newest
// row of each version counts. Fails when the version table cannot be read.
core::Result<int64_t> CurrentVersion(DBTX& db);

// Brings the schema up to date: creates the version table if needed, checks that no
// version below the current one is missing, then applies every newer migration in
// ascending order, each with its version row in one transaction. A failing migration
// rolls back and ends the run with an error naming its file; those applied before it
// stay. Progress lines go to `print`, by default the log's plain-text route, where they
// become INFO records.
using PrintFn = std::function<void(std::string_view line)>;
core::Result<void> RunMigrations(Database& db);
core::Result<void> RunMigrations(Database& db, const core::EmbeddedFS& files,
                                 const PrintFn& print = obs::PrintLine);

}  // namespace db
