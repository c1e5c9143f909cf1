// The JSON layer of the configuration: AppConfig::UnmarshalJSON on arbitrary
// text, starting from the built-in defaults.
//
// Property: a failed decode leaves the record as it was.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "config/config.hpp"

namespace {

// The plain settings, enough to see a half-applied decode.
struct Snapshot {
  std::string mode, host, sock, storage_type, file, db_host, database, user, password, ssl_mode, ca_file;
  std::int64_t port = 0, db_port = 0;
  bool has_key = false;

  explicit Snapshot(const config::AppConfig& c)
      : mode(c.ServerMode.Text()),
        host(c.Host),
        sock(c.SockPath),
        storage_type(c.StorageType),
        file(c.StorageConfig->File),
        db_host(c.StorageConfig->Host),
        database(c.StorageConfig->Database),
        user(c.StorageConfig->User),
        password(c.StorageConfig->Password),
        ssl_mode(c.StorageConfig->SSL.Mode),
        ca_file(c.StorageConfig->SSL.CaFile),
        port(c.Port),
        db_port(c.StorageConfig->Port),
        has_key(c.CryptoKey.has_value()) {}

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::AppConfig c;
  const Snapshot before(c);
  const errors::Status status = c.UnmarshalJSON(fuzz::Text(data, size));
  if (!status) fuzz::Check(Snapshot(c) == before, "a failed decode leaves the record unchanged");
  return 0;
}
