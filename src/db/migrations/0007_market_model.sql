-- What the market model has learned per market and good: the latest trade volume, how
-- far one trade volume moves each quote, and how fast a moved price returns. A NULL
-- figure was never observed. The rows belong to one universe and go with its reset.

-- halcyra:up
CREATE TABLE IF NOT EXISTS market_model (
    waypoint_symbol TEXT NOT NULL,
    trade_symbol TEXT NOT NULL,
    trade_volume INTEGER NOT NULL DEFAULT 0,
    buy_impact REAL,
    sell_impact REAL,
    recovery_per_hour REAL,
    impact_samples INTEGER NOT NULL DEFAULT 0,
    recovery_samples INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (waypoint_symbol, trade_symbol)
);

-- halcyra:down
DROP TABLE IF EXISTS market_model;
