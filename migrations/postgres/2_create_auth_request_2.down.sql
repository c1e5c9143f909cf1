DROP TABLE auth_request_2;
