#pragma once

// The migration runner's database side for a ledger of applied steps: a
// table with one row per step applied, (num, at), instead of a single
// version row with a dirty flag. For schemas a program owns and only ever
// moves forward; each step runs in one transaction together with its row,
// so a step is applied and recorded all or nothing and there is no dirty
// state.
//
//   create table if not exists <t> (num integer not null, at <at type> not null);
//
// The recorded version is the highest num. Over any sqldb handle (the SQL
// is valid on SQLite and PostgreSQL); the type of `at` is the caller's.
//
// Error texts (the runner passes them up unchanged):
//   "creating migration table: %v"    WithInstance
//   "select max migration: %v"        reading the version
//   "begin transaction: %v", "commit transaction: %v"
//   "migration %d statement %d failed: %v"  (step number, statement from 1)
//   "update migration table: %v"      recording the step
// A step whose number another process recorded meanwhile (read again inside
// the step's transaction) is skipped. Steps cannot be undone: a downward
// step fails with ErrLedgerForwardOnly.
//
// Thread-safety: the methods may be called from any thread; the lock keeps
// two runs in one process from interleaving.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "migrate/database.hpp"

namespace sqldb {
class DB;
}

namespace migrate {

inline constexpr errors::Sentinel ErrLedgerForwardOnly{"ledger migrations cannot be undone"};

struct LedgerConfig {
  // Letters, digits and underscores, not starting with a digit.
  std::string table = "migrations";
  // The declared type of `at` (written into the create statement, never
  // bound): letters and spaces only.
  std::string at_type = "timestamp";
  // Run first in every step's transaction, when set: a lock that orders the
  // steps of processes migrating at once (on PostgreSQL,
  // "SELECT pg_advisory_xact_lock(<key>)"), so that the second one finds the
  // step recorded instead of failing on the tables the first one created.
  // SQLite's write lock needs none. Taken around the table's creation too.
  std::string step_lock;
};

class LedgerDatabase final : public Database {
 public:
  // Creates the ledger table when missing. Errors: "creating migration
  // table: %v"; a bad table name or type.
  [[nodiscard]] static errors::Result<std::unique_ptr<LedgerDatabase>> WithInstance(const context::Context& ctx,
                                                                                    std::shared_ptr<sqldb::DB> db,
                                                                                    LedgerConfig config = {});

  // Database
  [[nodiscard]] errors::Status Lock() override;
  [[nodiscard]] errors::Status Unlock() override;
  // The highest num (kNilVersion for none), never dirty.
  [[nodiscard]] errors::Result<VersionState> Version(const context::Context& ctx) override;
  // A ledger is written by Step alone: ErrLedgerForwardOnly.
  [[nodiscard]] errors::Status SetVersion(const context::Context& ctx, std::int64_t version, bool dirty) override;
  // Runs the script in a transaction of its own without recording it.
  [[nodiscard]] errors::Status Run(const context::Context& ctx, std::string_view script) override;
  // Upwards: in one transaction, reads the highest num again (skipping a
  // step already recorded), runs the statements one by one and records
  // (version, today). Downwards: ErrLedgerForwardOnly.
  [[nodiscard]] errors::Status Step(const context::Context& ctx, std::uint64_t version, std::int64_t target,
                                    const Script* script) override;

 private:
  LedgerDatabase(std::shared_ptr<sqldb::DB> db, LedgerConfig config);

  std::shared_ptr<sqldb::DB> db_;
  const LedgerConfig config_;
  // Built once: the same text for every call keeps the statement cache warm.
  const std::string max_num_;
  const std::string record_;
  std::atomic<bool> locked_{false};
};

}  // namespace migrate
