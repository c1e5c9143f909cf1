/*
 * Copies the storage settings into the driver's struct; the port's range is checked before the
 * cast, so 70000 becomes 0 and is never narrowed.
 */
#include "internal/db/postgres_config.hpp"

namespace internal::db {

sqldb::PostgresConfig PostgresConfigFor(const config::StorageConfig& storage) {
  sqldb::PostgresConfig pg;
  pg.host = storage.Host;
  pg.port = storage.Port >= 1 && storage.Port <= 65535 ? static_cast<int>(storage.Port) : 0;
  pg.dbname = storage.Database;
  pg.user = storage.User;
  pg.password = storage.Password;
  pg.sslmode = storage.SSL.Mode;
  pg.sslrootcert = storage.SSL.CaFile;
  return pg;
}

}  // namespace internal::db
