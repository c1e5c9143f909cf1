#pragma once

// The local SQL store: the system's own access layer to its database (an
// SQLite file, or a PostgreSQL database shared by several instances).
//
// `Storage` hands out stateless handle objects around one shared database
// handle (a pool of connections). Everything here is safe for concurrent
// use; the store takes no lock of its own. No handle object knows which
// engine it talks to: the SQL it sends is valid on both.

#include <memory>
#include <utility>

#include "config/config.hpp"
#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/db/authrequest/authrequest.hpp"
#include "internal/db/backend/backend.hpp"
#include "internal/db/client/client.hpp"
#include "internal/db/login/keys.hpp"
#include "internal/db/login/requests.hpp"
#include "internal/db/login/sessions.hpp"
#include "internal/db/login/tokens.hpp"

namespace sqldb {
class DB;
class Observer;
}  // namespace sqldb

namespace migrate {
class Database;
}

namespace internal::db {

class Storage {
 public:
  virtual ~Storage() = default;
  // Each accessor builds a new handle object around the shared database handle.
  [[nodiscard]] virtual std::unique_ptr<authrequest::AuthRequestDB> AuthRequestStorage() const = 0;
  [[nodiscard]] virtual std::unique_ptr<backend::BackendDB> BackendStorage() const = 0;
  [[nodiscard]] virtual std::unique_ptr<client::ClientDB> ClientStorage() const = 0;
  // The tables of the completed login. A store that has none answers null
  // (such a store cannot serve with the completed login on).
  [[nodiscard]] virtual std::unique_ptr<login::LoginRequestDB> LoginRequestStorage() const = 0;
  [[nodiscard]] virtual std::unique_ptr<login::TokenDB> TokenStorage() const = 0;
  [[nodiscard]] virtual std::unique_ptr<login::SigningKeyDB> SigningKeyStorage() const = 0;
  // The sessions of the completed login; null (the default) as above.
  [[nodiscard]] virtual std::unique_ptr<login::SessionDB> SessionStorage() const { return nullptr; }
  // Runs a trivial query: success when the database answers.
  [[nodiscard]] virtual errors::Status Ping(const context::Context& ctx) const = 0;
};

// The Storage over one shared database handle (a pool of connections).
// Holds nothing else; the handle objects its accessors build are stateless
// and may outlive it (they share the handle).
class sqlStorage final : public Storage {
 public:
  explicit sqlStorage(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Storage
  [[nodiscard]] std::unique_ptr<authrequest::AuthRequestDB> AuthRequestStorage() const override;
  [[nodiscard]] std::unique_ptr<backend::BackendDB> BackendStorage() const override;
  [[nodiscard]] std::unique_ptr<client::ClientDB> ClientStorage() const override;
  [[nodiscard]] std::unique_ptr<login::LoginRequestDB> LoginRequestStorage() const override;
  [[nodiscard]] std::unique_ptr<login::TokenDB> TokenStorage() const override;
  [[nodiscard]] std::unique_ptr<login::SigningKeyDB> SigningKeyStorage() const override;
  [[nodiscard]] std::unique_ptr<login::SessionDB> SessionStorage() const override;
  [[nodiscard]] errors::Status Ping(const context::Context& ctx) const override;

  // The migration runner's database side on this store's handle, for the
  // engine the handle talks to (the version table `schema_migrations`).
  // Errors: the driver's own (connection, creating the version table).
  [[nodiscard]] errors::Result<std::unique_ptr<migrate::Database>> MigrationDatabase(const context::Context& ctx) const;

  // The shared database handle.
  [[nodiscard]] const std::shared_ptr<sqldb::DB>& DB() const { return db_; }

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

// Storage type "postgres": prepares a handle on the PostgreSQL database of
// the storage settings (no connection yet; the first statement connects).
// Any other type: prepares the database handle on `File` of the storage
// settings, with no limit on open connections. Nothing is opened yet: the
// first statement opens the file (read-write, created when missing), so a
// path in a missing directory is accepted here and fails on first use with
// "unable to open database file: ...". Error: "failed to open DB: %w".
//
// `observer`, when given, hears the handle's waits and commits on either
// engine (the server's database metrics); it is shared with the handle and
// called from every thread that uses it.
[[nodiscard]] errors::Result<std::shared_ptr<sqlStorage>> New(const config::AppConfig& conf,
                                                              std::shared_ptr<sqldb::Observer> observer = nullptr);

}  // namespace internal::db
