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

-- A run's own figures. Whether it is untouched depends on its proposals, which the statements
-- below never change together with the run.
CREATE TRIGGER IF NOT EXISTS run_totals_insert AFTER INSERT ON runs BEGIN
  INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost)
  VALUES (new.bot_id, substr(new.started_at, 1, 13), 1, new.status IN ('failed', 'interrupted'),
          new.cost_usd IS NOT NULL, COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + 1, failed = failed + excluded.failed, costed = costed + excluded.costed,
                            cost = cost + excluded.cost;
  INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost)
  VALUES (substr(new.started_at, 1, 13), new.agent, COALESCE(new.model, ''), 1, new.status = 'completed',
          new.status = 'completed' AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.id
                                                   AND (actions.status = 'rejected' OR actions.edited = 1)),
          new.cost_usd IS NOT NULL, COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + 1, completed = completed + excluded.completed,
                            untouched = untouched + excluded.untouched, costed = costed + excluded.costed,
                            cost = cost + excluded.cost;
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  SELECT substr(created_at, 1, 13), new.agent, COALESCE(new.model, ''), COUNT(*),
         SUM(status IN ('done', 'executing', 'uncertain') AND edited = 0),
         SUM(status IN ('done', 'executing', 'uncertain') AND edited = 1), SUM(status = 'rejected')
  FROM actions WHERE run_id = new.id AND status NOT IN ('pending', 'simulated') GROUP BY 1
  ON CONFLICT DO UPDATE SET proposals = proposals + excluded.proposals,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
END;

CREATE TRIGGER IF NOT EXISTS run_totals_delete AFTER DELETE ON runs BEGIN
  UPDATE run_totals
  SET runs = runs - 1, failed = failed - (old.status IN ('failed', 'interrupted')),
      costed = costed - (old.cost_usd IS NOT NULL),
      cost = CASE WHEN costed - (old.cost_usd IS NOT NULL) = 0 THEN 0.0 ELSE cost - COALESCE(old.cost_usd, 0) END
  WHERE bot_id = old.bot_id AND hour = substr(old.started_at, 1, 13);
  DELETE FROM run_totals WHERE bot_id = old.bot_id AND hour = substr(old.started_at, 1, 13) AND runs = 0;
  UPDATE run_stats
  SET runs = runs - 1, completed = completed - (old.status = 'completed'),
      untouched = untouched - (old.status = 'completed' AND NOT EXISTS (
          SELECT 1 FROM actions WHERE actions.run_id = old.id AND (actions.status = 'rejected' OR actions.edited = 1))),
      costed = costed - (old.cost_usd IS NOT NULL),
      cost = CASE WHEN costed - (old.cost_usd IS NOT NULL) = 0 THEN 0.0 ELSE cost - COALESCE(old.cost_usd, 0) END
  WHERE hour = substr(old.started_at, 1, 13) AND agent = old.agent AND model = COALESCE(old.model, '');
  DELETE FROM run_stats
  WHERE hour = substr(old.started_at, 1, 13) AND agent = old.agent AND model = COALESCE(old.model, '') AND runs = 0;
  UPDATE proposal_totals
  SET proposals = proposals - g.n, approved_unchanged = approved_unchanged - g.unchanged,
      approved_edited = approved_edited - g.edited, rejected = rejected - g.refused
  FROM (SELECT substr(created_at, 1, 13) AS at_hour, COUNT(*) AS n,
               SUM(status IN ('done', 'executing', 'uncertain') AND edited = 0) AS unchanged,
               SUM(status IN ('done', 'executing', 'uncertain') AND edited = 1) AS edited,
               SUM(status = 'rejected') AS refused
        FROM actions WHERE run_id = old.id AND status NOT IN ('pending', 'simulated') GROUP BY 1) AS g
  WHERE proposal_totals.hour = g.at_hour AND proposal_totals.agent = old.agent
    AND proposal_totals.model = COALESCE(old.model, '');
  DELETE FROM proposal_totals WHERE agent = old.agent AND model = COALESCE(old.model, '') AND proposals = 0;
END;

