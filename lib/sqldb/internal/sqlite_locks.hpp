#pragma once

// SQLite's in-process write serialisation: the write lock and commit gate
// shared by every handle on one database file, and the queue of writers that
// group commit serves. PostgreSQL orders writers itself and uses none of it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "locks/mutex.hpp"
#include "sqldb/sqldb.hpp"

namespace sqldb::internal {

// The in-process lock that orders write transactions on one database file.
// Waiters are served first come, first served, so that under a steady stream
// of writers no request waits much longer than the queue ahead of it.
class WriteLock {
 public:
  // Waits for the lock, at most `timeout` (the busy timeout: a writer queued
  // behind others must not wait longer than SQLite itself would). Fails with
  // the context's error when it is done first, and with SQLite's "database is
  // locked" (SQLITE_BUSY) when the time runs out.
  errors::Status Lock(const context::Context& ctx, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Hands the lock to the longest-waiting caller, or frees it.
  void Unlock() EXCLUDES(mu_);

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;  // guarded by the WriteLock's mu_ (not expressible as an annotation)
  };

  locks::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);  // each lives on its Lock caller's stack
};

// Commits under way in this process on one file. A reader that finds the
// file locked while one runs waits for its end here, woken right after it,
// instead of sleeping in SQLite's back-off. Thread-safe.
class CommitGate {
 public:
  void Enter();
  void Leave() EXCLUDES(mu_);
  // When a commit is under way, waits for it to end (at most until
  // `deadline`) and returns true; returns false at once otherwise.
  bool AwaitCommit(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  std::atomic<int> active_{0};
  locks::Mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ended_ GUARDED_BY(mu_) = 0;  // commits finished so far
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
  locks::Mutex mu;
  std::deque<QueuedWrite*> waiting GUARDED_BY(mu);  // oldest first
  bool leading GUARDED_BY(mu) = false;              // a leader is at work
};

// SQLite's "database is locked" (SQLITE_BUSY), for waits in this process
// that outlast the busy timeout.
errors::Error BusyError();

}  // namespace sqldb::internal
