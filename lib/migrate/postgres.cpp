#include "migrate/postgres.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "migrate/path_error.hpp"
#include "migrate/sql_driver.hpp"

namespace migrate {
using sql::AbandonTransaction;
using sql::StatementError;
using sql::TransactionError;
using sql::ValidTableName;

namespace {

// FNV-1a over the table name: a stable key that every runner of this table
// computes alike.
std::int64_t KeyFor(std::string_view table) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : std::string_view("migrate:")) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  for (const char c : table) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return static_cast<std::int64_t>(hash);
}

}  // namespace

PostgresDatabase::PostgresDatabase(std::shared_ptr<sqldb::DB> db, PostgresConfig config)
    : db_(std::move(db)),
      config_(std::move(config)),
      lock_key_(config_.lock_key.value_or(KeyFor(config_.migrations_table))) {}

PostgresDatabase::~PostgresDatabase() {
  // A run that did not unlock (it cannot happen through Migrate) still
  // releases the lock: ending the transaction releases it.
  locks::MutexLock lock(mu_);
  if (lock_tx_) (void)lock_tx_->Rollback();
}

errors::Result<std::unique_ptr<PostgresDatabase>> PostgresDatabase::WithInstance(const context::Context& ctx,
                                                                                 std::shared_ptr<sqldb::DB> db,
                                                                                 PostgresConfig config) {
  if (!ValidTableName(config.migrations_table)) {
    return errors::Fail(errors::Errorf("invalid migrations table name {}", errors::Quote(config.migrations_table)));
  }
  ERR_TRY(db->Ping(ctx));
  const std::string create =
      fmt::format("CREATE TABLE IF NOT EXISTS {} (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL);",
                  config.migrations_table);
  // Two processes creating the table at once can collide in the catalog
  // (a unique violation on pg_type); the table is there afterwards either way.
  if (auto created = db->Exec(ctx, create); !created) {
    if (!sqldb::IsUniqueViolation(created.error())) {
      return errors::Fail(StatementError(std::move(created).error(), create));
    }
  }
  return std::unique_ptr<PostgresDatabase>(new PostgresDatabase(std::move(db), std::move(config)));
}

errors::Status PostgresDatabase::Lock() {
  locks::MutexLock lock(mu_);
  if (lock_tx_) return errors::Fail(ErrLocked);
  const auto ctx = context::Context::Background();
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(TransactionError("transaction start failed", std::move(tx).error()));
  const std::string take = fmt::format("SELECT pg_advisory_xact_lock({})", lock_key_);
  if (auto taken = tx->Exec(ctx, take); !taken) {
    return errors::Fail(AbandonTransaction(*tx, std::move(taken).error(), take));
  }
  lock_tx_ = std::move(*tx);
  return errors::Ok();
}

errors::Status PostgresDatabase::Unlock() {
  locks::MutexLock lock(mu_);
  if (!lock_tx_) return errors::Fail(ErrNotLocked);
  auto committed = lock_tx_->Commit();
  lock_tx_.reset();
  if (!committed) return errors::Fail(TransactionError("transaction commit failed", std::move(committed).error()));
  return errors::Ok();
}

errors::Result<VersionState> PostgresDatabase::Version(const context::Context& ctx) {
  VersionState state;
  std::int64_t version = 0;
  bool dirty = false;
  const std::string query = fmt::format("SELECT version, dirty FROM {} LIMIT 1", config_.migrations_table);
  auto read = db_->QueryRow(ctx, query).Scan(version, dirty);
  if (read) {
    state.version = version;
    state.dirty = dirty;
    return state;
  }
  if (errors::Is(read.error(), sqldb::ErrNoRows)) return state;
  // Unlike SQLite's driver, a failing read is not taken for "no version":
  // on a shared server it is a lost connection or missing rights, and
  // migrating from scratch over an existing schema would fail half-way.
  return errors::Fail(StatementError(std::move(read).error(), query));
}

errors::Status PostgresDatabase::SetVersion(const context::Context& ctx, std::int64_t version, bool dirty) {
  return sql::SetVersion(*db_, ctx, config_.migrations_table, "$1, $2", version, dirty);
}

errors::Status PostgresDatabase::Run(const context::Context& ctx, std::string_view script) {
  return sql::RunScript(*db_, ctx, script);
}

}  // namespace migrate
