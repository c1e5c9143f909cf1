#include "sqldb/sqldb.hpp"

#include <utility>

#include "sqldb/internal/pool.hpp"

namespace sqldb {
namespace {

using internal::Conn;
using internal::Ops;
using internal::Pool;

// Gives a connection back to its pool when a scope ends.
class ConnGuard {
 public:
  ConnGuard(Pool& pool, Conn* conn) : pool_(pool), conn_(conn) {}
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard() { pool_.Release(conn_); }

 private:
  Pool& pool_;
  Conn* conn_;
};

class WriteGuard {
 public:
  explicit WriteGuard(internal::WriteLock& lock) : lock_(lock) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { lock_.Unlock(); }

 private:
  internal::WriteLock& lock_;
};

// COMMIT and ROLLBACK run to completion whatever the caller's context.
const context::Context& Uninterruptible() {
  static const context::Context background = context::Context::Background();
  return background;
}

}  // namespace

std::optional<int> ExtendedCode(const errors::Error& err) {
  if (auto code = errors::CodeIn(err, kSQLiteDomain)) return static_cast<int>(*code);
  return std::nullopt;
}

// DB

errors::Result<std::shared_ptr<DB>> DB::Open(std::string data_source, Options options) {
  if (data_source.find('\0') != std::string::npos) {
    return errors::Fail(errors::New("sqldb: data source contains a NUL byte"));
  }
  auto pool = std::make_shared<Pool>(std::move(data_source), options);
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() = default;

errors::Result<ExecResult> DB::ExecArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  ERR_TRY(pool_->Writes().Lock(ctx, pool_->BusyTimeout()));
  WriteGuard unlock(pool_->Writes());
  auto conn = pool_->Acquire(ctx);
  if (!conn) return errors::Fail(std::move(conn).error());
  ConnGuard release(*pool_, *conn);
  return Ops::Exec(**conn, ctx, sql, args);
}

errors::Result<ExecResult> DB::ExecBatch(const context::Context& ctx, std::string_view sql) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  ERR_TRY(pool_->Writes().Lock(ctx, pool_->BusyTimeout()));
  WriteGuard unlock(pool_->Writes());
  auto conn = pool_->Acquire(ctx);
  if (!conn) return errors::Fail(std::move(conn).error());
  ConnGuard release(*pool_, *conn);
  return Ops::ExecBatch(**conn, ctx, sql);
}

errors::Result<Rows> DB::QueryArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto conn = pool_->Acquire(ctx);
  if (!conn) return errors::Fail(std::move(conn).error());
  auto rows = Ops::Query(**conn, ctx, sql, args);
  if (!rows) {
    pool_->Release(*conn);
    return rows;
  }
  Ops::AttachPool(*rows, pool_);
  return rows;
}

Row DB::QueryRowArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return Row(QueryArgs(ctx, sql, args));
}

errors::Result<Tx> DB::Begin(const context::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  ERR_TRY(pool_->Writes().Lock(ctx, pool_->BusyTimeout()));
  auto conn = pool_->Acquire(ctx);
  if (!conn) {
    pool_->Writes().Unlock();
    return errors::Fail(std::move(conn).error());
  }
  // From here the state owns both the lock and the connection.
  auto state = std::make_shared<internal::TxState>(pool_, *conn);
  ERR_TRY(Ops::Exec(**conn, ctx, "BEGIN", {}));
  Tx tx;
  tx.state_ = std::move(state);
  return tx;
}

errors::Status DB::Ping(const context::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto conn = pool_->Acquire(ctx);
  if (!conn) return errors::Fail(std::move(conn).error());
  pool_->Release(*conn);
  return errors::Ok();
}

void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
Stats DB::GetStats() const { return pool_->GetStats(); }
const std::string& DB::DataSource() const { return pool_->DataSource(); }

// Tx

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (state_) (void)Rollback();
    state_ = std::move(other.state_);
  }
  return *this;
}

Tx::~Tx() {
  if (state_) (void)Rollback();
}

errors::Result<ExecResult> Tx::ExecArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!state_) return errors::Fail(ErrTxDone);
  return Ops::Exec(*state_->conn, ctx, sql, args);
}

errors::Result<ExecResult> Tx::ExecBatch(const context::Context& ctx, std::string_view sql) {
  if (!state_) return errors::Fail(ErrTxDone);
  return Ops::ExecBatch(*state_->conn, ctx, sql);
}

errors::Result<Rows> Tx::QueryArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!state_) return errors::Fail(ErrTxDone);
  auto rows = Ops::Query(*state_->conn, ctx, sql, args);
  if (rows) Ops::AttachTx(*rows, state_);
  return rows;
}

Row Tx::QueryRowArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return Row(QueryArgs(ctx, sql, args));
}

errors::Status Tx::Commit() {
  if (!state_) return errors::Fail(ErrTxDone);
  const std::shared_ptr<internal::TxState> state = std::move(state_);
  Conn& conn = *state->conn;
  auto committed = Ops::Exec(conn, Uninterruptible(), "COMMIT", {});
  if (!committed) {
    // A failed COMMIT can leave the transaction open (a deferred constraint,
    // a busy reader); end it so the connection is clean for its next user.
    if (sqlite3_get_autocommit(conn.db) == 0) (void)Ops::Exec(conn, Uninterruptible(), "ROLLBACK", {});
    state->UnlockWrites();
    return errors::Fail(std::move(committed).error());
  }
  state->UnlockWrites();
  return errors::Ok();
}

errors::Status Tx::Rollback() {
  if (!state_) return errors::Ok();
  const std::shared_ptr<internal::TxState> state = std::move(state_);
  Conn& conn = *state->conn;
  errors::Status result = errors::Ok();
  // SQLite may already have ended the transaction itself (an interrupted or
  // failed statement can roll it back); then there is nothing to undo.
  if (sqlite3_get_autocommit(conn.db) == 0) {
    if (auto r = Ops::Exec(conn, Uninterruptible(), "ROLLBACK", {}); !r) result = errors::Fail(std::move(r).error());
  }
  state->UnlockWrites();
  return result;
}

}  // namespace sqldb
