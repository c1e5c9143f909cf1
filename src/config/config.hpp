#pragma once

// The process configuration: one AppConfig record built by New from built-in
// defaults, an optional JSON file and the environment, in that order of
// increasing strength. Built once per run, before logging starts; nothing
// changes it afterwards except the level cell, which the logger reads.
//
// Environment variables carry the prefix "HEARTHBRAIDGATE" and fall back to
// their bare tag (HEARTHBRAIDGATE_SERVER_PORT, then SERVER_PORT). They are read
// in three passes: the whole AppConfig (storage fields under
// HEARTHBRAIDGATE_STORAGECONFIG_…, TLS fields under …_STORAGECONFIG_SSL_…),
// then the storage record alone (HEARTHBRAIDGATE_STORAGE_…, TLS under
// HEARTHBRAIDGATE_SSL_…), then the TLS record alone (HEARTHBRAIDGATE_STORAGE_SSL_…).
// A later pass overwrites an earlier one; every variable found must convert.
//
// Which settings there are, their names in the file and the environment, how
// each converts and which values it accepts: the table in settings.hpp. The
// defaults are the initialisers below.
//
// Thread-safety: New is meant for the main thread before other tasks start.
// A finished AppConfig is read-only (its level cell is atomic), so concurrent
// readers are safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/crypto_key.hpp"
#include "config/level.hpp"
#include "config/log_format.hpp"
#include "config/login.hpp"
#include "config/metrics.hpp"
#include "envload/envload.hpp"
#include "errors/errors.hpp"

namespace config {

// How the server listens: any text is kept; "net" (TCP on Host:Port) and
// "unix" (Unix socket at SockPath) are the meaningful values, compared exactly.
class ListeningMode {
 public:
  ListeningMode() = default;
  explicit ListeningMode(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] const std::string& Text() const { return text_; }

