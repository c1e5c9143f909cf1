#pragma once

// The seam between the engine-neutral handle (DB, Tx, Rows, the pool) and
// one database engine: a connection that runs statements, a cursor over a
// result, and an engine that opens connections. SQLite's pieces live in
// sqlite_*.{hpp,cpp}, PostgreSQL's in postgres_*.{hpp,cpp}.
//
// Ownership and threads: a connection is owned by the pool while idle and by
// exactly one user (an operation, a cursor or a transaction) while in use;
// its methods are called by that user's thread only. A cursor belongs to the
// connection it was opened on and is destroyed before the connection goes
// back to the pool. An engine is shared by the pool's callers and must be
// thread-safe.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "sqldb/options.hpp"
#include "sqldb/value.hpp"

namespace sqldb::internal {

// The rows of one running query, read in order.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  virtual ~Cursor() = default;

  // Moves to the next row: true on a row, false at the end. A statement
  // interrupted because the query's context ended fails with the context's
  // error.
  virtual errors::Result<bool> Step() = 0;
  virtual int ColumnCount() const = 0;
  // Column `i` of the current row; its bytes stay valid until the next Step.
  // `with_declared_type` asks for ColumnValue::declared_type too.
  virtual ColumnValue Column(int i, bool with_declared_type) = 0;
  virtual std::string ColumnName(int i) const = 0;
  virtual std::string ColumnDeclType(int i) const = 0;
};

struct Conn {
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  // Runs one statement to its end. A context that is done fails the call
  // before anything runs; one that ends meanwhile interrupts the statement.
  virtual errors::Result<ExecResult> Exec(const context::Context& ctx, std::string_view sql,
                                          std::span<const Arg> args) = 0;
  // Runs every statement of a script (no parameters).
  virtual errors::Result<ExecResult> ExecBatch(const context::Context& ctx, std::string_view sql) = 0;
  // A cursor on a query's rows; null for a text holding no statement. The
  // cursor watches `ctx` for as long as it lives.
  virtual errors::Result<std::unique_ptr<Cursor>> Query(const context::Context& ctx, std::string_view sql,
                                                        std::span<const Arg> args) = 0;
  // Ends the transaction under way with COMMIT, whatever any context does.
  virtual errors::Result<ExecResult> Commit() = 0;
  // A transaction is open on the connection.
  virtual bool InTransaction() = 0;

  // Brackets a commit of this process (COMMIT, or an autocommit write), for
  // engines that let readers wait for it.
  virtual void CommitStarts() noexcept {}
  virtual void CommitEnds() noexcept {}

  // Called when the connection is given back: undoes what its last user left
  // behind (an open transaction, a pending cancel). False when it cannot be
  // used again and must be closed.
  virtual bool Reset() noexcept = 0;
  // Called before an idle connection is handed out: false when it is known
  // to be unusable (the server closed it meanwhile).
  virtual bool Alive() noexcept { return true; }
  // The connection failed in a way that makes it unusable (lost, protocol
  // out of step); checked on release.
  virtual bool Broken() const noexcept { return false; }

  // The thread that gave the connection back last; the pool's (guarded by
  // its mutex), which hands an idle connection back to the same thread when
  // it can, so that a busy thread keeps talking to the same server process.
  std::thread::id last_user;
};

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine() = default;

  virtual Dialect SQLDialect() const = 0;
  // Opens a new connection, ready for use. Waits no longer than the
  // context allows (for engines whose connecting can be cut short).
  virtual errors::Result<std::unique_ptr<Conn>> Open(const context::Context& ctx) = 0;
};

// Marks a commit of `conn` for the length of a scope.
class CommitScope {
 public:
  explicit CommitScope(Conn& conn) : conn_(conn) { conn_.CommitStarts(); }
  CommitScope(const CommitScope&) = delete;
  CommitScope& operator=(const CommitScope&) = delete;
  ~CommitScope() { conn_.CommitEnds(); }

 private:
  Conn& conn_;
};

// COMMIT and ROLLBACK run to completion whatever the caller's context.
const context::Context& Uninterruptible();

}  // namespace sqldb::internal
