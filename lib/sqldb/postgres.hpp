#pragma once

// Opening a database handle on a PostgreSQL server (libpq).
//
//   sqldb::PostgresConfig config;
//   config.host = "/run/postgresql";  // or "db.example.net"
//   config.dbname = "hearthbraidgate";
//   config.user = "hbg";
//   config.password = secret;
//   ERR_ASSIGN_OR_RETURN(auto db, sqldb::OpenPostgres(config));
//
// The handle is the same DB as for SQLite (Exec, Query, QueryRow, Begin,
// Write, ExecBatch, Ping), with these differences:
//   - No in-process write lock and no group commit: PostgreSQL orders
//     writers itself. Write runs its body in a transaction of its own and
//     runs it again, up to 3 more times, when the server ends it with a
//     serialisation failure or a deadlock (SQLSTATE 40001, 40P01).
//   - ExecBatch sends the whole text at once (the simple query protocol):
//     outside a transaction the server runs it as one implicit transaction,
//     so a failing statement undoes the batch.
//   - Parameters: `?` is numbered $1, $2... in order (outside string
//     literals, quoted identifiers, dollar quotes and comments); `$n` is
//     PostgreSQL's own. Values travel as text of type "unknown", so the
//     server gives each the type its place in the statement wants (uuid,
//     timestamptz, boolean, integer...); blobs travel as binary, which a
//     bytea column and a text column both take as the bytes given. Where
//     nothing gives a parameter a type (`SELECT ? + ?`), cast it
//     (`?::bigint`); booleans travel as 1 and 0, which a boolean column
//     takes.
//   - Results: integer types read as integers, real and double precision as
//     floats, boolean as 1/0, bytea as a blob, every other type as its text
//     (timestamptz as "2025-03-01 09:30:12.25+00", which scans into
//     timestamp::Time). A timestamp, timestamptz or date column reports
//     "timestamp" or "date" as its declared type, so it scans like SQLite's
//     declared ones.
//   - ExecResult::last_insert_id is always 0 (use RETURNING).
//   - Errors carry the server's primary message ("duplicate key value
//     violates unique constraint \"t_pkey\"") and its SQLSTATE in
//     kPostgresDomain (see SQLState, IsUniqueViolation). Connection failures
//     carry libpq's message; a connection that was lost gives SQLSTATE 08006.
//
// Connections: opened lazily (Ping opens one now), each with
// client_encoding UTF8, TimeZone UTC and DateStyle ISO. With
// Options::max_open_conns 0 the pool holds at most 16 connections (a server
// allows 100 by default, shared by every process). A connection found broken
// is closed, never handed out again; the next operation opens a new one. An
// idle connection is checked before it is handed out, so after a server
// restart the first operation does not fail on a connection the server
// closed meanwhile. Statements are prepared once per connection and cached
// (Options::statement_cache_size, least recently used deallocated).
// Options::busy_timeout, journal_mode, max_group_writes and group_delay have
// no effect; SetMaxOpenConns(0) lifts the bound, as on SQLite.
//
// Results are fetched whole when the statement runs (a cursor then reads
// them from memory and holds no server-side state, so other statements may
// run in the same transaction while it is open): bound large listings with
// LIMIT. PostgreSQL keeps timestamps to the microsecond; the nanoseconds of
// a timestamp::Time beyond that are rounded by the server.
//
// Cancellation: a context that ends while a statement runs sends the server
// a cancel request; the operation fails with the context's error. A
// connection attempt stops at the context's end or at connect_timeout.

#include <chrono>
#include <memory>
#include <string>

#include "errors/errors.hpp"
#include "sqldb/sqldb.hpp"

namespace sqldb {

struct PostgresConfig {
  // Host name or address; a value starting with "/" is the directory of the
  // server's Unix socket.
  std::string host;
  int port = 5432;
  std::string dbname;
  std::string user;
  // Never logged, never part of DataSource() or of an error text.
  std::string password;
  // libpq's sslmode: disable, allow, prefer, require, verify-ca, verify-full.
  std::string sslmode = "disable";
  // CA certificates file for verify-ca and verify-full ("" for libpq's
  // default).
  std::string sslrootcert;
  // Longest time one connection attempt may take.
  std::chrono::seconds connect_timeout{10};
  std::string application_name = "hearthbraidgate";
};

// Prepares a handle on a PostgreSQL database; no connection is made until
// an operation needs one. Errors: "invalid ssl mode \"x\": want one of
// disable, allow, prefer, require, verify-ca, verify-full", and
// "sqldb: postgres <field> contains a NUL byte".
[[nodiscard]] errors::Result<std::shared_ptr<DB>> OpenPostgres(PostgresConfig config, Options options = {});

}  // namespace sqldb
