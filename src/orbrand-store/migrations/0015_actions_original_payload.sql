ALTER TABLE actions ADD COLUMN original_payload TEXT;
