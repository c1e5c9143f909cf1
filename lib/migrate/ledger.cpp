/*
 * Backs the migration runner with a table to which rows are added and whose highest number is the
 * current version. WithInstance checks the configured names, creates the table and hands out the
 * object; Step then does the main work, reading the table, running the statements and inserting
 * the row in one transaction. Version and Step share one read helper, the first on the plain
 * handle, the second inside its open transaction. Both SQL texts are built once from the checked
 * table name, and an atomic flag serves as the run lock.
 */
#include "migrate/ledger.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "sqldb/sqldb.hpp"

namespace migrate {
namespace {

// The name is pasted into SQL text, where a bound parameter cannot stand for a table, so only
// characters that need no quoting pass: "steps_1" is accepted, while "1steps", "a.b" and the empty
// string are refused.
bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Also pasted into SQL text. "double precision" passes; "varchar(20)" fails on the parenthesis.
bool ValidType(std::string_view type) {
  if (type.empty()) return false;
  for (const char c : type) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ')) return false;
  }
  return true;
}

// The highest recorded num through `q` (the handle or a transaction).
template <class Q>
errors::Result<std::int64_t> MaxNum(Q& q, const context::Context& ctx, std::string_view sql) {
  std::optional<std::int64_t> max_num;
  // max() over an empty table gives one row holding NULL, which leaves max_num empty. That case
  // and ErrNoRows both end as kNilVersion; other errors are passed up.
  if (auto read = q.QueryRow(ctx, sql).Scan(max_num); !read && !errors::Is(read.error(), sqldb::ErrNoRows)) {
    return errors::Fail(errors::Wrap("select max migration", read.error()));
  }
  return max_num.value_or(kNilVersion);
}

}  // namespace

LedgerDatabase::LedgerDatabase(std::shared_ptr<sqldb::DB> db, LedgerConfig config)
    : db_(std::move(db)),
      config_(std::move(config)),
      max_num_(fmt::format("select max(num) from {};", config_.table)),
      record_(fmt::format("insert into {} (num, at) values ($1, CURRENT_DATE);", config_.table)) {}

errors::Result<std::unique_ptr<LedgerDatabase>> LedgerDatabase::WithInstance(const context::Context& ctx,
                                                                             std::shared_ptr<sqldb::DB> db,
                                                                             LedgerConfig config) {
  // Both checks come before the first format call, since from there on the strings are part of
  // SQL.
  if (!ValidName(config.table)) {
    return errors::Fail(errors::Errorf("invalid migrations table name {}", errors::Quote(config.table)));
  }
  if (!ValidType(config.at_type)) {
    return errors::Fail(errors::Errorf("invalid migrations column type {}", errors::Quote(config.at_type)));
  }
  const std::string create = fmt::format("create table if not exists {} (num integer not null, at {} not null);",
                                         config.table, config.at_type);
  if (config.step_lock.empty()) {
    ERR_TRY_WRAP(db->Exec(ctx, create), "creating migration table");
  } else {
    // Processes creating the table at once would collide in PostgreSQL's
    // catalog: the step lock orders them, the later one finds the table.
    ERR_ASSIGN_OR_RETURN(auto tx, db->Begin(ctx), "creating migration table");
    // Has to be the first statement of the transaction, ahead of the create it protects.
    ERR_TRY_WRAP(tx.Exec(ctx, config.step_lock), "creating migration table");
    ERR_TRY_WRAP(tx.Exec(ctx, create), "creating migration table");
    ERR_TRY_WRAP(tx.Commit(), "creating migration table");
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<LedgerDatabase>(new LedgerDatabase(std::move(db), std::move(config)));
}

// The exchange turns false into true atomically, so of two callers one wins and the other gets
// ErrLocked at once instead of waiting. The flag belongs to this object: ordering between
// processes is left to config_.step_lock.
errors::Status LedgerDatabase::Lock() {
  bool expected = false;
  if (!locked_.compare_exchange_strong(expected, true)) return errors::Fail(ErrLocked);
  return errors::Ok();
}

// The flag holds no owner, so a caller must unlock only after its own Lock succeeded.
errors::Status LedgerDatabase::Unlock() {
  bool expected = true;
  if (!locked_.compare_exchange_strong(expected, false)) return errors::Fail(ErrNotLocked);
  return errors::Ok();
}

// Read outside a transaction, so the answer may be out of date by the time a step runs; Step reads
// it again for that reason.
errors::Result<VersionState> LedgerDatabase::Version(const context::Context& ctx) {
  auto max_num = MaxNum(*db_, ctx, max_num_);
  if (!max_num) return errors::Fail(std::move(max_num).error());
  return VersionState{.version = *max_num, .dirty = false};
}

errors::Status LedgerDatabase::SetVersion(const context::Context&, std::int64_t, bool) {
  return errors::Fail(ErrLedgerForwardOnly);
}

errors::Status LedgerDatabase::Run(const context::Context& ctx, std::string_view script) {
  ERR_ASSIGN_OR_RETURN(auto tx, db_->Begin(ctx), "begin transaction");
  // Passed up without a prefix, so the caller sees the script's own error; returning here also
  // skips the commit.
  ERR_TRY(tx.ExecBatch(ctx, script));
  ERR_TRY_WRAP(tx.Commit(), "commit transaction");
  return errors::Ok();
}

errors::Status LedgerDatabase::Step(const context::Context& ctx, std::uint64_t version, std::int64_t target,
                                    const Script* script) {
  // An upward step has target equal to version, a downward one has the previous version or -1:
  // version 5 with target 3 or -1 is refused. The sign is tested first because the cast would turn
  // -1 into a huge unsigned number.
  if (target < 0 || static_cast<std::uint64_t>(target) != version) return errors::Fail(ErrLedgerForwardOnly);
  ERR_ASSIGN_OR_RETURN(auto tx, db_->Begin(ctx), "begin transaction");
  // Must precede the read below; otherwise two processes could both read the old maximum and both
  // run the step.
  if (!config_.step_lock.empty()) ERR_TRY_WRAP(tx.Exec(ctx, config_.step_lock), "lock migration table");
  // Another process may have applied this step since the run read the
  // version: the ledger inside this transaction is what counts.
  auto applied = MaxNum(tx, ctx, max_num_);
  if (!applied) return errors::Fail(std::move(applied).error());
  // Not just equality, because the other process may be further on: with 7 recorded, step 5 is
  // skipped as well. The commit then ends a transaction that has changed nothing in the ledger.
  if (*applied >= target) {
    ERR_TRY_WRAP(tx.Commit(), "commit transaction");
    return errors::Ok();
  }
  // A null script is a version without a file in this direction; it is still recorded.
  if (script != nullptr) {
    for (std::size_t i = 0; i < script->statements.size(); ++i) {
      // On failure the transaction rolls back when `tx` goes out of scope.
      ERR_TRY_WRAP(tx.Exec(ctx, script->statements[i]),
                   fmt::format("migration {} statement {} failed", version, i + 1));
    }
  }
  // Inserting before the commit ties the row to the statements: if the insert fails, they are
  // undone too.
  ERR_TRY_WRAP(tx.Exec(ctx, record_, target), "update migration table");
  ERR_TRY_WRAP(tx.Commit(), "commit transaction");
  return errors::Ok();
}

}  // namespace migrate
