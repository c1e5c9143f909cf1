/*
 * Builds the table of settings and derives from a row the environment variable names that can set
 * it. The small parse, check and text functions at the top are handed to the row builders of
 * settings_kinds.hpp, together with a pointer to the record field each row fills. BuildTable
 * collects the rows, Settings runs it once and hands out a view of the result, and VariableNames
 * climbs from a row's scope to the application record through ParentScope and RecordField.
 */
#include "config/settings.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/settings_kinds.hpp"
#include "http/forwarded.hpp"

namespace config {

namespace {

// Octal digits only (a leading 0 is allowed, no sign, no prefix, no space),
// at most 0777: the permission bits, without set-user-ID, set-group-ID or
// sticky bits.
errors::Result<unsigned> ParseSockMode(std::string_view value) {
  unsigned mode = 0;
  // The empty text has to fail here, since the loop would not run and would leave it as mode 0.
  bool ok = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '7') {
      ok = false;
      break;
    }
    // Appends one octal digit: for 0660 the value goes 0, 6, 54, 432, and 432 is octal 660.
    mode = mode * 8 + static_cast<unsigned>(c - '0');
    // Tested after each digit rather than once at the end, so the value never exceeds 511 * 8 + 7
    // = 4095 and cannot overflow, however long the text is. 1000 stops here at 512, while 0000660
    // passes because leading zeros add nothing.
    if (mode > 0777) {
      ok = false;
      break;
    }
  }
  if (ok) return mode;
  // The sentinel goes in for callers that match on it, and its text opens the message, so
  // rewording the sentinel also changes what the operator reads.
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidSockMode), "{} {}: want octal digits from 0 to 0777",
                                    ErrInvalidSockMode.text, errors::Quote(value)));
}

// Pads to four digits, so the number 7 becomes 0007. ParseSockMode reads the result back to the
// same number for any mode it can return.
std::string SockModeText(const unsigned& mode) { return fmt::format("{:04o}", mode); }

// "delete" or "wal", exactly.
errors::Result<std::string> ParseJournalMode(std::string_view value) {
  if (value == "delete" || value == "wal") return std::string(value);
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidJournalMode), "{} {}: want \"delete\" or \"wal\"",
                                    ErrInvalidJournalMode.text, errors::Quote(value)));
}

// The text form of settings whose field already is the text, such as the journal mode; it fills
// the place where SockModeText stands for the socket mode.
std::string Identity(const std::string& text) { return text; }

// "strict" or "tolerant", exactly.
errors::Result<std::string> ParseBackendsStartup(std::string_view value) {
  if (value == kStrictStartup || value == kTolerantStartup) return std::string(value);
  // Carries no sentinel, unlike the socket and journal mode errors, so this failure can be told
  // apart only by its text.
  return errors::Fail(
      errors::Errorf("invalid backends.startup {}: want \"strict\" or \"tolerant\"", errors::Quote(value)));
}

errors::Result<ListeningMode> ParseListeningMode(std::string_view value) {
  // This check comes before the ListeningMode is built; when it fails, its error is returned from
  // here and no mode is made.
  ERR_TRY(kinds::CheckNoNul(value));
  return ListeningMode(std::string(value));
}

std::string ListeningModeText(const ListeningMode& mode) { return mode.Text(); }

// Each entry as http::TrustedProxies reads it.
errors::Status CheckTrustedProxies(std::span<const std::string> entries) {
  // A trial parse: the parsed proxies are dropped and only success or the error leaves this
  // function. The record keeps the entries as strings.
  auto parsed = http::TrustedProxies::Parse(entries);
  if (!parsed) return errors::Fail(std::move(parsed).error());
  return errors::Ok();
}

// Copies the name, because LogFormatName returns a view while the text functions in this table
// return an owning string.
std::string LogFormatText(const config::LogFormat& format) { return std::string(LogFormatName(format)); }

