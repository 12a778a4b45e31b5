-- Market prices and their history, surveys and completed trades.

-- halcyra:up
CREATE TABLE IF NOT EXISTS market_prices (
    waypoint_symbol TEXT NOT NULL,
    trade_symbol TEXT NOT NULL,
    type TEXT NOT NULL,
    purchase_price INTEGER NOT NULL,
    sell_price INTEGER NOT NULL,
    supply TEXT NOT NULL,
    activity TEXT,
    trade_volume INTEGER NOT NULL,
    scanned_at DATETIME NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (waypoint_symbol, trade_symbol)
);

CREATE INDEX IF NOT EXISTS idx_market_prices_symbol ON market_prices (trade_symbol);
CREATE INDEX IF NOT EXISTS idx_market_prices_scanned ON market_prices (scanned_at);

CREATE TABLE IF NOT EXISTS price_history (
    id INTEGER PRIMARY KEY,
    waypoint_symbol TEXT NOT NULL,
    trade_symbol TEXT NOT NULL,
    purchase_price INTEGER NOT NULL,
    sell_price INTEGER NOT NULL,
    supply TEXT NOT NULL,
    trade_volume INTEGER NOT NULL,
    recorded_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_price_history_lookup
    ON price_history (waypoint_symbol, trade_symbol, recorded_at);

CREATE TABLE IF NOT EXISTS surveys (
    signature TEXT PRIMARY KEY,
    waypoint_symbol TEXT NOT NULL,
    deposits TEXT NOT NULL,
    size TEXT NOT NULL,
    expires_at DATETIME NOT NULL,
    used INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_surveys_waypoint ON surveys (waypoint_symbol, expires_at);

CREATE TABLE IF NOT EXISTS trade_history (
    id INTEGER PRIMARY KEY,
    ship_symbol TEXT NOT NULL,
    waypoint_symbol TEXT NOT NULL,
    trade_symbol TEXT NOT NULL,
    type TEXT NOT NULL,
    units INTEGER NOT NULL,
    price_per_unit INTEGER NOT NULL,
    total_price INTEGER NOT NULL,
    transacted_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_trade_history_ship ON trade_history (ship_symbol, transacted_at);

-- halcyra:down
DROP INDEX IF EXISTS idx_trade_history_ship;
DROP TABLE IF EXISTS trade_history;
DROP INDEX IF EXISTS idx_surveys_waypoint;
DROP TABLE IF EXISTS surveys;
DROP INDEX IF EXISTS idx_price_history_lookup;
DROP TABLE IF EXISTS price_history;
DROP INDEX IF EXISTS idx_market_prices_scanned;
DROP INDEX IF EXISTS idx_market_prices_symbol;
DROP TABLE IF EXISTS market_prices;
