#include "sqldb/sqldb.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "sqldb/internal/pool.hpp"
#include "sqldb/internal/sqlite_conn.hpp"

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

// Releases the write lock, when one was taken, when a scope ends.
class WriteGuard {
 public:
  explicit WriteGuard(internal::WriteLock* lock) : lock_(lock) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() {
    if (lock_ != nullptr) lock_->Unlock();
  }

 private:
  internal::WriteLock* lock_;
};

// Takes the write lock, telling the observer how long that took.
errors::Status LockWrites(Pool& pool, const context::Context& ctx) {
  Observer* observer = pool.Watcher();
  if (observer == nullptr) return pool.Writes().Lock(ctx, pool.BusyTimeout());
  const auto start = std::chrono::steady_clock::now();
  errors::Status locked = pool.Writes().Lock(ctx, pool.BusyTimeout());
  observer->QueueWait(std::chrono::steady_clock::now() - start);
  return locked;
}

// Runs COMMIT on `conn`, telling the observer how long it took.
errors::Result<ExecResult> TimedCommit(Pool& pool, Conn& conn, std::size_t writes);

using internal::Uninterruptible;

using internal::QueuedWrite;
using internal::WriteQueue;

void Fail(QueuedWrite& w, WriteStage stage, const errors::Error& err) { w.failure = WriteError{stage, err}; }

bool Run(Conn& conn, const char* sql) { return conn.Exec(Uninterruptible(), sql, {}).has_value(); }

errors::Result<ExecResult> TimedCommit(Pool& pool, Conn& conn, std::size_t writes) {
  const auto start = std::chrono::steady_clock::now();
  auto committed = [&] {
    internal::CommitScope committing(conn);
    return conn.Commit();
  }();
  if (Observer* observer = pool.Watcher()) observer->Commit(std::chrono::steady_clock::now() - start, writes);
  return committed;
}

// Runs the writes of `group` that have not failed yet in one transaction on
// `conn` and commits it. Each write gets its own SAVEPOINT, so a failing one
// is undone alone; when SQLite undoes the whole transaction instead (an
// interrupted statement, a full disk), the writes still standing run again
// in a new one. Leaves every write either failed or committed.
void RunGroup(const std::shared_ptr<Pool>& pool, Conn& conn, std::span<QueuedWrite* const> group) {
  for (;;) {
    if (auto begun = conn.Exec(Uninterruptible(), "BEGIN", {}); !begun) {
      for (QueuedWrite* w : group) {
        if (!w->failure) Fail(*w, WriteStage::kBegin, begun.error());
      }
      return;
    }
    auto state = std::make_shared<internal::TxState>(pool, &conn);
    state->holds_write_lock = false;
    state->grouped = true;
    bool undone = false;
    std::size_t standing = 0;
    // Set when a write found the file locked by another process for the
    // whole busy timeout: the writes after it would wait just as long.
    std::optional<errors::Error> locked;
    for (QueuedWrite* w : group) {
      if (w->failure) continue;
      if (locked) {
        Fail(*w, WriteStage::kBegin, *locked);
        continue;
      }
      if (auto err = w->ctx.Err()) {
        Fail(*w, WriteStage::kBegin, *err);
        continue;
      }
      if (auto saved = conn.Exec(Uninterruptible(), "SAVEPOINT write", {}); !saved) {
        Fail(*w, WriteStage::kBegin, saved.error());
        continue;
      }
      Tx tx = Ops::MakeTx(state);
      errors::Status written = w->body(tx);
      if (written && Run(conn, "RELEASE write")) {
        ++standing;
        continue;
      }
      if (written) {
        Fail(*w, WriteStage::kBody, errors::New("sqldb: failed to release savepoint"));
      } else {
        Fail(*w, WriteStage::kBody, written.error());
      }
      if (!conn.InTransaction()) {
        undone = true;
        break;
      }
      if (!Run(conn, "ROLLBACK TO write") || !Run(conn, "RELEASE write")) {
        // The savepoint cannot be undone on its own: start over without it.
        (void)Run(conn, "ROLLBACK");
        undone = true;
        break;
      }
      if (auto code = ExtendedCode(w->failure->error); code && PrimaryCode(*code) == kBusy) {
        locked = w->failure->error;
      }
    }
    if (undone) continue;
    if (standing == 0) {
      (void)Run(conn, "ROLLBACK");
      return;
    }
    auto committed = TimedCommit(*pool, conn, standing);
    if (!committed) {
      if (conn.InTransaction()) (void)Run(conn, "ROLLBACK");
      for (QueuedWrite* w : group) {
        if (!w->failure) Fail(*w, WriteStage::kCommit, committed.error());
      }
    }
    return;
  }
}

