// The full provider's readiness, key set, userinfo, introspection,
// revocation and end-session answers (Config::issue_tokens). Access tokens
// are the provider's opaque tokens only: it issues no other kind.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "jose/jose.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/form.hpp"
#include "oidc/op/provider/json_writer.hpp"
#include "strings/strings.hpp"

namespace oidc::op::detail {
namespace {

// How long relying parties may keep the key set. Short enough that a key
// added ahead of a rotation reaches them well before it signs anything;
// long enough that they do not ask on every verification.
constexpr std::string_view kKeySetCacheControl = "public, max-age=300";
constexpr std::chrono::seconds kReadyDeadline{1};
constexpr std::string_view kInvalidToken = "invalid_token";
// When the storage could not tell whether a token is active.
constexpr std::string_view kTokenNotChecked = "unable to check the access token";

constexpr std::string_view kSignedOutPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Signed out</title></head>"
    "<body><p>You have been signed out.</p></body></html>\n";

using strings::Contains;

// Callers test this before their ordinary error handling, because otherwise an abort would be
// answered like a refusal.
bool Aborted(const errors::Error& err) { return errors::Is(err, ErrAbortRequest); }

// Revocation answers: a storage that could not check as
// AnswerStorageFailure says; otherwise 500 for server_error, 401 for
// invalid_client (with the Basic challenge when the client tried Basic),
// 400 otherwise.
void RevocationError(const State& s, http::ResponseWriter& w, const OAuthError& e, bool tried_basic = false) {
  if (AnswerStorageFailure(s, w, e)) return;
  int status = http::kStatusBadRequest;
  if (e.error == kServerError) status = http::kStatusInternalServerError;
  if (e.error == kInvalidClient) {
    status = http::kStatusUnauthorized;
    if (tried_basic) w.Header().Set("WWW-Authenticate", kBasicChallenge);
  }
  WriteJSON(w, status, OAuthErrorJSON(e));
}

void ClientError(const State& s, http::ResponseWriter& w, const ClientAuthError& e) {
  if (AnswerStorageFailure(s, w, e.error)) return;
  if (e.error.error == kInvalidClient && e.tried_basic) w.Header().Set("WWW-Authenticate", kBasicChallenge);
  RequestError(s, w, e.error, false);
}

}  // namespace

void ServeReadyFull(const State& s, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, cancel] = context::WithTimeout(r.Context(), kReadyDeadline);
  const errors::Status healthy = s.storage->Health(ctx);
  // An answer that came after the deadline is too late to count.
  const bool in_time = !ctx.Done();
  // Cancelling waits until Done() has been read: a cancelled context counts as done too, which
  // would turn every check into "not ready".
  cancel();
  if (!healthy || !in_time) return http::Error(w, "not ready", http::kStatusInternalServerError);
  WriteJSON(w, http::kStatusOK, R"({"status":"ok"})");
}

void ServeKeysFull(const State& s, http::ResponseWriter& w, http::Request& r) {
  auto keys = s.storage->KeySet(r.Context());
  if (!keys) {
    if (Aborted(keys.error())) return AbortRequest(s, w, keys.error());
    // The cause goes to the log only, and the caller gets an empty object.
    s.logger.Error("key set", {structlog::String("error", keys.error().Text())});
    return WriteJSON(w, http::kStatusInternalServerError, "{}");
  }
  // Set only once the keys are there, so that a failure answer is never marked as cacheable for
  // 300 seconds.
  w.Header().Set("Cache-Control", kKeySetCacheControl);
  WriteJSON(w, http::kStatusOK, jose::JWKSetJSON(*keys));
}

void ServeUserinfoFull(const State& s, http::ResponseWriter& w, http::Request& r) {
  NoStore(w);
  const auto unauthorized = [&](std::string description, bool with_error) {
    // RFC 6750 §3.1: a request without a token gets the bare challenge.
    w.Header().Set("WWW-Authenticate", with_error ? "Bearer error=\"invalid_token\"" : "Bearer");
    WriteJSON(w, http::kStatusUnauthorized, OAuthErrorJSON(NewOAuthError(kInvalidToken, std::move(description))));
  };
  const auto bad_request = [&](std::string description) {
    WriteJSON(w, http::kStatusBadRequest, OAuthErrorJSON(NewOAuthError(kInvalidRequest, std::move(description))));
  };
  std::string token;
  bool from_header = false;
  const std::string authorization = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() >= kBearer.size() &&
      EqualFold(std::string_view(authorization).substr(0, kBearer.size()), kBearer)) {
    token = authorization.substr(kBearer.size());
    from_header = true;
  }
  auto form = ParseForm(r);
  if (!form) return bad_request("error parsing form");
  if (form->Has("access_token")) {
    // RFC 6750 §2: one way of sending the token per request.
    if (from_header || form->GetAll("access_token").size() > 1) {
      return bad_request("access token sent more than once");
    }
    token = form->Get("access_token");
  }
  if (token.empty()) return unauthorized("access token missing", false);
  auto identity = DecryptAccessToken(token, s.config.crypto_key);
  if (!identity) return unauthorized("access token invalid", true);
  UserInfo info;
  if (auto ok =
          s.storage->SetUserinfoFromToken(r.Context(), info, identity->first, identity->second, r.header.Get("Origin"));
      !ok) {
    if (Aborted(ok.error())) return AbortRequest(s, w, ok.error());
    if (auto e = StorageFailure(ok.error(), kTokenNotChecked)) {
      (void)AnswerStorageFailure(s, w, *e);
      return;
    }
    return unauthorized("access token expired or revoked", true);
  }
  JSONObject o;
  // The subject the token itself names: the cipher vouches for it.
  o.String("sub", identity->second);
  for (const auto& [name, json] : info.claims) {
    if (name != "sub") o.Raw(name, ClaimJSON(json));
  }
  WriteJSON(w, http::kStatusOK, o.Finish());
}

