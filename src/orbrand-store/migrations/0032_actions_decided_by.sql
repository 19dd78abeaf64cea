ALTER TABLE actions ADD COLUMN decided_by TEXT;