// Hands the leadership to the oldest waiting writer, or ends it.
void HandOffLocked(WriteQueue& queue) REQUIRES(queue.mu) {
  if (queue.waiting.empty()) {
    queue.leading = false;
    return;
  }
  QueuedWrite* next = queue.waiting.front();
  next->lead = true;
  next->cv.notify_one();
}

WriteStatus Outcome(const QueuedWrite& w) {
  if (w.failure) return std::unexpected(*w.failure);
  return {};
}

// Gives the writers that are about to queue a moment to do so. Under a
// steady load the writers of the group just committed come back within
// microseconds of being told; without this pause groups would alternate
// between two halves of the writers, each half paying a whole commit. The
// pause ends once the queue stops growing for a short while, is full, or
// has lasted the handle's group delay.
void GatherWrites(Pool& pool) {
  const auto limit = pool.GroupDelay();
  if (limit.count() <= 0) return;
  constexpr auto kQuiet = std::chrono::microseconds(50);
  constexpr auto kPoll = std::chrono::microseconds(10);
  WriteQueue& queue = pool.Queue();
  const auto start = std::chrono::steady_clock::now();
  auto last_growth = start;
  std::size_t seen = 0;
  for (;;) {
    std::size_t now_waiting = 0;
    {
      locks::MutexLock lock(queue.mu);
      now_waiting = queue.waiting.size();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_waiting != seen) {
      seen = now_waiting;
      last_growth = now;
    }
    if (seen >= pool.MaxGroupWrites() || now - last_growth >= kQuiet || now - start >= limit) return;
    std::this_thread::sleep_for(kPoll);
  }
}