void ServeIntrospectionFull(const State& s, http::ResponseWriter& w, http::Request& r) {
  NoStore(w);
  const context::Context& ctx = r.Context();
  const auto refuse = [&](OAuthError e) { RequestError(s, w, e, false); };
  if (r.method != "POST") return refuse(NewOAuthError(kInvalidRequest, "introspection requests must use POST"));
  auto form = ParseForm(r);
  if (!form) return refuse(NewOAuthError(kInvalidRequest, "error parsing form", form.error()));
  if (auto e = CheckParameters(*form)) return refuse(std::move(*e));
  // RFC 7662 §2.1: the caller must be authorised; a public client is not.
  auto auth = AuthenticateClient(s, r, *form, kIntrospectionEndpoint, false);
  if (!auth) return ClientError(s, w, auth.error());
  const std::string token = form->Get("token");
  if (token.empty()) return refuse(NewOAuthError(kInvalidRequest, "token missing"));

  const auto inactive = [&] { WriteJSON(w, http::kStatusOK, R"({"active":false})"); };
  auto identity = DecryptAccessToken(token, s.config.crypto_key);
  if (!identity) return inactive();
  const std::string client_id = auth->client->GetID();
  IntrospectionResponse response;
  if (auto ok = s.storage->SetIntrospectionFromToken(ctx, response, identity->first, identity->second, client_id);
      !ok) {
    if (Aborted(ok.error())) return AbortRequest(s, w, ok.error());
    // Not "inactive": the client would drop a token that may be valid.
    if (auto e = StorageFailure(ok.error(), kTokenNotChecked)) {
      (void)AnswerStorageFailure(s, w, *e);
      return;
    }
    return inactive();
  }
  // A client learns about its own tokens only; and an expired token is not
  // active whatever the storage says.
  if (!response.active || response.client_id != client_id) return inactive();
  if (response.expiration && !s.Now().Before(*response.expiration)) return inactive();

  JSONObject o;
  o.Bool("active", true);
  if (!response.scope.empty()) {
    std::string scope;
    for (const auto& sc : response.scope) scope += (scope.empty() ? "" : " ") + sc;
    o.String("scope", scope);
  }
  o.String("client_id", response.client_id);
  o.String("token_type", "Bearer");
  if (response.expiration) o.Int("exp", response.expiration->UnixSeconds());
  if (response.issued_at) o.Int("iat", response.issued_at->UnixSeconds());
  o.String("sub", identity->second);
  if (!response.audience.empty()) o.StringArray("aud", response.audience);
  o.String("iss", response.issuer.empty() ? s.issuer : response.issuer);
  if (!response.jwt_id.empty()) o.String("jti", response.jwt_id);
  if (!response.username.empty()) o.String("username", response.username);
  for (const auto& [name, json] : response.claims) o.Raw(name, ClaimJSON(json));
  WriteJSON(w, http::kStatusOK, o.Finish());
}

