DROP TABLE login_session;
ALTER TABLE login_request DROP COLUMN session_id;
ALTER TABLE login_request DROP COLUMN claims;
ALTER TABLE login_request DROP COLUMN response_mode;
