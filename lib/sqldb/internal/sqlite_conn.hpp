#pragma once

// SQLite's engine: connections with their statement caches, cursors, and
// the opening of connections with the handle's settings. Includes
// sqlite3.h, so it is only included by sqldb's own sources.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "sqldb/internal/engine.hpp"
#include "sqldb/internal/sqlite_locks.hpp"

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

// One SQLite connection.
struct SqliteConn final : Conn {
  SqliteConn(std::size_t cache_size, CommitGate& gate) : cache(cache_size), commits(gate) {}
  ~SqliteConn() override;

  errors::Result<ExecResult> Exec(const context::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) override;
  errors::Result<ExecResult> ExecBatch(const context::Context& ctx, std::string_view sql) override;
  errors::Result<std::unique_ptr<Cursor>> Query(const context::Context& ctx, std::string_view sql,
                                                std::span<const Arg> args) override;
  errors::Result<ExecResult> Commit() override;
  bool InTransaction() override { return sqlite3_get_autocommit(db) == 0; }
  void CommitStarts() noexcept override {
    committing = true;
    commits.Enter();
  }
  void CommitEnds() noexcept override {
    committing = false;
    commits.Leave();
  }
  bool Reset() noexcept override;

  sqlite3* db = nullptr;
  StmtCache cache;
  // Set when the context of the operation under way is cancelled; the
  // progress handler then aborts the statement. This closes the gap where
  // sqlite3_interrupt arrives before the statement has started (SQLite
  // forgets an interrupt issued while nothing runs).
  std::atomic<bool> cancel{false};
  // Commits of this process on the file, waited for by a reader that finds
  // it locked (see GatedSleep in sqlite_conn.cpp).
  CommitGate& commits;
  // This connection runs a commit now (it must not wait for itself).
  bool committing = false;
};

// Interrupts the connection when the stop token is stopped.
struct CancelGuard {
  struct Fire {
    SqliteConn* conn;
    void operator()() const noexcept {
      conn->cancel.store(true, std::memory_order_relaxed);
      sqlite3_interrupt(conn->db);
    }
  };
  CancelGuard(std::stop_token token, SqliteConn* conn) : callback(std::move(token), Fire{conn}) {}
  std::stop_callback<Fire> callback;
};

// Names the connection whose statements the current thread runs for the
// length of a scope, so that SQLite's busy sleeps on it can find its file's
// CommitGate. Scopes nest (a cursor read inside a write).
class StepScope {
 public:
  explicit StepScope(SqliteConn& conn);
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;
  ~StepScope();

 private:
  SqliteConn* previous_;
};

// A cursor over one prepared statement of a connection.
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(SqliteConn& conn, StmtLease lease, const context::Context& ctx);
  ~SqliteCursor() override;

  errors::Result<bool> Step() override;
  int ColumnCount() const override { return sqlite3_column_count(lease_.stmt); }
  ColumnValue Column(int i, bool with_declared_type) override;
  std::string ColumnName(int i) const override;
  std::string ColumnDeclType(int i) const override;

 private:
  SqliteConn& conn_;
  StmtLease lease_;
  std::optional<CancelGuard> cancel_;
  std::optional<context::Context> ctx_;
};

// Opens connections to one database file (or ":memory:", or a URI) with the
// handle's settings.
class SqliteEngine final : public Engine {
 public:
  SqliteEngine(std::string data_source, const Options& options, std::shared_ptr<FileLocks> locks);

  Dialect SQLDialect() const override { return Dialect::kSQLite; }
  errors::Result<std::unique_ptr<Conn>> Open(const context::Context& ctx) override;

 private:
  errors::Status SetJournalMode(SqliteConn& conn) const;

  const std::string data_source_;
  const int flags_;
  const bool create_private_;  // create a missing file with mode 0600 first
  const int busy_timeout_ms_;
  const std::size_t cache_size_;
  const JournalMode journal_mode_;
  const std::shared_ptr<FileLocks> locks_;
};

}  // namespace sqldb::internal
