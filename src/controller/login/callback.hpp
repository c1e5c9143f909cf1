#pragma once

// The way back from a backend with the completed login: "/callback", the
// redirect URI registered at every backend.
//
// The backend sends the browser here with its code (or an error) and the
// state of our login. CompleteLogin (complete_login.hpp) finds the login by
// its state, checks that this browser started it (the flow cookie),
// exchanges the code at the backend, verifies the ID token, takes the user's
// claims and stores them with our code; the controller answers its outcome:
// the provider sends the browser back to the client application with our
// code, or with an error (a backend's error mapped).
//
// Refusals answer a plain 400 page in words a user understands and log the
// reason at error level for the operator (never a code or a token). Which
// refusals end the login: every one except a missing or wrong cookie, which
// leaves the login for the browser that started it.
//
// Thread-safety: immutable; serves any number of requests at once.

#include <memory>

#include "controller/login/complete_login.hpp"
#include "http/handler.hpp"
#include "internal/model/login_observer.hpp"
#include "internal/storage/login_storage.hpp"
#include "logger/logger.hpp"
#include "oidc/op/provider/provider.hpp"

namespace controller::login {

class CallbackController final : public http::Handler {
 public:
  // `storage` has the login enabled; both outlive the controller.
  // `observer`, when given, hears how each login ended. `clock`, when
  // given, replaces the system clock for the login's times.
  CallbackController(std::shared_ptr<internal::storage::LoginStorage> storage,
                     std::shared_ptr<const oidc::op::Provider> provider, const logger::Logger& l = logger::L,
                     std::shared_ptr<LoginObserver> observer = nullptr, Clock clock = nullptr);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  // Tells the observer how the login ended.
  void Observe(const Outcome& outcome) const;

  std::shared_ptr<internal::storage::LoginStorage> storage_;
  std::shared_ptr<const oidc::op::Provider> provider_;
  const logger::Logger* l_;
  std::shared_ptr<LoginObserver> observer_;
  // Over storage_'s login store, secrets and backends.
  const LoginDeps deps_;
};

}  // namespace controller::login
