/*
 * Implements the Database interface for SQLite on a shared connection handle. WithInstance checks
 * the table name, pings and creates the version table before an object exists, so the other
 * methods can format the name into their SQL. SetVersion and Run hand over to the transactions in
 * migrate::sql. The lock is a flag in this object that no other method here checks, so the caller
 * has to bracket its work with Lock and Unlock.
 */
#include "migrate/sqlite.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "migrate/path_error.hpp"
#include "migrate/sql_driver.hpp"
#include "sqldb/sqldb.hpp"

namespace migrate {
using sql::AbandonTransaction;
using sql::StatementError;
using sql::TransactionError;
using sql::ValidTableName;

errors::Result<std::unique_ptr<SQLiteDatabase>> SQLiteDatabase::WithInstance(const context::Context& ctx,
                                                                             std::shared_ptr<sqldb::DB> db,
                                                                             SQLiteConfig config) {
  if (!ValidTableName(config.migrations_table)) {
    return errors::Fail(errors::Errorf("invalid migrations table name {}", errors::Quote(config.migrations_table)));
  }
  ERR_TRY(db->Ping(ctx));
  const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (version uint64,dirty bool);\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON {0} (version);",
      config.migrations_table);
  if (auto created = db->ExecBatch(ctx, create); !created) {
    return errors::Fail(StatementError(std::move(created).error(), create));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<SQLiteDatabase>(new SQLiteDatabase(std::move(db), std::move(config)));
}

errors::Status SQLiteDatabase::Lock() {
  bool expected = false;
  // Fails at once instead of waiting: a second Lock before Unlock gets ErrLocked, even on the same
  // thread.
  if (!locked_.compare_exchange_strong(expected, true)) return errors::Fail(ErrLocked);
  return errors::Ok();
}

errors::Status SQLiteDatabase::Unlock() {
  bool expected = true;
  if (!locked_.compare_exchange_strong(expected, false)) return errors::Fail(ErrNotLocked);
  return errors::Ok();
}

errors::Result<VersionState> SQLiteDatabase::Version(const context::Context& ctx) {
  VersionState state;
  std::int64_t version = 0;
  bool dirty = false;
  const std::string query = fmt::format("SELECT version, dirty FROM {} LIMIT 1", config_.migrations_table);
  // Scans into locals, so a row that converts only in part leaves `state` at its defaults.
  if (db_->QueryRow(ctx, query).Scan(version, dirty)) {
    state.version = version;
    state.dirty = dirty;
  }
  return state;
}

errors::Status SQLiteDatabase::SetVersion(const context::Context& ctx, std::int64_t version, bool dirty) {
  return sql::SetVersion(*db_, ctx, config_.migrations_table, "?, ?", version, dirty);
}

errors::Status SQLiteDatabase::Run(const context::Context& ctx, std::string_view script) {
  return sql::RunScript(*db_, ctx, script);
}

}  // namespace migrate
