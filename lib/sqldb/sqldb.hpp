#pragma once

// SQL database access over SQLite or PostgreSQL: a pooled database handle,
// transactions, result cursors and typed scanning. DB::Open opens SQLite, as
// described here; OpenPostgres (postgres.hpp) opens a PostgreSQL handle with
// the same interface and says where its behaviour differs. Engine-neutral
// error checks: IsUniqueViolation, IsForeignKeyViolation.
//
//   auto db = sqldb::DB::Open("/var/lib/app/app.db", {});
//   ERR_TRY((*db)->Exec(ctx, "INSERT INTO t (id, name) VALUES ($1, $2)", id, name));
//   std::string name;
//   ERR_TRY((*db)->QueryRow(ctx, "SELECT name FROM t WHERE id = ?", id).Scan(name));
//
// Connections are opened lazily, on the first operation that needs one, in
// read-write-create mode with SQLite's serialised threading mode; each new
// connection gets the busy timeout (5000 ms by default), synchronous=NORMAL
// and extended result codes. A database file that the handle creates gets
// mode 0600. Statements are prepared once per connection and cached.
//
// Parameters are written `?`, `?NNN` or `$1`, `$2`... (SQLite numbers `$n`
// parameters in order of first appearance); values are bound by position.
//
// Write serialisation: Begin and the handle-level Exec/ExecBatch take an
// in-process write lock, shared by every handle on the same database file in
// this process, before they start; a transaction holds it until it ends.
// Writers of one process therefore never contend inside SQLite (no busy
// waiting, no lock-upgrade deadlock between two deferred transactions);
// SQLite's file locking and busy timeout still order other processes.
// Consequence: a thread that holds an open Tx must not call Begin, Write,
// Exec or ExecBatch on a handle of the same file; it would wait for itself.
//
// Group commit: Write runs a short write (inserts, updates, no decision on
// what it reads) together with the writes that other threads queue on the
// same handle meanwhile: one of the callers commits them all in one
// transaction, each inside its own SAVEPOINT, so a write that fails is undone
// alone and only its caller sees its error. Every caller returns after the
// COMMIT that holds its write, so an acknowledged write is as durable as one
// committed alone, and throughput grows with the number of writers.
//
// Readers and our own commits: while a connection of this process commits
// (COMMIT, or an autocommit Exec) the rollback journal keeps readers out of
// the file for the length of the commit. A reader of this process that finds
// the file locked then waits for that commit to end (woken when it does),
// instead of sleeping in SQLite's growing back-off; a lock held by another
// process is retried with back-off for up to the busy timeout, as before.
//
// Cancellation: every operation takes a context. A context that is already
// done fails the operation before it starts; one that becomes done while a
// statement runs interrupts it (sqlite3_interrupt), and the operation fails
// with the context's error (context::ErrCanceled or ErrDeadlineExceeded).
// Waits for a pooled connection or for the write lock end on cancellation
// too. Waiting on another process's lock (the busy timeout) is not cut short.
//
// Errors from SQLite carry SQLite's message ("UNIQUE constraint failed:
// t.name", "no such table: t", "database is locked"); for SQLITE_CANTOPEN and
// SQLITE_IOERR (not SQLITE_IOERR_NOMEM) ": " and the system's error text
// follow when the system reported one ("unable to open database file: No
// such file or directory"). The extended result code is attached in the
// domain kSQLiteDomain; read it with ExtendedCode().
//
// The handle's settings and the plain values its operations return are in
// options.hpp (included here), which the engines share with callers.
//
// Thread-safety: DB is safe for concurrent use. Tx, Rows and Row are used by
// one thread at a time (they may be handed between threads).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "sqldb/options.hpp"
#include "sqldb/value.hpp"

