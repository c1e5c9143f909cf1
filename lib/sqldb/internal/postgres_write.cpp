// DB::Write on PostgreSQL: the body in a transaction of its own, run again
// when the server ends the transaction with a serialisation failure or a
// deadlock, which it undoes completely (the body contract allows re-running).

#include <chrono>
#include <optional>
#include <string>

#include "sqldb/internal/pool.hpp"

namespace sqldb::internal {
namespace {

// Runs after the first attempt.
constexpr int kRetries = 3;

bool Retryable(const errors::Error& err) {
  const std::optional<std::string> state = SQLState(err);
  return state == "40001" || state == "40P01";
}

// Gives a connection back to its pool when a scope ends.
class Lease {
 public:
  Lease(Pool& pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool_.Release(conn_); }

 private:
  Pool& pool_;
  Conn* conn_;
};

void RollBack(Conn& conn) {
  if (conn.InTransaction()) (void)conn.Exec(Uninterruptible(), "ROLLBACK", {});
}

}  // namespace

WriteStatus PostgresWrite(const std::shared_ptr<Pool>& pool, const context::Context& ctx, WriteBody body) {
  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx.Err()) return std::unexpected(WriteError{WriteStage::kBegin, *err});
    auto acquired = pool->Acquire(ctx);
    if (!acquired) return std::unexpected(WriteError{WriteStage::kBegin, std::move(acquired).error()});
    Conn& conn = **acquired;
    Lease lease(*pool, &conn);
    if (auto begun = conn.Exec(ctx, "BEGIN", {}); !begun) {
      return std::unexpected(WriteError{WriteStage::kBegin, std::move(begun).error()});
    }
    errors::Status written = [&] {
      auto state = std::make_shared<TxState>(pool, &conn);
      state->holds_write_lock = false;
      state->grouped = true;
      Tx tx = Ops::MakeTx(std::move(state));
      return body(tx);
    }();
    if (!written) {
      RollBack(conn);
      if (attempt < kRetries && Retryable(written.error())) continue;
      return std::unexpected(WriteError{WriteStage::kBody, std::move(written).error()});
    }
    const auto start = std::chrono::steady_clock::now();
    auto committed = conn.Commit();
    if (Observer* observer = pool->Watcher()) observer->Commit(std::chrono::steady_clock::now() - start, 1);
    if (!committed) {
      RollBack(conn);
      // Only a failure the server reports as undone is retried; a COMMIT
      // whose outcome is unknown (the connection was lost) is not.
      if (attempt < kRetries && Retryable(committed.error())) continue;
      return std::unexpected(WriteError{WriteStage::kCommit, std::move(committed).error()});
    }
    return {};
  }
}

}  // namespace sqldb::internal
