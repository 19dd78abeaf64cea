ALTER TABLE actions ADD COLUMN reminded_at TEXT;
