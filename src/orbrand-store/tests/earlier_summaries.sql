-- For the tests: the summary script of the builds that kept the tables by triggers, exactly as
-- such a build runs it at its read-write open.
-- Small summary tables that only make reads over long spans fast: the runs and the decided
-- proposals added up per UTC hour (the first 13 characters of the stored time). Like the indexes
-- for speed they are no part of the schema version and are made at every read-write open when
-- missing; triggers keep them in the same transaction as the rows they sum, so every writer of
-- the file (this build, an older one, the sqlite3 program) keeps them right. A reader uses them
-- only when the tables and all their triggers are there, and reads the rows otherwise. A span
-- that starts inside an hour takes the whole hours after it from here and that hour's own rows.

-- Earlier builds applied every change through three views, whose triggers each statement that
-- writes runs or proposals had to compile as well. A file that still has them gets the triggers
-- below, and its tables filled afresh, at its next read-write open; until then a reader reads
-- its rows.
DROP VIEW IF EXISTS run_changes;
DROP VIEW IF EXISTS proposal_changes;
DROP VIEW IF EXISTS untouched_changes;

-- Per bot and hour: what the away summary and today's cost add up. `failed` counts failed and
-- interrupted runs; `costed` the runs with a cost, so a sum whose last cost went away is an exact
-- 0 again instead of the rest of the floating-point subtractions. Each bot's runs are added up
-- per UTC day as well (the first 10 characters), under the bot's id with "day:" before it, so
-- the away summary over a year adds up a row a day instead of one an hour; readers of a bot's
-- hours name the bot's own id and never meet those rows.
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

-- The triggers. SQLite compiles every trigger a statement may fire into that statement, each time
-- it is prepared, so each event has one trigger of as few statements as the event needs: a row
-- put in only adds (no total can come to nothing), and a run's end or a proposal's decision,
-- which keep the row's keys, change their totals in place. A change of the keys (hour, bot,
-- agent, model, run) takes the row out as it was and puts it in as it is. Totals that come to
-- nothing are removed; `costed` coming to 0 makes the cost an exact 0 again.
--
-- A list of more than two values after IN makes SQLite build a temporary table each time the
-- statement runs; inside a trigger that cost twenty times the rest of a decision. The triggers
-- spell such a list as comparisons joined by OR. An UPDATE of these tables (they have no rowid)
-- whose WHERE may match more than one row, such as a bot's hour OR its day, builds one too, to
-- gather the keys first; that cost a run's end up to a millisecond. Each update names one whole
-- key.
--
-- Every prepare of a write compiles the triggers it fires anew, term by term, and that is most
-- of what they add to a write: each computes its figures with as few terms as keep their meaning.