namespace sqldb {

// Domain of the SQLite extended result codes attached to errors.
inline constexpr errors::Domain kSQLiteDomain{"sqlite"};

// Extended result codes callers test for (values of SQLite's API).
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kInterrupt = 9;
inline constexpr int kIOErr = 10;
inline constexpr int kCantOpen = 14;
inline constexpr int kReadOnlyDBMoved = 8 | (4 << 8);
inline constexpr int kConstraint = 19;
inline constexpr int kConstraintCheck = kConstraint | (1 << 8);
inline constexpr int kConstraintForeignKey = kConstraint | (3 << 8);
inline constexpr int kConstraintNotNull = kConstraint | (5 << 8);
inline constexpr int kConstraintPrimaryKey = kConstraint | (6 << 8);
inline constexpr int kConstraintUnique = kConstraint | (8 << 8);

// The SQLite extended result code carried by `err` or one of its causes.
[[nodiscard]] std::optional<int> ExtendedCode(const errors::Error& err);
// The primary result code of an extended one (kConstraintUnique -> kConstraint).
[[nodiscard]] constexpr int PrimaryCode(int extended_code) { return extended_code & 0xFF; }

// Domain of the PostgreSQL SQLSTATE codes attached to errors. The five
// characters of a SQLSTATE (digits and upper-case letters) are kept as one
// base-36 number (0-9 are 0-9, A-Z are 10-35, the first character the most
// significant): "23505" is 3505685. Read them as text with SQLState().
inline constexpr errors::Domain kPostgresDomain{"postgres"};

// The SQLSTATE ("23505") carried by `err` or one of its causes: a
// PostgreSQL server's error, or "08006" for a connection that was lost.
[[nodiscard]] std::optional<std::string> SQLState(const errors::Error& err);

// A PRIMARY KEY or UNIQUE constraint refused the write (SQLite's
// kConstraintPrimaryKey or kConstraintUnique, PostgreSQL's 23505).
[[nodiscard]] bool IsUniqueViolation(const errors::Error& err);
// A FOREIGN KEY constraint refused the write (SQLite's
// kConstraintForeignKey, PostgreSQL's 23503).
[[nodiscard]] bool IsForeignKeyViolation(const errors::Error& err);

// A write run by Write tried to commit or roll back the group's transaction.
inline constexpr errors::Sentinel ErrGroupedTx{"sql: a grouped write cannot end its transaction"};

// A single-row lookup found no row.
inline constexpr errors::Sentinel ErrNoRows{"sql: no rows in result set"};
// An operation on a transaction that has been committed or rolled back.
inline constexpr errors::Sentinel ErrTxDone{"sql: transaction has already been committed or rolled back"};
// Scan on a cursor that is closed or exhausted.
inline constexpr errors::Sentinel ErrRowsClosed{"sql: Rows are closed"};
// In the chain of an error when the database could not be reached, as
// opposed to one that answered with an error (a failed statement, a
// constraint, a missing table): SQLite could not open the file
// (kCantOpen), the file was moved or removed while open (kReadOnlyDBMoved,
// on a write), or stayed locked past the busy timeout (kBusy); PostgreSQL
// could not be connected to or lost the connection (SQLSTATE class 08) or
// is shutting down or starting (57P01, 57P02, 57P03). Such a failure may
// pass once the database is back. The error keeps its text and its code
// (ExtendedCode, SQLState).
inline constexpr errors::Sentinel ErrUnavailable{"sql: database unavailable"};

namespace internal {
class Pool;
struct Conn;
class Cursor;
struct TxState;
struct Ops;
}  // namespace internal

// Which step of a Write failed.
enum class WriteStage {
  // Before the write ran: the context was done, the wait for the writers'
  // queue or the write lock outlasted the busy timeout, or BEGIN failed.
  kBegin,
  // The write itself: its own error, exactly as it returned it.
  kBody,
  // The COMMIT of the group that held the write (every write of the group
  // fails with it).
  kCommit,
};

struct WriteError {
  WriteStage stage;
  errors::Error error;
};
using WriteStatus = std::expected<void, WriteError>;

// The error of a failed Write in the words of the caller's own transaction
// code: `begin_context` before a begin-stage error, `commit_context` before
// a commit-stage one (both as errors::Wrap takes them), the body's error as
// it is.
[[nodiscard]] inline errors::Error WrapWriteError(const WriteError& failure, std::string_view begin_context,
                                                  std::string_view commit_context) {
  switch (failure.stage) {
    case WriteStage::kBegin:
      return errors::Wrap(begin_context, failure.error);
    case WriteStage::kCommit:
      return errors::Wrap(commit_context, failure.error);
    case WriteStage::kBody:
      break;
  }
  return failure.error;
}

// Something rows can be scanned out of: a cursor positioned on a row (Rows)
// or a single-row result (Row). One row decoder written against Scannable
// serves both single lookups and listings.
class Scannable {
 public:
  // Stores the current row's columns, in order, into `dest` (one destination
  // per column). A column that does not convert fails with "sql: Scan error
  // on column index {}, name {}: {}" (the index, the quoted column name, the
  // conversion's error).
  template <class... D>
  [[nodiscard]] errors::Status Scan(D&... dest) {
    const std::array<Dest, sizeof...(D)> dests{Dest(dest)...};
    return ScanDests(dests);
  }
  [[nodiscard]] virtual errors::Status ScanDests(std::span<const Dest> dests) = 0;

