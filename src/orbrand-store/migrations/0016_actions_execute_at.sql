ALTER TABLE actions ADD COLUMN execute_at TEXT;