CREATE TRIGGER IF NOT EXISTS run_totals_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost)
  VALUES (new.bot_id, substr(new.started_at, 1, 13), 1, new.status IN ('failed', 'interrupted'),
          new.cost_usd IS NOT NULL, COALESCE(new.cost_usd, 0)),
         ('day:' || new.bot_id, substr(new.started_at, 1, 10), 1, new.status IN ('failed', 'interrupted'),
          new.cost_usd IS NOT NULL, COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + 1, failed = failed + excluded.failed, costed = costed + excluded.costed,
                            cost = cost + excluded.cost;
  INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost)
  VALUES (substr(new.started_at, 1, 13), new.agent, COALESCE(new.model, ''), 1, new.status = 'completed',
          new.status = 'completed' AND NOT EXISTS (
              SELECT 1 FROM actions WHERE actions.run_id = new.id AND (actions.status = 'rejected' OR actions.edited = 1)),
          new.cost_usd IS NOT NULL, COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + 1, completed = completed + excluded.completed,
                            untouched = untouched + excluded.untouched, costed = costed + excluded.costed,
                            cost = cost + excluded.cost;
  -- Proposals written before their run.
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  SELECT substr(created_at, 1, 13), new.agent, COALESCE(new.model, ''), 1,
         (status = 'done' OR status = 'executing' OR status = 'uncertain') AND edited = 0,
         (status = 'done' OR status = 'executing' OR status = 'uncertain') AND edited = 1, status = 'rejected'
  FROM actions WHERE run_id = new.id AND status NOT IN ('pending', 'simulated')
  ON CONFLICT DO UPDATE SET proposals = proposals + 1,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
END;

-- A run's status or cost changed, its keys not: the totals it is in change in place, by how the
-- run stood before and stands now. The tokens a run adds up on the way change no figure and
-- compile none of this.
CREATE TRIGGER IF NOT EXISTS run_totals_end AFTER UPDATE OF status, cost_usd ON runs
WHEN old.id IS new.id AND old.bot_id IS new.bot_id AND old.started_at IS new.started_at AND old.agent IS new.agent
     AND old.model IS new.model BEGIN
  -- When the run was the only one with a cost (`costed` is then its own 0 or 1), the sum starts
  -- again from an exact 0: the run's new cost, or 0.0 without one.
  UPDATE run_totals
  SET failed = failed + (new.status IN ('failed', 'interrupted')) - (old.status IN ('failed', 'interrupted')),
      costed = costed + (new.cost_usd IS NOT NULL) - (old.cost_usd IS NOT NULL),
      cost = CASE WHEN costed = (old.cost_usd IS NOT NULL) THEN COALESCE(new.cost_usd, 0.0)
                  ELSE cost - COALESCE(old.cost_usd, 0) + COALESCE(new.cost_usd, 0) END
  WHERE bot_id = new.bot_id AND hour = substr(new.started_at, 1, 13);
  UPDATE run_totals
  SET failed = failed + (new.status IN ('failed', 'interrupted')) - (old.status IN ('failed', 'interrupted')),
      costed = costed + (new.cost_usd IS NOT NULL) - (old.cost_usd IS NOT NULL),
      cost = CASE WHEN costed = (old.cost_usd IS NOT NULL) THEN COALESCE(new.cost_usd, 0.0)
                  ELSE cost - COALESCE(old.cost_usd, 0) + COALESCE(new.cost_usd, 0) END
  WHERE bot_id = 'day:' || new.bot_id AND hour = substr(new.started_at, 1, 10);
  UPDATE run_stats
  SET completed = completed + (new.status = 'completed') - (old.status = 'completed'),
      untouched = untouched + ((new.status = 'completed') - (old.status = 'completed')) * NOT EXISTS (
          SELECT 1 FROM actions WHERE actions.run_id = new.id AND (actions.status = 'rejected' OR actions.edited = 1)),
      costed = costed + (new.cost_usd IS NOT NULL) - (old.cost_usd IS NOT NULL),
      cost = CASE WHEN costed = (old.cost_usd IS NOT NULL) THEN COALESCE(new.cost_usd, 0.0)
                  ELSE cost - COALESCE(old.cost_usd, 0) + COALESCE(new.cost_usd, 0) END
  WHERE hour = substr(new.started_at, 1, 13) AND agent = new.agent AND model = COALESCE(new.model, '');
END;

-- A proposal taken out of the totals of its run's agent and model (sign -1) or put in (1), for the
-- rarer changes: moved to another run or time, deleted, or moved with its run.
CREATE VIEW IF NOT EXISTS proposal_moves AS
SELECT 0 AS sign, created_at, status, edited, '' AS agent, '' AS model FROM actions WHERE 0;

CREATE TRIGGER IF NOT EXISTS proposal_moves_apply INSTEAD OF INSERT ON proposal_moves
WHEN new.status NOT IN ('pending', 'simulated') BEGIN
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  VALUES (substr(new.created_at, 1, 13), new.agent, COALESCE(new.model, ''), new.sign,
          new.sign * ((new.status = 'done' OR new.status = 'executing' OR new.status = 'uncertain') AND new.edited = 0),
          new.sign * ((new.status = 'done' OR new.status = 'executing' OR new.status = 'uncertain') AND new.edited = 1),
          new.sign * (new.status = 'rejected'))
  ON CONFLICT DO UPDATE SET proposals = proposals + excluded.proposals,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
  DELETE FROM proposal_totals
  WHERE hour = substr(new.created_at, 1, 13) AND agent = new.agent AND model = COALESCE(new.model, '')
    AND proposals = 0;
END;

-- The rarer changes of a run (its keys changed, or the row deleted) go through this view, which
-- takes a run out (sign -1) or puts it in (1) and moves its decided proposals with it when asked
-- (`with_proposals`). The statements that make these changes compile it; those on the way of
-- every run and proposal do not.
CREATE VIEW IF NOT EXISTS run_moves AS
SELECT 0 AS sign, 0 AS with_proposals, id, bot_id, started_at, agent, model, status, cost_usd FROM runs WHERE 0;

CREATE TRIGGER IF NOT EXISTS run_moves_apply INSTEAD OF INSERT ON run_moves BEGIN
  INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost)
  VALUES (new.bot_id, substr(new.started_at, 1, 13), new.sign, new.sign * (new.status IN ('failed', 'interrupted')),
          new.sign * (new.cost_usd IS NOT NULL), new.sign * COALESCE(new.cost_usd, 0)),
         ('day:' || new.bot_id, substr(new.started_at, 1, 10), new.sign,
          new.sign * (new.status IN ('failed', 'interrupted')), new.sign * (new.cost_usd IS NOT NULL),
          new.sign * COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + excluded.runs, failed = failed + excluded.failed,
                            costed = costed + excluded.costed,
                            cost = CASE WHEN costed + excluded.costed = 0 THEN 0.0 ELSE cost + excluded.cost END;
  DELETE FROM run_totals
  WHERE ((bot_id = new.bot_id AND hour = substr(new.started_at, 1, 13))
         OR (bot_id = 'day:' || new.bot_id AND hour = substr(new.started_at, 1, 10)))
    AND runs = 0;
  INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost)
  VALUES (substr(new.started_at, 1, 13), new.agent, COALESCE(new.model, ''), new.sign,
          new.sign * (new.status = 'completed'),
          new.sign * (new.status = 'completed' AND NOT EXISTS (
              SELECT 1 FROM actions WHERE actions.run_id = new.id AND (actions.status = 'rejected' OR actions.edited = 1))),
          new.sign * (new.cost_usd IS NOT NULL), new.sign * COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + excluded.runs, completed = completed + excluded.completed,
                            untouched = untouched + excluded.untouched, costed = costed + excluded.costed,
                            cost = CASE WHEN costed + excluded.costed = 0 THEN 0.0 ELSE cost + excluded.cost END;
  DELETE FROM run_stats
  WHERE hour = substr(new.started_at, 1, 13) AND agent = new.agent AND model = COALESCE(new.model, '') AND runs = 0;
  INSERT INTO proposal_moves (sign, created_at, status, edited, agent, model)
  SELECT new.sign, created_at, status, edited, new.agent, new.model FROM actions
  WHERE new.with_proposals AND run_id = new.id;
END;

-- A run taken out as it was and put in as it is; its decided proposals move with it when its id,
-- agent or model changed.
CREATE TRIGGER IF NOT EXISTS run_totals_update AFTER UPDATE OF id, bot_id, started_at, agent, model ON runs
WHEN old.id IS NOT new.id OR old.bot_id IS NOT new.bot_id OR old.started_at IS NOT new.started_at
     OR old.agent IS NOT new.agent OR old.model IS NOT new.model BEGIN
  INSERT INTO run_moves
  VALUES (-1, old.id IS NOT new.id OR old.agent IS NOT new.agent OR old.model IS NOT new.model, old.id, old.bot_id,
          old.started_at, old.agent, old.model, old.status, old.cost_usd),
         (1, old.id IS NOT new.id OR old.agent IS NOT new.agent OR old.model IS NOT new.model, new.id, new.bot_id,
          new.started_at, new.agent, new.model, new.status, new.cost_usd);
END;

CREATE TRIGGER IF NOT EXISTS run_totals_delete AFTER DELETE ON runs BEGIN
  INSERT INTO run_moves
  VALUES (-1, 1, old.id, old.bot_id, old.started_at, old.agent, old.model, old.status, old.cost_usd);
END;

-- A proposal's own figures, under the agent and model of its run, and whether that run is still
-- untouched: a new rejected or edited proposal takes a completed run out of `untouched` unless
-- another proposal had already.
CREATE TRIGGER IF NOT EXISTS proposal_totals_insert AFTER INSERT ON actions WHEN new.run_id IS NOT NULL BEGIN
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  SELECT substr(new.created_at, 1, 13), agent, COALESCE(model, ''), 1,
         (new.status = 'done' OR new.status = 'executing' OR new.status = 'uncertain') AND new.edited = 0,
         (new.status = 'done' OR new.status = 'executing' OR new.status = 'uncertain') AND new.edited = 1, new.status = 'rejected'
  FROM runs WHERE id = new.run_id AND new.status NOT IN ('pending', 'simulated')
  ON CONFLICT DO UPDATE SET proposals = proposals + 1,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
  UPDATE run_stats SET untouched = untouched - 1
  WHERE (new.status = 'rejected' OR new.edited = 1)
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '') FROM runs
                                WHERE id = new.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.run_id AND actions.rowid <> new.rowid
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;

