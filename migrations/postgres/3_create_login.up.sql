-- The completed login (login.complete): what a pending login remembers
-- beyond its authorisation request, the users signed in through the
-- backends, the grants and tokens issued to client applications, and the
-- provider's signing keys. Times are Unix seconds. Secrets are kept only as
-- SHA-256 digests (cookies, codes, refresh tokens) or encrypted under
-- the crypto key (private keys).

-- One row per authorisation request started with the switch on; id is the
-- auth_request_2 row's. status: 0 pending, 2 signed in (our code issued),
-- 3 ended (refused or failed); 1 is not used.
CREATE TABLE login_request (
    id                    TEXT NOT NULL PRIMARY KEY,
    upstream_state        TEXT NOT NULL,
    upstream_nonce        TEXT NOT NULL,
    code_verifier         TEXT NOT NULL,
    cookie_hash           TEXT NOT NULL,
    code_challenge        TEXT NOT NULL,
    code_challenge_method TEXT NOT NULL,
    prompt                TEXT NOT NULL,
    max_age               BIGINT,
    login_hint            TEXT NOT NULL,
    status                INTEGER NOT NULL,
    subject               TEXT NOT NULL,
    auth_time             BIGINT NOT NULL,
    code_hash             TEXT,
    code_expires_at       BIGINT,
    code_used             INTEGER NOT NULL,
    expires_at            BIGINT NOT NULL
);
CREATE UNIQUE INDEX login_request_state ON login_request (upstream_state);
CREATE UNIQUE INDEX login_request_code ON login_request (code_hash);
CREATE INDEX login_request_expiry ON login_request (expires_at);

-- The claims of each user as the latest login through a backend gave them
-- (a JSON object of claim name to value).
CREATE TABLE login_user (
    subject    TEXT NOT NULL PRIMARY KEY,
    backend_id TEXT NOT NULL,
    claims     TEXT NOT NULL,
    updated_at BIGINT NOT NULL
);

-- What one authorisation code granted; every token issued from it names it,
-- so that revoking is done by grant.
CREATE TABLE login_grant (
    id         TEXT NOT NULL PRIMARY KEY,
    client_id  TEXT NOT NULL,
    subject    TEXT NOT NULL,
    scopes     TEXT NOT NULL,
    auth_time  BIGINT NOT NULL,
    revoked    INTEGER NOT NULL,
    created_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL
);
CREATE INDEX login_grant_subject ON login_grant (subject, client_id);
CREATE INDEX login_grant_expiry ON login_grant (expires_at);

CREATE TABLE login_access_token (
    id         TEXT NOT NULL PRIMARY KEY,
    grant_id   TEXT NOT NULL,
    client_id  TEXT NOT NULL,
    subject    TEXT NOT NULL,
    scopes     TEXT NOT NULL,
    issued_at  BIGINT NOT NULL,
    expires_at BIGINT NOT NULL,
    revoked    INTEGER NOT NULL
);
CREATE INDEX login_access_token_grant ON login_access_token (grant_id);
CREATE INDEX login_access_token_expiry ON login_access_token (expires_at);

-- status: 0 usable, 1 rotated (used once already), 2 revoked.
CREATE TABLE login_refresh_token (
    id         TEXT NOT NULL PRIMARY KEY,
    token_hash TEXT NOT NULL,
    grant_id   TEXT NOT NULL,
    client_id  TEXT NOT NULL,
    subject    TEXT NOT NULL,
    scopes     TEXT NOT NULL,
    auth_time  BIGINT NOT NULL,
    issued_at  BIGINT NOT NULL,
    expires_at BIGINT NOT NULL,
    status     INTEGER NOT NULL
);
CREATE UNIQUE INDEX login_refresh_token_hash ON login_refresh_token (token_hash);
CREATE INDEX login_refresh_token_grant ON login_refresh_token (grant_id);
CREATE INDEX login_refresh_token_expiry ON login_refresh_token (expires_at);

-- The provider's signing keys; id is the RFC 7638 thumbprint. A retired key
-- stays published until published_until.
CREATE TABLE login_signing_key (
    id              TEXT NOT NULL PRIMARY KEY,
    algorithm       TEXT NOT NULL,
    public_jwk      TEXT NOT NULL,
    private_key     TEXT NOT NULL,
    created_at      BIGINT NOT NULL,
    retired_at      BIGINT,
    published_until BIGINT
);

-- At most one current key, also when several instances start at once: the
-- first-key insert of the second instance then conflicts here and is
-- skipped (on SQLite the write lock serialises the inserts instead).
CREATE UNIQUE INDEX login_signing_key_one_current ON login_signing_key ((retired_at IS NULL)) WHERE retired_at IS NULL;
