-- The waypoint cache and the queue of stranded ships.

-- halcyra:up
CREATE TABLE IF NOT EXISTS waypoints (
    symbol TEXT PRIMARY KEY,
    system_symbol TEXT NOT NULL,
    type TEXT NOT NULL,
    x INTEGER NOT NULL,
    y INTEGER NOT NULL,
    traits TEXT NOT NULL DEFAULT '[]',
    has_marketplace INTEGER NOT NULL DEFAULT 0,
    has_fuel_station INTEGER NOT NULL DEFAULT 0,
    reset_id TEXT NOT NULL DEFAULT '',
    updated_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_waypoints_system ON waypoints (system_symbol);
CREATE INDEX IF NOT EXISTS idx_waypoints_fuel ON waypoints (has_marketplace, has_fuel_station);

-- stranded_at holds the waypoint where the ship is stranded, not a time.
CREATE TABLE IF NOT EXISTS rescue_queue (
    id INTEGER PRIMARY KEY,
    ship_symbol TEXT NOT NULL,
    stranded_at TEXT NOT NULL,
    queued_at DATETIME NOT NULL DEFAULT (datetime('now')),
    resolved_at DATETIME,
    resolved_by TEXT
);

-- halcyra:down
DROP TABLE IF EXISTS rescue_queue;
DROP INDEX IF EXISTS idx_waypoints_fuel;
DROP INDEX IF EXISTS idx_waypoints_system;
DROP TABLE IF EXISTS waypoints;
