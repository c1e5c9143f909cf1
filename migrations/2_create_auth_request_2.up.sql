-- Authorisation requests started at /authorize, each bound to one backend.
-- creation_time is declared TIMESTAMP so that readers decode it as a time.
CREATE TABLE auth_request_2 (
    id            TEXT NOT NULL PRIMARY KEY,
    client_id     TEXT NOT NULL,
    backend_id    TEXT NOT NULL,
    scopes        BLOB NOT NULL,
    redirect_uri  TEXT NOT NULL,
    state         TEXT NOT NULL,
    nonce         TEXT NOT NULL,
    response_type TEXT NOT NULL,
    creation_time TIMESTAMP NOT NULL
);
