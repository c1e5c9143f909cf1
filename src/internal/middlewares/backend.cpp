#include "internal/middlewares/backend.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "http/form.hpp"
#include "internal/storage/context_keys.hpp"
#include "internal/storage/held_lookups.hpp"
#include "internal/storage/login.hpp"
#include "internal/storage/login_sessions.hpp"

namespace internal::middlewares {
namespace {

constexpr std::string_view kAuthorizePrefix = "/authorize";
constexpr std::string_view kNoBackend = "no backend id provided";

}  // namespace

void BackendFromRequestMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (Intercept(w, r)) h_->ServeHTTP(w, r);
}

http::Task BackendFromRequestMiddleware::ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) {
  if (Intercept(w, r)) co_await h_->ServeHTTPAsync(w, r);
}

bool BackendFromRequestMiddleware::Intercept(http::ResponseWriter& w, http::Request& r) {
  // A byte prefix of the raw target: the callback route and any path that
  // merely begins with these bytes are intercepted too; an absolute-form
  // target is not.
  if (!r.request_uri.starts_with(kAuthorizePrefix)) return true;
  // Parsed once: the provider reads the same parse from the request.
  auto form = http::Form(r);
  if (!form) {
    w.WriteHeader(400);
    return false;
  }
  std::string backend = (*form)->Get("connector_id");
  if (backend.empty()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    (void)w.Write(kNoBackend);
    return false;
  }
  // The context is replaced in place rather than on a copy of the request,
  // which would copy the body (up to the 10 MiB form limit) for nothing: the
  // handlers before this one have no use for the context after it returns,
  // and the server still cancels it when the request ends. The held lookups
  // let the storage adapter answer the provider's second client lookup from
  // what this request already read and wrote.
  auto held = std::make_shared<storage::HeldLookups>();
  held->session_cookies = storage::CookiesNamed(r, storage::kSessionCookie);
  r.SetContext(r.Context()
                   .WithValue(std::string(storage::kBackendNameKey), std::move(backend))
                   .WithValue(std::string(storage::kHeldLookupsKey), std::move(held)));
  return true;
}

http::HandlerPtr WithBackendFromRequestMiddleware(http::HandlerPtr next) {
  return std::make_shared<BackendFromRequestMiddleware>(std::move(next));
}

}  // namespace internal::middlewares
