// Test support for the world-knowledge tests and benchmarks: a migrated database in a
// temporary directory with a running write queue and a waypoint cache over it, and a
// short way to write a waypoint. The database's datetime('now') reads the clock it is
// given; the write queue waits on the real clock, so it never waits for a test's hand.
// A fixture that cannot be built is reported through core::testing::FixtureFailure.
// Only test and benchmark targets link it (halcyra_nav_testing).
//
// Thread-safe as its parts are: the write queue runs on its own thread for the life of
// the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "db/database.h"
#include "db/testing/temp_db.h"
#include "db/writer.h"
#include "nav/waypoint_cache.h"

namespace nav::testing {

class WorldDB {
 public:
  explicit WorldDB(core::Clock& clock);
  ~WorldDB();
  WorldDB(const WorldDB&) = delete;
  WorldDB& operator=(const WorldDB&) = delete;

  db::Database& DB() { return *db_; }
  db::DBWriter& Writer() { return writer_; }
  WaypointCache& Cache() { return cache_; }

  // Seeds the waypoints, reporting a failure.
  void Seed(const std::vector<WaypointData>& waypoints);
  // Runs a statement directly, reporting a failure.
  void Exec(const std::string& sql);
  int64_t QueryInt(const std::string& sql);

 private:
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  db::DBWriter writer_;
  WaypointCache cache_;
  std::jthread loop_;
};

// A waypoint of system "X1-A" with the given traits flags.
WaypointData Wp(const std::string& symbol, int x, int y, bool market = false, bool fuel = false,
                const std::string& system = "X1-A");

}  // namespace nav::testing
