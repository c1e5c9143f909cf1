#pragma once

// Private parts of sqldb: connections, their statement caches, the pool, the
// in-process write locks and the statement runners. Includes sqlite3.h, so
// it is only included by sqldb's own sources.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

class CommitGate;

// One SQLite connection. Owned by the pool while idle, by exactly one user
// (an operation, a cursor or a transaction) while in use.
struct Conn {
  Conn(std::size_t cache_size, CommitGate& gate) : cache(cache_size), commits(gate) {}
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
  // Commits of this process on the file, waited for by a reader that finds
  // it locked (see GatedSleep in pool.cpp).
  CommitGate& commits;
  // This connection runs a commit now (it must not wait for itself).
  bool committing = false;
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

// Commits under way in this process on one file. A reader that finds the
// file locked while one runs waits for its end here, woken right after it,
// instead of sleeping in SQLite's back-off. Thread-safe.
class CommitGate {
 public:
  void Enter();
  void Leave();
  // When a commit is under way, waits for it to end (at most until
  // `deadline`) and returns true; returns false at once otherwise.
  bool AwaitCommit(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<int> active_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ended_ = 0;  // guarded by mu_: commits finished so far
};

// Names the connection whose statements the current thread runs for the
// length of a scope, so that SQLite's busy sleeps on it can find its file's
// CommitGate. Scopes nest (a cursor read inside a write).
class StepScope {
 public:
  explicit StepScope(Conn& conn);
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;
  ~StepScope();

 private:
  Conn* previous_;
};

// Marks a commit of `conn` for the length of a scope.
class CommitScope {
 public:
  explicit CommitScope(Conn& conn) : conn_(conn) {
    conn_.committing = true;
    conn_.commits.Enter();
  }
  CommitScope(const CommitScope&) = delete;
  CommitScope& operator=(const CommitScope&) = delete;
  ~CommitScope() {
    conn_.committing = false;
    conn_.commits.Leave();
  }

 private:
  Conn& conn_;
};

// What every handle on one database file in this process shares.
struct FileLocks {
  WriteLock writes;
  CommitGate commits;
};

// The locks shared by every handle on the database that `data_source` names
// (keyed by its canonical absolute path); fresh ones for in-memory and
// temporary databases.
std::shared_ptr<FileLocks> FileLocksFor(std::string_view data_source);

// One queued Write. Lives on its caller's stack; the fields below `body` are
// guarded by the WriteQueue's mutex.
struct QueuedWrite {
  QueuedWrite(const context::Context& c, WriteBody b) : ctx(c), body(b) {}
  const context::Context& ctx;
  const WriteBody body;
  std::condition_variable_any cv;
  std::chrono::steady_clock::time_point queued_at;  // set by the caller before it queues
  std::chrono::steady_clock::time_point taken_at;   // set when taken into a group
  bool taken = false;                               // in a group: the caller waits for `done`, whatever its context
  bool lead = false;                                // handed the leadership: the caller commits the next group
  bool done = false;
  std::optional<WriteError> failure;  // set when done, on failure
};

// Writers waiting for a group commit on one handle. At most one caller, the
// leader, runs a group at a time; when it is done it hands the leadership to
// the oldest waiting writer, which takes every write queued by then (up to
// the group limit) into the next group. Thread-safe.
struct WriteQueue {
  std::mutex mu;
  std::deque<QueuedWrite*> waiting;  // guarded by mu, oldest first
  bool leading = false;              // guarded by mu: a leader is at work
};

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

  WriteLock& Writes() { return locks_->writes; }
  CommitGate& Commits() { return locks_->commits; }
  WriteQueue& Queue() { return queue_; }
  std::size_t MaxGroupWrites() const { return max_group_writes_; }
  std::chrono::microseconds GroupDelay() const { return group_delay_; }
  std::chrono::milliseconds BusyTimeout() const { return std::chrono::milliseconds(busy_timeout_ms_); }
  const std::string& DataSource() const { return data_source_; }
  Observer* Watcher() const { return observer_.get(); }
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  Stats GetStats();

 private:
  errors::Result<std::unique_ptr<Conn>> OpenConn();
  errors::Status SetJournalMode(Conn& conn) const;
  bool CanTakeLocked() const { return !idle_.empty() || max_open_ <= 0 || open_ < max_open_; }

  const std::string data_source_;
  const int flags_;
  const bool create_private_;  // create a missing file with mode 0600 first
  const int busy_timeout_ms_;
  const std::size_t cache_size_;
  const JournalMode journal_mode_;
  const std::size_t max_group_writes_;
  const std::chrono::microseconds group_delay_;
  const std::shared_ptr<FileLocks> locks_;
  const std::shared_ptr<Observer> observer_;  // may be null
  WriteQueue queue_;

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
  // The transaction of a group commit lent to one Write: its connection
  // and the write lock belong to the group's leader.
  bool grouped = false;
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
  static Tx MakeTx(std::shared_ptr<TxState> state) {
    Tx tx;
    tx.state_ = std::move(state);
    return tx;
  }
};

}  // namespace sqldb::internal
