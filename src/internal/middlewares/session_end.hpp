#pragma once

// The session-end interceptor of the OpenID provider (with the completed
// login): a request to the end-session route carries the browser's session
// cookies and its answer's header to the storage adapter in the request
// context (storage::EndingSession), so that an accepted logout also ends the
// browser's session at our origin. Every other request passes unchanged.
// Stateless; safe for concurrent use.

#include "http/handler.hpp"
#include "http/request.hpp"

namespace internal::middlewares {

class SessionEndMiddleware final : public http::Handler {
 public:
  explicit SessionEndMiddleware(http::HandlerPtr h) : h_(std::move(h)) {}

  // http::Handler
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  [[nodiscard]] bool MaySuspend(const http::Request& r) const override { return h_->MaySuspend(r); }
  http::Task ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) override;

 private:
  static void Intercept(http::ResponseWriter& w, http::Request& r);

  http::HandlerPtr h_;
};

// Wraps `next` in a new SessionEndMiddleware.
[[nodiscard]] http::HandlerPtr WithSessionEndMiddleware(http::HandlerPtr next);

}  // namespace internal::middlewares
