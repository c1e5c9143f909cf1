#include "internal/db/base.hpp"

#include <memory>
#include <utility>

#include "internal/db/postgres_config.hpp"
#include "migrate/postgres.hpp"
#include "migrate/sqlite.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::db {
namespace {

// Connections kept open while unused. The server calls the store from many
// request tasks at once; a connection closed on release loses its prepared
// statements and costs an open and set-up on the next request, so keep
// enough for a busy server's usual concurrency: a request holds one
// connection at a time, and the HTTP server runs up to four handlers per
// CPU (60 on 15 CPUs). With fewer kept than handlers at work, every release
// beyond the limit closed a connection that the next request opened again,
// and a new connection reads the schema, which waits (SQLite's busy
// back-off) whenever a commit holds the file.
constexpr int kMaxIdleConns = 64;
// Connections one instance opens to a PostgreSQL server at most.
constexpr int kMaxPostgresConns = 32;

}  // namespace

std::unique_ptr<authrequest::AuthRequestDB> sqlStorage::AuthRequestStorage() const {
  return std::make_unique<authrequest::sqlAuthRequestDB>(db_);
}

std::unique_ptr<backend::BackendDB> sqlStorage::BackendStorage() const {
  return std::make_unique<backend::sqlBackendDB>(db_);
}

std::unique_ptr<client::ClientDB> sqlStorage::ClientStorage() const {
  return std::make_unique<client::sqlClientDB>(db_);
}

std::unique_ptr<login::LoginRequestDB> sqlStorage::LoginRequestStorage() const {
  return std::make_unique<login::LoginRequestDB>(db_);
}

std::unique_ptr<login::TokenDB> sqlStorage::TokenStorage() const { return std::make_unique<login::TokenDB>(db_); }

std::unique_ptr<login::SigningKeyDB> sqlStorage::SigningKeyStorage() const {
  return std::make_unique<login::SigningKeyDB>(db_);
}

std::unique_ptr<login::SessionDB> sqlStorage::SessionStorage() const { return std::make_unique<login::SessionDB>(db_); }

errors::Status sqlStorage::Ping(const context::Context& ctx) const {
  std::int64_t one = 0;
  return db_->QueryRow(ctx, "SELECT 1").Scan(one);
}

errors::Result<std::unique_ptr<migrate::Database>> sqlStorage::MigrationDatabase(const context::Context& ctx) const {
  if (db_->SQLDialect() == sqldb::Dialect::kPostgres) {
    auto database = migrate::PostgresDatabase::WithInstance(ctx, db_);
    if (!database) return errors::Fail(std::move(database).error());
    return std::unique_ptr<migrate::Database>(std::move(*database));
  }
  auto database = migrate::SQLiteDatabase::WithInstance(ctx, db_);
  if (!database) return errors::Fail(std::move(database).error());
  return std::unique_ptr<migrate::Database>(std::move(*database));
}

errors::Result<std::shared_ptr<sqlStorage>> New(const config::AppConfig& conf,
                                                std::shared_ptr<sqldb::Observer> observer) {
  if (conf.StorageType == "postgres") {
    // A server's connections are shared by every instance (100 by default):
    // enough for a busy instance's concurrent requests, no more.
    sqldb::Options options;
    options.observer = std::move(observer);
    options.max_idle_conns = kMaxPostgresConns;
    options.max_open_conns = kMaxPostgresConns;
    auto db = sqldb::OpenPostgres(PostgresConfigFor(*conf.StorageConfig), options);
    if (!db) return errors::Fail(errors::Wrap("failed to open DB", std::move(db).error()));
    return std::make_shared<sqlStorage>(std::move(*db));
  }
  // No open limit (0): concurrent callers each get a connection; SQLite's
  // file locking and the handle's write lock order the writers.
  sqldb::Options options;
  options.observer = std::move(observer);
  options.max_idle_conns = kMaxIdleConns;
  options.max_open_conns = 0;
  options.busy_timeout = std::chrono::milliseconds(5000);
  // The configured journal (validated when the configuration was loaded).
  options.journal_mode =
      conf.StorageConfig->JournalMode == "wal" ? sqldb::JournalMode::kWal : sqldb::JournalMode::kDelete;
  auto db = sqldb::DB::Open(conf.StorageConfig->File, options);
  if (!db) return errors::Fail(errors::Wrap("failed to open DB", std::move(db).error()));
  return std::make_shared<sqlStorage>(std::move(*db));
}

}  // namespace internal::db
