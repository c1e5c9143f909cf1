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
// A callback holds no thread while the backend answers: the server serves
// it as a coroutine (MaySuspend), which checks the callback on the worker it
// starts on, awaits the backend's answers (AskBackendAsync) on the HTTP
// client's event loop, and goes back to a worker (http::ResumeOnWorker) to
// store the result and answer. Two bounds keep one slow backend from
// holding the others' logins: at most `backend_concurrency` logins ask each
// backend at once (a Bulkhead), and the backend's answers must have come
// kBackendDeadline after the callback's arrival (queueing for a worker
// included). A login beyond either ends with temporarily_unavailable for
// the client application and a warning naming the backend.
//
// Thread-safety: immutable but for the bulkhead's counters; serves any
// number of requests at once.

#include <cstdint>
#include <memory>

#include "controller/login/bulkhead.hpp"
#include "controller/login/complete_login.hpp"
#include "http/handler.hpp"
#include "http/task.hpp"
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
  // `backend_concurrency` (at least 1) bounds the logins asking one
  // backend at once.
  CallbackController(std::shared_ptr<internal::storage::LoginStorage> storage,
                     std::shared_ptr<const oidc::op::Provider> provider, std::int64_t backend_concurrency,
                     const logger::Logger& l = logger::L, std::shared_ptr<LoginObserver> observer = nullptr,
                     Clock clock = nullptr);

  // True for GET and HEAD: those wait for the backend.
  [[nodiscard]] bool MaySuspend(const http::Request& r) const override;
  http::Task ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) override;
  // For a caller that cannot suspend: ServeHTTPAsync, waited for on this
  // thread.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  // Tells the observer how the login ended, and answers it.
  void Finish(http::ResponseWriter& w, http::Request& r, const Outcome& outcome) const;
  void Observe(const Outcome& outcome) const;

  std::shared_ptr<internal::storage::LoginStorage> storage_;
  std::shared_ptr<const oidc::op::Provider> provider_;
  const logger::Logger* l_;
  std::shared_ptr<LoginObserver> observer_;
  // Over storage_'s login store, secrets and backends.
  const LoginDeps deps_;
  // Over deps_.backends.
  mutable Bulkhead bulkhead_;
};

}  // namespace controller::login
