ALTER TABLE actions ADD COLUMN case_id TEXT;

CREATE INDEX actions_case ON actions(case_id) WHERE case_id IS NOT NULL;