// The leader's work: the write lock, the group, the commit, the hand-off.
// `self` is at the front of the queue.
WriteStatus Lead(const std::shared_ptr<Pool>& pool, QueuedWrite& self, std::chrono::steady_clock::time_point deadline) {
  WriteQueue& queue = pool->Queue();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (auto locked = pool->Writes().Lock(self.ctx, std::max(left, std::chrono::milliseconds(0))); !locked) {
    locks::MutexLock lock(queue.mu);
    std::erase(queue.waiting, &self);
    HandOffLocked(queue);
    return std::unexpected(WriteError{WriteStage::kBegin, locked.error()});
  }
  // The first group holds this caller's own write. The writers that queued
  // meanwhile are committed by this thread too, up to kChainedGroups groups
  // in all, while it holds the write lock: the next leader would be a thread
  // asleep on its condition variable, and on a busy machine waking it (a
  // wait for a CPU) took as long as the commit, with every writer waiting
  // behind it. This caller returns later by as many commits; a writer still
  // queued after the last group is handed the leadership as before.
  constexpr int kChainedGroups = 4;
  WriteStatus mine;
  for (int led = 1;; ++led) {
    GatherWrites(*pool);
    std::vector<QueuedWrite*> group;
    {
      locks::MutexLock lock(queue.mu);
      const std::size_t n = std::min(queue.waiting.size(), pool->MaxGroupWrites());
      group.assign(queue.waiting.begin(), queue.waiting.begin() + static_cast<std::ptrdiff_t>(n));
      queue.waiting.erase(queue.waiting.begin(), queue.waiting.begin() + static_cast<std::ptrdiff_t>(n));
      const auto now = std::chrono::steady_clock::now();
      for (QueuedWrite* w : group) {
        w->taken = true;
        w->taken_at = now;
      }
    }
    // Taken writes wait for this group whatever their contexts do, so the
    // connection is waited for without one.
    if (auto conn = pool->Acquire(Uninterruptible()); !conn) {
      for (QueuedWrite* w : group) Fail(*w, WriteStage::kBegin, conn.error());
    } else {
      RunGroup(pool, **conn, group);
      pool->Release(*conn);
    }
    if (led == 1) mine = Outcome(self);
    locks::MutexLock lock(queue.mu);
    for (QueuedWrite* w : group) {
      if (w == &self) continue;
      // Notified under the lock: the waiter destroys `w` as soon as it can
      // take the lock after seeing `done`.
      w->done = true;
      w->cv.notify_one();
    }
    if (led < kChainedGroups && !queue.waiting.empty()) continue;
    pool->Writes().Unlock();
    HandOffLocked(queue);
    return mine;
  }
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
  std::shared_ptr<internal::FileLocks> locks = internal::FileLocksFor(data_source);
  auto engine = std::make_unique<internal::SqliteEngine>(data_source, options, locks);
  auto pool = std::make_shared<Pool>(std::move(engine), std::move(data_source), options, std::move(locks));
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() = default;

errors::Result<ExecResult> DB::ExecArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  const bool serialised = pool_->SQLDialect() == Dialect::kSQLite;
  if (serialised) ERR_TRY(LockWrites(*pool_, ctx));
  WriteGuard unlock(serialised ? &pool_->Writes() : nullptr);
  auto conn = pool_->Acquire(ctx);
  if (!conn) return errors::Fail(std::move(conn).error());
  ConnGuard release(*pool_, *conn);
  // In autocommit mode the statement is its own commit.
  internal::CommitScope committing(**conn);
  return (*conn)->Exec(ctx, sql, args);
}

errors::Result<ExecResult> DB::ExecBatch(const context::Context& ctx, std::string_view sql) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  const bool serialised = pool_->SQLDialect() == Dialect::kSQLite;
  if (serialised) ERR_TRY(LockWrites(*pool_, ctx));
  WriteGuard unlock(serialised ? &pool_->Writes() : nullptr);
  auto conn = pool_->Acquire(ctx);
  if (!conn) return errors::Fail(std::move(conn).error());
  ConnGuard release(*pool_, *conn);
  internal::CommitScope committing(**conn);
  return (*conn)->ExecBatch(ctx, sql);
}

errors::Result<Rows> DB::QueryArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto conn = pool_->Acquire(ctx);
  if (!conn) return errors::Fail(std::move(conn).error());
  auto cursor = (*conn)->Query(ctx, sql, args);
  if (!cursor) {
    pool_->Release(*conn);
    return errors::Fail(std::move(cursor).error());
  }
  Rows rows = Ops::MakeRows(**conn, std::move(*cursor));
  Ops::AttachPool(rows, pool_);
  return rows;
}

Row DB::QueryRowArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return Row(QueryArgs(ctx, sql, args));
}

errors::Result<Tx> DB::Begin(const context::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  const bool serialised = pool_->SQLDialect() == Dialect::kSQLite;
  if (serialised) ERR_TRY(LockWrites(*pool_, ctx));
  auto conn = pool_->Acquire(ctx);
  if (!conn) {
    if (serialised) pool_->Writes().Unlock();
    return errors::Fail(std::move(conn).error());
  }
  // From here the state owns both the lock and the connection.
  auto state = std::make_shared<internal::TxState>(pool_, *conn);
  state->holds_write_lock = serialised;
  ERR_TRY((*conn)->Exec(ctx, "BEGIN", {}));
  Tx tx;
  tx.state_ = std::move(state);
  return tx;
}

