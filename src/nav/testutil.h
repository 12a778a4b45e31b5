// Test helpers for the world-knowledge tests: a migrated database in a temporary
// directory with a running write queue and a waypoint cache over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/testutil.h"
#include "db/writer.h"
#include "nav/waypoint_cache.h"

namespace nav::testing {

class WorldDB {
 public:
  WorldDB() : db_(db::testing::MigratedDB(dir_)), writer_(*db_, core::RealClock()), cache_(*db_, writer_) {
    loop_ = std::jthread([this](std::stop_token stop) { writer_.Run(stop); });
  }
  ~WorldDB() {
    loop_.request_stop();
    loop_.join();
  }
  WorldDB(const WorldDB&) = delete;
  WorldDB& operator=(const WorldDB&) = delete;

  db::Database& DB() { return *db_; }
  db::DBWriter& Writer() { return writer_; }
  WaypointCache& Cache() { return cache_; }

  // Seeds the waypoints, failing the test on error.
  void Seed(const std::vector<WaypointData>& waypoints) {
    auto r = cache_.Seed({}, waypoints, "test");
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Runs a statement directly, failing the test on error.
  void Exec(const std::string& sql) {
    auto r = db_->Exec({}, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  int64_t QueryInt(const std::string& sql) { return db::testing::QueryInt(*db_, sql); }

 private:
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  db::DBWriter writer_;
  WaypointCache cache_;
  std::jthread loop_;
};

// A waypoint of system "X1-A" with the given traits flags.
inline WaypointData Wp(const std::string& symbol, int x, int y, bool market = false,
                       bool fuel = false, const std::string& system = "X1-A") {
  WaypointData w;
  w.Symbol = symbol;
  w.SystemSymbol = system;
  w.Type = "PLANET";
  w.X = x;
  w.Y = y;
  if (market) w.Traits.push_back("MARKETPLACE");
  if (fuel) w.Traits.push_back("FUEL_STATION");
  w.HasMarketplace = market;
  w.HasFuelStation = fuel;
  return w;
}

}  // namespace nav::testing
