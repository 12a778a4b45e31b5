-- The game universe's reset date as last seen: one row, id 1.

-- halcyra:up
CREATE TABLE IF NOT EXISTS reset_metadata (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    reset_date TEXT NOT NULL,
    detected_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- halcyra:down
DROP TABLE IF EXISTS reset_metadata;
