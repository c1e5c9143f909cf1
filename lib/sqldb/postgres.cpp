/*
 * Turns a PostgresConfig into a database handle without connecting. The settings are checked
 * first, so a bad one fails here and not at the first operation; then the engine takes over the
 * config and the pool takes over the engine.
 */
#include "sqldb/postgres.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "sqldb/internal/pool.hpp"
#include "sqldb/internal/postgres_conn.hpp"

namespace sqldb {
namespace {

// Bound of a PostgreSQL handle's pool when the options set none: each
// connection is a server process, and the server's default limit of 100 is
// shared by every client.
constexpr int kDefaultMaxOpen = 16;

// A std::string may hold a NUL, but libpq reads C strings and would stop there, taking "a\0b" as
// "a". The error names the field and leaves out the value, which may be the password.
errors::Status CheckNoNul(std::string_view field, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return errors::Fail(errors::Errorf("sqldb: postgres {} contains a NUL byte", field));
  }
  return errors::Ok();
}

}  // namespace

errors::Result<std::shared_ptr<DB>> OpenPostgres(PostgresConfig config, Options options) {
  static constexpr std::array<std::string_view, 6> kModes = {"disable", "allow",     "prefer",
                                                             "require", "verify-ca", "verify-full"};
  // An exact match against this list also rules out a NUL, so sslmode needs no CheckNoNul.
  if (std::find(kModes.begin(), kModes.end(), config.sslmode) == kModes.end()) {
    return errors::Fail(
        errors::Errorf("invalid ssl mode {}: want one of disable, allow, prefer, require, verify-ca, verify-full",
                       errors::Quote(config.sslmode)));
  }
  ERR_TRY(CheckNoNul("host", config.host));
  ERR_TRY(CheckNoNul("dbname", config.dbname));
  ERR_TRY(CheckNoNul("user", config.user));
  ERR_TRY(CheckNoNul("password", config.password));
  ERR_TRY(CheckNoNul("sslrootcert", config.sslrootcert));
  ERR_TRY(CheckNoNul("application_name", config.application_name));
  if (config.port <= 0 || config.port > 65535) {
    return errors::Fail(errors::Errorf("sqldb: postgres port {} is out of range", config.port));
  }
  // Changed before the engine and the pool are built, so both get the same bound: 0 or -1 becomes
  // 16, 40 stays 40.
  if (options.max_open_conns <= 0) options.max_open_conns = kDefaultMaxOpen;
  // Has to come before the config is moved into the engine on the next line.
  std::string data_source = internal::PostgresDataSource(config);
  auto engine = std::make_unique<internal::PgEngine>(std::move(config), options);
  auto pool = std::make_shared<internal::Pool>(std::move(engine), std::move(data_source), options, nullptr);
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

}  // namespace sqldb
