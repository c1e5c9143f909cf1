#pragma once

// What the SQL database drivers (sqlite.hpp, postgres.hpp) share: the error
// texts of their statements and transactions, the check of the version
// table's name, and the two transactions every driver runs alike over
// lib/sqldb (which takes `?` parameters on both engines).

#include <cstdint>
#include <string_view>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "sqldb/sqldb.hpp"

namespace migrate::sql {

// Letters, digits and '_', not starting with a digit: a name that can be
// written into SQL unquoted.
[[nodiscard]] bool ValidTableName(std::string_view name);

// A statement failed: its text follows the cause. Scripts are reported as a
// whole, so the line is always 0.
[[nodiscard]] errors::Error StatementError(errors::Error cause, std::string_view statement);

// BEGIN or COMMIT failed: no statement to show, the cause comes last.
[[nodiscard]] errors::Error TransactionError(std::string_view what, errors::Error cause);

// Rolls `tx` back after `cause` failed inside it; a failing rollback is
// reported together with the cause.
[[nodiscard]] errors::Error AbandonTransaction(sqldb::Tx& tx, errors::Error cause, std::string_view statement);

// Replaces the row of `table` with (version, dirty) in one transaction; no
// row for kNilVersion unless dirty (a failed last down migration is not
// mistaken for a clean, empty schema). `params` is how the INSERT names its
// two parameters ("?, ?" or "$1, $2"), as the driver's error texts show them.
[[nodiscard]] errors::Status SetVersion(sqldb::DB& db, const context::Context& ctx, std::string_view table,
                                        std::string_view params, std::int64_t version, bool dirty);

// Runs `script` in one transaction.
[[nodiscard]] errors::Status RunScript(sqldb::DB& db, const context::Context& ctx, std::string_view script);

}  // namespace migrate::sql
