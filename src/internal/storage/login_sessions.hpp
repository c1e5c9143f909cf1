#pragma once

// The completed login's sessions at our origin: the cookie a browser gets
// when a login finishes, and the row behind it (db::login::SessionDB).
//
// The cookie's value is 32 random bytes (base64url); only its SHA-256 is
// stored, so a copy of the database signs nobody in. The cookie is HttpOnly,
// SameSite=Lax, Path=/, Secure under the flow cookie's rule
// (LoginSecrets::SecureCookie), and lasts as long as the session's absolute
// lifetime. A browser holds one session: a new login replaces it.
//
// Thread-safety: immutable once built; every member is safe for concurrent
// use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/request.hpp"
#include "internal/db/login/sessions.hpp"
#include "internal/storage/login.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {

// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "hbg_session";

// Who signed in, as a new session records it.
struct SessionStart {
  std::string subject;
  uuid::UUID backend_id;
  std::int64_t auth_time = 0;
  std::string acr;           // empty when the backend's ID token gave none
  std::string amr;           // space-separated; empty when none
  uuid::UUID login_id = {};  // the login that left the session; nil: none
};

// A new session: its row's ID (the ID tokens' sid) and the Set-Cookie value
// that hands its cookie to the browser.
struct StartedSession {
  std::string id;
  std::string set_cookie;
};

class LoginSessions {
 public:
  // `db` is never null; `secrets` outlives this object.
  LoginSessions(std::shared_ptr<const db::login::SessionDB> db, const LoginSecrets& secrets);

  // Starts a session for `start` at `now`, replacing the one the browser of
  // `r` holds (its row deleted in the same write), and names it in the
  // login `start.login_id` (the ID tokens' sid). Errors: the random
  // source's (in oidc::op's AbortRequest chain), or the store's.
  [[nodiscard]] errors::Result<StartedSession> Start(const context::Context& ctx, const http::Request& r,
                                                     const SessionStart& start, std::int64_t now) const;
  // The live session of the browser of `r` at `now`; nullopt when it has
  // none (no cookie, unknown, or past a lifetime). Errors: the store's.
  [[nodiscard]] errors::Result<std::optional<db::login::Session>> Live(const context::Context& ctx,
                                                                       const http::Request& r, std::int64_t now) const;
  // The same for the values of the browser's session cookies.
  [[nodiscard]] errors::Result<std::optional<db::login::Session>> Live(const context::Context& ctx,
                                                                       const std::vector<std::string>& values,
                                                                       std::int64_t now) const;
  // Records a use of the session at `now`.
  [[nodiscard]] errors::Status Touch(const context::Context& ctx, const db::login::Session& session,
                                     std::int64_t now) const;
  // Ends the session whose cookie has the value `value`, if any.
  [[nodiscard]] errors::Status EndCookie(const context::Context& ctx, std::string_view value) const;
  // Ends the session of the browser of `r`, if it has one.
  [[nodiscard]] errors::Status End(const context::Context& ctx, const http::Request& r) const;
  // Deletes up to `limit` sessions past a lifetime at `now`; the number.
  [[nodiscard]] errors::Result<std::int64_t> Purge(const context::Context& ctx, std::int64_t now, int limit) const;

  // The Set-Cookie value that removes the cookie.
  [[nodiscard]] std::string ClearCookie(const context::Context& ctx) const;

 private:
  [[nodiscard]] std::string Attributes(const context::Context& ctx) const;

  std::shared_ptr<const db::login::SessionDB> db_;
  const LoginSecrets* secrets_;
};

}  // namespace internal::storage
