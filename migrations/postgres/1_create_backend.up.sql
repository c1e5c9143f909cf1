-- Authentication backends: the upstream OpenID Connect providers.
-- A backend is chosen by its name (the connector_id of an authorisation
-- request), so names are unique: two backends with one name would make the
-- choice depend on row order.
CREATE TABLE backend (
    id                 TEXT NOT NULL PRIMARY KEY,
    name               TEXT NOT NULL,
    oidc_issuer        TEXT NOT NULL,
    oidc_client_id     TEXT NOT NULL,
    oidc_client_secret TEXT NOT NULL,
    oidc_redirect_uri  TEXT NOT NULL
);
CREATE UNIQUE INDEX backend_name_unique ON backend (name);
