-- Bank account numbers met per counterparty.
CREATE TABLE accounts_seen (
    domain TEXT NOT NULL,
    account TEXT NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (domain, account)
);

CREATE INDEX accounts_seen_account ON accounts_seen(account);