-- A decision (status or edit) on a proposal that stays with its run and creation time: its
-- figures change in place, and the run's `untouched` when this proposal alone made it touched
-- or now does (by one either way: up when it is no longer touched, down when it now is). A row
-- that comes to nothing, also one a change between two undecided states would add, goes again.
-- Equal run ids on both sides (a NULL equals nothing) say the proposal has a run and keeps it.
CREATE TRIGGER IF NOT EXISTS proposal_totals_decision AFTER UPDATE OF status, edited ON actions
WHEN old.run_id = new.run_id AND old.created_at = new.created_at BEGIN
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  SELECT substr(new.created_at, 1, 13), agent, COALESCE(model, ''),
         (new.status NOT IN ('pending', 'simulated')) - (old.status NOT IN ('pending', 'simulated')),
         ((new.status = 'done' OR new.status = 'executing' OR new.status = 'uncertain') AND new.edited = 0)
             - ((old.status = 'done' OR old.status = 'executing' OR old.status = 'uncertain') AND old.edited = 0),
         ((new.status = 'done' OR new.status = 'executing' OR new.status = 'uncertain') AND new.edited = 1)
             - ((old.status = 'done' OR old.status = 'executing' OR old.status = 'uncertain') AND old.edited = 1),
         (new.status = 'rejected') - (old.status = 'rejected')
  FROM runs WHERE id = new.run_id
  ON CONFLICT DO UPDATE SET proposals = proposals + excluded.proposals,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
  DELETE FROM proposal_totals WHERE hour = substr(new.created_at, 1, 13) AND proposals = 0;
  UPDATE run_stats SET untouched = untouched + 1 - 2 * (new.status = 'rejected' OR new.edited = 1)
  WHERE (old.status = 'rejected' OR old.edited = 1) <> (new.status = 'rejected' OR new.edited = 1)
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '') FROM runs
                                WHERE id = new.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.run_id AND actions.rowid <> new.rowid
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;

