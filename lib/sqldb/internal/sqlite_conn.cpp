#include "sqldb/internal/sqlite_conn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace sqldb::internal {
namespace {

static_assert(kError == SQLITE_ERROR && kBusy == SQLITE_BUSY && kLocked == SQLITE_LOCKED);
static_assert(kInterrupt == SQLITE_INTERRUPT && kIOErr == SQLITE_IOERR && kCantOpen == SQLITE_CANTOPEN);
static_assert(kConstraint == SQLITE_CONSTRAINT && kConstraintCheck == SQLITE_CONSTRAINT_CHECK);
static_assert(kConstraintForeignKey == SQLITE_CONSTRAINT_FOREIGNKEY);
static_assert(kConstraintNotNull == SQLITE_CONSTRAINT_NOTNULL);
static_assert(kConstraintPrimaryKey == SQLITE_CONSTRAINT_PRIMARYKEY);
static_assert(kConstraintUnique == SQLITE_CONSTRAINT_UNIQUE);

// VM instructions between two looks at the cancellation flag.
constexpr int kProgressPeriod = 1000;

int ProgressHandler(void* arg) {
  return static_cast<const SqliteConn*>(arg)->cancel.load(std::memory_order_relaxed) ? 1 : 0;
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The error of a failed step: the context's error when the statement was
// interrupted because the context ended, SQLite's otherwise.
errors::Error StepError(SqliteConn& conn, const context::Context& ctx, int rc) {
  if ((rc & 0xFF) == SQLITE_INTERRUPT) {
    if (auto err = ctx.Err()) return *err;
  }
  return SQLiteError(conn.db, rc);
}

errors::Status Bind(SqliteConn& conn, sqlite3_stmt* stmt, std::span<const Arg> args, bool transient) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(want) != args.size()) {
    return errors::Fail(errors::Errorf("sql: expected {} arguments, got {}", want, args.size()));
  }
  // Static binding is safe for statements that finish before the call
  // returns; cursors outlive their arguments and need SQLite's own copy.
  const auto lifetime = transient ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case Arg::Kind::kInteger:
        rc = sqlite3_bind_int64(stmt, index, a.Integer());
        break;
      case Arg::Kind::kFloat:
        rc = sqlite3_bind_double(stmt, index, a.Float());
        break;
      case Arg::Kind::kText: {
        // Data() is never a null pointer: SQLite would bind NULL for one,
        // and an empty text must stay an empty TEXT.
        const std::string_view text = a.Data();
        rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), lifetime, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::kBlob: {
        const std::string_view blob = a.Data();
        rc = sqlite3_bind_blob64(stmt, index, blob.data(), blob.size(), lifetime);
        break;
      }
    }
    if (rc != SQLITE_OK) return errors::Fail(SQLiteError(conn.db, rc));
  }
  return errors::Ok();
}

// Resets and returns a leased statement when a scope ends.
class LeaseGuard {
 public:
  explicit LeaseGuard(StmtLease& lease) : lease_(lease) {}
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  ~LeaseGuard() { StmtCache::Release(lease_); }

 private:
  StmtLease& lease_;
};

// Watches `ctx` for the length of a statement run inside one call.
class ScopedCancel {
 public:
  ScopedCancel(SqliteConn& conn, const context::Context& ctx) {
    conn.cancel.store(false, std::memory_order_relaxed);
    std::stop_token token = ctx.StopToken();
    if (token.stop_possible()) guard_.emplace(std::move(token), CancelGuard::Fire{&conn});
  }

 private:
  std::optional<std::stop_callback<CancelGuard::Fire>> guard_;
};

// The connection whose statement this thread is running (see StepScope).
thread_local SqliteConn* tls_stepping = nullptr;

// The process's default VFS, which the gated one below forwards to.
sqlite3_vfs* g_base_vfs = nullptr;

