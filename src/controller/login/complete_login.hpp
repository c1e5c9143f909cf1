#pragma once

// The completed login's way back from a backend, as a function from what the
// browser brought to /callback to how the login ended: an Outcome. No HTTP
// answer is written here; CallbackController maps each outcome to one.
//
// CompleteLogin runs three steps, kept apart so that the one that waits for
// the network can be awaited without holding a thread (AskBackendAsync, as
// the controller does):
//   1. CheckCallback reads: the query, the login its state names, the flow
//      cookie, the login's status and expiry, the backend. It writes
//      nothing, and either settles the login (an Outcome that needs no
//      backend) or hands on a CodeReceived.
//   2. AskBackend talks to the backend only: the code exchange, the ID
//      token's verification (which may fetch the key set) and userinfo. It
//      touches no store.
//   3. Settle and Record write: Settle ends the login when the outcome says
//      so; Record stores the signed-in user with our code in the one write
//      that finishes the login, and settles a failure.
// Of two callbacks for one login, only one wins each conditional write; the
// other gets RaceLost.
//
// Thread-safety: the functions keep no state; they are safe to call at once
// for any number of callbacks, given thread-safe dependencies (LoginDeps).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/level.hpp"
#include "context/context.hpp"
#include "controller/login/bulkhead.hpp"
#include "errors/errors.hpp"
#include "http/request.hpp"
#include "http/task.hpp"
#include "internal/client/oidc_client.hpp"
#include "internal/db/login/requests.hpp"
#include "internal/model/login_observer.hpp"
#include "internal/storage/login.hpp"
#include "internal/storage/login_sessions.hpp"
#include "internal/storage/storage.hpp"
#include "logger/logger.hpp"
#include "oidc/rp/tokens.hpp"
#include "uuid/uuid.hpp"

namespace controller::login {

// The time a callback has for the backend's answers (the code exchange, the
// key set, userinfo), counted from the callback's arrival: queueing for a
// worker counts. The relying party's time-out for one request, so that the
// two cannot disagree.
inline constexpr std::chrono::milliseconds kBackendDeadline = oidc::rp::kDefaultEndpointTimeout;

// How a login ended, and who hears it (internal/model/login_observer.hpp).
using internal::model::LoginFailure;
using internal::model::LoginObserver;

// The backend error codes that reach the client application as they are;
// any other becomes access_denied.
[[nodiscard]] std::string_view ClientErrorFor(std::string_view backend_error);

// The wall clock the login's times are read from: its expiry, the sign-in
// time when the backend gives none, and our code's lifetime. Callable from
// any thread.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// std::chrono::system_clock.
[[nodiscard]] inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}
// `size` random bytes, or the random source's error. Callable from any
// thread.
using RandomSource = std::function<errors::Result<std::string>(std::size_t size)>;

// What the login callback works with. The referenced objects outlive every
// call, and are safe for concurrent use.
struct LoginDeps {
  const internal::db::login::LoginRequestDB& logins;
  const internal::storage::LoginSecrets& secrets;  // the flow cookie
  const internal::storage::BackendClients& backends;
  const logger::Logger& l;  // hears the warnings about a backend's userinfo
  Clock clock = SystemClock();
  RandomSource random = nullptr;  // null: the process's CSPRNG (oidc::op::RandomBytes)
};

// What the browser brought to /callback.
struct CallbackInput {
  std::string_view raw_query;    // as received, not decoded
  const http::Request& browser;  // its Cookie fields are checked for the flow cookie
};

// --- Outcomes ---

// The user signed in: the login holds the user and the digest of `code`,
// our authorisation code for the client application.
struct SignedIn {
  std::string code;
  // The session the browser gets for it (LoginSessions::Start).
  internal::storage::SessionStart session = {};
};

// Refused with a page for the user; the client application hears nothing
// (the answer is not, or not yet, this browser's to pass on).
struct Refused {
  LoginFailure why;
  std::string_view page;  // what the user reads
  std::string reason;     // what the operator reads (no code, no token)
  // Whether the refusal ends the login. Every refusal of a known login
  // does, except a missing or wrong cookie (the login stays for the browser
  // that started it) and a login already finished.
  bool ends_login = false;
};

