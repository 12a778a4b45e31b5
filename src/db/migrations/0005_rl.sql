-- The route learner's values and its episodes; both outlive universe resets.

-- halcyra:up
CREATE TABLE IF NOT EXISTS q_values (
    state_key TEXT NOT NULL,
    route_key TEXT NOT NULL,
    q_value REAL NOT NULL DEFAULT 0.0,
    update_count INTEGER NOT NULL DEFAULT 0,
    last_updated TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (state_key, route_key)
);

CREATE INDEX IF NOT EXISTS idx_q_values_state ON q_values (state_key);

CREATE TABLE IF NOT EXISTS rl_episodes (
    id INTEGER PRIMARY KEY,
    ship_symbol TEXT NOT NULL,
    state_key TEXT NOT NULL,
    route_key TEXT NOT NULL,
    buy_cost INTEGER NOT NULL,
    sell_revenue INTEGER NOT NULL,
    reward REAL NOT NULL,
    epsilon REAL NOT NULL,
    was_exploit INTEGER NOT NULL,
    reset_date TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_rl_episodes_reset ON rl_episodes (reset_date, created_at);
CREATE INDEX IF NOT EXISTS idx_rl_episodes_ship ON rl_episodes (ship_symbol, created_at);

-- halcyra:down
DROP INDEX IF EXISTS idx_rl_episodes_ship;
DROP INDEX IF EXISTS idx_rl_episodes_reset;
DROP TABLE IF EXISTS rl_episodes;
DROP INDEX IF EXISTS idx_q_values_state;
DROP TABLE IF EXISTS q_values;