-- A proposal moved to another run or creation time: taken out as it was and put in as it is.
CREATE TRIGGER IF NOT EXISTS proposal_totals_update AFTER UPDATE OF run_id, created_at ON actions
WHEN old.run_id IS NOT new.run_id OR old.created_at IS NOT new.created_at BEGIN
  INSERT INTO proposal_moves (sign, created_at, status, edited, agent, model)
  SELECT -1, old.created_at, old.status, old.edited, agent, model FROM runs WHERE id = old.run_id;
  INSERT INTO proposal_moves (sign, created_at, status, edited, agent, model)
  SELECT 1, new.created_at, new.status, new.edited, agent, model FROM runs WHERE id = new.run_id;
  -- The old run lost its last rejected or edited proposal, or the new one got its first.
  UPDATE run_stats SET untouched = untouched + 1
  WHERE old.run_id IS NOT NULL AND (old.status = 'rejected' OR old.edited = 1)
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '') FROM runs
                                WHERE id = old.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = old.run_id
                    AND (actions.status = 'rejected' OR actions.edited = 1));
  UPDATE run_stats SET untouched = untouched - 1
  WHERE new.run_id IS NOT NULL AND (new.status = 'rejected' OR new.edited = 1)
    AND NOT (old.run_id IS new.run_id AND (old.status = 'rejected' OR old.edited = 1))
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '') FROM runs
                                WHERE id = new.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.run_id AND actions.rowid <> new.rowid
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;

CREATE TRIGGER IF NOT EXISTS proposal_totals_delete AFTER DELETE ON actions WHEN old.run_id IS NOT NULL BEGIN
  INSERT INTO proposal_moves (sign, created_at, status, edited, agent, model)
  SELECT -1, old.created_at, old.status, old.edited, agent, model FROM runs WHERE id = old.run_id;
  UPDATE run_stats SET untouched = untouched + 1
  WHERE (old.status = 'rejected' OR old.edited = 1)
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '') FROM runs
                                WHERE id = old.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = old.run_id
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;
