ALTER TABLE actions ADD COLUMN reject_reason TEXT;
