#pragma once

// The way back from a backend with the completed login: "/callback", the
// redirect URI registered at every backend.
//
// The backend sends the browser here with its code (or an error) and the
// state of our login. The controller finds the login by its state, checks
// that this browser started it (the flow cookie), exchanges the code at the
// backend, verifies the ID token, takes the user's claims, and hands the
// finished authorisation request to the provider, which issues our code and
// sends the browser back to the client application. A backend's error goes
// back to the client application too, with the code mapped.
//
// Refusals answer a plain 400 page in words a user understands and log the
// reason at error level for the operator (never a code or a token). Which
// refusals end the login: every one except a missing or wrong cookie, which
// leaves the login for the browser that started it.
//
// Thread-safety: immutable; serves any number of requests at once.

#include <memory>

#include "controller/login/observer.hpp"
#include "http/handler.hpp"
#include "internal/storage/login_storage.hpp"
#include "logger/logger.hpp"
#include "oidc/op/provider/provider.hpp"

namespace controller::login {

// The backend error codes that reach the client application as they are;
// any other becomes access_denied.
[[nodiscard]] std::string_view ClientErrorFor(std::string_view backend_error);

class CallbackController final : public http::Handler {
 public:
  // `storage` has the login enabled; both outlive the controller.
  // `observer`, when given, hears how each login ended.
  CallbackController(std::shared_ptr<internal::storage::LoginStorage> storage,
                     std::shared_ptr<const oidc::op::Provider> provider, const logger::Logger& l = logger::L,
                     std::shared_ptr<LoginObserver> observer = nullptr)
      : storage_(std::move(storage)), provider_(std::move(provider)), l_(&l), observer_(std::move(observer)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::shared_ptr<internal::storage::LoginStorage> storage_;
  std::shared_ptr<const oidc::op::Provider> provider_;
  const logger::Logger* l_;
  std::shared_ptr<LoginObserver> observer_;
};

}  // namespace controller::login
