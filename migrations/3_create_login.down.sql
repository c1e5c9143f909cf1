DROP TABLE signing_key;
DROP TABLE refresh_token;
DROP TABLE access_token;
DROP TABLE oauth_grant;
DROP TABLE login_user;
DROP TABLE login_request;
