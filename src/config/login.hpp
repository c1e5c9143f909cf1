#pragma once

// The settings of the completed login (login.* in the file,
// HEARTHBRAIDGATE_LOGIN_* in the environment): whether the server finishes
// logins at all, and the lifetimes of what it issues when it does.
//
// With Complete false (the default) the server only starts logins and none of
// the other settings is used.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace config {

// Every invalid login setting carries this sentinel; the cause says which.
inline constexpr errors::Sentinel ErrInvalidLoginSetting{"invalid login setting"};

struct LoginConfig {
  bool Complete = false;                                // login.complete, LOGIN_COMPLETE
  std::string UpstreamScopes = "openid email profile";  // login.upstream_scopes, LOGIN_UPSTREAM_SCOPES
  std::chrono::seconds AccessTokenTTL{3600};            // login.access_token_ttl, LOGIN_ACCESS_TOKEN_TTL
  std::chrono::seconds KeyRotation{90LL * 24 * 3600};   // login.key_rotation, LOGIN_KEY_ROTATION
  // A session at our origin ends when unused for SessionIdle, and at the
  // latest SessionMax after its login.
  std::chrono::seconds SessionIdle{8 * 3600};  // login.session_idle, LOGIN_SESSION_IDLE
  std::chrono::seconds SessionMax{24 * 3600};  // login.session_max, LOGIN_SESSION_MAX
  // Code exchanges in flight per backend; beyond it a login ends at once.
  std::int64_t BackendConcurrency = 64;  // login.backend_concurrency, LOGIN_BACKEND_CONCURRENCY

  friend bool operator==(const LoginConfig&, const LoginConfig&) = default;
};

// Booleans as Go's strconv.ParseBool reads them: 1 t T TRUE true True, 0 f F
// FALSE false False. Error: `invalid boolean "<text>"`.
[[nodiscard]] errors::Result<bool> ParseBool(std::string_view text);

// A duration: whole seconds ("3600"), or a whole number followed by one of
// the units s, m, h, d ("90d", "1h"). Must lie within [minimum, maximum].
// Errors (each in ErrInvalidLoginSetting's chain): `invalid duration "<text>"`,
// `duration "<text>" is out of range [<min>s, <max>s]`.
[[nodiscard]] errors::Result<std::chrono::seconds> ParseDuration(std::string_view text, std::chrono::seconds minimum,
                                                                 std::chrono::seconds maximum);

// Space-separated OAuth scope tokens (RFC 6749 §3.3) that include "openid".
// Errors: `upstream scopes "<text>" must include openid`, `invalid upstream
// scopes "<text>"`.
[[nodiscard]] errors::Status ValidateUpstreamScopes(std::string_view text);

// The bounds of the two lifetimes.
inline constexpr std::chrono::seconds kMinAccessTokenTTL{60};
inline constexpr std::chrono::seconds kMaxAccessTokenTTL{24 * 3600};
inline constexpr std::chrono::seconds kMinKeyRotation{3600};
inline constexpr std::chrono::seconds kMaxKeyRotation{3650LL * 24 * 3600};
// The bounds of the session's lifetimes (both).
inline constexpr std::chrono::seconds kMinSessionLifetime{60};
inline constexpr std::chrono::seconds kMaxSessionLifetime{365LL * 24 * 3600};
// The bounds of the exchanges in flight per backend.
inline constexpr std::int64_t kMinBackendConcurrency = 1;
inline constexpr std::int64_t kMaxBackendConcurrency = 10000;

}  // namespace config
