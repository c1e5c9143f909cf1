// The userinfo and introspection endpoints: both take an access token, one
// of the provider's own opaque tokens or a JWT it signed.

#include <string>
#include <utility>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/form.hpp"
#include "oidc/op/provider/issuer.hpp"
#include "oidc/op/provider/json_writer.hpp"

namespace oidc::op::detail {
namespace {

// Turns an access token into its token ID and subject, then has the storage fill in the answer,
// which goes out as JSON. Both handlers hand the whole request to their full counterparts when
// `issue_tokens` is set, so the code here serves only providers without it. Userinfo asks for
// nothing beyond the token, while introspection authenticates the calling client before it looks
// at the token.
struct TokenIdentity {
  std::string token_id;
  std::string subject;
};

// The token ID and subject of an access token, or nullopt when the token is
// not one of the provider's.
std::optional<TokenIdentity> IdentifyAccessToken(const State& s, const context::Context& ctx, std::string_view token) {
  // An empty token, such as "Bearer " with nothing after it, ends here before any decryption or
  // signature check.
  if (token.empty()) return std::nullopt;
  // The opaque form is tried first; a token that does not decrypt gets a second chance as a signed
  // JWT. The decrypted pair holds the token ID first, the subject second.
  if (auto opaque = DecryptAccessToken(token, s.config.crypto_key)) {
    return TokenIdentity{std::move(opaque->first), std::move(opaque->second)};
  }
  if (auto signed_token = VerifyProviderToken(s, ctx, token, true)) {
    return TokenIdentity{std::move(signed_token->token_id), std::move(signed_token->subject)};
  }
  return std::nullopt;
}

// Values are already JSON text, so they go in through Raw: written as a string, `true` would
// become "true". Members come out in name order, as the map is sorted.
void AddClaims(JSONObject& o, const Claims& claims, std::string_view skip) {
  for (const auto& [name, json] : claims) {
    if (name != skip) o.Raw(name, ClaimJSON(json));
  }
}

}  // namespace

void ServeUserinfo(const State& s, http::ResponseWriter& w, http::Request& r) {
  if (s.config.issue_tokens) return ServeUserinfoFull(s, w, r);
  std::string token;
  const std::string authorization = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The header wins over the form: "Bearer abc" yields "abc" and the body is never parsed.
  if (authorization.starts_with(kBearer)) {
    token = authorization.substr(kBearer.size());
  } else {
    auto form = ParseForm(r);
    if (!form) return http::Error(w, "access token missing", http::kStatusUnauthorized);
    token = form->Get("access_token");
  }
  auto identity = IdentifyAccessToken(s, r.Context(), token);
  if (!identity) return http::Error(w, "access token invalid", http::kStatusUnauthorized);
  UserInfo info;
  // Any storage error gives the same 403 with an empty object; its text is not passed on.
  if (auto ok = s.storage->SetUserinfoFromToken(r.Context(), info, identity->token_id, identity->subject,
                                                r.header.Get("Origin"));
      !ok) {
    return WriteJSON(w, http::kStatusForbidden, "{}");
  }
  JSONObject o;
  o.String("sub", info.subject);
  // "sub" is already written from `info.subject`, so a claim of that name is skipped to keep the
  // member from appearing twice.
  AddClaims(o, info.claims, "sub");
  WriteJSON(w, http::kStatusOK, o.Finish());
}

void ServeIntrospection(const State& s, http::ResponseWriter& w, http::Request& r) {
  if (s.config.issue_tokens) return ServeIntrospectionFull(s, w, r);
  const context::Context& ctx = r.Context();
  const auto refuse = [&](std::string_view description) {
    http::Error(w, NewOAuthError(kInvalidClient, std::string(description)).Text(), http::kStatusUnauthorized);
  };
  // Parsed before authentication because the client assertion may be in the form, as the token is.
  auto form = ParseForm(r);
  if (!form) {
    return http::Error(w, NewOAuthError(kInvalidRequest, "error parsing form").Text(), http::kStatusBadRequest);
  }
  std::string client_id;
  auto basic = BasicAuth(r);
  if (!basic) return refuse("invalid basic auth header");
  // Two levels: the outer result fails on a malformed header, the inner one is empty when there
  // are no basic credentials, which leads on to the assertion.
  if (*basic) {
    if (auto ok = s.storage->AuthorizeClientIDSecret(ctx, (*basic)->client_id, (*basic)->client_secret); !ok) {
      return refuse("invalid client_id / client_secret");
    }
    client_id = (*basic)->client_id;
  } else if (form->Get("client_assertion_type") == kClientAssertionTypeJWTBearer) {
    // The assertion is checked against this endpoint's own URL, and its issuer becomes the client
    // ID.
    auto verified =
        VerifyClientJWT(s, ctx, form->Get("client_assertion"), EndpointURL(s.issuer, kIntrospectionEndpoint));
    if (!verified) return refuse("invalid client assertion");
    client_id = verified->issuer;
  } else {
    return refuse("client authentication required");
  }

  IntrospectionResponse response;
  auto identity = IdentifyAccessToken(s, ctx, form->Get("token"));
  // The storage is asked only once the token is identified. Both failures give the same 200
  // answer, so the caller cannot tell them apart.
  if (!identity ||
      !s.storage->SetIntrospectionFromToken(ctx, response, identity->token_id, identity->subject, client_id)) {
    return WriteJSON(w, http::kStatusOK, R"({"active":false})");
  }
  JSONObject o;
  o.Bool("active", response.active);
  if (!response.scope.empty()) {
    std::string scope;
    // Joins with single spaces and no leading one: {"openid", "email"} becomes "openid email".
    for (const auto& sc : response.scope) scope += (scope.empty() ? "" : " ") + sc;
    o.String("scope", scope);
  }
  if (!response.client_id.empty()) o.String("client_id", response.client_id);
  if (!response.token_type.empty()) o.String("token_type", response.token_type);
  // Tests presence, not value: a time of zero seconds would still be written.
  if (response.expiration) o.Int("exp", response.expiration->UnixSeconds());
  if (response.issued_at) o.Int("iat", response.issued_at->UnixSeconds());
  if (!response.subject.empty()) o.String("sub", response.subject);
  if (!response.audience.empty()) o.StringArray("aud", response.audience);
  if (!response.issuer.empty()) o.String("iss", response.issuer);
  if (!response.jwt_id.empty()) o.String("jti", response.jwt_id);
  if (!response.username.empty()) o.String("username", response.username);
  AddClaims(o, response.claims, "");
  WriteJSON(w, http::kStatusOK, o.Finish());
}

}  // namespace oidc::op::detail
