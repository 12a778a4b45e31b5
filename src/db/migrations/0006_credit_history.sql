-- The agent's credits over time (one sample a minute, the minute's last value) and an
-- index for reading recent trades by time. Credit samples outlive universe resets:
-- the history is the agent's, not the universe's.

-- halcyra:up
CREATE TABLE IF NOT EXISTS credit_samples (
    minute DATETIME PRIMARY KEY,
    credits INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_trade_history_time ON trade_history (transacted_at);

-- halcyra:down
DROP INDEX IF EXISTS idx_trade_history_time;
DROP TABLE IF EXISTS credit_samples;