WriteStatus DB::WriteErased(const context::Context& ctx, WriteBody body) {
  if (auto err = ctx.Err()) return std::unexpected(WriteError{WriteStage::kBegin, *err});
  if (pool_->SQLDialect() == Dialect::kPostgres) return internal::PostgresWrite(pool_, ctx, body);
  WriteQueue& queue = pool_->Queue();
  QueuedWrite self(ctx, body);
  self.queued_at = std::chrono::steady_clock::now();
  // A queued writer waits no longer than it would for the write lock.
  const auto deadline = self.queued_at + pool_->BusyTimeout();
  // Reports the queue wait when this call returns, outside the queue's lock:
  // up to the moment the write was taken into a group, or to the failure.
  // `self.taken` is no longer written by anyone then.
  struct QueueWaitReport {
    Observer* observer;
    const QueuedWrite& w;
    ~QueueWaitReport() {
      if (observer == nullptr) return;
      observer->QueueWait((w.taken ? w.taken_at : std::chrono::steady_clock::now()) - w.queued_at);
    }
  } report{pool_->Watcher(), self};
  {
    locks::MutexLock lock(queue.mu);
    queue.waiting.push_back(&self);
    if (!queue.leading) {
      queue.leading = true;
      self.lead = true;
    } else {
      const auto ready = [&self] { return self.done || self.lead; };
      if (!self.cv.wait_until(lock, ctx.StopToken(), deadline, ready) && !self.taken) {
        std::erase(queue.waiting, &self);
        if (auto err = ctx.Err()) return std::unexpected(WriteError{WriteStage::kBegin, *err});
        return std::unexpected(WriteError{WriteStage::kBegin, internal::BusyError()});
      }
      // Once taken into a group the write is in the leader's hands.
      self.cv.wait(lock, ready);
      if (self.done) return Outcome(self);
    }
  }
  return Lead(pool_, self, deadline);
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
Dialect DB::SQLDialect() const { return pool_->SQLDialect(); }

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
  return state_->conn->Exec(ctx, sql, args);
}

errors::Result<ExecResult> Tx::ExecBatch(const context::Context& ctx, std::string_view sql) {
  if (!state_) return errors::Fail(ErrTxDone);
  return state_->conn->ExecBatch(ctx, sql);
}

errors::Result<Rows> Tx::QueryArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!state_) return errors::Fail(ErrTxDone);
  auto cursor = state_->conn->Query(ctx, sql, args);
  if (!cursor) return errors::Fail(std::move(cursor).error());
  Rows rows = Ops::MakeRows(*state_->conn, std::move(*cursor));
  Ops::AttachTx(rows, state_);
  return rows;
}

Row Tx::QueryRowArgs(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return Row(QueryArgs(ctx, sql, args));
}

errors::Status Tx::Commit() {
  if (!state_) return errors::Fail(ErrTxDone);
  if (state_->grouped) return errors::Fail(ErrGroupedTx);
  const std::shared_ptr<internal::TxState> state = std::move(state_);
  Conn& conn = *state->conn;
  auto committed = TimedCommit(*state->pool, conn, 1);
  if (!committed) {
    // A failed COMMIT can leave the transaction open (a deferred constraint,
    // a busy reader); end it so the connection is clean for its next user.
    if (conn.InTransaction()) (void)conn.Exec(Uninterruptible(), "ROLLBACK", {});
    state->UnlockWrites();
    return errors::Fail(std::move(committed).error());
  }
  state->UnlockWrites();
  return errors::Ok();
}

errors::Status Tx::Rollback() {
  if (!state_) return errors::Ok();
  if (state_->grouped) return errors::Fail(ErrGroupedTx);
  const std::shared_ptr<internal::TxState> state = std::move(state_);
  Conn& conn = *state->conn;
  errors::Status result = errors::Ok();
  // SQLite may already have ended the transaction itself (an interrupted or
  // failed statement can roll it back); then there is nothing to undo.
  if (conn.InTransaction()) {
    if (auto r = conn.Exec(Uninterruptible(), "ROLLBACK", {}); !r) result = errors::Fail(std::move(r).error());
  }
  state->UnlockWrites();
  return result;
}

}  // namespace sqldb
