CREATE TABLE skills (
    id TEXT PRIMARY KEY,
    bot_id TEXT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    steps TEXT NOT NULL,
    check_text TEXT NOT NULL DEFAULT '',
    boundary TEXT NOT NULL DEFAULT '',
    on_failure TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX skills_bot ON skills(bot_id, created_at);