-- A changed run is taken out as it was and put in as it is. The tokens a run adds up on the way
-- change no figure and leave this alone.
CREATE TRIGGER IF NOT EXISTS run_totals_update
AFTER UPDATE OF id, bot_id, started_at, agent, model, status, cost_usd ON runs BEGIN
  UPDATE run_totals
  SET runs = runs - 1, failed = failed - (old.status IN ('failed', 'interrupted')),
      costed = costed - (old.cost_usd IS NOT NULL),
      cost = CASE WHEN costed - (old.cost_usd IS NOT NULL) = 0 THEN 0.0 ELSE cost - COALESCE(old.cost_usd, 0) END
  WHERE bot_id = old.bot_id AND hour = substr(old.started_at, 1, 13);
  DELETE FROM run_totals WHERE bot_id = old.bot_id AND hour = substr(old.started_at, 1, 13) AND runs = 0;
  UPDATE run_stats
  SET runs = runs - 1, completed = completed - (old.status = 'completed'),
      untouched = untouched - (old.status = 'completed' AND NOT EXISTS (
          SELECT 1 FROM actions WHERE actions.run_id = old.id AND (actions.status = 'rejected' OR actions.edited = 1))),
      costed = costed - (old.cost_usd IS NOT NULL),
      cost = CASE WHEN costed - (old.cost_usd IS NOT NULL) = 0 THEN 0.0 ELSE cost - COALESCE(old.cost_usd, 0) END
  WHERE hour = substr(old.started_at, 1, 13) AND agent = old.agent AND model = COALESCE(old.model, '');
  DELETE FROM run_stats
  WHERE hour = substr(old.started_at, 1, 13) AND agent = old.agent AND model = COALESCE(old.model, '') AND runs = 0;
  INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost)
  VALUES (new.bot_id, substr(new.started_at, 1, 13), 1, new.status IN ('failed', 'interrupted'),
          new.cost_usd IS NOT NULL, COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + 1, failed = failed + excluded.failed, costed = costed + excluded.costed,
                            cost = cost + excluded.cost;
  INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost)
  VALUES (substr(new.started_at, 1, 13), new.agent, COALESCE(new.model, ''), 1, new.status = 'completed',
          new.status = 'completed' AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.id
                                                   AND (actions.status = 'rejected' OR actions.edited = 1)),
          new.cost_usd IS NOT NULL, COALESCE(new.cost_usd, 0))
  ON CONFLICT DO UPDATE SET runs = runs + 1, completed = completed + excluded.completed,
                            untouched = untouched + excluded.untouched, costed = costed + excluded.costed,
                            cost = cost + excluded.cost;
END;

-- Only a new id, agent or model moves a run's proposals to other totals.
CREATE TRIGGER IF NOT EXISTS proposal_totals_run_update AFTER UPDATE OF id, agent, model ON runs
WHEN old.id IS NOT new.id OR old.agent IS NOT new.agent OR old.model IS NOT new.model BEGIN
  UPDATE proposal_totals
  SET proposals = proposals - g.n, approved_unchanged = approved_unchanged - g.unchanged,
      approved_edited = approved_edited - g.edited, rejected = rejected - g.refused
  FROM (SELECT substr(created_at, 1, 13) AS at_hour, COUNT(*) AS n,
               SUM(status IN ('done', 'executing', 'uncertain') AND edited = 0) AS unchanged,
               SUM(status IN ('done', 'executing', 'uncertain') AND edited = 1) AS edited,
               SUM(status = 'rejected') AS refused
        FROM actions WHERE run_id = old.id AND status NOT IN ('pending', 'simulated') GROUP BY 1) AS g
  WHERE proposal_totals.hour = g.at_hour AND proposal_totals.agent = old.agent
    AND proposal_totals.model = COALESCE(old.model, '');
  DELETE FROM proposal_totals WHERE agent = old.agent AND model = COALESCE(old.model, '') AND proposals = 0;
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  SELECT substr(created_at, 1, 13), new.agent, COALESCE(new.model, ''), COUNT(*),
         SUM(status IN ('done', 'executing', 'uncertain') AND edited = 0),
         SUM(status IN ('done', 'executing', 'uncertain') AND edited = 1), SUM(status = 'rejected')
  FROM actions WHERE run_id = new.id AND status NOT IN ('pending', 'simulated') GROUP BY 1
  ON CONFLICT DO UPDATE SET proposals = proposals + excluded.proposals,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
END;

