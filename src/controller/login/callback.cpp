#include "controller/login/callback.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "helpers/printable.hpp"
#include "http/responses.hpp"
#include "http/status.hpp"
#include "oidc/op/oauth_error.hpp"

namespace controller::login {
namespace {

constexpr std::string_view kStartAgain = " Please go back to the application and sign in again.";
constexpr std::string_view kNotCompleted = "The sign-in could not be completed.";
constexpr std::string_view kBackendBusy = "The identity provider is busy. Please try again later.";
constexpr std::string_view kBackendLate = "The identity provider did not answer in time. Please try again later.";

// Writes the answer for one outcome: a refusal's 400 page, a 500 page, or
// the provider's redirect back to the client application (with our code or
// an error). Every answer is logged once.
class Answer {
 public:
  Answer(http::ResponseWriter& w, http::Request& r, const logger::Logger& l, const oidc::op::Provider& provider,
         const internal::storage::LoginSecrets& secrets, const internal::storage::LoginSessions* sessions,
         std::int64_t now, const Outcome& outcome)
      : w_(w),
        r_(r),
        l_(l),
        provider_(provider),
        secrets_(secrets),
        sessions_(sessions),
        now_(now),
        outcome_(outcome) {}

  void operator()(const SignedIn& signed_in) const {
    l_.Infof("User signed in through backend {} for auth request {}", helpers::Printable(outcome_.backend),
             Pending().Request.ID);
    w_.Header().Add("Set-Cookie", secrets_.ClearCookie(Pending().Login.UpstreamState));
    StartSession(signed_in.session);
    provider_.RedirectWithCode(w_, r_, *ForClient(), signed_in.code);
  }
  void operator()(const Refused& refused) const { Refuse(refused); }
  void operator()(const RaceLost&) const { Refuse(AlreadyHandled(Pending().Request.ID)); }
  void operator()(const BackendError& backend) const {
    SendBack(ClientErrorFor(backend.error), "The login at the identity provider was not completed.",
             fmt::format("backend answered error {}", errors::Quote(backend.error)));
  }
  void operator()(const ExchangeFailed& failed) const {
    const std::string logged_name = helpers::Printable(outcome_.backend);
    SendBack(oidc::op::kServerError, kNotCompleted,
             failed.step == ExchangeFailed::Step::kExchange
                 ? fmt::format("code exchange at backend {} failed: {}", logged_name, failed.error)
                 : fmt::format("ID token of backend {} refused: {}", logged_name, failed.error));
  }
  void operator()(const Unavailable& unavailable) const {
    // Not our fault nor the user's: a warning, for the operator to watch
    // the backend.
    SendBack(oidc::op::kTemporarilyUnavailable,
             unavailable.why == Unavailable::Why::kBusy ? kBackendBusy : kBackendLate, unavailable.reason);
  }
  void operator()(const ServerFault& fault) const { SendBack(oidc::op::kServerError, kNotCompleted, fault.reason); }
  void operator()(const StoreFailed& failed) const {
    l_.Errorf("Login callback failed: {}", failed.error);
    http::Error(w_, "The sign-in could not be completed because of a server error.", http::kStatusInternalServerError);
  }

 private:
  // Every outcome but a refusal before the login was read has the login.
  [[nodiscard]] const internal::db::login::Pending& Pending() const { return *outcome_.pending; }

  // The request as the provider answers it: for the client application.
  [[nodiscard]] std::shared_ptr<internal::model::AuthRequest> ForClient() const {
    auto request = std::make_shared<internal::model::AuthRequest>(Pending().Request);
    // With its login, whose response mode says how the answer goes back.
    request->Login = std::make_shared<const internal::model::LoginRequest>(Pending().Login);
    request->AnswersClientID = true;
    return request;
  }

  // Whether the outcome is logged as an error (with a stack trace) or as a
  // warning (LogLevelOf).
  [[nodiscard]] bool AsError() const { return LogLevelOf(outcome_.result) >= config::Level::kError; }

  void Refuse(const Refused& refused) const {
    if (AsError()) {
      l_.Errorf("Login callback refused: {}", refused.reason);
    } else {
      l_.Warnf("Login callback refused: {}", refused.reason);
    }
    http::Error(w_, std::string(refused.page) + std::string(kStartAgain), http::kStatusBadRequest);
  }

  // The answer is this browser's: failures go back to the client
  // application, which can say so in its own pages.
  void SendBack(std::string_view oauth_error, std::string_view description, const std::string& reason) const {
    if (!AsError()) {
      l_.Warnf("Login callback failed for auth request {}: {}", Pending().Request.ID, reason);
    } else {
      l_.Errorf("Login callback failed for auth request {}: {}", Pending().Request.ID, reason);
    }
    w_.Header().Add("Set-Cookie", secrets_.ClearCookie(Pending().Login.UpstreamState));
    oidc::op::OAuthError e;
    e.error = std::string(oauth_error);
    e.error_description = std::string(description);
    provider_.FailAuthRequest(w_, r_, *ForClient(), std::move(e));
  }

