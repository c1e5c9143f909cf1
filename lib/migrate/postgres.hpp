#pragma once

// The migration runner's database side on a PostgreSQL database handle.
//
// The version lives in a table of its own (by default `schema_migrations`):
//   CREATE TABLE IF NOT EXISTS <t> (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL);
// holding at most one row, with the same meaning as on SQLite (sqlite.hpp):
// (v, false) clean at v, (v, true) a migration towards v started and did
// not finish, no row for no version, (-1, true) a failed last step down.
//
// Runs are serialised between processes: Lock opens a transaction on one
// connection and takes pg_advisory_xact_lock there (waiting for another
// process's run to end); Unlock ends that transaction, which releases the
// lock. A process that dies mid-run loses its connection, and with it the
// lock, so a crashed run never blocks the next one (its step stays dirty).
// Migration scripts run in transactions of their own, on other connections.
//
// Error texts as on SQLite: "<cause> in line 0: <statement>", and
// "transaction start failed in line 0:  (details: <cause>)",
// "transaction commit failed in line 0:  (details: <cause>)".
//
// Thread-safety: the methods may be called from any thread; Lock fails with
// ErrLocked while this object's lock is held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "locks/mutex.hpp"
#include "migrate/database.hpp"
#include "sqldb/sqldb.hpp"

namespace migrate {

struct PostgresConfig {
  // Letters, digits and underscores, not starting with a digit.
  std::string migrations_table = "schema_migrations";
  // The advisory lock's key; by default one derived from the table name, so
  // that every runner on this version table uses the same lock.
  std::optional<std::int64_t> lock_key;
};

class PostgresDatabase final : public Database {
 public:
  // Checks the connection and creates the version table when missing.
  // Errors: the connection's error as it is; a failed creation as "<cause>
  // in line 0: <statement>"; a bad table name.
  [[nodiscard]] static errors::Result<std::unique_ptr<PostgresDatabase>> WithInstance(const context::Context& ctx,
                                                                                      std::shared_ptr<sqldb::DB> db,
                                                                                      PostgresConfig config = {});
  ~PostgresDatabase() override;

  // Database
  [[nodiscard]] errors::Status Lock() override;
  [[nodiscard]] errors::Status Unlock() override;
  [[nodiscard]] errors::Result<VersionState> Version(const context::Context& ctx) override;
  [[nodiscard]] errors::Status SetVersion(const context::Context& ctx, std::int64_t version, bool dirty) override;
  [[nodiscard]] errors::Status Run(const context::Context& ctx, std::string_view script) override;

  // The advisory lock key used.
  [[nodiscard]] std::int64_t LockKey() const { return lock_key_; }

 private:
  PostgresDatabase(std::shared_ptr<sqldb::DB> db, PostgresConfig config);

  std::shared_ptr<sqldb::DB> db_;
  const PostgresConfig config_;
  const std::int64_t lock_key_;
  locks::Mutex mu_;
  std::optional<sqldb::Tx> lock_tx_ GUARDED_BY(mu_);  // holds the advisory lock while set
};

}  // namespace migrate
