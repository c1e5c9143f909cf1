/*
 * Supplies the database layout as data: two functions, one per engine, each hand out a list of
 * eleven numbered steps, and no SQL is executed here. A step's `up` holds its statements in the
 * order they are to run, while every `down` is empty, so a step carries nothing to undo it. Order
 * matters because later steps alter tables that earlier ones create: step 10 adds columns to
 * device_token, which exists only after step 7. Versions run from 1 without gaps, so the entry at
 * index i has version i + 1.
 */
#include "services/schema.hpp"

#include <vector>

namespace services::detail {

// client and connector are read by other code (the local SQL store reads
// client directly): their layout is fixed. The other tables back features
// this system does not offer; they are created so that a database carries
// the complete schema, and nothing reads or writes them.
//
// Steps are only ever appended: a database records how many it has applied
// (table migrations), and step i is recorded as i on both engines. The two
// lists are the same schema, statement for statement, so that an error's
// statement number means the same on both.

// SQLite's dialect: blob for bytea, integer for boolean, timestamp for
// timestamptz. SQLite adds one column per ALTER TABLE, and a NOT NULL
// column added to a table needs a default for the rows already there.
const std::vector<migrate::EmbeddedMigration>& SQLiteSchemaSteps() {
  // Built on the first call and kept from then on; C++ guarantees a single initialisation even
  // when several threads arrive at once. In step 2 the created_at statement is written as two
  // adjacent string literals, which the compiler joins, so the step has three statements, not
  // four; a comma between the halves would make two broken ones. trusted_peers is NOT NULL, so a
  // list that was never set has to be stored as JSON `null` rather than SQL NULL, whereas
  // connector.config may be NULL. Columns added later without NOT NULL, such as hmac_key, need no
  // default.
  static const std::vector<migrate::EmbeddedMigration> steps = {
      {.version = 1,
       .up =
           {
               R"(create table client (
  id text not null primary key,
  secret text not null,
  redirect_uris blob not null,
  trusted_peers blob not null,
  public integer not null,
  name text not null,
  logo_url text not null
);)",
               R"(create table auth_request (
  id text not null primary key,
  client_id text not null,
  response_types blob not null,
  scopes blob not null,
  redirect_uri text not null,
  state text not null,
  nonce text not null,
  force_consent integer not null,
  authenticated integer not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified integer not null,
  claims_groups blob not null,
  connector_id text not null,
  connector_data blob,
  expires_at timestamp not null
);)",
               R"(create table auth_code (
  id text not null primary key,
  client_id text not null,
  scopes blob not null,
  nonce text not null,
  redirect_uri text not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified integer not null,
  claims_groups blob not null,
  connector_id text not null,
  connector_data blob,
  expires_at timestamp not null
);)",
               R"(create table refresh_token (
  id text not null primary key,
  client_id text not null,
  scopes blob not null,
  nonce text not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified integer not null,
  claims_groups blob not null,
  connector_id text not null,
  connector_data blob
);)",
               R"(create table password (
  email text not null primary key,
  hash blob not null,
  username text not null,
  user_id text not null
);)",
               R"(create table keys (
  id text not null primary key,
  signing_key blob not null,
  signing_key_public blob not null,
  verification_keys blob not null,
  next_rotation timestamp not null
);)",
           },
       .down = {}},
      {.version = 2,
       .up =
           {
               "alter table refresh_token add column token text not null default '';",
               "alter table refresh_token add column created_at timestamp not null default '1970-01-01 "
               "00:00:00+00:00';",
               "alter table refresh_token add column last_used timestamp not null default '1970-01-01 00:00:00+00:00';",
           },
       .down = {}},
      {.version = 3,
       .up =
           {
               R"(create table offline_session (
  user_id text not null,
  connector_id text not null,
  refresh_tokens blob not null,
  primary key (user_id, connector_id)
);)",
           },
       .down = {}},
      {.version = 4,
       .up =
           {
               R"(create table connector (
  id text not null primary key,
  type text not null,
  name text not null,
  resource_version text not null,
  config blob
);)",
           },
       .down = {}},
      {.version = 5,
       .up =
           {
               "alter table auth_code add column claims_preferred_username text not null default '';",
               "alter table auth_request add column claims_preferred_username text not null default '';",
               "alter table refresh_token add column claims_preferred_username text not null default '';",
           },
       .down = {}},
      {.version = 6,
       .up =
           {
               "alter table offline_session add column connector_data blob;",
           },
       .down = {}},
      {.version = 7,
       .up =
           {
               R"(create table device_request (
  user_code text not null primary key,
  device_code text not null,
  client_id text not null,
  client_secret text not null,
  scopes blob not null,
  expires_at timestamp not null
);)",
               R"(create table device_token (
  device_code text not null primary key,
  status text not null,
  token blob,
  expires_at timestamp not null,
  last_request timestamp not null,
  poll_interval integer not null
);)",
           },
       .down = {}},
      {.version = 8,
       .up =
           {
               "alter table auth_request add column code_challenge text not null default '';",
               "alter table auth_request add column code_challenge_method text not null default '';",
               "alter table auth_code add column code_challenge text not null default '';",
               "alter table auth_code add column code_challenge_method text not null default '';",
           },
       .down = {}},
      {.version = 9,
       .up =
           {
               "alter table refresh_token add column obsolete_token text not null default '';",
           },
       .down = {}},
      {.version = 10,
       .up =
           {
               "alter table device_token add column code_challenge text not null default '';",
               "alter table device_token add column code_challenge_method text not null default '';",
           },
       .down = {}},
      {.version = 11,
       .up =
           {
               "alter table auth_request add column hmac_key blob;",
           },
       .down = {}},
  };
  // The caller gets a reference to the one shared list, not a copy, and const keeps it from
  // changing, so references to its steps stay valid until static objects are destroyed at exit.
  // Together the steps create ten tables: six in step 1, one each in steps 3 and 4, two in step 7.
  // Each has a primary key over text columns, for which SQLite makes an index, and with the
  // migrations table that gives the 21 sqlite_master rows the schema equivalence test counts. A
  // step that adds a table changes that number, and any new step changes its ledger count of 11.
  return steps;
}

