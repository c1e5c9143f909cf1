#pragma once

// The pieces of the completed login that belong to neither the provider nor
// a backend: the secrets of a login in progress (the state, nonce and PKCE
// verifier sent to the backend), the flow cookie that binds the login to the
// browser that started it, and our subject for a user of a backend.
//
// The flow cookie's value is HMAC-SHA256 under the crypto key of the login's
// state, so the server can set it again without keeping it; only its SHA-256
// is stored. Its name carries a digest of the state, so that one browser can
// run several logins at once (two tabs).
//
// Thread-safety: immutable once built; every member is safe for concurrent
// use.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/request.hpp"
#include "internal/model/login.hpp"
#include "oidc/op/auth_request.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {

// How long a started login may take before it expires.
inline constexpr std::chrono::seconds kLoginLifetime{600};
// How long our authorisation code is valid.
inline constexpr std::chrono::seconds kCodeLifetime{60};

// The settings the completed login runs with.
struct LoginSettings {
  std::string crypto_key;       // 32 bytes
  std::string issuer;           // this provider's issuer
  std::string redirect_uri;     // <issuer>/callback: the backends send users back there
  std::string upstream_scopes;  // sent to every backend, space-separated
  std::chrono::seconds access_token_ttl{3600};
  std::chrono::seconds key_rotation{90LL * 24 * 3600};
  std::chrono::seconds session_idle{8 * 3600};  // a session ends unused this long
  std::chrono::seconds session_max{24 * 3600};  // and this long after its login at the latest
};

// The values of the cookies named `name` that `r` carries, in the order
// sent.
[[nodiscard]] std::vector<std::string> CookiesNamed(const http::Request& r, std::string_view name);

class LoginSecrets {
 public:
  explicit LoginSecrets(LoginSettings settings);

  [[nodiscard]] const LoginSettings& Settings() const { return settings_; }

  // A new login for `request` (fresh state, nonce and verifier, the cookie's
  // digest, expiry `now` + kLoginLifetime). Fails, in the oidc::op
  // AbortRequest chain, only when the random source does.
  [[nodiscard]] errors::Result<model::LoginRequest> NewLogin(const oidc::op::ParsedAuthRequest& request,
                                                             std::int64_t now) const;

  // The Set-Cookie value that gives the browser the login's cookie, and the
  // one that removes it again. The cookie is Secure when the issuer is https,
  // and also when `ctx` is that of a request through a trusted proxy whose
  // client came over https (http::ForwardedClientOf); a proxy saying "http"
  // never takes Secure away from an https issuer, whose address the browser
  // is sent to.
  [[nodiscard]] std::string SetCookie(std::string_view state) const;
  [[nodiscard]] std::string SetCookie(std::string_view state, const context::Context& ctx) const;
  [[nodiscard]] std::string ClearCookie(std::string_view state) const;
  // Whether a cookie set in answer to a request with `ctx` is Secure: the
  // flow cookie's rule above, for every cookie of the login.
  [[nodiscard]] bool SecureCookie(const context::Context& ctx) const;
  // Whether `r` carries the cookie of the login `login` (compared in
  // constant time against the stored digest).
  [[nodiscard]] bool HasCookie(const http::Request& r, const model::LoginRequest& login) const;

  // Our subject for the backend's subject: base64url (no padding) of
  // SHA-256(backend ID's 16 bytes || backend subject).
  [[nodiscard]] static std::string Subject(const uuid::UUID& backend_id, std::string_view backend_subject);
  // base64url SHA-256 of `value`.
  [[nodiscard]] static std::string Digest(std::string_view value);

 private:
  [[nodiscard]] std::string CookieName(std::string_view state) const;
  [[nodiscard]] std::string CookieValue(std::string_view state) const;

  LoginSettings settings_;
  std::string cookie_attributes_;  // "; Path=...; HttpOnly; SameSite=Lax[; Secure]"
};

}  // namespace internal::storage
