/*
 * Finishes a login in one pass over the request: the query is parsed, the pending login is looked
 * up by state, and a row of checks runs before anything is exchanged. Until the answer is known to
 * belong to this browser, a failure gets a plain page through Refuse; after that it goes to the
 * client application through the local `fail`. The login's status in storage is the shared state
 * that decides races: transitions start from pending, and SignIn reports a login that has already
 * moved on. Each failing path reports its reason to the observer, when there is one, and paths
 * that must close the login call `end` before they answer.
 */
#include "controller/login/callback.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "helpers/printable.hpp"
#include "http/responses.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "internal/storage/login.hpp"
#include "oidc/op/oauth_error.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/rp/rp.hpp"

namespace controller::login {
namespace {

using internal::model::LoginStatus;
namespace db_login = internal::db::login;

// The claims copied from a backend, in this order.
constexpr std::array<std::string_view, 8> kCopiedClaims = {
    "email", "email_verified", "name", "preferred_username", "given_name", "family_name", "picture", "locale"};

// Starts with a space because Refuse appends it directly to the page's sentence.
constexpr std::string_view kStartAgain = " Please go back to the application and sign in again.";

std::int64_t Now() { return timestamp::Time::Now().UnixSeconds(); }

// What the user reads, and what the operator reads.
struct Refusal {
  std::string_view page;
  std::string reason;
};

// Only writes the log line and the page. It neither ends the login nor tells the observer, so
// callers do both first where they apply.
void Refuse(http::ResponseWriter& w, const logger::Logger& l, const Refusal& refusal) {
  l.Errorf("Login callback refused: {}", refusal.reason);
  http::Error(w, std::string(refusal.page) + std::string(kStartAgain), http::kStatusBadRequest);
}

// The single value of `key`; nullopt when it is absent, or sent more than
// once (an ambiguous answer is refused rather than guessed at).
std::optional<std::string> Single(const http::Values& query, std::string_view key, bool& repeated) {
  auto all = query.GetAll(key);
  // The flag is only ever set, never cleared, so one variable can collect the result of several
  // calls.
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
    // A claim present in the ID token wins even when its value is null: userinfo is then not
    // consulted, and the null is dropped below.
    if (auto it = id_token.find(key); it != id_token.end()) {
      json = &it->second;
    } else if (userinfo != nullptr) {
      if (auto u = userinfo->find(key); u != userinfo->end()) json = &u->second;
    }
    if (json == nullptr) continue;
    // With an error code, a value that does not parse is left out instead of throwing out of the
    // request.
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(*json, ec);
    if (!ec && !value.is_null()) out[key] = std::move(value);
  }
  // "backend" is not among the copied names, so no claim from a backend can take its place.
  out["backend"] = backend_name;
  return boost::json::serialize(out);
}

// A claim set holds each value as JSON text, so a string still has its quotes: the text "abc" with
// quotes gives abc, while 42, malformed text or a missing claim gives an empty string.
std::string UnquotedClaim(const oidc::rp::ClaimSet& claims, const std::string& name) {
  auto it = claims.find(name);
  if (it == claims.end()) return "";
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(it->second, ec);
  if (ec || !value.is_string()) return "";
  return std::string(value.as_string());
}

}  // namespace

// Returns the matching literal rather than the argument, so the result stays valid after the
// argument's storage is gone. For example, "login_required" comes back unchanged and
// "invalid_scope" becomes "access_denied".
std::string_view ClientErrorFor(std::string_view backend_error) {
  for (std::string_view kept : {"access_denied", "login_required", "interaction_required", "consent_required",
                                "account_selection_required", "temporarily_unavailable", "server_error"}) {
    if (backend_error == kept) return kept;
  }
  return "access_denied";
}

