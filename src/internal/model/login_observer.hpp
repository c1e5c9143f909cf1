#pragma once

// What the login callback (controller::login) reports about the logins it
// finishes, for whoever counts them (the metrics). A leaf: it depends on
// nothing, so that the callback and its observers meet here without either
// depending on the other. Every call comes from a request's thread (a
// worker), while other requests call too: implementations must be
// thread-safe and cheap.

#include <chrono>
#include <string_view>

namespace internal::model {

// Why a login ended without a signed-in user; Name() gives the short,
// stable word used as a metric label.
enum class LoginFailure {
  kIncomplete,      // no state, or parameters repeated
  kUnknownState,    // no pending login has the state
  kServerError,     // the login could not be read
  kNoCookie,        // not this browser's login
  kAlreadyHandled,  // the login finished before
  kExpired,         // the login took too long
  kMalformed,       // the backend's answer cannot be used
  kBackendError,    // the backend answered an error
  kNoBackend,       // the login's backend is not initialised
  kExchange,        // the code exchange failed
  kIDToken,         // the ID token was refused
  kRandom,          // the random source failed
  kRecord,          // the sign-in could not be stored
  kBackendBusy,     // the backend had as many code exchanges in flight as allowed
  kDeadline,        // the backend did not answer in time
};

inline constexpr LoginFailure kAllLoginFailures[] = {
    LoginFailure::kIncomplete,     LoginFailure::kUnknownState, LoginFailure::kServerError, LoginFailure::kNoCookie,
    LoginFailure::kAlreadyHandled, LoginFailure::kExpired,      LoginFailure::kMalformed,   LoginFailure::kBackendError,
    LoginFailure::kNoBackend,      LoginFailure::kExchange,     LoginFailure::kIDToken,     LoginFailure::kRandom,
    LoginFailure::kRecord,         LoginFailure::kBackendBusy,  LoginFailure::kDeadline,
};

[[nodiscard]] constexpr std::string_view Name(LoginFailure f) {
  switch (f) {
    case LoginFailure::kIncomplete:
      return "incomplete";
    case LoginFailure::kUnknownState:
      return "unknown_state";
    case LoginFailure::kServerError:
      return "server_error";
    case LoginFailure::kNoCookie:
      return "no_cookie";
    case LoginFailure::kAlreadyHandled:
      return "already_handled";
    case LoginFailure::kExpired:
      return "expired";
    case LoginFailure::kMalformed:
      return "malformed";
    case LoginFailure::kBackendError:
      return "backend_error";
    case LoginFailure::kNoBackend:
      return "no_backend";
    case LoginFailure::kExchange:
      return "exchange";
    case LoginFailure::kIDToken:
      return "id_token";
    case LoginFailure::kRandom:
      return "random";
    case LoginFailure::kRecord:
      return "record";
    case LoginFailure::kBackendBusy:
      return "backend_busy";
    case LoginFailure::kDeadline:
      return "deadline";
  }
  return "other";
}

class LoginObserver {
 public:
  virtual ~LoginObserver() = default;
  // A user signed in through the backend named `backend`.
  virtual void LoginCompleted(std::string_view backend) = 0;
  // A login ended for `why`; `backend` is empty while the login (and so its
  // backend) is not known yet.
  virtual void LoginFailed(std::string_view backend, LoginFailure why) = 0;
  // The code exchange at `backend`'s token endpoint took `took`.
  virtual void TokenExchange(std::string_view backend, std::chrono::nanoseconds took) = 0;
};

}  // namespace internal::model
