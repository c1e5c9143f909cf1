#pragma once

// The PostgreSQL connection settings of the storage configuration, as the
// driver takes them. One mapping for every store and command.

#include "config/config.hpp"
#include "sqldb/postgres.hpp"

namespace internal::db {

// host, port, dbname, user, password, sslmode and sslrootcert from Host,
// Port, Database, User, Password, SSL.Mode and SSL.CaFile. A Host starting
// with "/" is the directory of the server's Unix socket. A port outside
// 1..65535 is passed as 0, which the driver refuses when it connects.
[[nodiscard]] sqldb::PostgresConfig PostgresConfigFor(const config::StorageConfig& storage);

}  // namespace internal::db
