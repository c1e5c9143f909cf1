#pragma once

// The backend-selection interceptor of the OpenID provider.
//
// A request whose raw request-target begins with "/authorize" must name the
// authentication backend in `connector_id`; the name travels to the storage
// adapter in the request context under "backendName" (set on the request
// itself, which is handed on, not copied). Every other request passes
// unchanged. Stateless; safe for concurrent use.

#include "http/handler.hpp"
#include "http/request.hpp"

namespace internal::middlewares {

class BackendFromRequestMiddleware final : public http::Handler {
 public:
  explicit BackendFromRequestMiddleware(http::HandlerPtr h) : h_(std::move(h)) {}

  // http::Handler
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // What the wrapped handler answers.
  [[nodiscard]] bool MaySuspend(const http::Request& r) const override { return h_->MaySuspend(r); }
  // As ServeHTTP, with the wrapped handler's coroutine.
  http::Task ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) override;

 private:
  // Answers a request it refuses (false); otherwise sets what the provider
  // reads from the context and answers true.
  static bool Intercept(http::ResponseWriter& w, http::Request& r);

  http::HandlerPtr h_;  // the provider's router
};

// Wraps `next` in a new BackendFromRequestMiddleware.
[[nodiscard]] http::HandlerPtr WithBackendFromRequestMiddleware(http::HandlerPtr next);

}  // namespace internal::middlewares