// xSleep of the gated VFS. SQLite's busy handler sleeps through the VFS
// between two tries on a locked file. When the lock is (most likely) held by
// a commit of this process on the same file, wait for that commit's end
// instead, at most as long as the sleep asked for: the reader tries again as
// soon as the file is free, and the busy timeout's accounting is unchanged.
int GatedSleep(sqlite3_vfs* /*vfs*/, int microseconds) {
  SqliteConn* conn = tls_stepping;
  if (conn != nullptr && !conn->committing &&
      conn->commits.AwaitCommit(std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds))) {
    return microseconds;
  }
  return g_base_vfs->xSleep(g_base_vfs, microseconds);
}

// The gated VFS: the default VFS in every respect but xSleep. Registered
// once, never as the default, so other users of SQLite in the process are
// not affected. Null when there is no default VFS to wrap.
const char* GatedVfsName() {
  static const char* const name = []() -> const char* {
    g_base_vfs = sqlite3_vfs_find(nullptr);
    if (g_base_vfs == nullptr || g_base_vfs->iVersion < 1) return nullptr;
    // Never freed: SQLite keeps a pointer for the life of the process.
    auto* gated = new sqlite3_vfs(*g_base_vfs);
    gated->zName = "sqldb-gated";
    gated->pNext = nullptr;
    gated->xSleep = &GatedSleep;
    if (sqlite3_vfs_register(gated, 0) != SQLITE_OK) return nullptr;
    return gated->zName;
  }();
  return name;
}

}  // namespace

namespace {

// The file cannot be reached (see ErrUnavailable), whatever the statement.
bool Unreachable(int extended_code) {
  const int primary = extended_code & 0xFF;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY || extended_code == SQLITE_READONLY_DBMOVED;
}

errors::Error Classified(errors::Error err, int extended_code) {
  if (Unreachable(extended_code)) return errors::Mark(ErrUnavailable, std::move(err));
  return err;
}

}  // namespace

errors::Error SQLiteError(sqlite3* db, int rc) {
  if (db == nullptr) return Classified(errors::Error::WithCode(sqlite3_errstr(rc), kSQLiteDomain, rc), rc);
  const int code = sqlite3_extended_errcode(db);
  std::string text = sqlite3_errmsg(db);
  const int primary = code & 0xFF;
  if (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && code != SQLITE_IOERR_NOMEM)) {
    if (const int sys = sqlite3_system_errno(db); sys != 0) {
      char buf[256];
      text.append(": ").append(strerror_r(sys, buf, sizeof buf));
    }
  }
  return Classified(errors::Error::WithCode(std::move(text), kSQLiteDomain, code), code);
}

// StmtCache

StmtCache::~StmtCache() { Clear(); }

void StmtCache::Clear() {
  index_.clear();
  for (CacheEntry& e : lru_) sqlite3_finalize(e.stmt);
  lru_.clear();
}

errors::Result<StmtLease> StmtCache::Acquire(sqlite3* db, std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    CacheEntry& e = *it->second;
    if (!e.in_use) {
      lru_.splice(lru_.begin(), lru_, it->second);
      e.in_use = true;
      return StmtLease{e.stmt, &e};
    }
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const bool cacheable = capacity_ > 0 && !index_.contains(sql);
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), cacheable ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return errors::Fail(SQLiteError(db, rc));
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (stmt != nullptr && !IsBlank(rest)) {
    // The rest may be comments only; only a second real statement is refused.
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    const bool second = rc != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (second) {
      sqlite3_finalize(stmt);
      return errors::Fail(errors::New("sqldb: more than one statement in the SQL text (use ExecBatch)"));
    }
  }
  if (stmt == nullptr || !cacheable) return StmtLease{stmt, nullptr};

  lru_.push_front(CacheEntry{std::string(sql), stmt, true});
  index_.emplace(lru_.front().sql, lru_.begin());
  // Evict from the cold end, never a statement a cursor is using.
  for (auto it = std::prev(lru_.end()); index_.size() > capacity_ && it != lru_.begin();) {
    auto victim = it--;
    if (victim->in_use) continue;
    index_.erase(victim->sql);
    sqlite3_finalize(victim->stmt);
    lru_.erase(victim);
  }
  return StmtLease{lru_.front().stmt, &lru_.front()};
}