// Another callback for the same login moved it on between this one's read
// and its write: answered as a login already finished.
struct RaceLost {
  enum class At {
    kBackendError,  // ending the login with the backend's error
    kSignIn,        // storing the signed-in user
  };
  At at;
};

// The backend answered `error` instead of a code: the login ends and the
// client application hears ClientErrorFor(error).
struct BackendError {
  std::string error;
};

// The code exchange or the ID token's verification failed: the login ends
// and the client application hears server_error.
struct ExchangeFailed {
  enum class Step { kExchange, kIDToken };
  Step step;
  errors::Error error;  // the relying party's, with its identity
};

// The backend was not asked, or did not answer in time: too many code
// exchanges were in flight at it (kBusy), or the callback's kBackendDeadline
// passed (kDeadline). The login ends (its client application has heard
// temporarily_unavailable for it, so finishing it later would answer one
// authorisation request twice) and the client application hears
// temporarily_unavailable (RFC 6749 §4.1.2.1: the server cannot handle the
// request now; a later attempt may succeed).
struct Unavailable {
  enum class Why { kBusy, kDeadline };
  Why why;
  std::string reason;  // what the operator reads
};

// Our side failed once the login was known (kNoBackend, kRandom, kRecord):
// the login ends and the client application hears server_error.
struct ServerFault {
  LoginFailure why;
  std::string reason;  // what the operator reads
};

// The login could not be read: nothing is known, nothing is changed.
struct StoreFailed {
  errors::Error error;
};

struct Outcome {
  using Result =
      std::variant<SignedIn, Refused, RaceLost, BackendError, ExchangeFailed, Unavailable, ServerFault, StoreFailed>;

  Result result;
  // The login as read, once the state found it; every outcome but the
  // refusals before that point and StoreFailed has it.
  std::optional<internal::db::login::Pending> pending = std::nullopt;
  // The name of the login's backend, once known and initialised; "" before.
  std::string backend = {};
  // How long the code exchange took, when it ran.
  std::optional<std::chrono::nanoseconds> exchange_took = std::nullopt;
};

// Why the login ended without a signed-in user; nullopt for SignedIn.
[[nodiscard]] std::optional<LoginFailure> FailureOf(const Outcome::Result& result);

// The level the callback logs `result` at. A refusal that the browser's
// request caused (Refused, RaceLost: a stale, repeated or forged callback,
// an unknown state, a missing cookie) and a backend that was busy or late
// (Unavailable) are warnings, which carry no stack trace, so that alerting
// on errors sees only faults; a sign-in is info; the rest (the login could
// not be read or stored, the backend's answer failed) are errors.
[[nodiscard]] config::Level LogLevelOf(const Outcome::Result& result);

// The refusal of a login that had already finished (and so of a lost race).
[[nodiscard]] Refused AlreadyHandled(const uuid::UUID& auth_request_id);

// Steps 1 to 3 one after the other.
[[nodiscard]] Outcome CompleteLogin(const LoginDeps& deps, const context::Context& ctx, const CallbackInput& input);

// --- The steps ---

// Step 1's hand-over: a pending login of this browser, whose backend sent a
// code.
struct CodeReceived {
  internal::db::login::Pending pending;
  std::string code;                             // the backend's code (a secret: never log it)
  const internal::client::OIDCClient* backend;  // never null; owned by LoginDeps::backends
};

// Reads what the callback needs and decides all that needs no backend, in
// this order: the state (Refused kIncomplete), the login (kUnknownState,
// StoreFailed), the flow cookie (kNoCookie), the login's status
// (kAlreadyHandled), its expiry (kExpired), the answer's form (kMalformed:
// repeated or undecodable parameters, neither or both of code and error),
// a backend error (BackendError), the backend (ServerFault kNoBackend).
// Writes nothing: an outcome returned here still has to be settled.
[[nodiscard]] std::variant<Outcome, CodeReceived> CheckCallback(const LoginDeps& deps, const context::Context& ctx,
                                                                const CallbackInput& input);

