#pragma once

// Private parts of sqldb: the pool of connections of one handle, the state
// of an open transaction and the accessors the public classes share. Engine
// neutral: the connections come from an Engine (engine.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "locks/mutex.hpp"
#include "sqldb/internal/engine.hpp"
#include "sqldb/internal/sqlite_locks.hpp"
#include "sqldb/sqldb.hpp"

namespace sqldb::internal {

class Pool {
 public:
  // `locks` serialise SQLite's writers; null for engines that need none.
  Pool(std::unique_ptr<Engine> engine, std::string data_source, const Options& options,
       std::shared_ptr<FileLocks> locks);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection, a new one (when under the limit), or, at the limit,
  // the next one given back. Opening errors are the engine's.
  errors::Result<Conn*> Acquire(const context::Context& ctx) EXCLUDES(mu_);
  // Gives a connection back: kept idle, or closed when there are enough idle
  // ones, it is stuck inside a transaction or it is broken. A broken one
  // also closes the idle ones: they most likely lost their server too.
  void Release(Conn* conn) noexcept EXCLUDES(mu_);

  Dialect SQLDialect() const { return dialect_; }
  WriteLock& Writes() { return locks_->writes; }
  WriteQueue& Queue() { return queue_; }
  std::size_t MaxGroupWrites() const { return max_group_writes_; }
  std::chrono::microseconds GroupDelay() const { return group_delay_; }
  std::chrono::milliseconds BusyTimeout() const { return busy_timeout_; }
  const std::string& DataSource() const { return data_source_; }
  Observer* Watcher() const { return observer_.get(); }
  void SetMaxOpen(int n) EXCLUDES(mu_);
  void SetMaxIdle(int n) EXCLUDES(mu_);
  Stats GetStats() EXCLUDES(mu_);

 private:
  bool CanTakeLocked() const REQUIRES(mu_) { return !idle_.empty() || max_open_ <= 0 || open_ < max_open_; }

  const std::unique_ptr<Engine> engine_;
  const Dialect dialect_;
  const std::string data_source_;
  const std::chrono::milliseconds busy_timeout_;
  const std::size_t max_group_writes_;
  const std::chrono::microseconds group_delay_;
  const std::shared_ptr<FileLocks> locks_;
  const std::shared_ptr<Observer> observer_;  // may be null
  WriteQueue queue_;

  locks::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  int in_use_ GUARDED_BY(mu_) = 0;
  int waiters_ GUARDED_BY(mu_) = 0;
  int max_open_ GUARDED_BY(mu_);
  int max_idle_ GUARDED_BY(mu_);
  std::uint64_t wait_count_ GUARDED_BY(mu_) = 0;
};

// State of an open transaction, shared by the Tx and the cursors it opened:
// the connection goes back to the pool when the last of them is gone.
struct TxState {
  TxState(std::shared_ptr<Pool> p, Conn* c) : pool(std::move(p)), conn(c) {}
  TxState(const TxState&) = delete;
  TxState& operator=(const TxState&) = delete;
  ~TxState();
  void UnlockWrites();

  std::shared_ptr<Pool> pool;
  Conn* conn;
  bool holds_write_lock = true;
  // The transaction of a Write lent to its body: the connection (and, on
  // SQLite, the write lock) belong to the code running the write.
  bool grouped = false;
};

// Accessors of the public classes' private parts.
struct Ops {
  // A cursor over `cursor` (null: a text with no statement) on `conn`; the
  // caller attaches the connection's owner.
  static Rows MakeRows(Conn& conn, std::unique_ptr<Cursor> cursor);
  static void AttachPool(Rows& rows, std::shared_ptr<Pool> pool) { rows.pool_ = std::move(pool); }
  static void AttachTx(Rows& rows, std::shared_ptr<TxState> tx) { rows.tx_ = std::move(tx); }
  static Tx MakeTx(std::shared_ptr<TxState> state) {
    Tx tx;
    tx.state_ = std::move(state);
    return tx;
  }
};

// Runs `body` as one Write on PostgreSQL (postgres_write.cpp).
WriteStatus PostgresWrite(const std::shared_ptr<Pool>& pool, const context::Context& ctx, WriteBody body);

}  // namespace sqldb::internal
