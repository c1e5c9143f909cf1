-- Authorisation requests started at /authorize, each bound to one backend.
-- creation_time is a TIMESTAMPTZ: the driver reports it as a timestamp, so
-- readers decode it as a time, and it keeps the instant whatever the
-- session's time zone.
CREATE TABLE auth_request_2 (
    id            TEXT NOT NULL PRIMARY KEY,
    client_id     TEXT NOT NULL,
    backend_id    TEXT NOT NULL,
    scopes        BYTEA NOT NULL,
    redirect_uri  TEXT NOT NULL,
    state         TEXT NOT NULL,
    nonce         TEXT NOT NULL,
    response_type TEXT NOT NULL,
    creation_time TIMESTAMPTZ NOT NULL
);
