/*
 * Runs the version update and the migration scripts of the SQL drivers, each in a transaction of
 * its own. SetVersion and RunScript follow one path: Begin, the statements, Commit. A failed
 * statement goes through AbandonTransaction, which rolls back before wording the error; a failed
 * Begin or Commit goes to TransactionError.
 */
#include "migrate/sql_driver.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "migrate/database.hpp"
#include "migrate/path_error.hpp"

namespace migrate::sql {

// The ranges are spelled out in ASCII, so the locale plays no part: "_v2" passes, while "2fa",
// "a-b" and the empty name do not.
bool ValidTableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

errors::Error StatementError(errors::Error cause, std::string_view statement) {
  return errors::Wrapf(cause, "{} in line 0: {}", cause.Text(), statement);
}

errors::Error TransactionError(std::string_view what, errors::Error cause) {
  return errors::Wrapf(cause, "{} in line 0:  (details: {})", what, cause.Text());
}

errors::Error AbandonTransaction(sqldb::Tx& tx, errors::Error cause, std::string_view statement) {
  // Rolls back before the error is worded, so that a failure of the rollback can join the cause
  // ahead of the statement text.
  if (auto rolled_back = tx.Rollback(); !rolled_back) {
    cause = CombineErrors({cause, rolled_back.error()});
  }
  return StatementError(std::move(cause), statement);
}

errors::Status SetVersion(sqldb::DB& db, const context::Context& ctx, std::string_view table, std::string_view params,
                          std::int64_t version, bool dirty) {
  auto tx = db.Begin(ctx);
  if (!tx) return errors::Fail(TransactionError("transaction start failed", std::move(tx).error()));
  // Clearing the whole table first keeps it at one row at most, whatever it held before.
  const std::string clear = fmt::format("DELETE FROM {}", table);
  if (auto r = tx->Exec(ctx, clear); !r) return errors::Fail(AbandonTransaction(*tx, std::move(r).error(), clear));
  // Version 3 gets a row, clean or dirty; kNilVersion gets one only when dirty. Other negative
  // versions just leave the table empty.
  if (version >= 0 || (version == kNilVersion && dirty)) {
    const std::string insert = fmt::format("INSERT INTO {} (version, dirty) VALUES ({})", table, params);
    if (auto r = tx->Exec(ctx, insert, version, dirty); !r) {
      return errors::Fail(AbandonTransaction(*tx, std::move(r).error(), insert));
    }
  }
  if (auto committed = tx->Commit(); !committed) {
    return errors::Fail(TransactionError("transaction commit failed", std::move(committed).error()));
  }
  return errors::Ok();
}

errors::Status RunScript(sqldb::DB& db, const context::Context& ctx, std::string_view script) {
  auto tx = db.Begin(ctx);
  if (!tx) return errors::Fail(TransactionError("transaction start failed", std::move(tx).error()));
  if (auto r = tx->ExecBatch(ctx, script); !r) {
    return errors::Fail(AbandonTransaction(*tx, std::move(r).error(), script));
  }
  if (auto committed = tx->Commit(); !committed) {
    return errors::Fail(TransactionError("transaction commit failed", std::move(committed).error()));
  }
  return errors::Ok();
}

}  // namespace migrate::sql