  // The browser's session for this login, replacing the one it had. The
  // login has finished either way: without a session the next login visits
  // the backend again.
  void StartSession(const internal::storage::SessionStart& start) const {
    if (sessions_ == nullptr) return;
    auto started = sessions_->Start(r_.Context(), r_, start, now_);
    if (!started) {
      l_.Warnf("Failed to start a session for auth request {}: {}", Pending().Request.ID, started.error());
      return;
    }
    w_.Header().Add("Set-Cookie", started->set_cookie);
  }

  http::ResponseWriter& w_;
  http::Request& r_;
  const logger::Logger& l_;
  const oidc::op::Provider& provider_;
  const internal::storage::LoginSecrets& secrets_;
  const internal::storage::LoginSessions* sessions_;  // null: no sessions
  std::int64_t now_;                                  // Unix seconds
  const Outcome& outcome_;
};

}  // namespace

CallbackController::CallbackController(std::shared_ptr<internal::storage::LoginStorage> storage,
                                       std::shared_ptr<const oidc::op::Provider> provider,
                                       std::int64_t backend_concurrency, const logger::Logger& l,
                                       std::shared_ptr<LoginObserver> observer, Clock clock)
    : storage_(std::move(storage)),
      provider_(std::move(provider)),
      l_(&l),
      observer_(std::move(observer)),
      deps_{.logins = storage_->Logins(),
            .secrets = storage_->Secrets(),
            .backends = storage_->InitializedBackends(),
            .l = l,
            .clock = clock ? std::move(clock) : SystemClock()},
      bulkhead_(storage_->InitializedBackends(), backend_concurrency) {}

void CallbackController::Observe(const Outcome& outcome) const {
  if (!observer_) return;
  if (outcome.exchange_took) observer_->TokenExchange(outcome.backend, *outcome.exchange_took);
  if (const auto failure = FailureOf(outcome.result)) {
    observer_->LoginFailed(outcome.backend, *failure);
  } else {
    observer_->LoginCompleted(outcome.backend);
  }
}

void CallbackController::Finish(http::ResponseWriter& w, http::Request& r, const Outcome& outcome) const {
  Observe(outcome);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(deps_.clock().time_since_epoch()).count();
  std::visit(Answer(w, r, *l_, *provider_, storage_->Secrets(), storage_->Sessions(), now, outcome), outcome.result);
}

bool CallbackController::MaySuspend(const http::Request& r) const { return r.method == "GET" || r.method == "HEAD"; }

http::Task CallbackController::ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) {
  if (!MaySuspend(r)) {
    w.Header().Set("Allow", "GET, HEAD");
    http::Error(w, "405 method not allowed", http::kStatusMethodNotAllowed);
    co_return;
  }
  const context::Context ctx = r.Context();
  // 1. On the worker the server started us on: the reads and the checks.
  auto checked = CheckCallback(deps_, ctx, {.raw_query = r.url.raw_query, .browser = r});
  if (auto* settled = std::get_if<Outcome>(&checked)) {
    Finish(w, r, Settle(deps_, ctx, std::move(*settled)));
    co_return;
  }
  CodeReceived received = std::move(std::get<CodeReceived>(checked));

  // 2. The backend, within its bound and by the deadline, holding no thread.
  Asked asked;
  co_await AskBackendWithin(ctx, received, *l_, bulkhead_, r.ArrivalTime() + kBackendDeadline, asked);

  // 3. Back on a worker (when the backend was asked): the write that
  // finishes the login, and the answer.
  if (std::holds_alternative<BackendAnswer>(asked)) co_await http::ResumeOnWorker(r);
  Finish(w, r, Conclude(deps_, ctx, std::move(received), std::move(asked)));
}

namespace {

// Runs a handler's coroutine to its end on the calling thread's behalf.
class Wait final : private http::detail::TaskDone {
 public:
  void Run(http::Task task) {
    task.Start(*this);
    std::exception_ptr error = finished_.get_future().get();
    if (error) std::rethrow_exception(error);
  }

 private:
  void TaskFinished(std::exception_ptr error) noexcept override { finished_.set_value(std::move(error)); }

  std::promise<std::exception_ptr> finished_;
};

}  // namespace

void CallbackController::ServeHTTP(http::ResponseWriter& w, http::Request& r) { Wait().Run(ServeHTTPAsync(w, r)); }

}  // namespace controller::login