// What the backend said of the user.
struct BackendUser {
  internal::db::login::User user;         // our subject and the claims to store
  std::optional<std::int64_t> auth_time;  // Unix seconds, when the ID token has it
  std::string acr = {};                   // the ID token's, "" when none
  std::string amr = {};                   // the ID token's methods space-separated, "" when none
};
struct BackendAnswer {
  std::expected<BackendUser, ExchangeFailed> user;
  std::chrono::nanoseconds exchange_took{0};
  // The failure came from the context's deadline passing (Record makes it
  // Unavailable kDeadline).
  bool late = false;
};

// Exchanges the code, verifies the ID token against the login's nonce and,
// when WantsUserInfo, fetches userinfo; the user is UserFrom what came back.
// Network only: reads and writes no store. The three requests are the only
// waits of a callback; a form of this step that awaits them reuses the two
// functions below.
[[nodiscard]] BackendAnswer AskBackend(const context::Context& ctx, const CodeReceived& received,
                                       const logger::Logger& l);
// AskBackend as a coroutine that holds no thread while the backend answers:
// the answer goes to `out` when the task finishes. It resumes on whichever
// thread completed the last request (the HTTP client's event loop, say):
// the awaiter moves to a worker before blocking work. `received`, `l` and
// `out` must outlive the task.
[[nodiscard]] http::Task AskBackendAsync(context::Context ctx, const CodeReceived& received, const logger::Logger& l,
                                         BackendAnswer& out);

// AskBackendAsync within the two bounds of a callback: `out` becomes
// Unavailable kDeadline, without asking, when `deadline` has passed
// already; Unavailable kBusy, without asking, when the backend has as many
// exchanges in flight as `bulkhead` allows; otherwise the answer of
// AskBackendAsync under a context done at `deadline` (and holding a slot of
// `bulkhead` meanwhile). Does not suspend when the backend is not asked.
// `received`, `l`, `bulkhead` and `out` must outlive the task.
using Asked = std::variant<BackendAnswer, Unavailable>;
[[nodiscard]] http::Task AskBackendWithin(context::Context ctx, const CodeReceived& received, const logger::Logger& l,
                                          Bulkhead& bulkhead, std::chrono::steady_clock::time_point deadline,
                                          Asked& out);

// Step 3 after AskBackendWithin: Record for an answer, Settle of a login
// ended Unavailable for a backend not asked.
[[nodiscard]] Outcome Conclude(const LoginDeps& deps, const context::Context& ctx, CodeReceived received, Asked asked);

// Whether the backend's userinfo is asked: it has the endpoint, and the token
// answer an access token.
[[nodiscard]] bool WantsUserInfo(const CodeReceived& received, const oidc::rp::TokenResponse& tokens);
// The user the verified ID token gives, with the copied claims it lacks
// taken from `userinfo` when that was fetched, and is the same subject's (a
// failed fetch or another subject's claims are logged at warn level to `l`
// and ignored). Pure but for those log lines.
[[nodiscard]] BackendUser UserFrom(const CodeReceived& received, const oidc::rp::IDTokenClaims& verified,
                                   const std::optional<errors::Result<oidc::rp::ClaimSet>>& userinfo,
                                   const logger::Logger& l);

// Performs the write `outcome` asks for: ends the login for a refusal that
// ends it, an exchange failure, an Unavailable or a server fault; for a backend error ends it
// only if it is still pending, else the outcome becomes RaceLost. Other
// outcomes pass unchanged.
[[nodiscard]] Outcome Settle(const LoginDeps& deps, const context::Context& ctx, Outcome outcome);

// Finishes the login after AskBackend: draws our code and stores it with the
// user in one write if the login is still pending (SignedIn; RaceLost when
// another callback finished or ended it first). Failures are settled:
// ExchangeFailed (Unavailable kDeadline when the answer is late), ServerFault
// kRandom or kRecord.
[[nodiscard]] Outcome Record(const LoginDeps& deps, const context::Context& ctx, CodeReceived received,
                             BackendAnswer answer);

}  // namespace controller::login
