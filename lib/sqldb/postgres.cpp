#include "sqldb/postgres.hpp"

#include <array>
#include <string_view>

namespace sqldb {

errors::Result<std::shared_ptr<DB>> OpenPostgres(PostgresConfig config, Options /*options*/) {
  static constexpr std::array<std::string_view, 6> kModes = {"disable", "allow",     "prefer",
                                                             "require", "verify-ca", "verify-full"};
  if (std::find(kModes.begin(), kModes.end(), config.sslmode) == kModes.end()) {
    return errors::Fail(
        errors::Errorf("invalid ssl mode {}: want one of disable, allow, prefer, require, verify-ca, verify-full",
                       errors::Quote(config.sslmode)));
  }
  return errors::Fail(errors::New("sqldb: PostgreSQL is not available yet"));
}

}  // namespace sqldb
