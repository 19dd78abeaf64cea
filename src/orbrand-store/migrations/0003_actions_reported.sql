-- Whether the bot has been told how the user decided.
ALTER TABLE actions ADD COLUMN reported INTEGER NOT NULL DEFAULT 0;
