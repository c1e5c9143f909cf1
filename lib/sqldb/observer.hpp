#pragma once

// Hooks through which a database handle reports the time its callers spend
// waiting and committing, for metrics. Set one in Options::observer; a null
// observer (the default) costs nothing.
//
// Every hook is called on the thread that waited or committed, right after
// the wait or the commit ended (also when it failed or was cancelled), while
// other callers may be calling the same observer on other threads:
// implementations must be thread-safe and cheap (no I/O, no locks held for
// long), and must not call back into the handle.

#include <chrono>
#include <cstddef>

namespace sqldb {

class Observer {
 public:
  virtual ~Observer() = default;

  // A caller found every connection of the pool in use (Options::
  // max_open_conns reached) and waited `waited` for one. Not called when a
  // connection was free or could be opened at once.
  virtual void ConnectionWait(std::chrono::nanoseconds /*waited*/) {}

  // A write waited `waited` for its turn: on SQLite for the in-process write
  // lock (Begin, Exec, ExecBatch) or for its group to be taken (Write), once
  // per call, also when no other writer was ahead (then close to zero). Not
  // called on PostgreSQL, whose writers do not queue in the process.
  virtual void QueueWait(std::chrono::nanoseconds /*waited*/) {}

  // A COMMIT took `took` and made `writes` writes durable: the group of a
  // Write (its number of writes that committed), or a Tx's Commit (1).
  // Called after failed commits too, with the writes the commit held.
  virtual void Commit(std::chrono::nanoseconds /*took*/, std::size_t /*writes*/) {}
};

}  // namespace sqldb