// The order of the checks matters. Nothing in storage changes until the cookie has matched, and
// the backend is not contacted until status, expiry and the shape of the answer have passed.
void CallbackController::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const logger::Logger& l = *l_;
  // For the metrics: how the login ended, with its backend once known.
  std::string_view failed_backend;
  // Captures the backend's name by reference, so calls made before the lookup report an empty name
  // and later ones the name found.
  const auto failed = [&](LoginFailure why) {
    if (observer_) observer_->LoginFailed(failed_backend, why);
  };
  const context::Context& ctx = r.Context();
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    return http::Error(w, "405 method not allowed", http::kStatusMethodNotAllowed);
  }
  // A parse problem is only noted here. It is acted on once the login is known, so that the login
  // can be ended as well.
  std::optional<errors::Error> malformed;
  const http::Values query = http::ParseQuery(r.url.raw_query, &malformed);
  bool repeated = false;
  const auto state = Single(query, "state", repeated);
  const auto code = Single(query, "code", repeated);
  const auto error = Single(query, "error", repeated);
  // A repeated state also ends up here, because Single gives nullopt for it. No login has been
  // identified, so there is none to end.
  if (!state) {
    failed(LoginFailure::kIncomplete);
    return Refuse(w, l, {"This sign-in answer is incomplete.", repeated ? "repeated parameters" : "no state"});
  }

  auto pending = storage_->Logins().GetByState(ctx, *state);
  if (!pending) {
    // An unknown state is the user's problem and gets a 400 page; any other storage error is ours
    // and gets a 500.
    if (errors::Is(pending.error(), db_login::ErrNotFound)) {
      failed(LoginFailure::kUnknownState);
      return Refuse(w, l, {"This sign-in is unknown or has already finished.", "unknown state"});
    }
    failed(LoginFailure::kServerError);
    l.Errorf("Login callback failed: {}", pending.error());
    return http::Error(w, "The sign-in could not be completed because of a server error.",
                       http::kStatusInternalServerError);
  }
  const internal::model::AuthRequest& request = pending->Request;
  if (observer_) {
    const auto known = storage_->InitializedBackends().find(request.BackendID);
    if (known != storage_->InitializedBackends().end()) failed_backend = known->second->GetBackend().Name;
  }
  const internal::model::LoginRequest& login = pending->Login;
  const auto& logins = storage_->Logins();
  // Ends the login unless it moved on meanwhile (then its new owner decides).
  const auto end = [&] { (void)logins.Transition(ctx, login.ID, LoginStatus::kPending, LoginStatus::kEnded); };

  // Comes before the status and expiry checks, so a browser without the cookie can neither end the
  // login nor learn how it stands.
  if (!storage_->Secrets().HasCookie(r, login)) {
    // Not this browser's login (or cookies are off): it stays for its own.
    failed(LoginFailure::kNoCookie);
    return Refuse(w, l,
                  {"This sign-in was started in another browser, or cookies are disabled.",
                   fmt::format("no flow cookie for auth request {}", request.ID)});
  }
  if (login.Status != LoginStatus::kPending) {
    failed(LoginFailure::kAlreadyHandled);
    return Refuse(w, l,
                  {"This sign-in has already finished.", fmt::format("auth request {} already handled", request.ID)});
  }
  // The comparison is strict: a login with ExpiresAt 1000 is still accepted at second 1000 and
  // refused at 1001.
  if (login.ExpiresAt < Now()) {
    end();
    failed(LoginFailure::kExpired);
    return Refuse(w, l,
                  {"This sign-in took too long and has expired.", fmt::format("auth request {} expired", request.ID)});
  }
  // Past this point exactly one of code and error has a value, which is what allows *code to be
  // read below once the error case has returned.
  if (repeated || malformed || (code && error) || (!code && !error)) {
    end();
    failed(LoginFailure::kMalformed);
    return Refuse(w, l,
                  {"The sign-in service sent an answer that cannot be used.",
                   fmt::format("malformed answer for auth request {}", request.ID)});
  }
  // From here on the answer is this browser's: failures go back to the
  // client application, which can say so in its own pages.
  auto shared = std::make_shared<internal::model::AuthRequest>(request);
  // Set on a copy, since the request read from storage is const here.
  shared->AnswersClientID = true;
  // Neither ends the login nor counts the failure; every caller does both before calling it. The
  // cookie header has to be added before the provider writes the response.
  const auto fail = [&](std::string_view oauth_error, std::string description, std::string reason) {
    l.Errorf("Login callback failed for auth request {}: {}", request.ID, reason);
    w.Header().Add("Set-Cookie", storage_->Secrets().ClearCookie(login.UpstreamState));
    oidc::op::OAuthError e;
    e.error = std::string(oauth_error);
    e.error_description = std::move(description);
    provider_->FailAuthRequest(w, r, *shared, std::move(e));
  };

  if (error) {
    // Unlike in `end`, the result counts here. When two callbacks for one login race, only the one
    // that moves it out of pending may answer the client; the other gets the page.
    if (!logins.Transition(ctx, login.ID, LoginStatus::kPending, LoginStatus::kEnded)) {
      failed(LoginFailure::kAlreadyHandled);
      return Refuse(w, l,
                    {"This sign-in has already finished.", fmt::format("auth request {} already handled", request.ID)});
    }
    failed(LoginFailure::kBackendError);
    // The client sees the mapped code, while the log keeps the backend's own text, quoted because
    // it comes from the query.
    return fail(ClientErrorFor(*error), "The login at the identity provider was not completed.",
                fmt::format("backend answered error {}", errors::Quote(*error)));
  }
  // No claim before the exchange: the backend's code works once, and the
  // one write below finishes the login only if it is still pending.
  const auto backend = storage_->InitializedBackends().find(request.BackendID);
  if (backend == storage_->InitializedBackends().end()) {
    end();
    failed(LoginFailure::kNoBackend);
    return fail(oidc::op::kServerError, "The sign-in could not be completed.",
                fmt::format("no initialized backend for ID {}", request.BackendID));
  }
  const oidc::rp::RelyingParty& rp = backend->second->Provider();
  const std::string& backend_name = backend->second->GetBackend().Name;
  // For log lines: a stored name cannot forge or garble them.
  const std::string logged_name = helpers::Printable(backend_name);

  // Timed for the metrics only when someone counts.
  const auto exchange_start = observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  auto tokens = rp.ExchangeCode(ctx, *code, login.CodeVerifier);
  // Called before the result is checked, so failed exchanges are timed too.
  if (observer_) observer_->TokenExchange(backend_name, std::chrono::steady_clock::now() - exchange_start);
  if (!tokens) {
    end();
    failed(LoginFailure::kExchange);
    return fail(oidc::op::kServerError, "The sign-in could not be completed.",
                fmt::format("code exchange at backend {} failed: {}", logged_name, tokens.error()));
  }
  auto verified = rp.VerifyIDToken(ctx, tokens->id_token, login.UpstreamNonce, tokens->access_token);
  if (!verified) {
    end();
    failed(LoginFailure::kIDToken);
    return fail(oidc::op::kServerError, "The sign-in could not be completed.",
                fmt::format("ID token of backend {} refused: {}", logged_name, verified.error()));
  }
  std::optional<oidc::rp::ClaimSet> userinfo;
  // Userinfo only adds claims, so a failure here is a warning and the login goes on. The subject
  // must equal the ID token's, otherwise claims of one user could be stored for another; a missing
  // "sub" reads as empty and does not match.
  if (!rp.GetEndpoints().userinfo.empty() && !tokens->access_token.empty()) {
    auto fetched = rp.UserInfo(ctx, tokens->access_token);
    if (!fetched) {
      l.Warnf("Userinfo of backend {} unavailable, using the ID token's claims: {}", logged_name, fetched.error());
    } else if (UnquotedClaim(*fetched, "sub") != verified->subject) {
      l.Warnf("Userinfo of backend {} is for another subject: ignored", logged_name);
    } else {
      userinfo = std::move(*fetched);
    }
  }

  // Read once, so the fallback for auth_time, the code's expiry and the time given to SignIn
  // agree.
  const std::int64_t now = Now();
  // The subject is derived from the backend's ID as well as its subject, because a subject is
  // unique only within its issuer.
  const internal::db::login::User user{
      .Subject = internal::storage::LoginSecrets::Subject(request.BackendID, verified->subject),
      .BackendID = request.BackendID,
      .Claims = UserClaims(verified->claims, userinfo ? &*userinfo : nullptr, backend_name),
  };
  const std::int64_t auth_time = verified->auth_time ? verified->auth_time->time_since_epoch().count() : now;
  // Our code, saved in the same write that finishes the login.
  auto random = oidc::op::RandomBytes(32);
  if (!random) {
    end();
    failed(LoginFailure::kRandom);
    return fail(oidc::op::kServerError, "The sign-in could not be completed.",
                fmt::format("random source failed: {}", random.error()));
  }
  const std::string our_code = oidc::op::Base64URLEncode(*random);
  const std::int64_t code_expires_at = now + internal::storage::kCodeLifetime.count();
  // Storage receives only the digest; the code itself leaves in the redirect.
  if (auto signed_in = logins.SignIn(ctx, login.ID, user, auth_time, internal::storage::LoginSecrets::Digest(our_code),
                                     code_expires_at, now);
      !signed_in) {
    // Another request finished the login during the exchange. The outcome is that request's, so
    // this one neither ends the login nor answers the client application.
    if (errors::Is(signed_in.error(), db_login::ErrWrongState)) {
      failed(LoginFailure::kAlreadyHandled);
      return Refuse(w, l,
                    {"This sign-in has already finished.", fmt::format("auth request {} already handled", request.ID)});
    }
    end();
    failed(LoginFailure::kRecord);
    return fail(oidc::op::kServerError, "The sign-in could not be completed.",
                fmt::format("failed to record the sign-in: {}", signed_in.error()));
  }
  l.Infof("User signed in through backend {} for auth request {}", logged_name, request.ID);
  if (observer_) observer_->LoginCompleted(backend_name);
  // Must come before the redirect, which sends the headers.
  w.Header().Add("Set-Cookie", storage_->Secrets().ClearCookie(login.UpstreamState));
  provider_->RedirectWithCode(w, r, *shared, our_code);
}

}  // namespace controller::login
