#include "migrate/sqlite.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "migrate/path_error.hpp"
#include "sqldb/sqldb.hpp"

namespace migrate {
namespace {

bool ValidTableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A statement failed: its text follows the cause. Scripts are reported as a
// whole, so the line is always 0.
errors::Error StatementError(errors::Error cause, std::string_view statement) {
  return errors::Wrapf(cause, "{} in line 0: {}", cause.Text(), statement);
}

// BEGIN or COMMIT failed: no statement to show, the cause comes last.
errors::Error TransactionError(std::string_view what, errors::Error cause) {
  return errors::Wrapf(cause, "{} in line 0:  (details: {})", what, cause.Text());
}

// Rolls `tx` back after `cause` failed inside it; a failing rollback is
// reported together with the cause.
errors::Error AbandonTransaction(sqldb::Tx& tx, errors::Error cause, std::string_view statement) {
  if (auto rolled_back = tx.Rollback(); !rolled_back) {
    cause = CombineErrors({cause, rolled_back.error()});
  }
  return StatementError(std::move(cause), statement);
}

}  // namespace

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
  return std::unique_ptr<SQLiteDatabase>(new SQLiteDatabase(std::move(db), std::move(config)));
}

errors::Status SQLiteDatabase::Lock() {
  bool expected = false;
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
  if (db_->QueryRow(ctx, query).Scan(version, dirty)) {
    state.version = version;
    state.dirty = dirty;
  }
  return state;
}

errors::Status SQLiteDatabase::SetVersion(const context::Context& ctx, std::int64_t version, bool dirty) {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(TransactionError("transaction start failed", std::move(tx).error()));

  const std::string clear = fmt::format("DELETE FROM {}", config_.migrations_table);
  if (auto r = tx->Exec(ctx, clear); !r) return errors::Fail(AbandonTransaction(*tx, std::move(r).error(), clear));

  // A dirty step towards no version is recorded too, so that a failed last
  // down migration is not mistaken for a clean, empty schema.
  if (version >= 0 || (version == kNilVersion && dirty)) {
    const std::string insert = fmt::format("INSERT INTO {} (version, dirty) VALUES (?, ?)", config_.migrations_table);
    if (auto r = tx->Exec(ctx, insert, version, dirty); !r) {
      return errors::Fail(AbandonTransaction(*tx, std::move(r).error(), insert));
    }
  }
  if (auto committed = tx->Commit(); !committed) {
    return errors::Fail(TransactionError("transaction commit failed", std::move(committed).error()));
  }
  return errors::Ok();
}

errors::Status SQLiteDatabase::Run(const context::Context& ctx, std::string_view script) {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(TransactionError("transaction start failed", std::move(tx).error()));
  if (auto r = tx->ExecBatch(ctx, script); !r) {
    return errors::Fail(AbandonTransaction(*tx, std::move(r).error(), script));
  }
  if (auto committed = tx->Commit(); !committed) {
    return errors::Fail(TransactionError("transaction commit failed", std::move(committed).error()));
  }
  return errors::Ok();
}

}  // namespace migrate
