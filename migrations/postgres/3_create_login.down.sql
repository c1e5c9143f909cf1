DROP TABLE login_signing_key;
DROP TABLE login_refresh_token;
DROP TABLE login_access_token;
DROP TABLE login_grant;
DROP TABLE login_user;
DROP TABLE login_request;