void ServeRevocationFull(const State& s, http::ResponseWriter& w, http::Request& r) {
  const context::Context& ctx = r.Context();
  if (r.method != "POST")
    return RevocationError(s, w, NewOAuthError(kInvalidRequest, "revocation requests must use POST"));
  auto form = ParseForm(r);
  if (!form) return RevocationError(s, w, NewOAuthError(kInvalidRequest, "error parsing form", form.error()));
  if (auto e = CheckParameters(*form)) return RevocationError(s, w, *e);
  auto auth = AuthenticateClient(s, r, *form, kRevocationEndpoint, true);
  if (!auth) return RevocationError(s, w, auth.error().error, auth.error().tried_basic);
  const std::string token = form->Get("token");
  if (token.empty()) return RevocationError(s, w, NewOAuthError(kInvalidRequest, "token missing"));
  const std::string client_id = auth->client->GetID();

  bool answered = false;  // an error answer has been written
  const auto revoke = [&](std::string_view token_id, std::string_view user_id) {
    if (auto e = s.storage->RevokeToken(ctx, token_id, user_id, client_id)) {
      RevocationError(s, w, *e);
      answered = true;
    }
  };
  // Each says whether the token was of its kind (and is now dealt with).
  const auto as_refresh = [&] {
    auto info = s.storage->GetRefreshTokenInfo(ctx, client_id, token);
    if (info) {
      revoke(info->token_id, info->user_id);
      return true;
    }
    if (errors::Is(info.error(), ErrInvalidRefreshToken) || errors::Is(info.error(), ErrNotImplemented)) return false;
    if (Aborted(info.error())) {
      AbortRequest(s, w, info.error());
    } else {
      RevocationError(s, w, NewOAuthError(kServerError, "", info.error()));
    }
    answered = true;
    return true;
  };
  const auto as_access = [&] {
    auto identity = DecryptAccessToken(token, s.config.crypto_key);
    if (!identity) return false;
    revoke(identity->first, identity->second);
    return true;
  };
  // RFC 7009 §2.1: the hint only says where to look first.
  if (form->Get("token_type_hint") == "access_token") {
    (void)(as_access() || as_refresh());
  } else {
    (void)(as_refresh() || as_access());
  }
  // Revoked, or a token this client cannot revoke: the answer is the same
  // (RFC 7009 §2.2).
  if (!answered) w.WriteHeader(http::kStatusOK);
}

void ServeEndSessionFull(const State& s, http::ResponseWriter& w, http::Request& r) {
  const context::Context& ctx = r.Context();
  // The user's browser is on this page: refusals are pages too.
  const auto refuse = [&](std::string_view text, std::optional<errors::Error> parent = {}) {
    OAuthError e = NewOAuthError(kInvalidRequest, std::string(text), std::move(parent));
    s.logger.Log(LogLevel(e), "end session", {OAuthErrorAttr(e)});
    http::Error(w, text, http::kStatusBadRequest);
  };
  auto form = ParseForm(r);
  if (!form) return refuse("error parsing form", form.error());
  std::string client_id = form->Get("client_id");
  std::string user_id;
  if (const std::string hint = form->Get("id_token_hint"); !hint.empty()) {
    // An expired hint still names the user and the client.
    auto claims = VerifyProviderToken(s, ctx, hint, false);
    if (!claims) return refuse("id_token_hint invalid", claims.error());
    user_id = claims->subject;
    std::string hinted = claims->authorized_party;
    if (hinted.empty() && claims->audience.size() == 1) hinted = claims->audience.front();
    if (!client_id.empty() && client_id != hinted && !Contains(claims->audience, client_id)) {
      return refuse("client_id does not match the id_token_hint");
    }
    if (client_id.empty()) client_id = hinted;
  }
  std::unique_ptr<Client> client;
  if (!client_id.empty()) {
    auto found = s.storage->GetClientByClientID(ctx, client_id);
    if (!found) {
      if (Aborted(found.error())) return AbortRequest(s, w, found.error());
      return refuse("unknown client", found.error());
    }
    client = std::move(*found);
  }
  std::string redirect;
  if (const std::string requested = form->Get("post_logout_redirect_uri"); !requested.empty()) {
    if (!client) return refuse("post_logout_redirect_uri requires client_id or id_token_hint");
    if (!Contains(client->PostLogoutRedirectURIs(), requested)) {
      return refuse("post_logout_redirect_uri is not registered for this client");
    }
    http::Values params;
    if (const std::string state = form->Get("state"); !state.empty()) params.Add("state", state);
    auto url = params.empty() ? errors::Result<std::string>(requested)
                              : AuthResponseURL(ResponseTarget{requested, "", "", "query"}, params);
    if (!url) return refuse("post_logout_redirect_uri invalid", url.error());
    redirect = std::move(*url);
  }
  if (auto ok = s.storage->TerminateSession(ctx, user_id, client ? client->GetID() : ""); !ok) {
    if (Aborted(ok.error())) return AbortRequest(s, w, ok.error());
    s.logger.Error("end session", {structlog::String("error", ok.error().Text())});
    return http::Error(w, "error terminating session", http::kStatusInternalServerError);
  }
  if (redirect.empty()) redirect = s.config.default_logout_redirect_uri;
  if (!redirect.empty()) return http::Redirect(w, r, redirect, http::kStatusFound);
  if (s.config.signed_out_page) return s.config.signed_out_page->ServeHTTP(w, r);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(kSignedOutPage);
}

}  // namespace oidc::op::detail
