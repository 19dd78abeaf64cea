ALTER TABLE bots ADD COLUMN delegates INTEGER NOT NULL DEFAULT 0;

CREATE TABLE delegations (
    id TEXT PRIMARY KEY,
    from_bot TEXT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    to_bot TEXT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    task TEXT NOT NULL,
    status TEXT NOT NULL,
    reply TEXT,
    created_at TEXT NOT NULL,
    ended_at TEXT
);

CREATE INDEX delegations_pending ON delegations(status, created_at);
