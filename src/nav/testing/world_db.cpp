/*
 * Sets up a migrated database with a live write queue and a waypoint cache over it, for tests to
 * fill and query. Seed goes through the queue and so depends on the thread the constructor starts,
 * while Exec and QueryInt go straight to the database.
 */
#include "nav/testing/world_db.h"

#include <stop_token>

#include "core/testing/fixture_failure.h"

namespace nav::testing {

using core::testing::FixtureFailure;

WorldDB::WorldDB(core::Clock& clock)
    : db_(db::testing::MigratedDB(dir_, clock)),
      writer_(*db_, core::RealClock()),
      cache_(*db_, writer_) {
  // Started in the body, once writer_ is fully built.
  loop_ = std::jthread([this](std::stop_token stop) { writer_.Run(stop); });
}

WorldDB::~WorldDB() {
  // Run must have ended before the members it uses are destroyed.
  loop_.request_stop();
  loop_.join();
}

void WorldDB::Seed(const std::vector<WaypointData>& waypoints) {
  if (auto r = cache_.Seed({}, waypoints, "test"); !r) FixtureFailure(r.error().Message());
}

void WorldDB::Exec(const std::string& sql) {
  if (auto r = db_->Exec({}, sql); !r) FixtureFailure(sql + ": " + r.error().Message());
}

int64_t WorldDB::QueryInt(const std::string& sql) { return db::testing::QueryInt(*db_, sql); }

WaypointData Wp(const std::string& symbol, int x, int y, bool market, bool fuel,
                const std::string& system) {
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
