CREATE TABLE cases (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    opened_by TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- A member's bot_id has no reference: membership outlives a deleted bot.
CREATE TABLE case_members (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    bot_id TEXT NOT NULL,
    PRIMARY KEY (case_id, bot_id)
);

CREATE TABLE case_entries (
    id INTEGER PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    bot_id TEXT,
    kind TEXT NOT NULL,
    key TEXT,
    text TEXT NOT NULL,
    outside INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

CREATE INDEX case_entries_case ON case_entries(case_id, id);
