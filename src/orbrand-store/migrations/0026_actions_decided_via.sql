ALTER TABLE actions ADD COLUMN decided_via TEXT;
