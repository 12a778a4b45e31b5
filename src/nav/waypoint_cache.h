// WaypointCache: what Halcyra knows of the home system's waypoints (coordinates,
// traits, whether a market or fuel is there), kept in the waypoints table. It holds
// no copy in memory: every read is a query, and the one write (Seed) goes through the
// write queue.
//
// Safe from any thread: it keeps only references to the database and the writer.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "api/models.h"
#include "core/error.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/writer.h"

namespace nav {

struct WaypointData {
  std::string Symbol;
  std::string SystemSymbol;
  std::string Type;  // the game's waypoint type, e.g. "ASTEROID"
  int X = 0;
  int Y = 0;
  std::vector<std::string> Traits;  // trait symbols, in the game's order
  bool HasMarketplace = false;
  bool HasFuelStation = false;

  friend bool operator==(const WaypointData&, const WaypointData&) = default;
};

// Builds the record from one waypoint of the game's system listing. Fuel is sold where
// a trait says so ("FUEL_STATION" or "FUELED"); the waypoint's type is not consulted.
WaypointData WaypointDataFrom(const api::Waypoint& wp);

class WaypointCache {
 public:
  // `read_db` serves the reads; `writer` performs Seed.
  WaypointCache(db::DBTX& read_db, db::DBWriter& writer);
  WaypointCache(const WaypointCache&) = delete;
  WaypointCache& operator=(const WaypointCache&) = delete;

  // "get waypoint <symbol>: <cause>" when it cannot be read; a symbol with no row
  // gives db::kErrNoRows as the cause.
  core::Result<WaypointData> GetWaypoint(std::stop_token stop, const std::string& symbol);

  // The system's waypoints in ascending symbol order.
  core::Result<std::vector<WaypointData>> ListBySystem(std::stop_token stop,
                                                       const std::string& system_symbol);

  // The system's waypoints with a marketplace or a fuel station, in ascending symbol
  // order.
  core::Result<std::vector<WaypointData>> GetRefuelPoints(std::stop_token stop,
                                                          const std::string& system_symbol);

  // Writes every waypoint (replacing rows of the same symbol) in one queued operation,
  // labelled with `reset_label`, and waits for it. The first failing waypoint ends the
  // operation; those before it stay written.
  core::Result<void> Seed(std::stop_token stop, const std::vector<WaypointData>& waypoints,
                          const std::string& reset_label);

 private:
  // Constant after construction.
  db::Queries read_;
  db::DBWriter& writer_;
};

}  // namespace nav
