// Health, readiness, discovery, key set, revocation, end-session and device
// authorisation.

#include <algorithm>
#include <string>
#include <utility>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/form.hpp"
#include "oidc/op/provider/issuer.hpp"
#include "oidc/op/provider/json_writer.hpp"
#include "strings/strings.hpp"

namespace oidc::op::detail {
namespace {

// The revocation endpoint's own mapping: 401 for invalid_client, 500 for server_error and 400 for
// the rest. RequestError, used by the handlers further down, gives 500 to no error, so the two are
// not interchangeable.
void RevocationError(http::ResponseWriter& w, const OAuthError& e) {
  int status = http::kStatusBadRequest;
  if (e.error == kServerError) status = http::kStatusInternalServerError;
  if (e.error == kInvalidClient) status = http::kStatusUnauthorized;
  WriteJSON(w, status, OAuthErrorJSON(e));
}

using strings::Contains;

// One key as a JWK object. Only kty is written unconditionally; an empty use, kid or alg is left
// out. The key material in `params` follows in the container's order, each value as a JSON string.
std::string KeyJSON(const JSONWebKey& key) {
  JSONObject o;
  if (!key.use.empty()) o.String("use", key.use);
  o.String("kty", key.kty);
  if (!key.kid.empty()) o.String("kid", key.kid);
  if (!key.alg.empty()) o.String("alg", key.alg);
  for (const auto& [name, value] : key.params) o.String(name, value);
  return o.Finish();
}

}  // namespace

// Does not ask the storage, so it answers 200 even while ServeReady reports a failure.
void ServeHealthz(const State& /*s*/, http::ResponseWriter& w, http::Request& /*r*/) {
  WriteJSON(w, http::kStatusOK, R"({"status":"ok"})");
}

void ServeReady(const State& s, http::ResponseWriter& w, http::Request& r) {
  if (s.config.issue_tokens) return ServeReadyFull(s, w, r);
  // The storage's error stays out of the answer, which says only "not ready".
  if (auto ok = s.storage->Health(r.Context()); !ok) {
    return http::Error(w, "not ready", http::kStatusInternalServerError);
  }
  WriteJSON(w, http::kStatusOK, R"({"status":"ok"})");
}

void ServeDiscovery(const State& s, http::ResponseWriter& w, http::Request& /*r*/) {
  // Written by hand instead of with WriteJSON, which would add a second line feed to a text that
  // already ends in one. The header has to be set before WriteHeader sends it.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(s.discovery);
}

void ServeKeys(const State& s, http::ResponseWriter& w, http::Request& r) {
  if (s.config.issue_tokens) return ServeKeysFull(s, w, r);
  auto keys = s.storage->KeySet(r.Context());
  if (!keys) return WriteJSON(w, http::kStatusInternalServerError, "{}");
  // Joins the objects by hand, with a comma before each one but the first. An empty key set gives
  // {"keys":[]} with status 200; only a failing storage gives 500.
  std::string list = "[";
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (i > 0) list.push_back(',');
    list += KeyJSON((*keys)[i]);
  }
  list.push_back(']');
  WriteJSON(w, http::kStatusOK, JSONObject().Raw("keys", list).Finish());
}