void StmtCache::Release(StmtLease& lease) {
  if (lease.stmt == nullptr) return;
  if (lease.entry != nullptr) {
    sqlite3_reset(lease.stmt);
    sqlite3_clear_bindings(lease.stmt);
    lease.entry->in_use = false;
  } else {
    sqlite3_finalize(lease.stmt);
  }
  lease = StmtLease{};
}

// SqliteConn

SqliteConn::~SqliteConn() {
  // Statements first: closing a connection with live statements would leave
  // it a zombie until they are finalized.
  cache.Clear();
  sqlite3_close_v2(db);
}

// StepScope

StepScope::StepScope(SqliteConn& conn) : previous_(tls_stepping) { tls_stepping = &conn; }
StepScope::~StepScope() { tls_stepping = previous_; }

namespace {

int OpenFlags(std::string_view data_source) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (data_source.starts_with("file:")) flags |= SQLITE_OPEN_URI;
  return flags;
}

bool CreatesPrivateFile(std::string_view data_source) {
  return !data_source.empty() && data_source != ":memory:" && !data_source.starts_with("file:");
}

}  // namespace

// SqliteEngine

SqliteEngine::SqliteEngine(std::string data_source, const Options& options, std::shared_ptr<FileLocks> locks)
    : data_source_(std::move(data_source)),
      flags_(OpenFlags(data_source_)),
      create_private_(CreatesPrivateFile(data_source_)),
      busy_timeout_ms_(static_cast<int>(options.busy_timeout.count())),
      cache_size_(options.statement_cache_size),
      journal_mode_(options.journal_mode),
      locks_(std::move(locks)) {}

