/*
 * Turns the configured storage type into an open store and puts the default connector record into
 * a store it is given. InitStorage answers an unknown type with an error, but a database that
 * fails to open goes to the fatal log. AddDefaultBackend works on any Storage.
 */
#include "services/storage.hpp"

#include <string>

#include "config/config.hpp"
#include "connector/connector.hpp"
#include "errors/errors.hpp"
#include "internal/db/postgres_config.hpp"
#include "logger/logger.hpp"

namespace services {

errors::Result<StoragePtr> InitStorage(const config::AppConfig& conf) {
  if (conf.StorageType == "memory") return NewMemoryStorage();
  if (conf.StorageType == "sqlite") {
    auto storage = OpenSQLiteStorage(conf.StorageConfig->File);
    if (!storage) {
      logger::L.Fatalf("Failed to initialize sqlite backend: {}", storage.error().Text());
    }
    return storage;
  }
  if (conf.StorageType == "postgres") {
    auto storage = OpenPostgresStorage(internal::db::PostgresConfigFor(*conf.StorageConfig));
    if (!storage) {
      logger::L.Fatalf("Failed to initialize postgres backend: {}", storage.error().Text());
    }
    return storage;
  }
  return errors::Fail(errors::Errorf("unsupported storage backend type: {}", conf.StorageType));
}

errors::Status AddDefaultBackend(Storage& storage) {
  auto created = storage.CreateConnector(connector::RefuseAllConnectorConfig);
  // A database that outlives the process already has the record from the second start on, so only
  // other failures are passed up.
  if (!created && !errors::Is(created.error(), ErrAlreadyExists)) {
    return errors::Fail(errors::Wrap("failed to add default backend", created.error()));
  }
  return errors::Ok();
}

}  // namespace services