// Works in three steps: establish which client is calling, turn the token into the ID the storage
// knows, then revoke it. Each way of authenticating leaves its result in `client_id`, which the
// later steps use.
void ServeRevocation(const State& s, http::ResponseWriter& w, http::Request& r) {
  if (s.config.issue_tokens) return ServeRevocationFull(s, w, r);
  const context::Context& ctx = r.Context();
  auto form = ParseForm(r);
  if (!form) return RevocationError(w, NewOAuthError(kInvalidRequest, "error parsing form", form.error()));

  // Identify the caller: credentials when given, else a public client by
  // its client_id alone.
  std::string client_id = form->Get("client_id");
  const std::string form_secret = form->Get("client_secret");
  auto basic = BasicAuth(r);
  // BasicAuth has three outcomes: an error for a header it cannot use, an empty optional when
  // there are no Basic credentials, and the credentials themselves. Only the first ends the
  // request here.
  if (!basic)
    return RevocationError(w, NewOAuthError(kInvalidClient, "invalid client_id / client_secret", basic.error()));
  // Basic credentials win over the form: when both are sent, ID and secret come from the header
  // and the form's are ignored.
  if (*basic || !form_secret.empty()) {
    const std::string id = *basic ? (*basic)->client_id : client_id;
    const std::string secret = *basic ? (*basic)->client_secret : form_secret;
    if (auto ok = s.storage->AuthorizeClientIDSecret(ctx, id, secret); !ok) {
      return RevocationError(w, NewOAuthError(kInvalidClient, "invalid client_id / client_secret", ok.error()));
    }
    // From here on the authenticated ID counts, not the client_id of the form, which may name
    // someone else.
    client_id = id;
  } else if (s.config.auth_method_private_key_jwt &&
             form->Get("client_assertion_type") == kClientAssertionTypeJWTBearer) {
    auto verified = VerifyClientJWT(s, ctx, form->Get("client_assertion"), EndpointURL(s.issuer, kRevocationEndpoint));
    if (!verified)
      return RevocationError(w, NewOAuthError(kInvalidClient, "invalid client assertion", verified.error()));
    client_id = verified->issuer;
  } else {
    // No credentials were sent, so only a client registered with the method "none" may go on. A
    // client that has a secret cannot revoke by giving its ID alone.
    if (client_id.empty()) return RevocationError(w, NewOAuthError(kInvalidClient, "invalid authorization"));
    auto client = s.storage->GetClientByClientID(ctx, client_id);
    if (!client) return RevocationError(w, NewOAuthError(kInvalidClient, "", client.error()));
    if ((*client)->AuthMethod() != "none")
      return RevocationError(w, NewOAuthError(kInvalidClient, "invalid authorization"));
  }

  const std::string token = form->Get("token");
  // The fallback: if nothing below recognises the token, the storage receives the token text
  // itself with an empty user ID.
  std::string token_id = token;
  std::string user_id;
  // Only the exact hint "access_token" skips the refresh-token lookup; no hint, or any other,
  // tries that lookup first.
  bool as_access_token = form->Get("token_type_hint") == "access_token";
  if (!as_access_token) {
    auto info = s.storage->GetRefreshTokenInfo(ctx, client_id, token);
    if (info) {
      token_id = info->token_id;
      user_id = info->user_id;
    } else if (errors::Is(info.error(), ErrInvalidRefreshToken)) {
      // Only "not a refresh token" leads on to the access-token attempt. Any other storage error
      // ends in 500, so an outage is not mistaken for an unknown token.
      as_access_token = true;
    } else {
      return RevocationError(w, NewOAuthError(kServerError, "", info.error()));
    }
  }
  if (as_access_token) {
    // Tries the opaque form first, then a signed token. A plaintext of "t1:alice" gives token ID
    // "t1" and user "alice". For the signed form `false` leaves expiry unchecked, so an expired
    // token is still resolved to its ID.
    if (auto opaque = DecryptAccessToken(token, s.config.crypto_key)) {
      token_id = opaque->first;
      user_id = opaque->second;
    } else if (auto verified = VerifyProviderToken(s, ctx, token, false)) {
      token_id = verified->token_id;
      user_id = verified->subject;
    }
  }
  // The result is an error when it holds a value, the reverse of the `!ok` tests above.
  if (auto e = s.storage->RevokeToken(ctx, token_id, user_id, client_id)) return RevocationError(w, *e);
  w.WriteHeader(http::kStatusOK);
}

