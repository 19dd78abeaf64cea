CREATE TABLE vendra_tasks (
    ulid TEXT PRIMARY KEY,
    bot_id TEXT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    lease TEXT,
    status TEXT NOT NULL,
    seq INTEGER NOT NULL DEFAULT 0,
    prompt TEXT NOT NULL,
    created_at TEXT NOT NULL
);
