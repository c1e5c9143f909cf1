#pragma once

// What a caller says when it opens a database handle (Options, JournalMode)
// and the plain values the handle's operations give back (Dialect,
// ExecResult, Stats): the part of sqldb's interface that the engines
// (internal/) share with callers, without the handle's classes. sqldb.hpp
// includes it; include it alone where only these are needed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sqldb/observer.hpp"

namespace sqldb {

// The SQL dialect a handle speaks.
enum class Dialect { kSQLite, kPostgres };

// The journal of the database file (SQLite's journal_mode).
enum class JournalMode {
  // Whatever the file has: nothing is read or changed. The default, so that
  // a handle that does not say (an administration command, a second store
  // on the same file) never switches a file another handle chose a mode for.
  kKeep,
  // The rollback journal, SQLite's default. A file that an earlier handle
  // left in WAL mode is switched back when a connection opens.
  kDelete,
  // Write-ahead log: readers never wait for writers, commits append to the
  // "-wal" file beside the database; the mode stays with the file.
  kWal,
};

struct Options {
  // Connections kept open while unused.
  int max_idle_conns = 4;
  // Limit of open connections; 0 means no limit. With a limit, callers wait
  // for a free connection.
  int max_open_conns = 0;
  // How long a connection retries when the file is locked by another one.
  std::chrono::milliseconds busy_timeout{5000};
  // Prepared statements kept per connection (least recently used evicted).
  std::size_t statement_cache_size = 64;
  // Applied to every connection the handle opens.
  JournalMode journal_mode = JournalMode::kKeep;
  // Most writes that Write commits in one transaction.
  std::size_t max_group_writes = 256;
  // Longest pause of a group's leader for writers about to queue (it ends
  // sooner once none arrive for 50 us); 0 commits what is queued at once.
  std::chrono::microseconds group_delay{2000};
  // Told about connection waits, write queue waits and commits; null for
  // none. Shared: it may outlive the handle.
  std::shared_ptr<Observer> observer = nullptr;
};

struct ExecResult {
  // Rows changed by the statement (0 for statements that change none).
  std::int64_t rows_affected = 0;
  // The rowid of the most recent successful INSERT on the connection.
  std::int64_t last_insert_id = 0;
};

struct Stats {
  int open_connections = 0;
  int in_use = 0;
  int idle = 0;
  // Number of times a caller had to wait for a connection.
  std::uint64_t wait_count = 0;
};

}  // namespace sqldb