// The table. Its order is the order in which the environment passes read the
// settings (and so which error a pass reports first) and the order of the
// documentation tables; the rows of the storage and TLS records stay
// together, and the passes read each record where its first row stands.
std::vector<Setting> BuildTable() {
  using A = AppConfig;
  using S = StorageConfig;
  using T = SSLStorageConfig;
  using L = LoginConfig;
  using M = MetricsConfig;
  namespace k = kinds;
  // Each row joins its names to a member pointer, and the pointer's class (A, S, T, L or M) tells
  // which record holds the field, so no row spells out a scope. Names holds string views, so the
  // texts must outlive the table: literals do, whereas a string built here would leave them
  // dangling.
  std::vector<Setting> t;
  t.push_back(k::LogLevel({.json = "log.level",
                           .field = "LogLevel",
                           .tag = "LOG_LEVEL",
                           .help = "Log level (debug, info, warn, error, dpanic, panic, fatal)",
                           .example = "debug"},
                          &A::LogLevel));
  // A Parsed row gives, after the field, the type name for environment errors, then the conversion
  // from text and the one back to text. The two must agree, or the example would not come back as
  // it was written.
  t.push_back(k::Parsed<A, config::LogFormat>({.json = "log.format",
                                               .field = "LogFormat",
                                               .tag = "LOG_FORMAT",
                                               .help = "Log line format (`console` or `json`, any letter case)",
                                               .example = "json"},
                                              &A::LogFormat, "LogFormat", ParseLogFormat, LogFormatText));
  t.push_back(k::Parsed<A, ListeningMode>({.json = "server.mode",
                                           .field = "ServerMode",
                                           .tag = "SERVER_MODE",
                                           .help = "Listening mode (`net` or `unix`)",
                                           .example = "unix"},
                                          &A::ServerMode, "ListeningMode", ParseListeningMode, ListeningModeText));
  t.push_back(k::Text(
      {.json = "server.host", .field = "Host", .tag = "SERVER_HOST", .help = "Listen host", .example = "127.0.0.1"},
      &A::Host));
  t.push_back(k::Int64({.json = "server.port",
                        .field = "Port",
                        .tag = "SERVER_PORT",
                        .help = "Listen port (integer)",
                        .example = "8080"},
                       &A::Port));
  t.push_back(k::Text({.json = "server.sock",
                       .field = "SockPath",
                       .tag = "SERVER_SOCK",
                       .help = "Unix socket path",
                       .example = "/run/hearthbraidgate/http.sock"},
                      &A::SockPath));
  // The field is an unsigned number but the type name is string: the operator writes text, and
  // ParseSockMode reads its digits as octal, not decimal.
  t.push_back(k::Parsed<A, unsigned>({.json = "server.sock_mode",
                                      .field = "SockMode",
                                      .tag = "SERVER_SOCK_MODE",
                                      .help = "Unix socket permission bits (octal text, `0` to `0777`)",
                                      .example = "0660"},
                                     &A::SockMode, "string", ParseSockMode, SockModeText));
  t.push_back(k::StringList({.json = "server.trusted_proxies",
                             .field = "TrustedProxies",
                             .tag = "SERVER_TRUSTED_PROXIES",
                             .help = "Reverse proxies whose `X-Forwarded-For`, `Forwarded` and `X-Forwarded-Proto` "
                                     "name the client: addresses, CIDR ranges, `unix` for Unix-socket peers (file: an "
                                     "array of strings; environment: comma-separated); empty: none",
                             .example = "unix,10.0.0.0/8,2001:db8::/32"},
                            &A::TrustedProxies, CheckTrustedProxies));
  // Held by the application record despite its storage prefix, so its names are just
  // HEARTHBRAIDGATE_STORAGE_TYPE and STORAGE_TYPE, without the record-based ones that the storage
  // rows below also have.
  t.push_back(k::Text({.json = "storage.type",
                       .field = "StorageType",
                       .tag = "STORAGE_TYPE",
                       .help = "Storage (`memory`, `sqlite`, or `postgres`: both stores on PostgreSQL)",
                       .example = "sqlite"},
                      &A::StorageType));
  // The first row of the storage record, so its place fixes when the passes read that whole
  // record, including the journal mode further down.
  t.push_back(k::Text({.json = "storage.path",
                       .field = "File",
                       .tag = "STORAGE_PATH",
                       .help = "SQLite database file",
                       .example = "/var/lib/hearthbraidgate/hearthbraidgate.db"},
                      &S::File));
  t.push_back(k::Text({.json = "storage.host",
                       .field = "Host",
                       .tag = "STORAGE_HOST",
                       .help = "Database host",
                       .example = "db.internal"},
                      &S::Host));
  t.push_back(k::Int64({.json = "storage.port",
                        .field = "Port",
                        .tag = "STORAGE_PORT",
                        .help = "Database port (integer)",
                        .example = "5432"},
                       &S::Port));
  t.push_back(k::Text({.json = "storage.database",
                       .field = "Database",
                       .tag = "STORAGE_DATABASE",
                       .help = "Database name",
                       .example = "sso"},
                      &S::Database));
  t.push_back(k::Text(
      {.json = "storage.user", .field = "User", .tag = "STORAGE_USER", .help = "Database user", .example = "sso"},
      &S::User));
  // As a secret, the value has no text form to show and must not appear in errors; default_doc
  // supplies what the tables print as the default.
  t.push_back(k::Text({.json = "storage.password",
                       .field = "Password",
                       .tag = "STORAGE_PASSWORD",
                       .help = "Database password",
                       .example = "correct horse battery staple",
                       .default_doc = "empty",
                       .secret = true},
                      &S::Password));
  // The first row of the TLS record, which lies inside the storage record; its rows therefore have
  // two record-based names, one for each level.
  t.push_back(k::Text({.json = "storage.ssl.mode",
                       .field = "Mode",
                       .tag = "STORAGE_SSL_MODE",
                       .help = "Database TLS mode (PostgreSQL: `disable`, `allow`, `prefer`, `require`, `verify-ca`, "
                               "`verify-full`)",
                       .example = "verify-full"},
                      &T::Mode));
  t.push_back(k::Text({.json = "storage.ssl.ca_file",
                       .field = "CaFile",
                       .tag = "STORAGE_SSL_CA_FILE",
                       .help = "Database TLS CA file",
                       .example = "/etc/ssl/certs/db-ca.pem"},
                      &T::CaFile));
  // Stands after the TLS rows but belongs to the storage record, as S::JournalMode shows.
  t.push_back(
      k::Parsed<S, std::string>({.json = "storage.journal_mode",
                                 .field = "JournalMode",
                                 .tag = "STORAGE_JOURNAL_MODE",
                                 .help = "SQLite journal (`delete`: the rollback journal; `wal`: a write-ahead log)",
                                 .example = "wal"},
                                &S::JournalMode, "string", ParseJournalMode, Identity));
  // Without a JSON path the file cannot set this, and without a tag there is no bare name: the one
  // variable is HEARTHBRAIDGATE_ISSUER, made from the field name. StaticDir works the same way, as
  // HEARTHBRAIDGATE_STATICDIR.
  t.push_back(k::Text({.field = "Issuer", .help = "Issuer URL of this provider", .example = "https://sso.example.org"},
                      &A::Issuer));
  t.push_back(k::Text({.field = "StaticDir",
                       .help = "Directory of `templates/` and `static/`",
                       .example = "/usr/share/hearthbraidgate/"},
                      &A::StaticDir));
  // The key may be absent, and then there is no value to show, so default_doc describes what
  // happens instead.
  t.push_back(k::Key({.json = "crypto.key",
                      .field = "CryptoKey",
                      .tag = "CRYPTO_KEY",
                      .help = "32-byte symmetric key for opaque tokens: 64 hex digits, or base64 (standard or "
                              "URL-safe, padding optional)",
                      .example = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                      .default_doc = "none: `serve` draws a random key per process and warns"},
                     &A::CryptoKey));
  t.push_back(k::Bool({.json = "login.complete",
                       .field = "LoginComplete",
                       .tag = "LOGIN_COMPLETE",
                       .help = "Finish logins: `/callback`, our codes and tokens (boolean: `1 t T TRUE true True 0 f F "
                               "FALSE false False`)",
                       .example = "true"},
                      &L::Complete));
  // The extra argument is this setting's own check of the text; rows such as storage.user pass
  // none.
  t.push_back(k::Text({.json = "login.upstream_scopes",
                       .field = "LoginUpstreamScopes",
                       .tag = "LOGIN_UPSTREAM_SCOPES",
                       .help = "Scopes asked of every backend (space-separated, must include `openid`)",
                       .example = "openid email"},
                      &L::UpstreamScopes, ValidateUpstreamScopes));
  // The example 30m is 1800 seconds, inside the range of 60 to 86400. The help text repeats the
  // bounds in words, so a change to the constants needs the same change there, as in the other
  // bounded rows.
  t.push_back(k::Duration({.json = "login.access_token_ttl",
                           .field = "LoginAccessTokenTTL",
                           .tag = "LOGIN_ACCESS_TOKEN_TTL",
                           .help = "Access-token lifetime (seconds, or a number with `s`, `m`, `h`, `d`; 1 minute "
                                   "to 1 day)",
                           .example = "30m"},
                          &L::AccessTokenTTL, kMinAccessTokenTTL, kMaxAccessTokenTTL));
  // 7d is 604800 seconds, between the bounds of 3600 and 315360000 (3650 days).
  t.push_back(k::Duration({.json = "login.key_rotation",
                           .field = "LoginKeyRotation",
                           .tag = "LOGIN_KEY_ROTATION",
                           .help = "Signing-key rotation (same form; 1 hour to 10 years)",
                           .example = "7d"},
                          &L::KeyRotation, kMinKeyRotation, kMaxKeyRotation));
  // Both session lifetimes use the same pair of bounds, 60 to 31536000 seconds, so changing those
  // constants affects this row and the next.
  t.push_back(k::Duration({.json = "login.session_idle",
                           .field = "LoginSessionIdle",
                           .tag = "LOGIN_SESSION_IDLE",
                           .help = "A session at this provider ends when unused this long (same form; 1 minute to "
                                   "365 days)",
                           .example = "2h"},
                          &L::SessionIdle, kMinSessionLifetime, kMaxSessionLifetime));
  t.push_back(k::Duration({.json = "login.session_max",
                           .field = "LoginSessionMax",
                           .tag = "LOGIN_SESSION_MAX",
                           .help = "A session at this provider ends this long after its login at the latest (same "
                                   "form; 1 minute to 365 days)",
                           .example = "7d"},
                          &L::SessionMax, kMinSessionLifetime, kMaxSessionLifetime));
  t.push_back(k::Int64({.json = "login.backend_concurrency",
                        .field = "LoginBackendConcurrency",
                        .tag = "LOGIN_BACKEND_CONCURRENCY",
                        .help = "Code exchanges in flight per backend; beyond it a login ends at once with "
                                "`temporarily_unavailable` (integer, 1 to 10,000)",
                        .example = "8"},
                       &L::BackendConcurrency, Bounds{.min = kMinBackendConcurrency, .max = kMaxBackendConcurrency}));
  // The validator accepts the empty text, which is how a variable can switch off a listener that
  // the file sets.
  t.push_back(k::Text({.json = "metrics.listen",
                       .field = "MetricsListen",
                       .tag = "METRICS_LISTEN",
                       .help = "Prometheus metrics listener, `host:port`; empty: none",
                       .example = "127.0.0.1:9464"},
                      &M::Listen, ValidateMetricsListen));
  t.push_back(k::Parsed<A, std::string>(
      {.json = "backends.startup",
       .field = "BackendsStartup",
       .tag = "BACKENDS_STARTUP",
       .help = "Backends whose discovery fails at start (`strict`: the start fails; `tolerant`: logged, retried in "
               "the background, `temporarily_unavailable` meanwhile)",
       .example = "tolerant"},
      &A::BackendsStartup, "string", ParseBackendsStartup, Identity));
  return t;
}