 protected:
  ~Scannable() = default;
};

// A cursor over the result of a query. Holds its connection (and, for a
// handle-level query, keeps it from other callers) until it is closed:
// explicitly, by reaching the end, by an error, or by destruction.
//
//   auto rows = db->Query(ctx, "SELECT id, name FROM t");
//   if (!rows) return ...;
//   while (rows->Next()) { ERR_TRY(rows->Scan(id, name)); ... }
//   ERR_TRY(rows->Err());
class Rows final : public Scannable {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  ~Rows();

  // Advances to the next row: true when there is one. False at the end or
  // on an error (see Err); the cursor is closed then.
  bool Next();
  // The error that ended the iteration, if any (a cancelled context gives
  // the context's error).
  [[nodiscard]] errors::Status Err() const;
  // Releases the statement and the connection; idempotent.
  void Close();
  // Result column names and declared types ("" for expressions). Empty
  // after Close.
  [[nodiscard]] std::vector<std::string> Columns() const;
  [[nodiscard]] std::vector<std::string> ColumnTypes() const;

  // Scannable. "sql: Scan called without calling Next" before the first
  // Next; ErrRowsClosed after the end.
  [[nodiscard]] errors::Status ScanDests(std::span<const Dest> dests) override;

 private:
  friend struct internal::Ops;
  Rows() = default;

  std::shared_ptr<internal::Pool> pool_;   // handle-level cursor: where conn_ goes back
  std::shared_ptr<internal::TxState> tx_;  // transaction cursor: keeps the Tx's connection
  internal::Conn* conn_ = nullptr;
  std::unique_ptr<internal::Cursor> cursor_;  // null for a text with no statement
  std::optional<errors::Error> err_;
  bool open_ = false;
  bool on_row_ = false;
  bool started_ = false;
};

// The result of QueryRow: the first row of a query, read by Scan. An error
// of the query itself is reported by Scan; no row gives ErrNoRows. Further
// rows are ignored. Holds its connection until Scan or destruction.
class Row final : public Scannable {
 public:
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;
  ~Row() = default;

  // The query's own error, if it failed before any row was read.
  [[nodiscard]] errors::Status Err() const;
  // Scannable: scans the first row and releases the query. A second Scan
  // gives ErrRowsClosed.
  [[nodiscard]] errors::Status ScanDests(std::span<const Dest> dests) override;

 private:
  friend class DB;
  friend class Tx;
  explicit Row(errors::Result<Rows> rows);

  std::optional<Rows> rows_;
  std::optional<errors::Error> err_;
};

class Tx;
struct PostgresConfig;

// A write for DB::Write: runs statements on the group's transaction.
// Type-erased by reference, so queueing a write allocates nothing.
class WriteBody {
 public:
  template <class F>
  explicit WriteBody(const F& f)
      : fn_(&f), call_([](const void* fn, Tx& tx) -> errors::Status { return (*static_cast<const F*>(fn))(tx); }) {}
  [[nodiscard]] errors::Status operator()(Tx& tx) const { return call_(fn_, tx); }

 private:
  const void* fn_;
  errors::Status (*call_)(const void*, Tx&);
};

// A transaction begun with a plain (deferred) "BEGIN" on one connection.
// Commit issues "COMMIT" and, when that fails, "ROLLBACK" before returning
// the commit error. Rollback after Commit does nothing. A Tx destroyed while
// still open is rolled back. Holds the in-process write lock of its file
// until it ends; cursors opened in it keep the connection until they close.
class Tx {
 public:
  Tx(Tx&& other) noexcept = default;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx();

  template <class... A>
  [[nodiscard]] errors::Result<ExecResult> Exec(const context::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return ExecArgs(ctx, sql, bound);
  }
  template <class... A>
  [[nodiscard]] errors::Result<Rows> Query(const context::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return QueryArgs(ctx, sql, bound);
  }
  template <class... A>
  [[nodiscard]] Row QueryRow(const context::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return QueryRowArgs(ctx, sql, bound);
  }
  // Runs every statement of `sql` in order (no parameters); the first
  // failure stops the batch. rows_affected is the sum over the statements.
  [[nodiscard]] errors::Result<ExecResult> ExecBatch(const context::Context& ctx, std::string_view sql);

