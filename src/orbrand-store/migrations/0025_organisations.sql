-- Business-register status per organisation number.
CREATE TABLE organisations (
    number TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    fetched_at TEXT NOT NULL
);
