// The authorisation endpoint and its callback.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "oidc/op/claims_request.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/form.hpp"
#include "strings/number.hpp"
#include "strings/strings.hpp"

namespace oidc::op::detail {
namespace {

// Starts with a space because it is appended to a finished sentence. It views a whole string
// literal, so data() ends in a null character, which the `+ kContact.data()` uses below depend on.
constexpr std::string_view kContact =
    " If you have any questions, you may contact the administrator of the application.";

// "a b" -> {"a", "b"}; "" -> {}; every single space separates.
std::vector<std::string> SplitSpaces(const std::string& text) {
  std::vector<std::string> out;
  // Without this return the loop would yield one empty string for "", and a missing scope would no
  // longer look empty to ServeAuthorize.
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t space = text.find(' ', start);
    // When no space is left, npos - start is at least the length of the rest, so substr takes the
    // tail. "a  b" with two spaces gives {"a", "", "b"}, and "a " gives {"a", ""}.
    out.push_back(text.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return out;
}

// Copies the parameters without judging them; ServeAuthorize and its helpers do that in their own
// order. An unreadable max_age is the one failure here.
errors::Result<ParsedAuthRequest> DecodeAuthRequest(const http::Values& form) {
  ParsedAuthRequest p;
  p.client_id = form.Get("client_id");
  p.scope = SplitSpaces(form.Get("scope"));
  p.response_type = form.Get("response_type");
  p.redirect_uri = form.Get("redirect_uri");
  p.state = form.Get("state");
  p.nonce = form.Get("nonce");
  p.response_mode = form.Get("response_mode");
  p.display = form.Get("display");
  p.prompt = SplitSpaces(form.Get("prompt"));
  // An empty max_age counts as not sent and leaves p.max_age untouched, so it stays distinct from
  // an explicit 0.
  if (std::string max_age = form.Get("max_age"); !max_age.empty()) {
    const auto value = strings::ParseDecimal<std::uint64_t>(max_age);
    if (!value) return errors::Fail(errors::Errorf("max_age: invalid value {}", errors::Quote(max_age)));
    p.max_age = *value;
  }
  p.ui_locales = SplitSpaces(form.Get("ui_locales"));
  p.id_token_hint = form.Get("id_token_hint");
  p.login_hint = form.Get("login_hint");
  p.acr_values = SplitSpaces(form.Get("acr_values"));
  p.code_challenge = form.Get("code_challenge");
  p.code_challenge_method = form.Get("code_challenge_method");
  p.request = form.Get("request");
  p.request_uri = form.Get("request_uri");
  p.claims = form.Get("claims");
  return p;
}

using strings::Contains;

// For errors found before the redirect URI is proven to belong to the client: redirecting then
// would send the browser wherever the request says.
OAuthError Shown(std::string_view type, std::string description, std::optional<errors::Error> parent = std::nullopt) {
  OAuthError e = NewOAuthError(type, std::move(description), std::move(parent));
  e.redirect_disabled = true;
  return e;
}

// The redirect URI must be registered for the client; plain http only in
// development mode, other schemes only for native applications.
std::optional<OAuthError> CheckRedirectURI(const Client& client, std::string_view uri) {
  // Registration is demanded whatever the scheme, so development mode and native applications
  // relax the scheme rule alone.
  const bool registered = Contains(client.RedirectURIs(), uri);
  const auto missing = [] {
    return Shown(kInvalidRequest,
                 std::string("The requested redirect_uri is missing in the client configuration.") + kContact.data());
  };
  if (uri.starts_with("https://")) {
    if (!registered) return missing();
    return std::nullopt;
  }
  if (!registered) return missing();
  // Stands before the native check, so a native application's http URI also needs development
  // mode.
  if (uri.starts_with("http://")) {
    if (client.DevMode()) return std::nullopt;
    return Shown(kInvalidRequest,
                 std::string("This client's redirect_uri is http and is not allowed.") + kContact.data());
  }
  if (client.ApplicationType() == ApplicationType::kNative) return std::nullopt;
  return Shown(kInvalidRequest, std::string("This client's redirect_uri is using a custom schema and is not allowed.") +
                                    kContact.data());
}

// These pass for every client without asking IsScopeAllowed; ServeAuthorize drops any other scope
// the client does not allow.
bool IsStandardScope(std::string_view scope) {
  return scope == "openid" || scope == "profile" || scope == "email" || scope == "phone" || scope == "address" ||
         scope == "offline_access";
}

// Padding with '=' is refused, as it is outside the alphabet. Empty text passes, so
// CheckCodeChallenge compares the length as well.
bool IsBase64URL(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The full provider's PKCE rules (RFC 7636): S256 only, since a plain
// challenge is the verifier itself and protects nothing once the request
// leaks; and public clients, which have no secret, must use it.
std::optional<OAuthError> CheckCodeChallenge(const ParsedAuthRequest& p, const Client& client) {
  if (p.code_challenge.empty()) {
    // Letting this through would issue a code with no challenge bound to it, although the client
    // asked for PKCE.
    if (!p.code_challenge_method.empty()) {
      return NewOAuthError(kInvalidRequest, "The code_challenge_method was sent without a code_challenge.");
    }
    // Clients with another authentication method may leave PKCE out; if they do send a challenge,
    // it must pass the checks below.
    if (client.AuthMethod() == "none") {
      return NewOAuthError(
          kInvalidRequest,
          std::string("This client must use PKCE: send a code_challenge with code_challenge_method S256.") +
              kContact.data());
    }
    return std::nullopt;
  }
  // An absent method means plain (RFC 7636 §4.3).
  if (p.code_challenge_method != "S256") {
    return NewOAuthError(kInvalidRequest, "The code_challenge_method must be S256; plain is not supported.");
  }
  // BASE64URL(SHA256(verifier)) is always 43 characters.
  if (p.code_challenge.size() != 43 || !IsBase64URL(p.code_challenge)) {
    // A digest has 256 bits: 42 characters of 6 bits hold 252, and one more holds the last 4,
    // which makes 43 without padding.
    return NewOAuthError(kInvalidRequest, "The code_challenge must be the base64url SHA-256 of the code_verifier.");
  }
  return std::nullopt;
}

// The full provider's checks of what decides how and whether it can answer
// at all, made as soon as the redirect URI is trusted so that every later
// error already goes back in the requested response mode: the mode itself,
// request objects (which could say otherwise about every parameter, and
// are not supported), and the claims parameter's syntax.
std::optional<OAuthError> CheckRequestForm(const ParsedAuthRequest& p) {
  if (!KnownResponseMode(p.response_mode)) {
    return NewOAuthError(kInvalidRequest, "The response mode is not supported." + std::string(kContact));
  }
  // Looked at before request_uri, so a request that sends both gets request_not_supported.
  if (!p.request.empty()) return NewOAuthError(kRequestNotSupported, "Request objects are not supported.");
  if (!p.request_uri.empty()) return NewOAuthError(kRequestURINotSupported, "Request objects are not supported.");
  if (!p.claims.empty()) {
    // The parsed form is dropped; this is a syntax check, and the storage receives the text in
    // p.claims as it was sent.
    if (auto parsed = ParseClaimsRequest(p.claims); !parsed) {
      return NewOAuthError(kInvalidRequest, "The claims parameter is malformed: " + parsed.error().Text() + ".",
                           parsed.error());
    }
  }
  return std::nullopt;
}

// Reads the stored request, since a later browser request, such as the callback with its id, does
// not repeat the redirect URI, state or mode.
ResponseTarget TargetOf(const AuthRequest& stored) {
  return ResponseTarget{stored.GetRedirectURI(), stored.GetState(), stored.GetResponseType(), stored.GetResponseMode()};
}

// Issues the code of a finished request and sends the browser back with it.
void IssueCode(const State& s, http::ResponseWriter& w, http::Request& r, const AuthRequest& req) {
  const context::Context& ctx = r.Context();
  const ResponseTarget target = TargetOf(req);
  // ServeAuthorize limits the type to "code" just when issue_tokens is set, so without it a
  // request stored with another type can get this far.
  if (req.GetResponseType() != "code") {
    // Implicit answers carry signed tokens, which this provider does not
    // issue.
    return AuthRequestError(s, w, r, &target, nullptr,
                            NewOAuthError("unsupported_response_type", "the response type is not supported"));
  }
  // 32 random bytes become a code of 43 base64url characters. If the random source fails, no
  // weaker code is made and the request is abandoned.
  auto random = RandomBytes(32);
  if (!random) return AbortRequest(s, w, random.error());
  const std::string code = Base64URLEncode(*random);
  // The code is stored before the browser gets it; in the other order a client could present a
  // code the storage does not know yet.
  if (auto saved = s.storage->SaveAuthCode(ctx, req.GetID(), code); !saved) {
    // Tested first, because an aborted request must get no redirect, while any other failure is
    // reported to the client.
    if (errors::Is(saved.error(), ErrAbortRequest)) return AbortRequest(s, w, saved.error());
    return AuthRequestError(s, w, r, &target, nullptr,
                            NewOAuthError(kServerError, "unable to save auth code", saved.error()));
  }
  RedirectWithCode(s, w, r, req, code);
}

}  // namespace

// Works in three stages: errors are shown to the user until CheckRedirectURI passes, then they go
// back to the client, and at last the request is stored and the browser sent to the login page. A
// request with several faults gets the error of the first check it fails, so moving a check
// changes answers.
void ServeAuthorize(const State& s, http::ResponseWriter& w, http::Request& r) {
  const context::Context& ctx = r.Context();
  // Passes no target: nothing has been decoded that could say where to redirect.
  const auto cannot_parse = [&](const errors::Error& cause) {
    OAuthError e = NewOAuthError(kInvalidRequest, "cannot parse auth request", cause);
    AuthRequestError(s, w, r, nullptr, nullptr, e, e.Text());
  };
  auto form = ParseForm(r);
  if (!form) return cannot_parse(form.error());
  auto decoded = DecodeAuthRequest(*form);
  if (!decoded) return cannot_parse(decoded.error());
  // A reference, because later steps change the request in place (max_age, scope) and
  // CreateAuthRequest must see the changed values.
  ParsedAuthRequest& p = *decoded;

  // Holds the redirect URI as sent, still unproven. Errors raised before CheckRedirectURI passes
  // are therefore made with Shown, which keeps them from being redirected.
  const ResponseTarget target{p.redirect_uri, p.state, p.response_type, p.response_mode};
  const auto fail = [&](OAuthError e) { AuthRequestError(s, w, r, &target, &p, std::move(e)); };

  if (p.client_id.empty()) return fail(Shown(kInvalidRequest, "auth request is missing client_id"));
  if (p.redirect_uri.empty()) return fail(Shown(kInvalidRequest, "auth request is missing redirect_uri"));

  auto client = s.storage->GetClientByClientID(ctx, p.client_id);
  if (!client) {
    if (errors::Is(client.error(), ErrAbortRequest)) return AbortRequest(s, w, client.error());
    // Every lookup failure other than an abort ends here as server_error, with the cause kept as
    // the parent.
    return fail(Shown(kServerError, "unable to retrieve client by id", client.error()));
  }
  if (auto e = CheckRedirectURI(**client, p.redirect_uri)) return fail(std::move(*e));

  // From here on the redirect URI is trusted: errors go back to it.
  if (s.config.issue_tokens) {
    if (auto e = CheckRequestForm(p)) return fail(std::move(*e));
  }
  // Counts the entries, so "none login" is refused, and so is "none none".
  if (Contains(p.prompt, "none") && p.prompt.size() > 1) {
    return fail(NewOAuthError(kInvalidRequest, "The prompt parameter `none` must only be used as a single value"));
  }
  // Replaces any max_age that was sent: prompt=login with max_age=3600 reaches the storage as 0,
  // which leaves no earlier sign-in recent enough.
  if (Contains(p.prompt, "login")) p.max_age = 0;

  if (p.scope.empty()) {
    return fail(NewOAuthError(
        kInvalidRequest, std::string("The scope of your request is missing. Please ensure some scopes are requested.") +
                             kContact.data()));
  }
  // Drops scopes instead of refusing the request: "openid foo" goes on as {"openid"} when the
  // client does not allow foo. The emptiness check above looks at the scopes as sent.
  std::erase_if(p.scope,
                [&](const std::string& scope) { return !IsStandardScope(scope) && !(*client)->IsScopeAllowed(scope); });

  if (p.response_type.empty()) {
    return fail(
        NewOAuthError(kInvalidRequest, std::string("The response type is missing in your request.") + kContact.data()));
  }
  if (!Contains((*client)->ResponseTypes(), p.response_type)) {
    return fail(NewOAuthError(
        kUnauthorizedClient,
        std::string("The requested response type is missing in the client configuration.") + kContact.data()));
  }

  if (s.config.issue_tokens) {
    // Codes are all the full provider hands out at the authorisation
    // endpoint.
    if (p.response_type != "code") {
      // Reached by a client that is registered for another type, since the check above has already
      // passed.
      return fail(
          NewOAuthError("unsupported_response_type", "The response type is not supported." + std::string(kContact)));
    }
    if (auto e = CheckCodeChallenge(p, **client)) return fail(std::move(*e));
  }

  std::string user_id;
  if (!p.id_token_hint.empty()) {
    // The subject of a verified hint tells the storage which user is expected; without a hint
    // user_id stays empty. A hint that does not verify ends the request with login_required.
    auto hint = VerifyProviderToken(s, ctx, p.id_token_hint, false);
    if (!hint) {
      return fail(
          NewOAuthError(kLoginRequired, std::string("The id_token_hint is invalid.") + kContact.data(), hint.error()));
    }
    user_id = hint->subject;
  }

  // With issue_tokens set, CheckRequestForm has refused this already. Without it the refusal comes
  // only here, after the scope, type and hint checks, and with no description.
  if (!p.request.empty()) return fail(NewOAuthError(kRequestNotSupported, ""));

  auto created = s.storage->CreateAuthRequest(ctx, p, user_id);
  if (!created) {
    // From the most specific to the general: an abort gets no OAuth answer, a temporary failure
    // gets its own code, and the rest become server_error.
    if (errors::Is(created.error(), ErrAbortRequest)) return AbortRequest(s, w, created.error());
    if (errors::Is(created.error(), ErrTemporarilyUnavailable)) {
      return fail(NewOAuthError(kTemporarilyUnavailable, "The service is temporarily unavailable.", created.error()));
    }
    return fail(NewOAuthError(kServerError, "unable to save auth request", created.error()));
  }
  // The storage may find the user signed in already (a session of its
  // own): then the code is issued now, without the login page.
  if (s.config.issue_tokens && (*created)->Done()) return IssueCode(s, w, r, **created);
  // From here on, errors follow what the storage kept, not what the query said.
  const ResponseTarget stored_target = TargetOf(**created);

  // Looked up by the stored request's client ID, which is the storage's to choose and need not
  // equal p.client_id.
  auto login_client = s.storage->GetClientByClientID(ctx, (*created)->GetClientID());
  if (!login_client) {
    if (errors::Is(login_client.error(), ErrAbortRequest)) return AbortRequest(s, w, login_client.error());
    return AuthRequestError(s, w, r, &stored_target, nullptr,
                            NewOAuthError(kServerError, "unable to retrieve client by id", login_client.error()));
  }
  auto login = (*login_client)->LoginURL((*created)->GetID());
  // Any LoginURL error abandons the request, without a test for ErrAbortRequest.
  if (!login) return AbortRequest(s, w, login.error());
  if (s.config.issue_tokens) {
    // Must run before http::Redirect, which writes the response these headers belong to.
    for (auto& [name, value] : (*login_client)->LoginResponseHeaders((*created)->GetID())) {
      w.Header().Add(std::move(name), std::move(value));
    }
  }
  http::Redirect(w, r, *login, http::kStatusFound);
}

// Takes the request's id from the form and leaves the rest to FinishAuthRequest, which can also be
// called with an id obtained another way.
void ServeAuthorizeCallback(const State& s, http::ResponseWriter& w, http::Request& r) {
  auto form = ParseForm(r);
  if (!form) {
    OAuthError e = NewOAuthError(kInvalidRequest, "cannot parse form", form.error());
    return AuthRequestError(s, w, r, nullptr, nullptr, e, e.Text());
  }
  const std::string id = form->Get("id");
  if (id.empty()) {
    // Without an id there is no stored request to take a redirect URI from, so the target is null.
    return AuthRequestError(s, w, r, nullptr, nullptr,
                            NewOAuthError(kInvalidRequest, "auth request callback is missing id"));
  }
  FinishAuthRequest(s, w, r, id);
}

// Loads the stored request, then either issues its code or tells the client that the user has not
// finished signing in.
void FinishAuthRequest(const State& s, http::ResponseWriter& w, http::Request& r, std::string_view id) {
  const context::Context& ctx = r.Context();
  auto stored = s.storage->AuthRequestByID(ctx, id);
  if (!stored) {
    if (errors::Is(stored.error(), ErrAbortRequest)) return AbortRequest(s, w, stored.error());
    // The full provider keeps the storage's text for the log.
    std::string description = s.config.issue_tokens ? "unable to retrieve auth request" : stored.error().Text();
    return AuthRequestError(s, w, r, nullptr, nullptr,
                            NewOAuthError(kServerError, std::move(description), stored.error()));
  }
  // Refers into `stored`, which has to live until IssueCode returns.
  const AuthRequest& req = **stored;
  const ResponseTarget target = TargetOf(req);
  if (!req.Done()) {
    return AuthRequestError(
        s, w, r, &target, nullptr,
        NewOAuthError("interaction_required",
                      "Unfortunately, the user may be not logged in and/or additional interaction is required."));
  }
  IssueCode(s, w, r, req);
}

// The code must already be saved when this is called, as IssueCode does; nothing here stores it.
void RedirectWithCode(const State& s, http::ResponseWriter& w, const http::Request& r, const AuthRequest& request,
                      std::string_view code) {
  const ResponseTarget target = TargetOf(request);
  http::Values params;
  params.Add("code", std::string(code));
  if (!target.state.empty()) params.Add("state", target.state);
  // The issuer lets a client that uses several providers tell which one answered (RFC 9207).
  if (s.config.issue_tokens) params.Add("iss", s.issuer);
  if (auto written = WriteAuthResponse(s, w, r, target, params); !written) {
    if (errors::Is(written.error(), ErrAbortRequest)) return AbortRequest(s, w, written.error());
    // The answer to the client is what could not be written, so the failure cannot travel by
    // redirect and the user gets a plain 400.
    s.logger.Error("auth response URL", {structlog::String("error", written.error().Text())});
    http::Error(w, written.error().Text(), http::kStatusBadRequest);
  }
}

// Reports an error for a stored request in that request's own response mode; there is no parsed
// query at this point, hence the null.
void FailAuthRequest(const State& s, http::ResponseWriter& w, const http::Request& r, const AuthRequest& request,
                     OAuthError e) {
  const ResponseTarget target = TargetOf(request);
  AuthRequestError(s, w, r, &target, nullptr, std::move(e));
}

}  // namespace oidc::op::detail