errors::Result<std::unique_ptr<Conn>> SqliteEngine::Open(const context::Context& /*ctx*/) {
  if (create_private_) {
    // The file holds secrets: when it does not exist yet, create it owner-only
    // before SQLite does (SQLite takes an empty file as an empty database).
    // When this fails (missing directory, no permission) SQLite's own open
    // below reports the problem in its words.
    const int fd = ::open(data_source_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // Memory statistics take SQLite's global memory mutex on every allocation,
  // which concurrent connections then contend on; nothing here reads them.
  // Only possible before SQLite initialises; later it is a harmless no-op.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto conn = std::make_unique<SqliteConn>(cache_size_, locks_->commits);
  const int rc = sqlite3_open_v2(data_source_.c_str(), &conn->db, flags_, GatedVfsName());
  if (rc != SQLITE_OK) return errors::Fail(SQLiteError(conn->db, rc));
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_timeout(conn->db, busy_timeout_ms_);
  sqlite3_progress_handler(conn->db, kProgressPeriod, &ProgressHandler, conn.get());
  if (const int prc = sqlite3_exec(conn->db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
      prc != SQLITE_OK) {
    return errors::Fail(SQLiteError(conn->db, prc));
  }
  StepScope stepping(*conn);
  ERR_TRY(SetJournalMode(*conn));
  return std::unique_ptr<Conn>(std::move(conn));
}

errors::Status SqliteEngine::SetJournalMode(SqliteConn& conn) const {
  if (journal_mode_ == JournalMode::kKeep) return errors::Ok();
  // The mode is a property of the file: read it first and change it only
  // when it differs, so that the default leaves a rollback-journal file
  // exactly as SQLite opens it. In-memory and temporary databases keep
  // their own "memory" journal.
  std::string current;
  {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, "PRAGMA journal_mode", -1, &stmt, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(stmt, 0); text != nullptr)
        current = reinterpret_cast<const char*>(text);
      rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return errors::Fail(SQLiteError(conn.db, rc));
  }
  const char* change = nullptr;
  if (journal_mode_ == JournalMode::kWal && current != "wal" && current != "memory") {
    change = "PRAGMA journal_mode = WAL";
  } else if (journal_mode_ == JournalMode::kDelete && current == "wal") {
    change = "PRAGMA journal_mode = DELETE";
  }
  if (change == nullptr) return errors::Ok();
  const int rc = sqlite3_exec(conn.db, change, nullptr, nullptr, nullptr);
  // Leaving WAL needs the file to itself; while another connection has it
  // open the switch waits for a later connection, and this one works in WAL.
  if (rc != SQLITE_OK && journal_mode_ == JournalMode::kWal) return errors::Fail(SQLiteError(conn.db, rc));
  return errors::Ok();
}

// SqliteConn's statements

errors::Result<ExecResult> SqliteConn::Exec(const context::Context& ctx, std::string_view sql,
                                            std::span<const Arg> args) {
  SqliteConn& conn = *this;
  if (auto err = ctx.Err()) return errors::Fail(*err);
  StepScope stepping(conn);
  auto lease = conn.cache.Acquire(conn.db, sql);
  if (!lease) return errors::Fail(std::move(lease).error());
  LeaseGuard release(*lease);
  if (lease->stmt == nullptr) return ExecResult{};
  ERR_TRY(Bind(conn, lease->stmt, args, /*transient=*/false));

  ScopedCancel watch(conn, ctx);
  const sqlite3_int64 before = sqlite3_total_changes64(conn.db);
  int rc;
  while ((rc = sqlite3_step(lease->stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return errors::Fail(StepError(conn, ctx, rc));
  ExecResult result;
  // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, which
  // would be stale for any other statement.
  if (sqlite3_total_changes64(conn.db) != before) result.rows_affected = sqlite3_changes64(conn.db);
  result.last_insert_id = sqlite3_last_insert_rowid(conn.db);
  return result;
}

errors::Result<ExecResult> SqliteConn::ExecBatch(const context::Context& ctx, std::string_view sql) {
  SqliteConn& conn = *this;
  if (auto err = ctx.Err()) return errors::Fail(*err);
  StepScope stepping(conn);
  ScopedCancel watch(conn, ctx);
  ExecResult result;
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int prc = sqlite3_prepare_v2(conn.db, next, static_cast<int>(end - next), &stmt, &tail);
    if (prc != SQLITE_OK) return errors::Fail(SQLiteError(conn.db, prc));
    if (tail == nullptr || tail <= next) tail = end;
    next = tail;
    if (stmt == nullptr) continue;  // only blanks or comments

    const sqlite3_int64 before = sqlite3_total_changes64(conn.db);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      errors::Error err = StepError(conn, ctx, rc);
      sqlite3_finalize(stmt);
      return errors::Fail(std::move(err));
    }
    sqlite3_finalize(stmt);
    if (sqlite3_total_changes64(conn.db) != before) result.rows_affected += sqlite3_changes64(conn.db);
    result.last_insert_id = sqlite3_last_insert_rowid(conn.db);
    if (conn.cancel.load(std::memory_order_relaxed)) {
      if (auto err = ctx.Err()) return errors::Fail(*err);
    }
  }
  return result;
}

errors::Result<std::unique_ptr<Cursor>> SqliteConn::Query(const context::Context& ctx, std::string_view sql,
                                                          std::span<const Arg> args) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  StepScope stepping(*this);
  auto lease = cache.Acquire(db, sql);
  if (!lease) return errors::Fail(std::move(lease).error());
  if (lease->stmt == nullptr) {
    if (!args.empty()) return errors::Fail(errors::Errorf("sql: expected 0 arguments, got {}", args.size()));
    return std::unique_ptr<Cursor>();
  }
  if (auto bound = Bind(*this, lease->stmt, args, /*transient=*/true); !bound) {
    StmtCache::Release(*lease);
    return errors::Fail(std::move(bound).error());
  }
  return std::unique_ptr<Cursor>(std::make_unique<SqliteCursor>(*this, *lease, ctx));
}

errors::Result<ExecResult> SqliteConn::Commit() { return Exec(Uninterruptible(), "COMMIT", {}); }

bool SqliteConn::Reset() noexcept {
  cancel.store(false, std::memory_order_relaxed);
  // A connection left inside a transaction (a failed ROLLBACK, a BEGIN run
  // through Exec) must not carry it over to the next user.
  if (sqlite3_get_autocommit(db) != 0) return true;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db) != 0;
}

}  // namespace sqldb::internal