-- A proposal's own figures, and whether its run is still untouched: a run loses that with its
-- first rejected or edited proposal and gets it back when its last one is gone.
CREATE TRIGGER IF NOT EXISTS proposal_totals_insert AFTER INSERT ON actions WHEN new.run_id IS NOT NULL BEGIN
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  SELECT substr(new.created_at, 1, 13), agent, COALESCE(model, ''), 1,
         new.status IN ('done', 'executing', 'uncertain') AND new.edited = 0,
         new.status IN ('done', 'executing', 'uncertain') AND new.edited = 1, new.status = 'rejected'
  FROM runs WHERE id = new.run_id AND new.status NOT IN ('pending', 'simulated')
  ON CONFLICT DO UPDATE SET proposals = proposals + 1,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
  UPDATE run_stats SET untouched = untouched - 1
  WHERE (new.status = 'rejected' OR new.edited = 1)
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '')
                                        FROM runs WHERE id = new.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.run_id AND actions.rowid <> new.rowid
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;

CREATE TRIGGER IF NOT EXISTS proposal_totals_delete AFTER DELETE ON actions WHEN old.run_id IS NOT NULL BEGIN
  UPDATE proposal_totals
  SET proposals = proposals - 1,
      approved_unchanged = approved_unchanged - (old.status IN ('done', 'executing', 'uncertain') AND old.edited = 0),
      approved_edited = approved_edited - (old.status IN ('done', 'executing', 'uncertain') AND old.edited = 1),
      rejected = rejected - (old.status = 'rejected')
  WHERE old.status NOT IN ('pending', 'simulated')
    AND (hour, agent, model) = (SELECT substr(old.created_at, 1, 13), agent, COALESCE(model, '')
                                FROM runs WHERE id = old.run_id);
  DELETE FROM proposal_totals WHERE hour = substr(old.created_at, 1, 13) AND proposals = 0;
  UPDATE run_stats SET untouched = untouched + 1
  WHERE (old.status = 'rejected' OR old.edited = 1)
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '')
                                        FROM runs WHERE id = old.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = old.run_id
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;

CREATE TRIGGER IF NOT EXISTS proposal_totals_update AFTER UPDATE OF run_id, status, edited, created_at ON actions
BEGIN
  UPDATE proposal_totals
  SET proposals = proposals - 1,
      approved_unchanged = approved_unchanged - (old.status IN ('done', 'executing', 'uncertain') AND old.edited = 0),
      approved_edited = approved_edited - (old.status IN ('done', 'executing', 'uncertain') AND old.edited = 1),
      rejected = rejected - (old.status = 'rejected')
  WHERE old.run_id IS NOT NULL AND old.status NOT IN ('pending', 'simulated')
    AND (hour, agent, model) = (SELECT substr(old.created_at, 1, 13), agent, COALESCE(model, '')
                                FROM runs WHERE id = old.run_id);
  DELETE FROM proposal_totals WHERE hour = substr(old.created_at, 1, 13) AND proposals = 0;
  INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
  SELECT substr(new.created_at, 1, 13), agent, COALESCE(model, ''), 1,
         new.status IN ('done', 'executing', 'uncertain') AND new.edited = 0,
         new.status IN ('done', 'executing', 'uncertain') AND new.edited = 1, new.status = 'rejected'
  FROM runs WHERE id = new.run_id AND new.status NOT IN ('pending', 'simulated')
  ON CONFLICT DO UPDATE SET proposals = proposals + 1,
                            approved_unchanged = approved_unchanged + excluded.approved_unchanged,
                            approved_edited = approved_edited + excluded.approved_edited,
                            rejected = rejected + excluded.rejected;
  -- The old run got its last rejected or edited proposal back, or the new one its first.
  UPDATE run_stats SET untouched = untouched + 1
  WHERE old.run_id IS NOT NULL AND (old.status = 'rejected' OR old.edited = 1)
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '')
                                        FROM runs WHERE id = old.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = old.run_id
                    AND (actions.status = 'rejected' OR actions.edited = 1));
  UPDATE run_stats SET untouched = untouched - 1
  WHERE new.run_id IS NOT NULL AND (new.status = 'rejected' OR new.edited = 1)
    AND NOT (old.run_id IS new.run_id AND (old.status = 'rejected' OR old.edited = 1))
    AND (hour, agent, model) = (SELECT substr(started_at, 1, 13), agent, COALESCE(model, '')
                                        FROM runs WHERE id = new.run_id AND status = 'completed')
    AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = new.run_id AND actions.rowid <> new.rowid
                    AND (actions.status = 'rejected' OR actions.edited = 1));
END;
