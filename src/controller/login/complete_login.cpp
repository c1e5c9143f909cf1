/*
 * Takes one login callback from its query string to an Outcome, in three stages that must run in
 * this order. CheckCallback only reads: it finds the login by state and returns either a decided
 * Outcome or a CodeReceived naming the backend to ask. AskBackend, or its coroutine twin under
 * AskBackendWithin, exchanges the code, verifies the ID token and gathers the user's claims
 * without touching the login store. Record then finishes the login and saves our code in one
 * write, while Settle ends logins whose outcome calls for it. Between the stages the login stays
 * pending in the store, so two callbacks may race, and the writes conditional on that status
 * decide which one wins.
 */
#include "controller/login/complete_login.hpp"

#include <algorithm>

#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "helpers/printable.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/rp/await.hpp"
#include "oidc/rp/rp.hpp"

namespace controller::login {
namespace {

using internal::model::LoginStatus;
namespace db_login = internal::db::login;

// The claims copied from a backend, in this order.
constexpr std::array<std::string_view, 8> kCopiedClaims = {
    "email", "email_verified", "name", "preferred_username", "given_name", "family_name", "picture", "locale"};

// Whole seconds, the unit that ExpiresAt, the code's expiry and the fallback auth_time are
// compared or computed in. Reading the time through the given clock lets a replaced clock govern
// all of them together.
std::int64_t UnixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

// The single value of `key`; nullopt when it is absent, or sent more than
// once (an ambiguous answer is refused rather than guessed at).
std::optional<std::string> Single(const http::Values& query, std::string_view key, bool& repeated) {
  auto all = query.GetAll(key);
  // The flag is set but not cleared here, so one variable can collect repeats over several calls.
  // For "code=a&code=b" the result is nullopt and the flag becomes true; for an absent key the
  // result is nullopt and the flag keeps its value.
  if (all.size() > 1) repeated = true;
  if (all.size() != 1) return std::nullopt;
  return std::move(all.front());
}

// The claims JSON stored for the user: the copied claims from the ID token,
// those it lacks from userinfo, and the backend's name.
std::string UserClaims(const oidc::rp::ClaimSet& id_token, const oidc::rp::ClaimSet* userinfo,
                       std::string_view backend_name) {
  boost::json::object out;
  for (std::string_view name : kCopiedClaims) {
    const std::string key(name);
    const std::string* json = nullptr;
    // Presence in the ID token decides, not usefulness: if its email is null and userinfo has a
    // real one, the null is picked here, dropped below, and the stored claims have no email.
    if (auto it = id_token.find(key); it != id_token.end()) {
      json = &it->second;
    } else if (userinfo != nullptr) {
      if (auto u = userinfo->find(key); u != userinfo->end()) json = &u->second;
    }
    if (json == nullptr) continue;
    boost::system::error_code ec;
    // Claim values are held as JSON text, so each is parsed before it is put in the object;
    // otherwise a boolean such as email_verified would be stored as a string. With the error code
    // overload a value that does not parse is left out instead of throwing.
    boost::json::value value = boost::json::parse(*json, ec);
    if (!ec && !value.is_null()) out[key] = std::move(value);
  }
  // Not among the copied claims, so no value from the backend can take this key.
  out["backend"] = backend_name;
  return boost::json::serialize(out);
}

// Turns a claim's JSON text into the plain string: the text "abc" with its quotes gives abc. An
// absent claim, unparsable text and a non-string such as 42 all give "", so callers cannot tell
// these cases apart.
std::string UnquotedClaim(const oidc::rp::ClaimSet& claims, const std::string& name) {
  auto it = claims.find(name);
  if (it == claims.end()) return "";
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(it->second, ec);
  if (ec || !value.is_string()) return "";
  return std::string(value.as_string());
}

// The amr claim's strings, space-separated; "" when absent or not a list of
// strings without spaces.
std::string AMRClaim(const oidc::rp::ClaimSet& claims) {
  auto it = claims.find("amr");
  if (it == claims.end()) return "";
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(it->second, ec);
  if (ec || !value.is_array()) return "";
  std::string out;
  for (const boost::json::value& method : value.as_array()) {
    // One bad entry voids the whole list rather than being skipped, so a partial list is not
    // passed off as complete: ["pwd","otp"] gives "pwd otp", but ["pwd",5] gives "".
    if (!method.is_string()) return "";
    const std::string_view text = method.as_string();
    // A space inside an entry would make it read as two entries once joined.
    if (text.empty() || text.find(' ') != std::string_view::npos) return "";
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

// Ends the login unless it moved on meanwhile (then its new owner decides).
void End(const LoginDeps& deps, const context::Context& ctx, const db_login::Pending& pending) {
  (void)deps.logins.Transition(ctx, pending.Login.ID, LoginStatus::kPending, LoginStatus::kEnded);
}

// For refusals made before a login was read. The outcome has no pending login, so Settle returns
// it unchanged and writes nothing.
Outcome Refuse(LoginFailure why, std::string_view page, std::string reason) {
  return Outcome{.result = Refused{.why = why, .page = page, .reason = std::move(reason)}};
}

// The backend's answer in the query.
struct Answer {
  std::optional<std::string> code;
  std::optional<std::string> error;
  bool unusable = false;  // repeated or undecodable parameters, neither or both of code and error
};

// The part of step 1 after the login is read: the decided result, or the
// backend to ask.
std::variant<Outcome::Result, const internal::client::OIDCClient*> CheckLogin(const LoginDeps& deps,
                                                                              const http::Request& browser,
                                                                              const db_login::Pending& pending,
                                                                              Answer& answer) {
  const internal::model::AuthRequest& request = pending.Request;
  const internal::model::LoginRequest& login = pending.Login;
  // This check comes before all others because the results below can end the login. Only a browser
  // holding the flow cookie gets that far, so a callback from elsewhere cannot finish someone's
  // pending sign-in.
  if (!deps.secrets.HasCookie(browser, login)) {
    // Not this browser's login (or cookies are off): it stays for its own.
    return Refused{.why = LoginFailure::kNoCookie,
                   .page = "This sign-in was started in another browser, or cookies are disabled.",
                   .reason = fmt::format("no flow cookie for auth request {}", request.ID)};
  }
  // Tested before the expiry, so a login that finished and has since expired is still reported as
  // finished.
  if (login.Status != LoginStatus::kPending) return AlreadyHandled(request.ID);
  // The last second still counts: with ExpiresAt 1000 the login is accepted at 1000 and refused at
  // 1001.
  if (login.ExpiresAt < UnixSeconds(deps.clock)) {
    return Refused{.why = LoginFailure::kExpired,
                   .page = "This sign-in took too long and has expired.",
                   .reason = fmt::format("auth request {} expired", request.ID),
                   .ends_login = true};
  }
  // Past this point exactly one of code and error is set. The error branch below and
  // CheckCallback's use of the code both depend on it.
  if (answer.unusable) {
    return Refused{.why = LoginFailure::kMalformed,
                   .page = "The sign-in service sent an answer that cannot be used.",
                   .reason = fmt::format("malformed answer for auth request {}", request.ID),
                   .ends_login = true};
  }
  if (answer.error) return BackendError{.error = std::move(*answer.error)};
  // No claim before the exchange: the backend's code works once, and the
  // one write of Record finishes the login only if it is still pending.
  const auto backend = deps.backends.find(request.BackendID);
  // The login may name a backend that is not among the initialized ones. The fault is returned
  // with the login attached, so Settle ends it.
  if (backend == deps.backends.end()) {
    return ServerFault{.why = LoginFailure::kNoBackend,
                       .reason = fmt::format("no initialized backend for ID {}", request.BackendID)};
  }
  // A borrowed pointer that CodeReceived carries through the later stages, so deps.backends must
  // keep the client alive until the outcome is made.
  return backend->second.get();
}

}  // namespace

// Maps a backend's error to one the client application may see. Anything not listed becomes
// access_denied, for example "invalid_scope". The returned view points at a literal, not at the
// argument, so it stays valid after the backend's string is gone.
std::string_view ClientErrorFor(std::string_view backend_error) {
  for (std::string_view kept : {"access_denied", "login_required", "interaction_required", "consent_required",
                                "account_selection_required", "temporarily_unavailable", "server_error"}) {
    if (backend_error == kept) return kept;
  }
  return "access_denied";
}

// nullopt means the user was signed in; the controller reports a completed login on exactly that.
// There is one overload per alternative and no catch-all, so an alternative added to Result has to
// be classified here and in LogLevelOf.
std::optional<LoginFailure> FailureOf(const Outcome::Result& result) {
  struct {
    std::optional<LoginFailure> operator()(const SignedIn&) const { return std::nullopt; }
    std::optional<LoginFailure> operator()(const Refused& r) const { return r.why; }
    std::optional<LoginFailure> operator()(const RaceLost&) const { return LoginFailure::kAlreadyHandled; }
    std::optional<LoginFailure> operator()(const BackendError&) const { return LoginFailure::kBackendError; }
    std::optional<LoginFailure> operator()(const ExchangeFailed& f) const {
      return f.step == ExchangeFailed::Step::kExchange ? LoginFailure::kExchange : LoginFailure::kIDToken;
    }
    std::optional<LoginFailure> operator()(const Unavailable& u) const {
      return u.why == Unavailable::Why::kBusy ? LoginFailure::kBackendBusy : LoginFailure::kDeadline;
    }
    std::optional<LoginFailure> operator()(const ServerFault& f) const { return f.why; }
    std::optional<LoginFailure> operator()(const StoreFailed&) const { return LoginFailure::kServerError; }
  } failure;
  return std::visit(failure, result);
}

config::Level LogLevelOf(const Outcome::Result& result) {
  struct {
    config::Level operator()(const SignedIn&) const { return config::Level::kInfo; }
    config::Level operator()(const Refused&) const { return config::Level::kWarn; }
    config::Level operator()(const RaceLost&) const { return config::Level::kWarn; }
    // The user's or the backend's answer to the user (refused, not signed
    // in, asked for consent) is not a fault of ours; anything else the
    // backend reports is.
    config::Level operator()(const BackendError& e) const {
      // Shorter than the list in ClientErrorFor: temporarily_unavailable and server_error are
      // passed on to the client application too, but they are logged as errors because the backend
      // itself failed.
      static constexpr std::array<std::string_view, 5> kUsersDoing = {
          "access_denied", "login_required", "interaction_required", "consent_required", "account_selection_required"};
      return std::ranges::find(kUsersDoing, e.error) != kUsersDoing.end() ? config::Level::kWarn
                                                                          : config::Level::kError;
    }
    config::Level operator()(const ExchangeFailed&) const { return config::Level::kError; }
    config::Level operator()(const Unavailable&) const { return config::Level::kWarn; }
    config::Level operator()(const ServerFault&) const { return config::Level::kError; }
    config::Level operator()(const StoreFailed&) const { return config::Level::kError; }
  } level;
  return std::visit(level, result);
}

// Used for a login found already handled and, by the controller, for a lost race, so both give the
// user the same page. It does not set ends_login, as the login has already left the pending state.
Refused AlreadyHandled(const uuid::UUID& auth_request_id) {
  return Refused{.why = LoginFailure::kAlreadyHandled,
                 .page = "This sign-in has already finished.",
                 .reason = fmt::format("auth request {} already handled", auth_request_id)};
}

std::variant<Outcome, CodeReceived> CheckCallback(const LoginDeps& deps, const context::Context& ctx,
                                                  const CallbackInput& input) {
  std::optional<errors::Error> malformed;
  // Undecodable input is not refused at once. If a state can still be read, the login is looked up
  // first, so that CheckLogin can end it as malformed rather than leave it pending.
  const http::Values query = http::ParseQuery(input.raw_query, &malformed);
  bool repeated = false;
  const auto state = Single(query, "state", repeated);
  // The same flag is passed for all three parameters, so a repeat of any of them makes the answer
  // unusable.
  Answer answer{.code = Single(query, "code", repeated), .error = Single(query, "error", repeated)};
  // Without a single state there is no login to find, so nothing can be ended. The logged reason
  // says "repeated parameters" if any of the three was repeated, not just the state.
  if (!state) {
    return Refuse(LoginFailure::kIncomplete, "This sign-in answer is incomplete.",
                  repeated ? "repeated parameters" : "no state");
  }
  // The comparison is true when both or neither are present: a code alone gives true == false,
  // which is usable, while a code with an error gives true == true, which is not.
  answer.unusable = repeated || malformed || answer.code.has_value() == answer.error.has_value();

  auto pending = deps.logins.GetByState(ctx, *state);
  if (!pending) {
    // An unknown state is a refusal the user can act on by starting again; any other store error
    // becomes StoreFailed, which the controller answers with a 500 page. Neither carries a login,
    // so Settle leaves the store alone.
    if (errors::Is(pending.error(), db_login::ErrNotFound)) {
      return Refuse(LoginFailure::kUnknownState, "This sign-in is unknown or has already finished.", "unknown state");
    }
    return Outcome{.result = StoreFailed{.error = std::move(pending).error()}};
  }
  auto decided = CheckLogin(deps, input.browser, *pending, answer);
  if (auto* backend = std::get_if<const internal::client::OIDCClient*>(&decided)) {
    // Dereferencing the code is valid because CheckLogin returns a backend only for an answer that
    // is usable and has no error.
    return CodeReceived{.pending = std::move(*pending), .code = std::move(*answer.code), .backend = *backend};
  }
  Outcome outcome{.result = std::move(std::get<Outcome::Result>(decided)), .pending = std::move(*pending)};
  // The name is for logs and the observer. When the backend is unknown, as in the kNoBackend
  // fault, it is left unset.
  if (const auto known = deps.backends.find(outcome.pending->Request.BackendID); known != deps.backends.end()) {
    outcome.backend = known->second->GetBackend().Name;
  }
  return outcome;
}

// Userinfo is optional: a backend without the endpoint, or an answer without an access token,
// leaves the ID token as the only source of claims.
bool WantsUserInfo(const CodeReceived& received, const oidc::rp::TokenResponse& tokens) {
  return !received.backend->Provider().GetEndpoints().userinfo.empty() && !tokens.access_token.empty();
}

// Builds the user from a verified ID token, with userinfo only filling gaps. No state of userinfo
// fails the login: not asked, failed and mismatched all fall back to the ID token's claims.
BackendUser UserFrom(const CodeReceived& received, const oidc::rp::IDTokenClaims& verified,
                     const std::optional<errors::Result<oidc::rp::ClaimSet>>& userinfo, const logger::Logger& l) {
  const std::string& backend_name = received.backend->GetBackend().Name;
  const oidc::rp::ClaimSet* merged = nullptr;
  // Two layers: an empty optional means userinfo was not asked for and is passed over silently,
  // while a held error means the request failed and is worth a warning.
  if (userinfo) {
    // For log lines: a stored name cannot forge or garble them.
    const std::string logged_name = helpers::Printable(backend_name);
    if (!*userinfo) {
      l.Warnf("Userinfo of backend {} unavailable, using the ID token's claims: {}", logged_name, userinfo->error());
    } else if (UnquotedClaim(**userinfo, "sub") != verified.subject) {
      // Claims of another subject must not be mixed into this user. A userinfo answer whose sub is
      // missing or not a string reads as "" and so fails the comparison with a non-empty subject
      // as well.
      l.Warnf("Userinfo of backend {} is for another subject: ignored", logged_name);
    } else {
      merged = &**userinfo;
    }
  }
  const uuid::UUID& backend_id = received.pending.Request.BackendID;
  // The stored subject is derived from the backend's ID together with its own subject, so it
  // depends on both. The acr and amr values come from the verified ID token alone, even when
  // userinfo was merged into the claims.
  return BackendUser{
      .user = {.Subject = internal::storage::LoginSecrets::Subject(backend_id, verified.subject),
               .BackendID = backend_id,
               .Claims = UserClaims(verified.claims, merged, backend_name)},
      .auth_time = verified.auth_time ? std::optional(verified.auth_time->time_since_epoch().count()) : std::nullopt,
      .acr = UnquotedClaim(verified.claims, "acr"),
      .amr = AMRClaim(verified.claims),
  };
}

namespace {

// Whether `error` came from `ctx`'s deadline passing.
bool FromDeadline(const context::Context& ctx, const errors::Error& error) {
  // Both parts are needed: a context cancelled for another reason, or a deadline error while this
  // context is still live, does not count as the login's deadline.
  return ctx.Done() && errors::Is(error, context::ErrDeadlineExceeded);
}

void ExchangeFailedAt(BackendAnswer& answer, const context::Context& ctx, ExchangeFailed::Step step,
                      errors::Error error) {
  // Must run before the next line, which moves the error away.
  answer.late = FromDeadline(ctx, error);
  answer.user = std::unexpected(ExchangeFailed{.step = step, .error = std::move(error)});
}

}  // namespace

// The blocking form of AskBackendAsync, with the same steps in the same order; a change to one
// belongs in the other too. It takes no bulkhead slot and sets no deadline, so only the caller's
// context limits it.
BackendAnswer AskBackend(const context::Context& ctx, const CodeReceived& received, const logger::Logger& l) {
  const oidc::rp::RelyingParty& rp = received.backend->Provider();
  const internal::model::LoginRequest& login = received.pending.Login;
  BackendAnswer answer;
  const auto exchange_start = std::chrono::steady_clock::now();
  auto tokens = rp.ExchangeCode(ctx, received.code, login.CodeVerifier);
  // Taken before the result is examined, so failed exchanges are timed too. It covers the exchange
  // alone, not the ID token check or userinfo.
  answer.exchange_took = std::chrono::steady_clock::now() - exchange_start;
  if (!tokens) {
    ExchangeFailedAt(answer, ctx, ExchangeFailed::Step::kExchange, tokens.error());
    return answer;
  }
  // The nonce saved with the login ties the ID token to this sign-in: a valid token issued for
  // another login has a different nonce.
  auto verified = rp.VerifyIDToken(ctx, tokens->id_token, login.UpstreamNonce, tokens->access_token);
  if (!verified) {
    ExchangeFailedAt(answer, ctx, ExchangeFailed::Step::kIDToken, verified.error());
    return answer;
  }
  std::optional<errors::Result<oidc::rp::ClaimSet>> userinfo;
  // Asked only after the ID token is verified, since UserFrom needs the verified subject to judge
  // whose claims these are.
  if (WantsUserInfo(received, *tokens)) userinfo = rp.UserInfo(ctx, tokens->access_token);
  answer.user = UserFrom(received, *verified, userinfo, l);
  return answer;
}

// The context is taken by value and lives in the coroutine's frame. The other parameters are
// references, so the caller must keep them alive until the task ends, as AskBackendWithin does by
// awaiting it.
http::Task AskBackendAsync(context::Context ctx, const CodeReceived& received, const logger::Logger& l,
                           BackendAnswer& out) {
  const oidc::rp::RelyingParty& rp = received.backend->Provider();
  const internal::model::LoginRequest& login = received.pending.Login;
  // Clears whatever the caller's object held, so an earlier late mark or user cannot show through.
  out = BackendAnswer{};
  const auto exchange_start = std::chrono::steady_clock::now();
  auto tokens = co_await oidc::rp::AwaitExchangeCode(rp, ctx, received.code, login.CodeVerifier);
  out.exchange_took = std::chrono::steady_clock::now() - exchange_start;
  if (!tokens) {
    ExchangeFailedAt(out, ctx, ExchangeFailed::Step::kExchange, tokens.error());
    co_return;
  }
  auto verified =
      co_await oidc::rp::AwaitVerifyIDToken(rp, ctx, tokens->id_token, login.UpstreamNonce, tokens->access_token);
  if (!verified) {
    ExchangeFailedAt(out, ctx, ExchangeFailed::Step::kIDToken, verified.error());
    co_return;
  }
  std::optional<errors::Result<oidc::rp::ClaimSet>> userinfo;
  if (WantsUserInfo(received, *tokens)) userinfo = co_await oidc::rp::AwaitUserInfo(rp, ctx, tokens->access_token);
  out.user = UserFrom(received, *verified, userinfo, l);
}

namespace {

Unavailable Busy(const CodeReceived& received, std::int64_t limit) {
  return Unavailable{.why = Unavailable::Why::kBusy,
                     .reason = fmt::format("backend {} is at its bound of code exchanges in flight ({})",
                                           helpers::Printable(received.backend->GetBackend().Name), limit)};
}

// Serves both ways of being late: the deadline passed before the backend was asked, and the
// backend's failure was put down to the deadline in Record.
Unavailable Late(const CodeReceived& received) {
  return Unavailable{.why = Unavailable::Why::kDeadline,
                     .reason = fmt::format("backend {} did not answer within {}s of the callback's arrival",
                                           helpers::Printable(received.backend->GetBackend().Name),
                                           std::chrono::duration_cast<std::chrono::seconds>(kBackendDeadline).count())};
}

}  // namespace

// Sets the result on every normal path: Unavailable when the backend was not asked, BackendAnswer
// when it was. The controller relies on this difference to decide whether it must go back to a
// worker.
http::Task AskBackendWithin(context::Context ctx, const CodeReceived& received, const logger::Logger& l,
                            Bulkhead& bulkhead, std::chrono::steady_clock::time_point deadline, Asked& out) {
  const auto now = std::chrono::steady_clock::now();
  // Checked before entering the bulkhead, so a callback with no time left takes no slot, and the
  // timeout computed below is greater than zero.
  if (now >= deadline) {
    // Queued for longer than the backend would have had.
    out = Late(received);
    co_return;
  }
  // The slot lives in this coroutine's frame until it ends, so it is held across the exchange, the
  // ID token check and userinfo, and is given back on every way out.
  std::optional<Bulkhead::Slot> slot = bulkhead.TryEnter(received.pending.Request.BackendID);
  if (!slot) {
    out = Busy(received, bulkhead.Limit());
    co_return;
  }
  // The backend gets only what is left of the time since arrival: if the deadline is 10 s after
  // arrival and 3 s went on queueing, 7 s remain.
  auto [backend_ctx, cancel] = context::WithTimeout(ctx, deadline - now);
  BackendAnswer answer;
  co_await AskBackendAsync(backend_ctx, received, l, answer);
  cancel();
  // A failure at or after the deadline is the deadline's, whichever timer
  // ended the request: the HTTP client's own time-out for one request
  // (which starts after the callback arrived, so never ends earlier) may
  // beat the context's by a hair.
  if (!answer.user && std::chrono::steady_clock::now() >= deadline) answer.late = true;
  // A late failure is still handed over as a BackendAnswer, not turned into Unavailable here,
  // because that would tell the controller the backend was not asked; Record makes the conversion.
  // A successful answer is kept even if it came after the deadline.
  out = std::move(answer);
}

// Brings the stored login in line with the outcome. Signed in, lost races, store failures and
// refusals without ends_login pass through without a write, so calling this on any outcome is
// allowed.
Outcome Settle(const LoginDeps& deps, const context::Context& ctx, Outcome outcome) {
  if (!outcome.pending) return outcome;
  if (std::holds_alternative<BackendError>(outcome.result)) {
    // Ending with the backend's error is this callback's only if the login
    // is still pending.
    if (!deps.logins.Transition(ctx, outcome.pending->Login.ID, LoginStatus::kPending, LoginStatus::kEnded)) {
      // The user is then told the sign-in was already handled, instead of the client application
      // getting a second answer for the same request.
      outcome.result = RaceLost{.at = RaceLost::At::kBackendError};
    }
    return outcome;
  }
  const auto* refused = std::get_if<Refused>(&outcome.result);
  if ((refused != nullptr && refused->ends_login) || std::holds_alternative<ExchangeFailed>(outcome.result) ||
      std::holds_alternative<Unavailable>(outcome.result) || std::holds_alternative<ServerFault>(outcome.result)) {
    // The result of ending is ignored: the outcome stays the same even if another callback moved
    // the login on first.
    End(deps, ctx, *outcome.pending);
  }
  return outcome;
}

Outcome Record(const LoginDeps& deps, const context::Context& ctx, CodeReceived received, BackendAnswer answer) {
  // SignedIn{} is only a starting value; every path below replaces the result before returning.
  Outcome outcome{.result = SignedIn{},
                  .pending = std::move(received.pending),
                  .backend = received.backend->GetBackend().Name,
                  .exchange_took = answer.exchange_took};
  if (!answer.user) {
    if (answer.late) {
      // The pending login has been moved into the outcome by now. This works because Late reads
      // only the backend pointer, which the move left in place.
      outcome.result = Late(received);
    } else {
      outcome.result = std::move(answer.user).error();
    }
    return Settle(deps, ctx, std::move(outcome));
  }
  const std::int64_t now = UnixSeconds(deps.clock);
  // A backend that reports no auth_time is taken to have authenticated the user just now.
  const std::int64_t auth_time = answer.user->auth_time.value_or(now);
  // Our code, saved in the same write that finishes the login.
  auto random = deps.random ? deps.random(32) : oidc::op::RandomBytes(32);
  if (!random) {
    outcome.result =
        ServerFault{.why = LoginFailure::kRandom, .reason = fmt::format("random source failed: {}", random.error())};
    return Settle(deps, ctx, std::move(outcome));
  }
  // The store gets only the digest of this code; the code itself leaves through the SignedIn
  // outcome for the redirect.
  std::string code = oidc::op::Base64URLEncode(*random);
  // Counted from the same clock reading that is passed to SignIn, so the two times agree: at 1000,
  // a lifetime of 60 would give 1060.
  const std::int64_t code_expires_at = now + internal::storage::kCodeLifetime.count();
  auto signed_in = deps.logins.SignIn(ctx, outcome.pending->Login.ID, answer.user->user, auth_time,
                                      internal::storage::LoginSecrets::Digest(code), code_expires_at, now);
  if (!signed_in) {
    // The login was no longer pending, so another callback finished or ended it first. There is
    // nothing left to end, hence the return without Settle.
    if (errors::Is(signed_in.error(), db_login::ErrWrongState)) {
      outcome.result = RaceLost{.at = RaceLost::At::kSignIn};
      return outcome;
    }
    // Any other store error leaves the login possibly still pending. Settle tries to end it, since
    // the backend's code has been spent and this login could not be completed with it again.
    outcome.result = ServerFault{.why = LoginFailure::kRecord,
                                 .reason = fmt::format("failed to record the sign-in: {}", signed_in.error())};
    return Settle(deps, ctx, std::move(outcome));
  }
  // The session carries the derived subject that was stored, not the backend's own, and the same
  // auth_time that SignIn recorded.
  outcome.result = SignedIn{.code = std::move(code),
                            .session = {.subject = answer.user->user.Subject,
                                        .backend_id = outcome.pending->Request.BackendID,
                                        .auth_time = auth_time,
                                        .acr = std::move(answer.user->acr),
                                        .amr = std::move(answer.user->amr),
                                        .login_id = outcome.pending->Login.ID}};
  return outcome;
}

Outcome Conclude(const LoginDeps& deps, const context::Context& ctx, CodeReceived received, Asked asked) {
  if (auto* answer = std::get_if<BackendAnswer>(&asked))
    return Record(deps, ctx, std::move(received), std::move(*answer));
  // The backend was not asked, so exchange_took stays unset and the observer hears of no token
  // exchange. Settle still ends the login, and the user has to start a new one.
  Outcome outcome{.result = std::get<Unavailable>(std::move(asked)),
                  .pending = std::move(received.pending),
                  .backend = received.backend->GetBackend().Name};
  return Settle(deps, ctx, std::move(outcome));
}

// The whole sequence on the calling thread, for callers that do not suspend. It goes through
// neither AskBackendWithin nor a Bulkhead, so any time limit has to come with the context.
Outcome CompleteLogin(const LoginDeps& deps, const context::Context& ctx, const CallbackInput& input) {
  auto checked = CheckCallback(deps, ctx, input);
  if (auto* settled = std::get_if<Outcome>(&checked)) return Settle(deps, ctx, std::move(*settled));
  auto& received = std::get<CodeReceived>(checked);
  BackendAnswer answer = AskBackend(ctx, received, deps.l);
  return Record(deps, ctx, std::move(received), std::move(answer));
}

}  // namespace controller::login
