#pragma once

// The work behind the `db` commands, apart from the process-ending handlers
// so that it can be called and tested on its own.
//
// All functions are meant for the main thread of a short administration
// process: connectSQLite replaces the process image, runMigrations reads the
// migration set from the working directory.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"

namespace cmd::db {

// deleteDB refuses to drop a PostgreSQL database.
inline constexpr errors::Sentinel ErrPostgresNotDestroyed{
    "a PostgreSQL database is not deleted by this command: drop it with PostgreSQL's own tools (dropdb or DROP "
    "DATABASE)"};

// An executable lookup on the search path found nothing.
inline constexpr errors::Sentinel ErrExecutableNotFound{"executable file not found in PATH"};

// What the positional arguments of `migrate` ask for.
struct MigrateArgs {
  bool up = true;            // false only for a first argument exactly "down"
  std::int64_t nbSteps = 0;  // the second argument as a signed decimal, else 0
};

// No argument: up, 0 steps. First argument "down": down; anything else: up.
// Second argument: a decimal integer with an optional sign that fits 64 bits,
// otherwise 0. Further arguments are ignored.
[[nodiscard]] MigrateArgs parseArgs(const std::vector<std::string>& args);

// Applies the migration set in the directory "migrations" under the working
// directory to the SQLite file at the storage path (any storage type but
// "postgres"), or the set in "migrations/postgres" to the PostgreSQL
// database (storage type "postgres", runs of several processes serialised
// by an advisory lock): all the way when nbSteps <= 0, else nbSteps steps.
// Errors: "failed to connect to db: %w", "failed to open sqlite3 driver: %w"
// (or "failed to open postgres driver: %w"),
// "failed to init migrator: %w", or the runner's own error unchanged ("no
// change", "limit 1 short", ...).
[[nodiscard]] errors::Status runMigrations(const config::AppConfig& conf, bool up, std::int64_t nbSteps);

// Storage type "memory": "no DB associated with memory storage"; "sqlite":
// connectSQLite; "postgres": connectPostgres; anything else: "unsupported
// storage type %q".
[[nodiscard]] errors::Status connectToDB(const config::AppConfig& conf);

// Replaces the process with the `sqlite3` shell found on PATH, with the
// arguments [found path, storage path] and an empty environment. Returns only
// on failure: "sqlite3 not installed", "failed to find sqlite3 executable:
// %w", "failed to run sqlite3 command: %w".
[[nodiscard]] errors::Status connectSQLite(const config::StorageConfig& conf);

// Replaces the process with `psql` found on PATH, with no arguments and an
// environment of libpq's variables for the configured connection (PGHOST,
// PGPORT, PGDATABASE, PGUSER, PGPASSWORD when a password is set, PGSSLMODE,
// PGSSLROOTCERT when a CA file is set) plus TERM, HOME and LANG when set.
// The password is never on the command line. Returns only on failure: "psql
// not installed", "failed to find psql executable: %w", "failed to run psql
// command: %w".
[[nodiscard]] errors::Status connectPostgres(const config::StorageConfig& conf);

// The environment connectPostgres gives psql ("NAME=value" entries).
[[nodiscard]] std::vector<std::string> PsqlEnvironment(const config::StorageConfig& conf);

// Storage type "memory": "no DB to delete in memory mode"; "postgres":
// refused, nothing touched (a PostgreSQL database is dropped with
// PostgreSQL's own tools): ErrPostgresNotDestroyed; "sqlite":
// deleteSqliteDB on the storage path, then, with journal mode "wal", the
// "-wal" and "-shm" files beside it (missing ones are fine; a failure gives
// the same error form for that file); anything else: "unsupported storage
// type %q".
[[nodiscard]] errors::Status deleteDB(const config::AppConfig& conf);

// Removes the file (or empty directory) at `path`; nothing there is success.
// Error: "failed to delete SQLite file: remove <path>: <reason>". Files that
// SQLite keeps beside the database are left alone.
[[nodiscard]] errors::Status deleteSqliteDB(const std::string& path);

// The executable `name` in the directories of `search_path` (a PATH value:
// colon-separated, an empty entry is the current directory), first match
// wins. Errors: ErrExecutableNotFound; a match through a relative entry is
// refused (running whatever sits in the current directory is a trap).
[[nodiscard]] errors::Result<std::string> LookPath(std::string_view name, std::string_view search_path);

}  // namespace cmd::db
