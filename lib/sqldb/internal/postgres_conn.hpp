#pragma once

// PostgreSQL's engine over libpq: connections with their prepared-statement
// caches, cursors over fetched results, and the opening of connections.
// Includes libpq-fe.h, so it is only included by sqldb's own sources.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include "locks/mutex.hpp"
#include "sqldb/internal/engine.hpp"
#include "sqldb/internal/postgres_sql.hpp"
#include "sqldb/postgres.hpp"

namespace sqldb::internal {

// Frees a PGresult.
struct ResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// SQLSTATE of a connection that was lost or could not be used
// (connection_failure).
inline constexpr std::string_view kConnectionFailure = "08006";

// One PostgreSQL connection.
class PgConn final : public Conn {
 public:
  PgConn(PGconn* pg, std::size_t cache_size);
  ~PgConn() override;

  errors::Result<ExecResult> Exec(const context::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) override;
  errors::Result<ExecResult> ExecBatch(const context::Context& ctx, std::string_view sql) override;
  errors::Result<std::unique_ptr<Cursor>> Query(const context::Context& ctx, std::string_view sql,
                                                std::span<const Arg> args) override;
  errors::Result<ExecResult> Commit() override;
  bool InTransaction() override;
  bool Reset() noexcept override;
  bool Alive() noexcept override;
  bool Broken() const noexcept override;

 private:
  // Wakes the connection's user out of its wait for the server (from the
  // thread that cancels the context).
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };
  // A cancel request on its way to the server, sent from a thread of its
  // own: libpq's PQcancel opens a new connection to the server and has no
  // timeout, so a caller whose deadline passed must not wait for it beyond
  // kCancelGrace.
  struct CancelJob {
    locks::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  };
  // The state of one wait for the server's answer.
  struct Waiting {
    bool cancelled = false;  // a cancel request was started
    std::chrono::steady_clock::time_point give_up;
    std::shared_ptr<CancelJob> job;  // null when the request could not be started
  };
  // Ends a wait whose context cancelled the statement: waits (until
  // give_up) for the cancel request to have been delivered, so that it can
  // never reach a later statement; when it has not been, the connection is
  // marked broken and never used again.
  class Settle {
   public:
    Settle(PgConn& conn, Waiting& waiting) : conn_(conn), waiting_(waiting) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle();

   private:
    PgConn& conn_;
    Waiting& waiting_;
  };

  struct Prepared {
    std::string sql;   // the caller's text: the cache key
    std::string name;  // the server-side statement name
    std::size_t params = 0;
  };

  // Runs one statement with parameters and returns its result, or the
  // error (the context's when it cancelled the statement).
  errors::Result<PgResult> Run(const context::Context& ctx, std::string_view sql, std::span<const Arg> args);
  // The cached statement for `sql`, prepared on a miss; null with a zero
  // cache size (then `unnamed` holds the numbered text).
  errors::Result<const Prepared*> Prepare(const context::Context& ctx, std::string_view sql,
                                          PostgresStatement& unnamed);
  // Waits for the next result of the command sent last (null when it has no
  // more), reading the socket and the wake-up descriptor. Once the context
  // ends it sends the server a cancel request, from this thread, and keeps
  // waiting for the statement to end, at most kCancelGrace.
  errors::Result<PgResult> NextResult(const context::Context& ctx, Waiting& waiting);
  // Every result of the command sent last: its last success, or its first
  // error (the context's when the context cancelled the statement).
  errors::Result<PgResult> Finish(const context::Context& ctx);
  // Starts sending a cancel request for the statement under way; null when
  // it could not be started.
  std::shared_ptr<CancelJob> StartCancel() noexcept;
  void Forget(std::string_view sql);
  void CloseForgotten();
  // The error of a failed result or libpq call; marks the connection broken
  // when libpq lost it.
  errors::Error ResultError(const PGresult* result);
  errors::Error ConnectionError();

  PGconn* pg_;
  int wake_;  // eventfd written when the context of a wait ends; -1 when none
  bool broken_ = false;
  std::size_t cache_size_;
  std::size_t next_name_ = 0;
  std::list<Prepared> lru_;                                                    // most recently used first
  std::unordered_map<std::string_view, std::list<Prepared>::iterator> index_;  // keys view into Prepared::sql
  std::vector<std::string> forgotten_;  // statement names to deallocate when the connection can
};

// A cursor over a fetched result.
class PgCursor final : public Cursor {
 public:
  explicit PgCursor(PgResult result);

  errors::Result<bool> Step() override;
  int ColumnCount() const override { return columns_; }
  ColumnValue Column(int i, bool with_declared_type) override;
  std::string ColumnName(int i) const override;
  std::string ColumnDeclType(int i) const override;

 private:
  PgResult result_;
  int rows_;
  int columns_;
  int row_ = -1;
  std::vector<std::string> scratch_;  // per column: decoded bytea, completed time offsets
};

// Opens connections to one database with the handle's settings.
class PgEngine final : public Engine {
 public:
  PgEngine(PostgresConfig config, const Options& options);

  Dialect SQLDialect() const override { return Dialect::kPostgres; }
  errors::Result<std::unique_ptr<Conn>> Open(const context::Context& ctx) override;

 private:
  const PostgresConfig config_;
  const std::string port_;
  const std::string options_;
  const std::size_t cache_size_;
};

// The "postgres://user@host:port/dbname" form of a configuration (no
// password).
std::string PostgresDataSource(const PostgresConfig& config);

}  // namespace sqldb::internal
