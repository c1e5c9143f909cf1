#pragma once

// The client-application store: the client applications (relying parties)
// allowed to use the provider, and the connector records.
//
// Two variants, chosen by AppConfig::StorageType (compared exactly):
//   "memory"  everything lives in the process and is gone when it ends;
//   "sqlite"  tables of the SQLite file StorageConfig->File, shared with the
//             local SQL store, which reads the `client` table directly;
//   "postgres" the same tables in the PostgreSQL database of StorageConfig,
//             shared with the local SQL store and every other instance.
//
// Not-found and already-exists failures are answered as the sentinels below,
// unwrapped, so that callers can test them with errors::Is.
//
// Thread-safety: every Storage is safe for concurrent use. The memory
// variant serialises all operations on one lock; the SQLite variant holds one
// connection, which callers take in turn.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "services/records.hpp"

namespace sqldb {
struct PostgresConfig;
}

namespace services {

// Answered by GetClient and DeleteClient for an identifier that no record has.
inline constexpr errors::Sentinel ErrNotFound{"not found"};
// Answered by CreateClient and CreateConnector for an identifier that is
// already present; nothing is changed then.
inline constexpr errors::Sentinel ErrAlreadyExists{"ID already exists"};

// The store. Records are copied in and out: a caller never holds a reference
// into the store.
class Storage {
 public:
  virtual ~Storage() = default;

  // Errors: ErrAlreadyExists; SQLite: "marshal: %v", "insert client: %v".
  [[nodiscard]] virtual errors::Status CreateClient(const ClientRecord& client) = 0;
  // Errors: ErrNotFound; SQLite: "get client: %v" around the column's scan
  // error.
  [[nodiscard]] virtual errors::Result<ClientRecord> GetClient(const std::string& id) = 0;
  // Every record, in no defined order; empty when there is none. SQLite: the
  // query's own failure unwrapped, a row's decoding failure as in GetClient.
  [[nodiscard]] virtual errors::Result<std::vector<ClientRecord>> ListClients() = 0;
  // Errors: ErrNotFound; SQLite: "delete client: %v", "rows affected: %v".
  [[nodiscard]] virtual errors::Status DeleteClient(const std::string& id) = 0;
  // Errors: ErrAlreadyExists; SQLite: "insert connector: %v".
  [[nodiscard]] virtual errors::Status CreateConnector(const ConnectorRecord& connector) = 0;
};

using StoragePtr = std::shared_ptr<Storage>;

// Opens the store that `conf.StorageType` names:
//   "memory": a new, empty memory store;
//   "sqlite": the SQLite variant on conf.StorageConfig->File, its schema
//             created or brought up to date. When that fails the process
//             ends through the fatal log line
//             "Failed to initialize sqlite backend: <error>" (status 1);
//   "postgres": the PostgreSQL variant, likewise; when that fails the
//             process ends through "Failed to initialize postgres backend:
//             <error>" (status 1);
//   anything else: the error "unsupported storage backend type: <type>".
[[nodiscard]] errors::Result<StoragePtr> InitStorage(const config::AppConfig& conf);

// A new, empty memory store.
[[nodiscard]] StoragePtr NewMemoryStorage();

// Opens the SQLite variant on `path` (a file path or an SQLite data source)
// and runs the schema steps that the file lacks. Errors (never fatal here):
// "failed to perform migrations: %v" around "creating migration table: %v",
// "select max migration: %v", "migration %d statement %d failed: %v",
// "update migration table: %v" or the transaction's own failure.
[[nodiscard]] errors::Result<StoragePtr> OpenSQLiteStorage(const std::string& path);

// Opens the PostgreSQL variant on the database `config` names and runs the
// schema steps it lacks (the same steps in PostgreSQL's dialect, recorded
// the same way). Errors as OpenSQLiteStorage, with the server's messages;
// the password never appears in them.
[[nodiscard]] errors::Result<StoragePtr> OpenPostgresStorage(const sqldb::PostgresConfig& config);

// Writes the default connector record (connector::RefuseAllConnectorConfig).
// A record already present counts as success. Error:
// "failed to add default backend: %w".
[[nodiscard]] errors::Status AddDefaultBackend(Storage& storage);

}  // namespace services