  [[nodiscard]] errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view sql,
                                                    std::span<const Arg> args);
  [[nodiscard]] errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view sql,
                                               std::span<const Arg> args);
  [[nodiscard]] Row QueryRowArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args);

  // ErrTxDone when already ended. ErrGroupedTx inside a Write.
  [[nodiscard]] errors::Status Commit();
  // No-op (success) when already ended. ErrGroupedTx inside a Write.
  [[nodiscard]] errors::Status Rollback();

 private:
  friend class DB;
  friend struct internal::Ops;
  Tx() = default;

  std::shared_ptr<internal::TxState> state_;
};

// A database handle: a pool of connections to one data source. Thread-safe.
class DB {
 public:
  // Prepares a handle on `data_source`: a file path (created when missing),
  // ":memory:" (every connection then has its own database) or a "file:"
  // URI (opened with SQLite's URI rules). No file is touched until the first
  // operation needs a connection, so a path in a missing directory is
  // accepted here and fails on first use.
  [[nodiscard]] static errors::Result<std::shared_ptr<DB>> Open(std::string data_source, Options options = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Runs one statement in autocommit mode under the write lock. A text with
  // more than one statement is refused (use ExecBatch).
  template <class... A>
  [[nodiscard]] errors::Result<ExecResult> Exec(const context::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return ExecArgs(ctx, sql, bound);
  }
  // Runs one query without a transaction on a pooled connection.
  template <class... A>
  [[nodiscard]] errors::Result<Rows> Query(const context::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return QueryArgs(ctx, sql, bound);
  }
  template <class... A>
  [[nodiscard]] Row QueryRow(const context::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return QueryRowArgs(ctx, sql, bound);
  }
  // Runs the statements of `sql` one after another in autocommit mode under
  // the write lock; the first failure stops the batch (earlier statements
  // stay applied: wrap the batch in a Tx for all-or-nothing).
  [[nodiscard]] errors::Result<ExecResult> ExecBatch(const context::Context& ctx, std::string_view sql);

  [[nodiscard]] errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view sql,
                                                    std::span<const Arg> args);
  [[nodiscard]] errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view sql,
                                               std::span<const Arg> args);
  [[nodiscard]] Row QueryRowArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args);

  // Begins a deferred transaction: takes the write lock, a connection, and
  // runs "BEGIN".
  [[nodiscard]] errors::Result<Tx> Begin(const context::Context& ctx);

  // Runs `body` (callable as errors::Status(Tx&)) in a transaction shared
  // with the writes other threads queue on this handle meanwhile (see Group
  // commit above), and returns once the transaction holding it has
  // committed. A failing body is rolled back to its SAVEPOINT alone and its
  // caller gets its error (stage kBody); the other writes of the group are
  // unaffected. Contract for `body`: it only writes (what it reads may be
  // changed by the writes before it in the group), it ends no transaction
  // (ErrGroupedTx), it closes every cursor it opens, and it may run more than
  // once (when SQLite undoes the whole transaction because of another write,
  // the surviving writes are run again in a new one), so it has no effect
  // outside the transaction. It runs on whichever caller's thread commits the
  // group, while its own caller waits.
  // Errors: kBegin with the context's error (done before the write ran),
  // SQLite's "database is locked" (the queue, the write lock or the file lock
  // held longer than the busy timeout) or BEGIN's error; kBody with the
  // body's own error; kCommit with COMMIT's error. Once the write has been
  // taken into a group its caller waits for the group's end whatever its
  // context does; the body sees the caller's context.
  template <class F>
  [[nodiscard]] WriteStatus Write(const context::Context& ctx, const F& body) {
    return WriteErased(ctx, WriteBody(body));
  }
  [[nodiscard]] WriteStatus WriteErased(const context::Context& ctx, WriteBody body);

  // Obtains a connection (opening the file, creating it when missing) and
  // gives it back.
  [[nodiscard]] errors::Status Ping(const context::Context& ctx);

  // Changes the pool limits; 0 open connections means no limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  [[nodiscard]] Stats GetStats() const;
  // The file or URI given to Open; for PostgreSQL
  // "postgres://user@host:port/dbname" (never the password).
  [[nodiscard]] const std::string& DataSource() const;
  [[nodiscard]] Dialect SQLDialect() const;

 private:
  friend errors::Result<std::shared_ptr<DB>> OpenPostgres(PostgresConfig config, Options options);
  explicit DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<internal::Pool> pool_;
};

}  // namespace sqldb
