-- Small summary tables that only make reads over long spans fast: the runs and the decided
-- proposals added up per UTC hour (the first 13 characters of the stored time). Like the indexes
-- for speed they are no part of the schema version and are made at every read-write open when
-- missing; triggers keep them in the same transaction as the rows they sum, so every writer of
-- the file (this build, an older one, the sqlite3 program) keeps them right. A reader uses them
-- only when the tables and all their triggers are there, and reads the rows otherwise. A span
-- that starts inside an hour takes the whole hours after it from here and that hour's own rows.

-- Per bot and hour: what the away summary and today's cost add up. `failed` counts failed and
-- interrupted runs; `costed` the runs with a cost, so a sum whose last cost went away is an exact
-- 0 again instead of the rest of the floating-point subtractions.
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

-- Every change of the totals is a row put in (sign 1) or taken out (-1), written once: the
-- triggers on runs and proposals insert into these three views, whose own triggers apply them.
-- A run moves its decided proposals with it when it comes, goes, or changes its id, agent or
-- model (`with_proposals`). Totals that come to nothing are removed.
CREATE VIEW IF NOT EXISTS run_changes AS
SELECT 0 AS sign, 0 AS with_proposals, id, bot_id, started_at, agent, model, status, cost_usd FROM runs WHERE 0;

CREATE VIEW IF NOT EXISTS proposal_changes AS
SELECT 0 AS sign, created_at, status, edited, '' AS agent, '' AS model FROM actions WHERE 0;

-- A run that got its first rejected or edited proposal (-1), or lost its last one (1).
CREATE VIEW IF NOT EXISTS untouched_changes AS SELECT 0 AS sign, run_id FROM actions WHERE 0;

CREATE TRIGGER IF NOT EXISTS run_changes_apply INSTEAD OF INSERT ON run_changes BEGIN
  INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost)
  VALUES (new.bot_id, substr(new.started_at, 1, 13), new.sign, new.sign * (new.status IN ('failed', 'interrupted')),
          new.sign * (new.cost_usd IS NOT NULL), new.sign * COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + excluded.runs, failed = failed + excluded.failed,
                            costed = costed + excluded.costed,
                            cost = CASE WHEN costed + excluded.costed = 0 THEN 0.0 ELSE cost + excluded.cost END;
  DELETE FROM run_totals WHERE bot_id = new.bot_id AND hour = substr(new.started_at, 1, 13) AND runs = 0;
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
  INSERT INTO proposal_changes (sign, created_at, status, edited, agent, model)
  SELECT new.sign, created_at, status, edited, new.agent, new.model FROM actions
  WHERE new.with_proposals AND run_id = new.id;
END;

CREATE TRIGGER IF NOT EXISTS proposal_changes_apply INSTEAD OF INSERT ON proposal_changes
WHEN new.status NOT IN ('pending', 'simulated') BEGIN
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  VALUES (substr(new.created_at, 1, 13), new.agent, COALESCE(new.model, ''), new.sign,
          new.sign * (new.status IN ('done', 'executing', 'uncertain') AND new.edited = 0),
          new.sign * (new.status IN ('done', 'executing', 'uncertain') AND new.edited = 1),
          new.sign * (new.status = 'rejected'))
  ON CONFLICT DO UPDATE SET proposals = proposals + excluded.proposals,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
  DELETE FROM proposal_totals
  WHERE hour = substr(new.created_at, 1, 13) AND agent = new.agent AND model = COALESCE(new.model, '')
    AND proposals = 0;
END;

CREATE TRIGGER IF NOT EXISTS untouched_changes_apply INSTEAD OF INSERT ON untouched_changes BEGIN
  UPDATE run_stats SET untouched = untouched + new.sign
  WHERE (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '')
                                FROM runs WHERE id = new.run_id AND status = 'completed');
END;

CREATE TRIGGER IF NOT EXISTS run_totals_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_changes VALUES (1, 1, new.id, new.bot_id, new.started_at, new.agent, new.model, new.status,
                                  new.cost_usd);
END;

CREATE TRIGGER IF NOT EXISTS run_totals_delete AFTER DELETE ON runs BEGIN
  INSERT INTO run_changes VALUES (-1, 1, old.id, old.bot_id, old.started_at, old.agent, old.model, old.status,
                                  old.cost_usd);
END;

-- A changed run is taken out as it was and put in as it is. The tokens a run adds up on the way
-- change no figure and leave this alone.
CREATE TRIGGER IF NOT EXISTS run_totals_update
AFTER UPDATE OF id, bot_id, started_at, agent, model, status, cost_usd ON runs BEGIN
  INSERT INTO run_changes VALUES (-1, old.id IS NOT new.id OR old.agent IS NOT new.agent OR old.model IS NOT new.model,
                                  old.id, old.bot_id, old.started_at, old.agent, old.model, old.status, old.cost_usd);
  INSERT INTO run_changes VALUES (1, old.id IS NOT new.id OR old.agent IS NOT new.agent OR old.model IS NOT new.model,
                                  new.id, new.bot_id, new.started_at, new.agent, new.model, new.status, new.cost_usd);
END;

-- A proposal's own figures, under the agent and model of its run, and whether that run is still
-- untouched.
CREATE TRIGGER IF NOT EXISTS proposal_totals_insert AFTER INSERT ON actions WHEN new.run_id IS NOT NULL BEGIN
  INSERT INTO proposal_changes (sign, created_at, status, edited, agent, model)
  SELECT 1, new.created_at, new.status, new.edited, agent, model FROM runs WHERE id = new.run_id;
  INSERT INTO untouched_changes (sign, run_id)
  SELECT -1, new.run_id WHERE (new.status = 'rejected' OR new.edited = 1)
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.run_id AND actions.rowid <> new.rowid
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;

CREATE TRIGGER IF NOT EXISTS proposal_totals_delete AFTER DELETE ON actions WHEN old.run_id IS NOT NULL BEGIN
  INSERT INTO proposal_changes (sign, created_at, status, edited, agent, model)
  SELECT -1, old.created_at, old.status, old.edited, agent, model FROM runs WHERE id = old.run_id;
  INSERT INTO untouched_changes (sign, run_id)
  SELECT 1, old.run_id WHERE (old.status = 'rejected' OR old.edited = 1)
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = old.run_id
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;

CREATE TRIGGER IF NOT EXISTS proposal_totals_update AFTER UPDATE OF run_id, status, edited, created_at ON actions
BEGIN
  INSERT INTO proposal_changes (sign, created_at, status, edited, agent, model)
  SELECT -1, old.created_at, old.status, old.edited, agent, model FROM runs WHERE id = old.run_id;
  INSERT INTO proposal_changes (sign, created_at, status, edited, agent, model)
  SELECT 1, new.created_at, new.status, new.edited, agent, model FROM runs WHERE id = new.run_id;
  -- The old run lost its last rejected or edited proposal, or the new one got its first.
  INSERT INTO untouched_changes (sign, run_id)
  SELECT 1, old.run_id WHERE old.run_id IS NOT NULL AND (old.status = 'rejected' OR old.edited = 1)
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = old.run_id
                    AND (actions.status = 'rejected' OR actions.edited = 1));
  INSERT INTO untouched_changes (sign, run_id)
  SELECT -1, new.run_id WHERE new.run_id IS NOT NULL AND (new.status = 'rejected' OR new.edited = 1)
    AND NOT (old.run_id IS new.run_id AND (old.status = 'rejected' OR old.edited = 1))
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.run_id AND actions.rowid <> new.rowid
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;
