-- The ledger of tool calls: written before each call runs, so a resumed run can see what
-- already happened and a repeated call returns the stored result instead of acting twice.
CREATE TABLE run_steps (
    id INTEGER PRIMARY KEY,
    run_id TEXT NOT NULL,
    bot_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    class TEXT NOT NULL,
    decision TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    status TEXT NOT NULL,
    result TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    UNIQUE (run_id, idempotency_key)
);

CREATE INDEX run_steps_run ON run_steps(run_id, id);

CREATE TABLE actions (
    id TEXT PRIMARY KEY,
    bot_id TEXT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    run_id TEXT,
    tool TEXT NOT NULL,
    class TEXT NOT NULL,
    payload TEXT NOT NULL,
    proposal TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    result TEXT,
    created_at TEXT NOT NULL,
    decided_at TEXT,
    executed_at TEXT
);

CREATE INDEX actions_bot ON actions(bot_id, created_at DESC);

-- A retried run that proposes the same thing again meets the pending proposal it already made.
CREATE UNIQUE INDEX actions_pending_once ON actions(bot_id, content_hash) WHERE status = 'pending';

-- No references: the log outlives the bots and runs it names.
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY,
    at TEXT NOT NULL,
    kind TEXT NOT NULL,
    bot_id TEXT,
    run_id TEXT,
    tool TEXT,
    class TEXT,
    decision TEXT,
    detail TEXT NOT NULL,
    ok INTEGER NOT NULL,
    prev_hash TEXT NOT NULL,
    hash TEXT NOT NULL
);

CREATE TRIGGER audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'audit_log is append-only');
END;

CREATE TRIGGER audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'audit_log is append-only');
END;
