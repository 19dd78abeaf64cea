-- Which account of a service a bot uses; the login itself stays in the Keychain.
CREATE TABLE connections (
    bot_id TEXT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    connector TEXT NOT NULL,
    account TEXT NOT NULL,
    connected_at TEXT NOT NULL,
    PRIMARY KEY (bot_id, connector)
);
