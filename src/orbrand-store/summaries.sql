-- Small summary tables that only make reads over long spans fast: the runs and the decided
-- proposals added up per UTC hour (the first 13 characters of the stored time). Like the indexes
-- for speed they are no part of the schema version and are made at every read-write open when
-- missing. No trigger keeps them: SQLite compiles every trigger a statement may fire into that
-- statement at each prepare, which cost each decision and each run's start and end several times
-- the write itself. A read-write handle notes instead which hours its changes of runs and
-- proposals touch, and adds those hours up again from the rows before it reads the tables and at
-- its close (summary_upkeep.hpp); while it is open its row in `summary_writers` tells every other
-- handle that the tables may lag behind the rows. A reader uses the tables only when no other
-- writer is open and no fill is under way, and reads the rows otherwise. A program that writes
-- runs or proposals past the store (the sqlite3 program) leaves the tables behind: dropping one
-- of them then has the next read-write open fill them afresh. A span that starts inside an hour
-- takes the whole hours after it from here and that hour's own rows.

-- What earlier builds kept the tables with: triggers, and views whose triggers applied the
-- changes. A file that still has one of these triggers gets its tables filled afresh.
DROP TRIGGER IF EXISTS run_totals_insert;
DROP TRIGGER IF EXISTS run_totals_end;
DROP TRIGGER IF EXISTS run_totals_update;
DROP TRIGGER IF EXISTS run_totals_delete;
DROP TRIGGER IF EXISTS proposal_totals_insert;
DROP TRIGGER IF EXISTS proposal_totals_decision;
DROP TRIGGER IF EXISTS proposal_totals_update;
DROP TRIGGER IF EXISTS proposal_totals_delete;
DROP TRIGGER IF EXISTS proposal_totals_run_update;
DROP TRIGGER IF EXISTS run_moves_apply;
DROP TRIGGER IF EXISTS proposal_moves_apply;
DROP TRIGGER IF EXISTS run_changes_apply;
DROP TRIGGER IF EXISTS proposal_changes_apply;
DROP TRIGGER IF EXISTS untouched_changes_apply;
DROP VIEW IF EXISTS run_moves;
DROP VIEW IF EXISTS proposal_moves;
DROP VIEW IF EXISTS proposal_changes;
DROP VIEW IF EXISTS untouched_changes;

-- Per bot and hour: what the away summary and today's cost add up. `failed` counts failed and
-- interrupted runs; `costed` the runs with a cost. Each bot's runs are added up per UTC day as
-- well (the first 10 characters), under the bot's id with "day:" before it, so the away summary
-- over a year adds up a row a day instead of one an hour; readers of a bot's hours name the bot's
-- own id and never meet those rows.
CREATE TABLE IF NOT EXISTS run_totals (
    bot_id TEXT NOT NULL,
    hour TEXT NOT NULL,
    runs INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    costed INTEGER NOT NULL,
    cost REAL NOT NULL,
    PRIMARY KEY (bot_id, hour)
) WITHOUT ROWID;

-- The bots with runs in one hour, for the statistics' first, partial hour.
CREATE INDEX IF NOT EXISTS run_totals_hour ON run_totals(hour);

-- Per hour, agent and model: what the statistics add up. `untouched` counts the completed runs
-- none of whose proposals was rejected or edited.
CREATE TABLE IF NOT EXISTS run_stats (
    hour TEXT NOT NULL,
    agent TEXT NOT NULL,
    model TEXT NOT NULL,
    runs INTEGER NOT NULL,
    completed INTEGER NOT NULL,
    untouched INTEGER NOT NULL,
    costed INTEGER NOT NULL,
    cost REAL NOT NULL,
    PRIMARY KEY (hour, agent, model)
) WITHOUT ROWID;

-- Per hour of the proposal's creation, and the agent and model of the run that made it: the
-- proposals no longer pending or rehearsed, and how the user decided them.
CREATE TABLE IF NOT EXISTS proposal_totals (
    hour TEXT NOT NULL,
    agent TEXT NOT NULL,
    model TEXT NOT NULL,
    proposals INTEGER NOT NULL,
    approved_unchanged INTEGER NOT NULL,
    approved_edited INTEGER NOT NULL,
    rejected INTEGER NOT NULL,
    PRIMARY KEY (hour, agent, model)
) WITHOUT ROWID;

-- The read-write handles open on the file, each until its close has added up every hour it
-- changed: the process (its id and its start in clock ticks after boot, so a reused id does not
-- pass for it) and the handle within it. A row whose process is gone is a handle killed with
-- changes it had not added up: the next read-write open removes it and fills the tables afresh.
CREATE TABLE IF NOT EXISTS summary_writers (
    writer TEXT NOT NULL PRIMARY KEY,
    pid INTEGER NOT NULL,
    started INTEGER NOT NULL
) WITHOUT ROWID;
