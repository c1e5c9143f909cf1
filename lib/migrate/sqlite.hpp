#pragma once

// The migration runner's database side on an SQLite database handle.
//
// The version lives in a table of its own (by default `schema_migrations`):
//   CREATE TABLE IF NOT EXISTS <t> (version uint64,dirty bool);
//   CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON <t> (version);
// holding at most one row: (v, 0) clean at v, (v, 1) a migration towards v
// started and did not finish, no row for no version. A dirty step towards no
// version is recorded as (-1, 1).
//
// Error texts (the runner passes them up unchanged):
//   a statement fails:           "<cause> in line 0: <statement text>"
//   BEGIN or COMMIT fails:       "transaction start failed in line 0:  (details: <cause>)"
//                                "transaction commit failed in line 0:  (details: <cause>)"
//   the rollback after a failed statement fails too: the cause is both errors
//   combined ("2 errors occurred:\n\t* ...\n\t* ...\n\n").
//
// Thread-safety: the methods may be called from any thread; the lock keeps
// two runs in one process from interleaving.

#include <atomic>
#include <memory>
#include <string>

#include "migrate/database.hpp"

namespace sqldb {
class DB;
}

namespace migrate {

struct SQLiteConfig {
  // Name of the version table: letters, digits and underscores, not starting
  // with a digit (it is written into statements, never bound).
  std::string migrations_table = "schema_migrations";
};

class SQLiteDatabase final : public Database {
 public:
  // Checks the connection (which opens the file, creating it when missing)
  // and creates the version table when missing, both statements in one
  // batch. Errors: the connection's error as it is; a failed creation as
  // "<cause> in line 0: <statements>"; a bad table name.
  [[nodiscard]] static errors::Result<std::unique_ptr<SQLiteDatabase>> WithInstance(const context::Context& ctx,
                                                                                    std::shared_ptr<sqldb::DB> db,
                                                                                    SQLiteConfig config = {});

  // Database
  [[nodiscard]] errors::Status Lock() override;
  [[nodiscard]] errors::Status Unlock() override;
  // Reads (version, dirty) from the first row; any failure (no row, no
  // table, a value that does not convert) reads as no version.
  [[nodiscard]] errors::Result<VersionState> Version(const context::Context& ctx) override;
  [[nodiscard]] errors::Status SetVersion(const context::Context& ctx, std::int64_t version, bool dirty) override;
  // Runs the whole script as one batch inside one transaction.
  [[nodiscard]] errors::Status Run(const context::Context& ctx, std::string_view script) override;

 private:
  SQLiteDatabase(std::shared_ptr<sqldb::DB> db, SQLiteConfig config) : db_(std::move(db)), config_(std::move(config)) {}

  std::shared_ptr<sqldb::DB> db_;
  SQLiteConfig config_;
  std::atomic<bool> locked_{false};
};

}  // namespace migrate
