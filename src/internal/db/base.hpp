#pragma once

// The local SQL store: the system's own access layer to its SQLite file.
//
// `Storage` hands out stateless handle objects around one shared database
// handle (a pool of SQLite connections). Everything here is safe for
// concurrent use; the store takes no lock of its own.

#include <memory>
#include <utility>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "internal/db/authrequest/authrequest.hpp"
#include "internal/db/backend/backend.hpp"
#include "internal/db/client/client.hpp"

namespace sqldb {
class DB;
}

namespace internal::db {

class Storage {
 public:
  virtual ~Storage() = default;
  // Each accessor builds a new handle object around the shared database handle.
  [[nodiscard]] virtual std::unique_ptr<authrequest::AuthRequestDB> AuthRequestStorage() const = 0;
  [[nodiscard]] virtual std::unique_ptr<backend::BackendDB> BackendStorage() const = 0;
  [[nodiscard]] virtual std::unique_ptr<client::ClientDB> ClientStorage() const = 0;
  // The shared database handle (the migration runner works on it).
  [[nodiscard]] virtual std::shared_ptr<sqldb::DB> DB() const = 0;
};

// The Storage over one shared SQLite database handle (a pool of
// connections). Holds nothing else; the handle objects its accessors build
// are stateless and may outlive it (they share the handle).
class sqlStorage final : public Storage {
 public:
  explicit sqlStorage(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Storage
  [[nodiscard]] std::unique_ptr<authrequest::AuthRequestDB> AuthRequestStorage() const override;
  [[nodiscard]] std::unique_ptr<backend::BackendDB> BackendStorage() const override;
  [[nodiscard]] std::unique_ptr<client::ClientDB> ClientStorage() const override;
  [[nodiscard]] std::shared_ptr<sqldb::DB> DB() const override { return db_; }

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

// Prepares the database handle on `File` of the storage settings, whatever the
// storage type, with no limit on open connections. Nothing is opened yet: the
// first statement opens the file (read-write, created when missing), so a
// path in a missing directory is accepted here and fails on first use with
// "unable to open database file: ...". Error: "failed to open DB: %w".
[[nodiscard]] errors::Result<std::shared_ptr<Storage>> New(const config::AppConfig& conf);

}  // namespace internal::db