// PostgreSQL's dialect.
const std::vector<migrate::EmbeddedMigration>& PostgresSchemaSteps() {
  // The statement count per step has to match the SQLite list even where PostgreSQL could do with
  // fewer. It could add both code_challenge columns of a table in one ALTER TABLE, but step 8
  // would then have two statements here and four there, and statement 3 would no longer name the
  // same change. The types cannot be derived backwards from the SQLite text: `public boolean` and
  // `poll_interval integer` are both integer there. SQLite keeps the text of a CREATE TABLE in
  // sqlite_master, and the equivalence test compares it after translating this list, so spacing
  // inside the literals has to agree too.
  static const std::vector<migrate::EmbeddedMigration> steps = {
      {.version = 1,
       .up =
           {
               R"(create table client (
  id text not null primary key,
  secret text not null,
  redirect_uris bytea not null,
  trusted_peers bytea not null,
  public boolean not null,
  name text not null,
  logo_url text not null
);)",
               R"(create table auth_request (
  id text not null primary key,
  client_id text not null,
  response_types bytea not null,
  scopes bytea not null,
  redirect_uri text not null,
  state text not null,
  nonce text not null,
  force_consent boolean not null,
  authenticated boolean not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified boolean not null,
  claims_groups bytea not null,
  connector_id text not null,
  connector_data bytea,
  expires_at timestamptz not null
);)",
               R"(create table auth_code (
  id text not null primary key,
  client_id text not null,
  scopes bytea not null,
  nonce text not null,
  redirect_uri text not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified boolean not null,
  claims_groups bytea not null,
  connector_id text not null,
  connector_data bytea,
  expires_at timestamptz not null
);)",
               R"(create table refresh_token (
  id text not null primary key,
  client_id text not null,
  scopes bytea not null,
  nonce text not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified boolean not null,
  claims_groups bytea not null,
  connector_id text not null,
  connector_data bytea
);)",
               R"(create table password (
  email text not null primary key,
  hash bytea not null,
  username text not null,
  user_id text not null
);)",
               R"(create table keys (
  id text not null primary key,
  signing_key bytea not null,
  signing_key_public bytea not null,
  verification_keys bytea not null,
  next_rotation timestamptz not null
);)",
           },
       .down = {}},
      {.version = 2,
       .up =
           {
               "alter table refresh_token add column token text not null default '';",
               "alter table refresh_token add column created_at timestamptz not null default '1970-01-01 "
               "00:00:00+00:00';",
               "alter table refresh_token add column last_used timestamptz not null default '1970-01-01 "
               "00:00:00+00:00';",
           },
       .down = {}},
      {.version = 3,
       .up =
           {
               R"(create table offline_session (
  user_id text not null,
  connector_id text not null,
  refresh_tokens bytea not null,
  primary key (user_id, connector_id)
);)",
           },
       .down = {}},
      {.version = 4,
       .up =
           {
               R"(create table connector (
  id text not null primary key,
  type text not null,
  name text not null,
  resource_version text not null,
  config bytea
);)",
           },
       .down = {}},
      {.version = 5,
       .up =
           {
               "alter table auth_code add column claims_preferred_username text not null default '';",
               "alter table auth_request add column claims_preferred_username text not null default '';",
               "alter table refresh_token add column claims_preferred_username text not null default '';",
           },
       .down = {}},
      {.version = 6,
       .up =
           {
               "alter table offline_session add column connector_data bytea;",
           },
       .down = {}},
      {.version = 7,
       .up =
           {
               R"(create table device_request (
  user_code text not null primary key,
  device_code text not null,
  client_id text not null,
  client_secret text not null,
  scopes bytea not null,
  expires_at timestamptz not null
);)",
               R"(create table device_token (
  device_code text not null primary key,
  status text not null,
  token bytea,
  expires_at timestamptz not null,
  last_request timestamptz not null,
  poll_interval integer not null
);)",
           },
       .down = {}},
      {.version = 8,
       .up =
           {
               "alter table auth_request add column code_challenge text not null default '';",
               "alter table auth_request add column code_challenge_method text not null default '';",
               "alter table auth_code add column code_challenge text not null default '';",
               "alter table auth_code add column code_challenge_method text not null default '';",
           },
       .down = {}},
      {.version = 9,
       .up =
           {
               "alter table refresh_token add column obsolete_token text not null default '';",
           },
       .down = {}},
      {.version = 10,
       .up =
           {
               "alter table device_token add column code_challenge text not null default '';",
               "alter table device_token add column code_challenge_method text not null default '';",
           },
       .down = {}},
      {.version = 11,
       .up =
           {
               "alter table auth_request add column hmac_key bytea;",
           },
       .down = {}},
  };
  // Also one shared object with the same lifetime as the SQLite list. Neither list is computed
  // from the other, so a new step is appended to both by hand. The schema equivalence test replays
  // this list on SQLite and indexes it by position: with six steps applied it runs steps[6], whose
  // version is 7, executes its two CREATE TABLE statements and records 7. Inserting or reordering
  // an entry would break that link between position and version, and a database that had already
  // recorded 7 would be taken to hold changes it never received.
  return steps;
}

}  // namespace services::detail
