/*
 * Runs browser sessions on top of the session store: Start creates one and builds its cookie, Live
 * finds it again from a later request, Touch records its use, and the End methods delete it. The
 * browser holds a random value while the store is given and asked for its digest only, so each
 * path from a cookie to a row goes through LoginSecrets::Digest. Idle and maximum lifetimes come
 * from the settings in LoginSecrets.
 */
#include "internal/storage/login_sessions.hpp"

#include <utility>

#include "jose/jose.hpp"
#include "oidc/op/oauth_error.hpp"
#include "oidc/op/provider/crypto.hpp"

namespace internal::storage {

// Only the address of `secrets` is kept, so it must outlive this object; the store is shared.
LoginSessions::LoginSessions(std::shared_ptr<const db::login::SessionDB> db, const LoginSecrets& secrets)
    : db_(std::move(db)), secrets_(&secrets) {}

// Built per request because Secure can depend on the proxy's report in `ctx`. Path=/ sends the
// session cookie to every route, unlike the flow cookie, which is limited to the callback path.
std::string LoginSessions::Attributes(const context::Context& ctx) const {
  return std::string("; Path=/; HttpOnly; SameSite=Lax") + (secrets_->SecureCookie(ctx) ? "; Secure" : "");
}

errors::Result<StartedSession> LoginSessions::Start(const context::Context& ctx, const http::Request& r,
                                                    const SessionStart& start, std::int64_t now) const {
  // Both random draws come before the first write, so a failing random source leaves the store and
  // the previous session as they were.
  auto bytes = oidc::op::RandomBytes(32);
  if (!bytes) return errors::Fail(oidc::op::AbortRequest(bytes.error()));
  const std::string value = jose::Base64URLEncode(*bytes);
  auto id = uuid::NewRandom();
  if (!id) return errors::Fail(oidc::op::AbortRequest(id.error()));
  const std::chrono::seconds max = secrets_->Settings().session_max;
  // The ID is drawn separately from the cookie's value, so knowing a session's ID does not give
  // its cookie. With `now` 1000 and a session_max of 86400, ExpiresAt is 87400.
  db::login::Session session{.ID = id->String(),
                             .TokenHash = LoginSecrets::Digest(value),
                             .Subject = start.subject,
                             .BackendID = start.backend_id,
                             .AuthTime = start.auth_time,
                             .ACR = start.acr,
                             .AMR = start.amr,
                             .CreatedAt = now,
                             .LastUsedAt = now,
                             .ExpiresAt = now + max.count()};
  // The browser's previous session goes with the same write; a browser
  // sending several such cookies (set by hand) keeps none of them.
  const std::vector<std::string> previous = CookiesNamed(r, kSessionCookie);
  // An empty string tells Replace that there is no previous session, and likewise no login ID in
  // the next line.
  const std::string replaced = previous.empty() ? std::string() : LoginSecrets::Digest(previous.front());
  const std::string login_id = start.login_id.IsNil() ? std::string() : start.login_id.String();
  if (auto stored = db_->Replace(ctx, session, replaced, login_id); !stored) {
    return errors::Fail(errors::Wrap("failed to start session", std::move(stored).error()));
  }
  // Starts at 1 because the first cookie's session was already handed to Replace.
  for (std::size_t i = 1; i < previous.size(); ++i) {
    if (auto ended = db_->Delete(ctx, LoginSecrets::Digest(previous[i])); !ended) {
      return errors::Fail(errors::Wrap("failed to end previous session", std::move(ended).error()));
    }
  }
  // The plain value leaves here in the cookie alone. Max-Age equals session_max, so cookie and row
  // run out together. The ID is moved out only now, after Replace has used it.
  return StartedSession{
      .id = std::move(session.ID),
      .set_cookie =
          std::string(kSessionCookie) + "=" + value + Attributes(ctx) + "; Max-Age=" + std::to_string(max.count()),
  };
}

errors::Result<std::optional<db::login::Session>> LoginSessions::Live(const context::Context& ctx,
                                                                      const http::Request& r, std::int64_t now) const {
  return Live(ctx, CookiesNamed(r, kSessionCookie), now);
}

errors::Result<std::optional<db::login::Session>> LoginSessions::Live(const context::Context& ctx,
                                                                      const std::vector<std::string>& values,
                                                                      std::int64_t now) const {
  // The first live session wins. A value without one moves on to the next, but any other error
  // stops the search, so that a store failure is not mistaken for a browser that is not logged in.
  // No cookies means an empty optional without asking the store.
  for (const std::string& value : values) {
    auto found = db_->FindLive(ctx, LoginSecrets::Digest(value), now, secrets_->Settings().session_idle);
    if (found) return std::optional<db::login::Session>(std::move(*found));
    if (!errors::Is(found.error(), db::login::ErrNoSession)) {
      return errors::Fail(errors::Wrap("failed to read session", std::move(found).error()));
    }
  }
  return std::optional<db::login::Session>();
}

errors::Status LoginSessions::Touch(const context::Context& ctx, const db::login::Session& session,
                                    std::int64_t now) const {
  // Goes by the session's ID, which the caller has from Live, as the row holds no plain cookie
  // value.
  return db_->Touch(ctx, session.ID, now);
}

errors::Status LoginSessions::EndCookie(const context::Context& ctx, std::string_view value) const {
  return db_->Delete(ctx, LoginSecrets::Digest(value));
}

errors::Status LoginSessions::End(const context::Context& ctx, const http::Request& r) const {
  // Stops at the first failure, leaving later cookies' sessions in place; a request without
  // session cookies succeeds. The cookie itself is removed separately, with ClearCookie.
  for (const std::string& value : CookiesNamed(r, kSessionCookie)) {
    if (auto ended = EndCookie(ctx, value); !ended) {
      return errors::Fail(errors::Wrap("failed to end session", std::move(ended).error()));
    }
  }
  return errors::Ok();
}

errors::Result<std::int64_t> LoginSessions::Purge(const context::Context& ctx, std::int64_t now, int limit) const {
  // Passes the same session_idle as Live does, so both apply one idle limit.
  return db_->Purge(ctx, now, secrets_->Settings().session_idle, limit);
}

std::string LoginSessions::ClearCookie(const context::Context& ctx) const {
  // Shares Attributes with Start, so that name and path match the cookie being removed.
  return std::string(kSessionCookie) + "=" + Attributes(ctx) + "; Max-Age=0";
}

}  // namespace internal::storage