// Checks everything the request claims before it ends the session, so a refused hint or redirect
// leaves the session as it was.
void ServeEndSession(const State& s, http::ResponseWriter& w, http::Request& r) {
  if (s.config.issue_tokens) return ServeEndSessionFull(s, w, r);
  const context::Context& ctx = r.Context();
  auto form = ParseForm(r);
  if (!form) {
    return http::Error(w, NewOAuthError(kInvalidRequest, "error parsing form", form.error()).Text(),
                       http::kStatusInternalServerError);
  }
  const auto fail = [&](OAuthError e) { RequestError(s, w, e, false); };
  std::string client_id = form->Get("client_id");
  std::string user_id;
  if (const std::string hint = form->Get("id_token_hint"); !hint.empty()) {
    // Expiry is not checked, so a user whose ID token has run out can still log out with it.
    // Signature and issuer still have to hold.
    auto claims = VerifyProviderToken(s, ctx, hint, false);
    if (!claims) return fail(NewOAuthError(kInvalidRequest, "id_token_hint invalid", claims.error()));
    user_id = claims->subject;
    // A client_id sent along with a hint must equal the hint's azp: "web" with azp "web" passes,
    // "app" is refused. Without a client_id, the azp supplies it.
    if (!client_id.empty() && client_id != claims->authorized_party) {
      return fail(NewOAuthError(kInvalidRequest, "client_id does not match azp of id_token_hint"));
    }
    client_id = claims->authorized_party;
  }
  // Stays null when neither client_id nor the hint names a client; the redirect check and
  // TerminateSession below both test for that.
  std::unique_ptr<Client> client;
  if (!client_id.empty()) {
    auto found = s.storage->GetClientByClientID(ctx, client_id);
    if (!found) return fail(NewOAuthError(kServerError, "", found.error()));
    client = std::move(*found);
  }
  std::string redirect = s.config.default_logout_redirect_uri;
  if (const std::string requested = form->Get("post_logout_redirect_uri"); !requested.empty()) {
    if (!client)
      return fail(NewOAuthError(kInvalidRequest, "post_logout_redirect_uri requires client_id or id_token_hint"));
    // The redirect must be one the client has registered; otherwise the endpoint would send
    // browsers to any address a request names.
    if (!Contains(client->PostLogoutRedirectURIs(), requested)) {
      return fail(NewOAuthError(kInvalidRequest, "post_logout_redirect_uri invalid"));
    }
    redirect = requested;
    if (const std::string state = form->Get("state"); !state.empty()) {
      http::Values params;
      params.Add("state", state);
      auto url = AuthResponseURL(ResponseTarget{redirect, "", "", "query"}, params);
      if (!url) return fail(NewOAuthError(kInvalidRequest, "post_logout_redirect_uri invalid", url.error()));
      redirect = std::move(*url);
    }
  }
  if (auto ok = s.storage->TerminateSession(ctx, user_id, client ? client->GetID() : ""); !ok) {
    return fail(NewOAuthError(kServerError, "error terminating session", ok.error()));
  }
  // Neither a requested nor a default URI: the logout has succeeded and is answered with a bare
  // 200.
  if (redirect.empty()) return w.WriteHeader(http::kStatusOK);
  http::Redirect(w, r, redirect, http::kStatusFound);
}

// Every path ends in an error; the checks only decide which. A client without the device grant
// gets unauthorized_client, one that has it gets the server_error at the end.
void ServeDeviceAuthorization(const State& s, http::ResponseWriter& w, http::Request& r) {
  const context::Context& ctx = r.Context();
  const auto fail = [&](OAuthError e) { RequestError(s, w, e, false); };
  auto form = ParseForm(r);
  if (!form) return fail(NewOAuthError(kInvalidRequest, "error parsing form", form.error()));
  std::string client_id;
  auto basic = BasicAuth(r);
  if (!basic) return fail(NewOAuthError(kUnauthorizedClient, "", basic.error()));
  // With Basic credentials the storage checks the secret and the header's ID is used; otherwise
  // the form must name the client.
  if (*basic) {
    if (auto ok = s.storage->AuthorizeClientIDSecret(ctx, (*basic)->client_id, (*basic)->client_secret); !ok) {
      return fail(NewOAuthError(kUnauthorizedClient, "", ok.error()));
    }
    client_id = (*basic)->client_id;
  } else {
    client_id = form->Get("client_id");
    if (client_id.empty()) return fail(NewOAuthError(kInvalidClient));
  }
  auto client = s.storage->GetClientByClientID(ctx, client_id);
  if (!client) return fail(NewOAuthError(kServerError, client.error().Text(), client.error()));
  if (!Contains((*client)->GrantTypes(), kGrantTypeDeviceCode)) {
    return fail(NewOAuthError(kUnauthorizedClient, "client missing grant type authorization_code"));
  }
  // Device codes would need storage operations the Storage interface does
  // not offer.
  fail(NewOAuthError(kServerError, "device authorization is not supported"));
}

}  // namespace oidc::op::detail
