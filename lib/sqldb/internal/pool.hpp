#pragma once

// Private parts of sqldb: connections, their statement caches, the pool, the
// in-process write locks and the statement runners. Includes sqlite3.h, so
// it is only included by sqldb's own sources.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "sqldb/sqldb.hpp"

namespace sqldb::internal {

// The error for result code `rc` from an operation on `db` (which may be
// null when SQLite could not even allocate it).
errors::Error SQLiteError(sqlite3* db, int rc);

struct CacheEntry {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// A statement checked out of a connection's cache (or prepared outside it
// when the cached one is busy). `stmt` is null for a text with no statement.
struct StmtLease {
  sqlite3_stmt* stmt = nullptr;
  CacheEntry* entry = nullptr;
};

// Prepared statements of one connection, least recently used evicted. A
// statement in use by a cursor is never handed out twice nor evicted. Used
// by the connection's single current user only.
class StmtCache {
 public:
  explicit StmtCache(std::size_t capacity) : capacity_(capacity) {}
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache();

  // The statement for `sql`, prepared on a miss. Refuses a text holding more
  // than one statement.
  errors::Result<StmtLease> Acquire(sqlite3* db, std::string_view sql);
  // Resets the statement and gives it back (finalizes an uncached one).
  static void Release(StmtLease& lease);
  // Finalizes every cached statement; none may be in use.
  void Clear();

 private:
  std::size_t capacity_;
  std::list<CacheEntry> lru_;                                                    // most recently used first
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> index_;  // keys view into CacheEntry::sql
};

// One SQLite connection. Owned by the pool while idle, by exactly one user
// (an operation, a cursor or a transaction) while in use.
struct Conn {
  explicit Conn(std::size_t cache_size) : cache(cache_size) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  sqlite3* db = nullptr;
  StmtCache cache;
  // Set when the context of the operation under way is cancelled; the
  // progress handler then aborts the statement. This closes the gap where
  // sqlite3_interrupt arrives before the statement has started (SQLite
  // forgets an interrupt issued while nothing runs).
  std::atomic<bool> cancel{false};
};

// Interrupts the connection when the stop token is stopped.
struct CancelGuard {
  struct Fire {
    Conn* conn;
    void operator()() const noexcept {
      conn->cancel.store(true, std::memory_order_relaxed);
      sqlite3_interrupt(conn->db);
    }
  };
  CancelGuard(std::stop_token token, Conn* conn) : callback(std::move(token), Fire{conn}) {}
  std::stop_callback<Fire> callback;
};

// The in-process lock that orders write transactions on one database file.
// Waiters are served first come, first served, so that under a steady stream
// of writers no request waits much longer than the queue ahead of it.
class WriteLock {
 public:
  // Waits for the lock, at most `timeout` (the busy timeout: a writer queued
  // behind others must not wait longer than SQLite itself would). Fails with
  // the context's error when it is done first, and with SQLite's "database is
  // locked" (SQLITE_BUSY) when the time runs out.
  errors::Status Lock(const context::Context& ctx, std::chrono::milliseconds timeout);
  // Hands the lock to the longest-waiting caller, or frees it.
  void Unlock();

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;  // guarded by mu_
  };

  std::mutex mu_;
  bool held_ = false;            // guarded by mu_
  std::deque<Waiter*> waiters_;  // guarded by mu_; each lives on its Lock caller's stack
};

// The write lock shared by every handle on the database that `data_source`
// names (keyed by its canonical absolute path); a fresh one for in-memory
// and temporary databases.
std::shared_ptr<WriteLock> WriteLockFor(std::string_view data_source);

class Pool {
 public:
  Pool(std::string data_source, const Options& options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection, a new one (when under the limit), or, at the limit,
  // the next one given back. Opening errors are SQLite's.
  errors::Result<Conn*> Acquire(const context::Context& ctx);
  // Gives a connection back: kept idle, or closed when there are enough idle
  // ones or it is stuck inside a transaction.
  void Release(Conn* conn) noexcept;

  WriteLock& Writes() { return *write_lock_; }
  std::chrono::milliseconds BusyTimeout() const { return std::chrono::milliseconds(busy_timeout_ms_); }
  const std::string& DataSource() const { return data_source_; }
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  Stats GetStats();

 private:
  errors::Result<std::unique_ptr<Conn>> OpenConn();
  bool CanTakeLocked() const { return !idle_.empty() || max_open_ <= 0 || open_ < max_open_; }

  const std::string data_source_;
  const int flags_;
  const bool create_private_;  // create a missing file with mode 0600 first
  const int busy_timeout_ms_;
  const std::size_t cache_size_;
  const std::shared_ptr<WriteLock> write_lock_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_
  int in_use_ = 0;                           // guarded by mu_
  int waiters_ = 0;                          // guarded by mu_
  int max_open_;                             // guarded by mu_
  int max_idle_;                             // guarded by mu_
  std::uint64_t wait_count_ = 0;             // guarded by mu_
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
};

// Statement runners on one connection; friends of the public classes.
struct Ops {
  static errors::Result<ExecResult> Exec(Conn& conn, const context::Context& ctx, std::string_view sql,
                                         std::span<const Arg> args);
  static errors::Result<ExecResult> ExecBatch(Conn& conn, const context::Context& ctx, std::string_view sql);
  // A cursor on `conn`; the caller attaches the connection's owner.
  static errors::Result<Rows> Query(Conn& conn, const context::Context& ctx, std::string_view sql,
                                    std::span<const Arg> args);
  static void AttachPool(Rows& rows, std::shared_ptr<Pool> pool) { rows.pool_ = std::move(pool); }
  static void AttachTx(Rows& rows, std::shared_ptr<TxState> tx) { rows.tx_ = std::move(tx); }
};

}  // namespace sqldb::internal
