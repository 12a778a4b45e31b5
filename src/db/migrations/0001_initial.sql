-- Agent token, the fleet's last known state and the periodic sync record.

-- halcyra:up
CREATE TABLE IF NOT EXISTS agent_tokens (
    id INTEGER PRIMARY KEY,
    token TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS ships (
    symbol TEXT PRIMARY KEY,
    role TEXT NOT NULL DEFAULT 'COMMAND',
    status TEXT NOT NULL,
    waypoint_symbol TEXT NOT NULL,
    fuel_current INTEGER NOT NULL DEFAULT 0,
    fuel_capacity INTEGER NOT NULL DEFAULT 0,
    cargo_used INTEGER NOT NULL DEFAULT 0,
    cargo_capacity INTEGER NOT NULL DEFAULT 0,
    arrival_time DATETIME,
    cooldown_expiry DATETIME,
    paused INTEGER NOT NULL DEFAULT 0,
    pause_reason TEXT,
    updated_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS sync_log (
    id INTEGER PRIMARY KEY,
    synced_at DATETIME NOT NULL DEFAULT (datetime('now')),
    ship_count INTEGER NOT NULL
);

-- halcyra:down
DROP TABLE IF EXISTS sync_log;
DROP TABLE IF EXISTS ships;
DROP TABLE IF EXISTS agent_tokens;
