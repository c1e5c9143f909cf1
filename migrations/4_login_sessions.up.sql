-- The completed login (login.complete) answers the client at /callback, long
-- after /authorize: it keeps how the client wants the answer (response_mode,
-- empty for the response type's default) and the claims parameter the ID
-- token of its code honours (JSON text, empty when none was sent).
ALTER TABLE login_request ADD COLUMN response_mode TEXT NOT NULL DEFAULT '';
ALTER TABLE login_request ADD COLUMN claims TEXT NOT NULL DEFAULT '';
-- The session at our origin (login_session.id) the login left or was
-- answered from: the ID tokens' sid. Empty before.
ALTER TABLE login_request ADD COLUMN session_id TEXT NOT NULL DEFAULT '';

-- A browser's session at our origin after a completed login (login.complete):
-- one row per session cookie, whose value is kept only as its SHA-256
-- (token_hash). A session belongs to the backend the user signed in at;
-- auth_time is when they did, acr and amr what that backend's ID token said
-- of it (empty when it said nothing; amr space-separated). A session is live
-- while expires_at (the absolute lifetime) has not passed and it was used
-- within the idle lifetime (last_used_at). Times are Unix seconds.
CREATE TABLE login_session (
    id           TEXT NOT NULL PRIMARY KEY,
    token_hash   TEXT NOT NULL,
    subject      TEXT NOT NULL,
    backend_id   TEXT NOT NULL,
    auth_time    BIGINT NOT NULL,
    acr          TEXT NOT NULL,
    amr          TEXT NOT NULL,
    created_at   BIGINT NOT NULL,
    last_used_at BIGINT NOT NULL,
    expires_at   BIGINT NOT NULL
);
CREATE UNIQUE INDEX login_session_token ON login_session (token_hash);
CREATE INDEX login_session_expiry ON login_session (expires_at);
CREATE INDEX login_session_last_used ON login_session (last_used_at);
