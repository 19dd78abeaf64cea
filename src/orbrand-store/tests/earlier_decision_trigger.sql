-- For the tests: the trigger by which the builds before this one kept the proposal totals at
-- each decision, exactly as they wrote it.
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
