-- Small summary tables that only make reads over long spans fast: the runs, the decided proposals
-- and the calls let go added up per UTC hour (the first 13 characters of the stored time), and
-- per UTC day and month (the first 10 and 7, with "day:" and "month:" before them, so each level's
-- rows come after those of the level below and are read apart from them). Like the indexes for
-- speed they are no part of the schema version and are made at every read-write open when
-- missing. The store's own writes of runs, proposals and audit entries keep them in the
-- same transaction as the row: a write adds what it moved of the row's share, read before and
-- after it (summary_upkeep.hpp), so the tables are right at every commit and every handle reads
-- them without asking whether they lag. No trigger keeps them: SQLite compiles every trigger a
-- statement may fire into that statement at each prepare, which cost each decision and each
-- run's start and end several times the write itself. A program that writes runs or proposals
-- past the store (the sqlite3 program) leaves the tables behind: dropping one of them then has
-- the daemon fill them afresh from the rows, and readers read the rows meanwhile. A span that
-- starts inside an hour takes the whole hours, days and months after it from here and that hour's
-- own rows (or that hour from here less its rows before the span).
--
-- Costs are kept in whole nano-dollars (each run's cost rounded to one), so taking a share away
-- leaves exactly what adding up the other rows gives; readers of the rows round each run's cost
-- the same way, so a figure is the same whichever way it is read.

-- What earlier builds kept the tables with: triggers, and views whose triggers applied the
-- changes. A file that still has one of these triggers gets its tables filled afresh.
DROP TRIGGER IF EXISTS run_totals_insert;
DROP TRIGGER IF EXISTS run_totals_end;
DROP TRIGGER IF EXISTS run_totals_update;
DROP TRIGGER IF EXISTS run_totals_delete;
DROP TRIGGER IF EXISTS proposal_totals_insert;
DROP TRIGGER IF EXISTS proposal_totals_decision;
DROP TRIGGER IF EXISTS proposal_totals_update;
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

-- The open writers of the builds that kept the tables through a hook on their handles, which kept
-- costs in dollars. A file that still has this table was written by such a build since: its
-- tables are made again and filled afresh.
DROP TABLE IF EXISTS summary_writers;

-- Per bot and hour (day, month): what the away summary and today's cost add up. `failed` counts
-- failed and interrupted runs; `costed` the runs with a cost, and `cost` their costs in
-- nano-dollars.
CREATE TABLE IF NOT EXISTS run_totals (
    bot_id TEXT NOT NULL,
    hour TEXT NOT NULL,
    runs INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    costed INTEGER NOT NULL,
    cost INTEGER NOT NULL,
    PRIMARY KEY (bot_id, hour)
) WITHOUT ROWID;

-- The bots with runs in one hour, for the statistics' first, partial hour.
CREATE INDEX IF NOT EXISTS run_totals_hour ON run_totals(hour);

-- Per hour (day, month), agent and model: what the statistics add up. `untouched` counts the
-- completed runs none of whose proposals was rejected or edited.
CREATE TABLE IF NOT EXISTS run_stats (
    hour TEXT NOT NULL,
    agent TEXT NOT NULL,
    model TEXT NOT NULL,
    runs INTEGER NOT NULL,
    completed INTEGER NOT NULL,
    untouched INTEGER NOT NULL,
    costed INTEGER NOT NULL,
    cost INTEGER NOT NULL,
    PRIMARY KEY (hour, agent, model)
) WITHOUT ROWID;

-- Per hour (day, month) of the proposal's creation, and the agent and model of the run that made
-- it: the proposals no longer pending or rehearsed, and how the user decided them.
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

-- Every recipient on the card of a proposal carried out, each once, as the card writes it: what a
-- new proposal's first-recipient and look-alike warnings compare its recipients with. A proposal
-- becomes `done` only once and never leaves it, so the set only grows: the write that carries a
-- proposal out adds its recipients, and nothing takes one away.
CREATE TABLE IF NOT EXISTS sent_recipients (
    recipient TEXT NOT NULL PRIMARY KEY
) WITHOUT ROWID;

-- Per hour (day, month) of the decision (the proposal's creation for one decided without a time):
-- the proposals no longer pending or rehearsed, as the summary of a period counts them. Approved
-- ones (scheduled, executing, carried out or uncertain) edited or not, rejected ones, mail sends
-- carried out, and the proposals whose card warned about who or what the money or mail goes to, and
-- of those the rejected ones. Failed and expired proposals count only as warned. A decision moves a
-- proposal from waiting into its hour, and an undo or carrying out within it.
CREATE TABLE IF NOT EXISTS decision_totals (
    hour TEXT NOT NULL PRIMARY KEY,
    approved_unchanged INTEGER NOT NULL,
    approved_edited INTEGER NOT NULL,
    rejected INTEGER NOT NULL,
    sent INTEGER NOT NULL,
    warned INTEGER NOT NULL,
    warned_rejected INTEGER NOT NULL
) WITHOUT ROWID;

-- Per hour (day, month) and tool: the calls that went through without asking and succeeded, counted
-- by the audit entry that records each (entries are never changed).
CREATE TABLE IF NOT EXISTS call_totals (
    hour TEXT NOT NULL,
    tool TEXT NOT NULL,
    calls INTEGER NOT NULL,
    PRIMARY KEY (hour, tool)
) WITHOUT ROWID;

-- Per bot, UTC hour of the proposal's making and key of the rule suggestions (a class, or "send:"
-- and the one domain of a mail): the proposals counted toward the key, neither waiting nor being
-- carried out nor the bot's own instructions proposals, as unchanged approvals and as changes (an
-- edit, whatever became of it, or a rejection). A bot's window of 60 days reads its own rows
-- together, and the rows of the window's first hour from the proposals.
CREATE TABLE IF NOT EXISTS suggestion_totals (
    bot_id TEXT NOT NULL,
    hour TEXT NOT NULL,
    key TEXT NOT NULL,
    approved INTEGER NOT NULL,
    changed INTEGER NOT NULL,
    PRIMARY KEY (bot_id, hour, key)
) WITHOUT ROWID;

-- A trigger that never fires, which every earlier build drops at its open and takes for an older
-- build's, so it fills its tables afresh rather than read day and month rows as hours; a file
-- without it has been opened to write by such a build, and is filled afresh here too.
CREATE TRIGGER IF NOT EXISTS proposal_totals_delete BEFORE DELETE ON proposal_totals WHEN 0 BEGIN SELECT 0; END;