  friend bool operator==(const ListeningMode&, const ListeningMode&) = default;
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  std::string text_;
};

inline constexpr std::string_view kNetMode = "net";
inline constexpr std::string_view kUnixMode = "unix";

// TLS settings of a network database server (read and kept, used by nothing).
struct SSLStorageConfig {
  std::string Mode = "disable";  // storage.ssl.mode, STORAGE_SSL_MODE
  std::string CaFile;            // storage.ssl.ca_file, STORAGE_SSL_CA_FILE
};

struct StorageConfig {
  std::string File = "./hearthbraidgate.db";  // storage.path, STORAGE_PATH: the SQLite file
  std::string Host = "127.0.0.1";             // storage.host, STORAGE_HOST
  std::int64_t Port = 5000;                   // storage.port, STORAGE_PORT
  std::string Database = "hearthbraidgate";   // storage.database, STORAGE_DATABASE
  std::string User = "hearthbraidgate";       // storage.user, STORAGE_USER
  std::string Password;                       // storage.password, STORAGE_PASSWORD
  SSLStorageConfig SSL;                       // object storage.ssl
  // storage.journal_mode, STORAGE_JOURNAL_MODE: the SQLite file's journal,
  // "delete" (the rollback journal) or "wal" (write-ahead log); anything else
  // fails loading with ErrInvalidJournalMode.
  std::string JournalMode = "delete";
};

// A journal mode other than "delete" or "wal".
inline constexpr errors::Sentinel ErrInvalidJournalMode{"invalid journal mode"};

// With storage type "postgres", a storage.ssl.mode (STORAGE_SSL_MODE) other
// than libpq's disable, allow, prefer, require, verify-ca or verify-full
// fails loading: "storage.ssl.mode: invalid ssl mode \"x\": want one of ...".
inline constexpr errors::Sentinel ErrInvalidSSLMode{"invalid ssl mode"};

// The Unix socket's permission bits (SockMode) are given as octal text
// ("0660", "660"); text that is not octal digits worth 0 to 0777 fails loading
// with this.
inline constexpr errors::Sentinel ErrInvalidSockMode{"invalid socket mode"};

// The values of backends.startup.
inline constexpr std::string_view kStrictStartup = "strict";
inline constexpr std::string_view kTolerantStartup = "tolerant";

struct AppConfig {
  // log.level, LOG_LEVEL. A fresh cell per record; copies of the record share it.
  LevelCell LogLevel;
  // log.format, LOG_FORMAT: console lines (the default) or JSON lines; other
  // text fails loading with ErrInvalidLogFormat.
  config::LogFormat LogFormat = config::LogFormat::kConsole;
  ListeningMode ServerMode{std::string(kNetMode)};  // server.mode, SERVER_MODE
  std::string Host = "0.0.0.0";                     // server.host, SERVER_HOST
  std::int64_t Port = 5000;                         // server.port, SERVER_PORT
  std::string SockPath;                             // server.sock, SERVER_SOCK
  unsigned SockMode = 0777;                         // server.sock_mode, SERVER_SOCK_MODE: see ErrInvalidSockMode
  // server.trusted_proxies, SERVER_TRUSTED_PROXIES: the reverse proxies whose
  // X-Forwarded-For / Forwarded / X-Forwarded-Proto fields name the client
  // (http::TrustedProxies entries: addresses, CIDR ranges, "unix"); other
  // entries fail loading with http::ErrInvalidTrustedProxy. Empty: nobody.
  std::vector<std::string> TrustedProxies;
  std::string StorageType = "memory";  // storage.type, STORAGE_TYPE: "memory", "sqlite" or "postgres"
  // Never null. Owned by this record (copies of the record share it).
  std::shared_ptr<config::StorageConfig> StorageConfig = std::make_shared<config::StorageConfig>();
  std::string Issuer = "http://localhost:5000";  // HEARTHBRAIDGATE_ISSUER only
  std::string StaticDir = "./";                  // HEARTHBRAIDGATE_STATICDIR only
  // crypto.key, CRYPTO_KEY. Absent unless configured. A secret: never print or log it.
  std::optional<SymmetricKey> CryptoKey;
  // login.*, LOGIN_*: the completed login (off by default).
  LoginConfig Login;
  // metrics.listen, METRICS_LISTEN: the Prometheus listener (off by default).
  MetricsConfig Metrics;
  // backends.startup, BACKENDS_STARTUP: "strict" (a backend whose discovery
  // fails ends the start) or "tolerant" (it is retried in the background).
  std::string BackendsStartup = std::string(kStrictStartup);

  // Issuer followed by "/callback" (an Issuer ending in "/" gives "//callback").
  [[nodiscard]] std::string RedirectURI() const;

  // The JSON layer: decodes a configuration file's text onto this record.
  // Members are matched by name (exact first, then ignoring ASCII letter case),
  // unknown members are ignored, null leaves a field as it was, a level text
  // that names no level gives info. Fails with the syntax error ("<what> at line
  // L, column C"), with "failed to read JSON: <type error>", with
  // ErrInvalidCryptoKey, ErrInvalidLoginSetting, ErrInvalidJournalMode,
  // ErrInvalidSockMode or http::ErrInvalidTrustedProxy; on failure the record
  // is left unchanged.
  [[nodiscard]] errors::Status UnmarshalJSON(std::string_view data);
};

// Answers the value of an environment variable, or nullopt when it is unset.
using Environment = envload::Lookup;

// Builds the record: defaults, then the JSON file at `path` (a missing file and
// the empty path are skipped silently), then the three environment passes.
// Errors: "failed to read config file {}: {}" (the quoted path and the cause;
// unreadable file or a directory), "failed to parse config file: {}" around
// the JSON layer's error, or the
// environment loader's conversion error, unwrapped. No record on error.
[[nodiscard]] errors::Result<AppConfig> New(std::string_view path);
// The same with the environment read from `env` instead of the process.
[[nodiscard]] errors::Result<AppConfig> New(std::string_view path, const Environment& env);

}  // namespace config

template <>
struct fmt::formatter<config::ListeningMode> : fmt::formatter<std::string_view> {
  auto format(const config::ListeningMode& mode, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(mode.Text(), ctx);
  }
};
