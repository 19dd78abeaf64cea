-- Invoices met per supplier; amounts in hundredths.
CREATE TABLE invoices_seen (
    supplier TEXT NOT NULL,
    number TEXT NOT NULL,
    amount INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (supplier, number, amount)
);
