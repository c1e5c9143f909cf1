DROP TABLE login_session;
ALTER TABLE login_request DROP COLUMN claims;
ALTER TABLE login_request DROP COLUMN response_mode;