// Changes ASCII letters only, independent of the locale, and inserts no separators: StorageConfig
// becomes STORAGECONFIG, not STORAGE_CONFIG.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::span<const Setting> Settings() {
  // Initialised on the first call and const from then on, so the returned span and pointers to its
  // rows stay valid across later calls.
  static const std::vector<Setting> table = BuildTable();
  return table;
}

// Gives kApp for kApp too, so a loop that climbs the scopes has to stop there itself. A new scope
// nested in another record needs its own case here, or it would count as a direct child of the
// application record.
Scope ParentScope(Scope scope) { return scope == Scope::kSSL ? Scope::kStorage : Scope::kApp; }

std::string_view RecordField(Scope scope) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new scope. kApp leaves the switch and gives the empty text.
  switch (scope) {
    case Scope::kStorage:
      return "StorageConfig";
    case Scope::kSSL:
      return "SSL";
    case Scope::kApp:
      break;
  }
  return "";
}

std::vector<std::string> VariableNames(const Setting& setting) {
  // A row without a tag falls back to its field name, which then appears only behind a prefix.
  const std::string key = setting.tag.empty() ? Upper(setting.field) : std::string(setting.tag);
  std::vector<std::string> names;
  names.push_back(fmt::format("{}_{}", kEnvironmentPrefix, key));
  // The order of insertion is the order of strength, so the bare tag has to follow the prefixed
  // name and precede the names added by the loop.
  if (!setting.tag.empty()) names.push_back(key);
  // The earlier passes read the record inside its parents, each adding the
  // field that holds it to the name.
  std::string path;
  // For storage.ssl.mode the first round makes the path SSL_ and adds
  // HEARTHBRAIDGATE_SSL_STORAGE_SSL_MODE; the second makes it STORAGECONFIG_SSL_ and adds
  // HEARTHBRAIDGATE_STORAGECONFIG_SSL_STORAGE_SSL_MODE. An application setting skips the loop.
  for (Scope scope = setting.scope; scope != Scope::kApp; scope = ParentScope(scope)) {
    // The outer record goes in front because the walk runs from the inside out. The path keeps its
    // trailing underscore, which is why the format below puts none between path and key.
    path = Upper(RecordField(scope)) + "_" + path;
    names.push_back(fmt::format("{}_{}{}", kEnvironmentPrefix, path, key));
  }
  return names;
}

}  // namespace config
