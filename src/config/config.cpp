/*
 * Builds one settings record in layers, each writing over the one before. New starts from the
 * defaults, hands the file's text to UnmarshalJSON, then runs the environment passes over field
 * tables that bind variable names to members by reference. Both layers use the same parsers for
 * socket modes, durations and keys, so a value obeys one rule whichever way it arrives. The first
 * failure is returned as an error value, and New's caller gets no half-built record.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/json_layer.hpp"

namespace config {

namespace {

constexpr std::string_view kPrefix = "HEARTHBRAIDGATE";

// "open /x: permission denied": the operation, the path and the system's text,
// carrying errno for callers that test it.
errors::Error SystemError(std::string_view op, std::string_view path, int code) {
  return errors::FromErrno(fmt::format("{} {}", op, path), code);
}

// The whole file, or nullopt when it does not exist.
errors::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  // c_str() would end at the first NUL and open a different, shorter path, so such a path is
  // refused before the system sees it.
  if (path.find('\0') != std::string::npos) return errors::Fail(SystemError("open", path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // Only ENOENT counts as "no file". Other failures, such as a denied permission, are errors, so
    // an existing but unreadable file is not silently replaced by defaults.
    if (code == ENOENT) return std::optional<std::string>();
    return errors::Fail(SystemError("open", path, code));
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    // A directory can be opened read-only on POSIX systems, so it is this read that rejects it.
    // Short reads are fine: the loop appends whatever arrived and stops at the zero that marks the
    // end.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Saved first because the close below may overwrite errno. An interrupted read (EINTR) is
      // simply tried again, and what was already gathered is kept.
      const int code = errno;
      if (code == EINTR) continue;
      ::close(fd);
      return errors::Fail(SystemError("read", path, code));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file gives an engaged optional holding an empty string, which New still parses. Only
  // a missing file gives nullopt.
  return std::optional<std::string>(std::move(data));
}

inline constexpr errors::Sentinel ErrNulByte{"contains a NUL byte"};

// A NUL byte would silently cut the text short at every C interface a setting
// reaches (getaddrinfo, open, bind), so no text setting may hold one.
errors::Status CheckNoNul(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return errors::Fail(errors::Error(ErrNulByte));
  return errors::Ok();
}

// As envload::Text, refusing a value with a NUL byte.
envload::Field Text(std::string name, std::string tag, std::string& dest) {
  // The lambda keeps a reference to dest, so the field must not outlive the record it fills. The
  // check comes before the assignment, so a refused value leaves the earlier layer's text in
  // place.
  return envload::Custom(std::move(name), std::move(tag), "string", [&dest](std::string_view value) -> errors::Status {
    ERR_TRY(CheckNoNul(value));
    dest = std::string(value);
    return errors::Ok();
  });
}

std::vector<envload::Field> SSLFields(SSLStorageConfig& ssl) {
  std::vector<envload::Field> fields;
  fields.push_back(Text("Mode", "STORAGE_SSL_MODE", ssl.Mode));
  fields.push_back(Text("CaFile", "STORAGE_SSL_CA_FILE", ssl.CaFile));
  return fields;
}

// "delete" or "wal", exactly.
errors::Status ValidateSSLMode(std::string_view value) {
  for (const std::string_view mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
    if (value == mode) return errors::Ok();
  }
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidSSLMode),
                                    "{} {}: want one of disable, allow, prefer, require, verify-ca, verify-full",
                                    ErrInvalidSSLMode.text, errors::Quote(value)));
}

errors::Status ValidateJournalMode(std::string_view value) {
  if (value == "delete" || value == "wal") return errors::Ok();
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidJournalMode), "{} {}: want \"delete\" or \"wal\"",
                                    ErrInvalidJournalMode.text, errors::Quote(value)));
}

// Octal digits only (a leading 0 is allowed, no sign, no prefix, no space),
// at most 0777: the permission bits, without set-user-ID, set-group-ID or
// sticky bits.
errors::Result<unsigned> ParseSockMode(std::string_view value) {
  unsigned mode = 0;
  // Empty text never enters the loop, so it has to be refused here.
  bool ok = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '7') {
      ok = false;
      break;
    }
    // Shifts in one octal digit at a time: "660" goes 6, 54, 432, which is 0660.
    mode = mode * 8 + static_cast<unsigned>(c - '0');
    // Testing after each digit also rules out overflow: mode is at most 511 before a step, so it
    // reaches at most 4095 within one. "1000" gives 1, 8, 64, 512 and is refused at the last
    // digit, while extra leading zeros do no harm.
    if (mode > 0777) {
      ok = false;
      break;
    }
  }
  if (ok) return mode;
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidSockMode), "{} {}: want octal digits from 0 to 0777",
                                    ErrInvalidSockMode.text, errors::Quote(value)));
}

// Pads to four octal digits, so 0660 gives "0660" and 0 gives "0000". ParseSockMode must accept
// this text for modes up to 0777, because UnmarshalJSON sends the current mode through both
// functions.
std::string SockModeText(unsigned mode) { return fmt::format("{:04o}", mode); }

// Used twice by New: nested inside AppFields for the first environment pass, and alone for the
// second. A setting added here therefore joins both passes. The fields refer to the given storage
// record, which must stay alive while they are in use.
std::vector<envload::Field> StorageFields(StorageConfig& storage) {
  std::vector<envload::Field> fields;
  fields.push_back(Text("File", "STORAGE_PATH", storage.File));
  fields.push_back(Text("Host", "STORAGE_HOST", storage.Host));
  fields.push_back(envload::Int64("Port", "STORAGE_PORT", storage.Port));
  fields.push_back(Text("Database", "STORAGE_DATABASE", storage.Database));
  fields.push_back(Text("User", "STORAGE_USER", storage.User));
  fields.push_back(Text("Password", "STORAGE_PASSWORD", storage.Password).Secret());
  fields.push_back(envload::Record("SSL", "", SSLFields(storage.SSL)));
  fields.push_back(envload::Custom("JournalMode", "STORAGE_JOURNAL_MODE", "string",
                                   [&storage](std::string_view value) -> errors::Status {
                                     // Validated before it is stored, as UnmarshalJSON does for
                                     // the file's value, so the record does not take up an unknown
                                     // journal mode from either layer.
                                     ERR_TRY(ValidateJournalMode(value));
                                     storage.JournalMode = std::string(value);
                                     return errors::Ok();
                                   }));
  return fields;
}

std::vector<envload::Field> AppFields(AppConfig& cfg) {
  std::vector<envload::Field> fields;
  // An unknown level in the environment is an error and stops loading, unlike in the JSON layer,
  // where UnmarshalJSON falls back to info.
  fields.push_back(envload::Custom("LogLevel", "LOG_LEVEL", "Level", [&cfg](std::string_view value) -> errors::Status {
    auto level = ParseLevel(value);
    if (!level) return errors::Fail(std::move(level).error());
    cfg.LogLevel.Set(*level);
    return errors::Ok();
  }));
  fields.push_back(
      envload::Custom("LogFormat", "LOG_FORMAT", "LogFormat", [&cfg](std::string_view value) -> errors::Status {
        auto format = ParseLogFormat(value);
        if (!format) return errors::Fail(std::move(format).error());
        cfg.LogFormat = *format;
        return errors::Ok();
      }));
  fields.push_back(
      envload::Custom("ServerMode", "SERVER_MODE", "ListeningMode", [&cfg](std::string_view value) -> errors::Status {
        ERR_TRY(CheckNoNul(value));
        cfg.ServerMode = ListeningMode(std::string(value));
        return errors::Ok();
      }));
  fields.push_back(Text("Host", "SERVER_HOST", cfg.Host));
  fields.push_back(envload::Int64("Port", "SERVER_PORT", cfg.Port));
  fields.push_back(Text("SockPath", "SERVER_SOCK", cfg.SockPath));
  fields.push_back(
      envload::Custom("SockMode", "SERVER_SOCK_MODE", "string", [&cfg](std::string_view value) -> errors::Status {
        auto mode = ParseSockMode(value);
        if (!mode) return errors::Fail(std::move(mode).error());
        cfg.SockMode = *mode;
        return errors::Ok();
      }));
  fields.push_back(Text("StorageType", "STORAGE_TYPE", cfg.StorageType));
  // Dereferences the shared pointer, so the nested fields write to the storage object itself, the
  // same one the later storage and TLS passes fill.
  fields.push_back(envload::Record("StorageConfig", "", StorageFields(*cfg.StorageConfig)));
  // UnmarshalJSON carries neither this setting nor the next, so the environment is the only layer
  // that can change their defaults.
  fields.push_back(Text("Issuer", "", cfg.Issuer));
  fields.push_back(Text("StaticDir", "", cfg.StaticDir));
  fields.push_back(
      envload::Custom("CryptoKey", "CRYPTO_KEY", "32-byte key", [&cfg](std::string_view value) -> errors::Status {
        auto key = ParseCryptoKey(value);
        if (!key) return errors::Fail(std::move(key).error());
        cfg.CryptoKey = *key;
        return errors::Ok();
      }).Secret());
  // An alias for cfg.Login, not a copy. Lambdas that capture it by reference refer to that member,
  // so they stay valid after this function returns, for as long as cfg lives.
  LoginConfig& login = cfg.Login;
  fields.push_back(
      envload::Custom("LoginComplete", "LOGIN_COMPLETE", "bool", [&login](std::string_view value) -> errors::Status {
        auto parsed = ParseBool(value);
        if (!parsed) return errors::Fail(std::move(parsed).error());
        login.Complete = *parsed;
        return errors::Ok();
      }));
  fields.push_back(envload::Custom("LoginUpstreamScopes", "LOGIN_UPSTREAM_SCOPES", "string",
                                   [&login](std::string_view value) -> errors::Status {
                                     ERR_TRY(CheckNoNul(value));
                                     ERR_TRY(ValidateUpstreamScopes(value));
                                     login.UpstreamScopes = std::string(value);
                                     return errors::Ok();
                                   }));
  fields.push_back(envload::Custom("LoginAccessTokenTTL", "LOGIN_ACCESS_TOKEN_TTL", "duration",
                                   [&login](std::string_view value) -> errors::Status {
                                     // The bounds are the same constants that UnmarshalJSON passes
                                     // for the file's value. Change them in the shared constants,
                                     // not at one call, or the two layers will accept different
                                     // ranges.
                                     auto ttl = ParseDuration(value, kMinAccessTokenTTL, kMaxAccessTokenTTL);
                                     if (!ttl) return errors::Fail(std::move(ttl).error());
                                     login.AccessTokenTTL = *ttl;
                                     return errors::Ok();
                                   }));
  fields.push_back(envload::Custom("LoginKeyRotation", "LOGIN_KEY_ROTATION", "duration",
                                   [&login](std::string_view value) -> errors::Status {
                                     auto every = ParseDuration(value, kMinKeyRotation, kMaxKeyRotation);
                                     if (!every) return errors::Fail(std::move(every).error());
                                     login.KeyRotation = *every;
                                     return errors::Ok();
                                   }));
  fields.push_back(envload::Custom("MetricsListen", "METRICS_LISTEN", "string",
                                   [&cfg](std::string_view value) -> errors::Status {
                                     ERR_TRY(CheckNoNul(value));
                                     ERR_TRY(ValidateMetricsListen(value));
                                     cfg.Metrics.Listen = std::string(value);
                                     return errors::Ok();
                                   }));
  return fields;
}

}  // namespace

std::string AppConfig::RedirectURI() const { return Issuer + "/callback"; }

// Works in three stages: fill an image with the record's current values, let DecodeFile overwrite
// the members the file has, then check everything into locals before storing. A member the file
// omits thus comes back with its current value. A new setting needs a place in the first and last
// stages, and its check must come before the first store.
errors::Status AppConfig::UnmarshalJSON(std::string_view data) {
  // Inside this class the member StorageConfig hides the type of the same name, hence the config::
  // qualifier.
  const config::StorageConfig& storage = *StorageConfig;
  // Designated initializers must follow the declaration order of FileImage's members. The key and
  // the two durations start as nullopt instead of text, so an empty optional after decoding means
  // that the record's own value is kept.
  detail::FileImage image{
      .log_level = LevelName(LogLevel.Get()),
      .log_format = std::string(LogFormatName(LogFormat)),
      .server_mode = ServerMode.Text(),
      .server_host = Host,
      .server_port = Port,
      .server_sock = SockPath,
      .server_sock_mode = SockModeText(SockMode),
      .storage_type = StorageType,
      .storage_path = storage.File,
      .storage_host = storage.Host,
      .storage_port = storage.Port,
      .storage_database = storage.Database,
      .storage_user = storage.User,
      .storage_password = storage.Password,
      .storage_journal_mode = storage.JournalMode,
      .ssl_mode = storage.SSL.Mode,
      .ssl_ca_file = storage.SSL.CaFile,
      .crypto_key = std::nullopt,
      .login_complete = Login.Complete,
      .login_upstream_scopes = Login.UpstreamScopes,
      .login_access_token_ttl = std::nullopt,
      .login_key_rotation = std::nullopt,
      .metrics_listen = Metrics.Listen,
  };
  ERR_TRY(detail::DecodeFile(data, image));
  auto log_format = ParseLogFormat(image.log_format);
  if (!log_format) return errors::Fail(errors::Wrap("log.format", std::move(log_format).error()));
  // Starts from the current key, so a file without one does not erase it.
  std::optional<SymmetricKey> key = CryptoKey;
  if (image.crypto_key) {
    auto parsed = ParseCryptoKey(*image.crypto_key);
    if (!parsed) return errors::Fail(std::move(parsed).error());
    key = *parsed;
  }
  auto sock_mode = ParseSockMode(image.server_sock_mode);
  if (!sock_mode) return errors::Fail(errors::Wrap("server.sock_mode", std::move(sock_mode).error()));
  // This check also runs when the file leaves the member out, on the text copied from the record.
  // A default must therefore pass its own validator, or every file without the member would fail
  // to load. The same holds for the socket mode, the log format and the metrics listener.
  if (auto ok = ValidateJournalMode(image.storage_journal_mode); !ok) {
    return errors::Fail(errors::Wrap("storage.journal_mode", std::move(ok).error()));
  }
  // Edits a copy, because a later check, such as a bad key rotation after a good token lifetime,
  // can still fail and must leave Login as it was.
  LoginConfig login = Login;
  login.Complete = image.login_complete;
  // Scopes are validated only when the file changes them, so text the record already holds cannot
  // make an unrelated file fail.
  if (image.login_upstream_scopes != login.UpstreamScopes) {
    if (auto ok = ValidateUpstreamScopes(image.login_upstream_scopes); !ok) {
      return errors::Fail(errors::Wrap("login.upstream_scopes", std::move(ok).error()));
    }
    login.UpstreamScopes = std::move(image.login_upstream_scopes);
  }
  if (image.login_access_token_ttl) {
    auto ttl = ParseDuration(*image.login_access_token_ttl, kMinAccessTokenTTL, kMaxAccessTokenTTL);
    if (!ttl) return errors::Fail(errors::Wrap("login.access_token_ttl", std::move(ttl).error()));
    login.AccessTokenTTL = *ttl;
  }
  if (image.login_key_rotation) {
    auto every = ParseDuration(*image.login_key_rotation, kMinKeyRotation, kMaxKeyRotation);
    if (!every) return errors::Fail(errors::Wrap("login.key_rotation", std::move(every).error()));
    login.KeyRotation = *every;
  }
  if (auto ok = ValidateMetricsListen(image.metrics_listen); !ok) {
    return errors::Fail(errors::Wrap("metrics.listen", std::move(ok).error()));
  }

  // Nothing below can fail: the record changes all at once or not at all.
  LogLevel.Set(ParseLevel(image.log_level).value_or(Level::kInfo));
  LogFormat = *log_format;
  ServerMode = ListeningMode(std::move(image.server_mode));
  Host = std::move(image.server_host);
  Port = image.server_port;
  SockPath = std::move(image.server_sock);
  SockMode = *sock_mode;
  StorageType = std::move(image.storage_type);
  // The storage object is written in place and the pointer is not replaced, so copies of this
  // record that share it see the new values too.
  config::StorageConfig& out = *StorageConfig;
  out.File = std::move(image.storage_path);
  out.Host = std::move(image.storage_host);
  out.Port = image.storage_port;
  out.Database = std::move(image.storage_database);
  out.User = std::move(image.storage_user);
  out.Password = std::move(image.storage_password);
  out.JournalMode = std::move(image.storage_journal_mode);
  out.SSL.Mode = std::move(image.ssl_mode);
  out.SSL.CaFile = std::move(image.ssl_ca_file);
  CryptoKey = key;
  Login = std::move(login);
  Metrics.Listen = std::move(image.metrics_listen);
  return errors::Ok();
}

errors::Result<AppConfig> New(std::string_view path) { return New(path, envload::ProcessEnvironment()); }

errors::Result<AppConfig> New(std::string_view path, const Environment& env) {
  // Local until the end: each error return below drops it, so a caller never sees a record with
  // only some layers applied.
  AppConfig cfg;

  if (!path.empty()) {
    const std::string file(path);
    auto data = ReadFile(file);
    if (!data) {
      const errors::Error& cause = data.error();
      return errors::Fail(errors::Wrapf(cause, "failed to read config file {}: {}", errors::Quote(file), cause.Text()));
    }
    // The outer result reports read errors and the inner optional reports absence, hence the two
    // dereferences. With no file, the defaults go straight to the environment passes.
    if (*data) {
      if (auto parsed = cfg.UnmarshalJSON(**data); !parsed) {
        return errors::Fail(errors::Wrap("failed to parse config file", std::move(parsed).error()));
      }
    }
  }

  // The order of these three calls sets the precedence between variables for the same storage or
  // TLS member, since each call assigns to the same cfg and the last match stays. Each field list
  // is built afresh and used within its own statement, so its references into cfg remain valid.
  ERR_TRY(envload::Load(kPrefix, AppFields(cfg), env));
  ERR_TRY(envload::Load(kPrefix, StorageFields(*cfg.StorageConfig), env));
  ERR_TRY(envload::Load(kPrefix, SSLFields(cfg.StorageConfig->SSL), env));
  // The TLS mode only means something to PostgreSQL; checked once every
  // layer is loaded, since the type and the mode may come from different ones.
  if (cfg.StorageType == "postgres") {
    // The check depends on the exact type "postgres". With "sqlite" or "memory", an unknown TLS
    // mode is kept without complaint.
    if (auto ok = ValidateSSLMode(cfg.StorageConfig->SSL.Mode); !ok) {
      return errors::Fail(errors::Wrap("storage.ssl.mode", std::move(ok).error()));
    }
  }
  return cfg;
}

}  // namespace config
