ALTER TABLE delegations ADD COLUMN only_to TEXT;
ALTER TABLE delegations ADD COLUMN max_tokens INTEGER;
