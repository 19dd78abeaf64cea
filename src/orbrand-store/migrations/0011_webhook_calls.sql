CREATE TABLE webhook_calls (
    id INTEGER PRIMARY KEY,
    routine_id TEXT NOT NULL REFERENCES routines(id) ON DELETE CASCADE,
    received_at TEXT NOT NULL,
    body TEXT NOT NULL
);

CREATE INDEX webhook_calls_routine ON webhook_calls(routine_id, received_at);
