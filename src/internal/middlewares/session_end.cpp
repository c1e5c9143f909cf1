/*
 * Hands the storage layer what it needs to end a browser session, by way of the request context,
 * then runs the wrapped handler. Both entry points call Intercept first, because the wrapped
 * handler can only find the record if the context holds it beforehand.
 */
#include "internal/middlewares/session_end.hpp"

#include <memory>
#include <string>
#include <utility>

#include "internal/storage/ending_session.hpp"
#include "internal/storage/login.hpp"
#include "internal/storage/login_sessions.hpp"

namespace internal::middlewares {
namespace {

// The provider's end-session route (oidc::op::kEndSessionEndpoint, at the
// root).
constexpr std::string_view kEndSessionPath = "/end_session";

}  // namespace

void SessionEndMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  Intercept(w, r);
  h_->ServeHTTP(w, r);
}

http::Task SessionEndMiddleware::ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) {
  Intercept(w, r);
  co_await h_->ServeHTTPAsync(w, r);
}

void SessionEndMiddleware::Intercept(http::ResponseWriter& w, http::Request& r) {
  // The match is exact: "/end_session/" passes through without a record.
  if (r.url.path != kEndSessionPath) return;
  auto ending = std::make_shared<storage::EndingSession>();
  ending->session_cookies = storage::CookiesNamed(r, storage::kSessionCookie);
  // Non-owning pointer into the writer, so the record must not be used once `w` is gone.
  ending->answer = &w.Header();
  r.SetContext(r.Context().WithValue(std::string(storage::kEndingSessionKey), std::move(ending)));
}

http::HandlerPtr WithSessionEndMiddleware(http::HandlerPtr next) {
  return std::make_shared<SessionEndMiddleware>(std::move(next));
}

}  // namespace internal::middlewares
