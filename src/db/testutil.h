// Test helpers shared by the persistence and reset tests: a temporary directory that
// removes itself, and a fresh migrated database inside one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/mutex.h"
#include "db/database.h"
#include "db/migrate.h"
#include "obs/json_handler.h"
#include "obs/log.h"

namespace db::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halcyra-db-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens and migrates a database file in `dir`; fails the test on error.
inline std::unique_ptr<Database> MigratedDB(const TempDir& dir, const std::string& name = "t.db") {
  auto db = OpenDB(dir.File(name));
  if (!db) {
    ADD_FAILURE() << db.error().Message();
    return nullptr;
  }
  if (auto r = RunMigrations(**db, Migrations(), [](std::string_view) {}); !r) {
    ADD_FAILURE() << r.error().Message();
  }
  return std::move(*db);
}

// The single integer a query returns (-1 on error, reported as a failure).
inline int64_t QueryInt(DBTX& db, const std::string& sql) {
  int64_t v = -1;
  auto r = db.QueryRow({}, sql, {}, [&](const Row& row) {
    v = row.Int(0);
    return core::Ok();
  });
  if (!r) ADD_FAILURE() << sql << ": " << r.error().Message();
  return v;
}

// Collects the JSON lines of a logger at INFO and above.
class CaptureLog {
 public:
  CaptureLog() = default;
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  obs::Logger Logger() const {
    return obs::Logger(std::make_shared<obs::JSONLineHandler>(obs::Level::kInfo, out_));
  }
  std::vector<std::string> Lines() const {
    core::MutexLock lock(out_->mu);
    return out_->lines;
  }
  // The first line whose message is `msg`, or "" when none.
  std::string Find(std::string_view msg) const {
    std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    for (const std::string& line : Lines()) {
      if (line.find(key) != std::string::npos) return line;
    }
    return "";
  }

 private:
  struct Out final : obs::LineOutput {
    core::Result<void> WriteLine(std::string_view line) override {
      core::MutexLock lock(mu);
      lines.emplace_back(line);
      return core::Ok();
    }
    core::Mutex mu;
    std::vector<std::string> lines GUARDED_BY(mu);
  };
  std::shared_ptr<Out> out_ = std::make_shared<Out>();
};

}  // namespace db::testing
