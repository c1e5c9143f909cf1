// The token endpoint.

#include <string>
#include <utility>

#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/form.hpp"
#include "oidc/op/provider/issuer.hpp"

namespace oidc::op::detail {
namespace {

// Token creation needs ID-token signing, which this provider does not do;
// a grant that gets this far ends in an orderly server error.
OAuthError NotIssued() { return NewOAuthError(kServerError, "token issuance is not supported"); }

// Identifies and authenticates the client of a token request. The client
// on success, the OAuth error to answer otherwise.
std::expected<std::unique_ptr<Client>, OAuthError> AuthenticateClient(const State& s, const http::Request& r,
                                                                      const http::Values& form) {
  const context::Context& ctx = r.Context();
  std::string client_id = form.Get("client_id");
  std::string secret = form.Get("client_secret");
  bool from_basic = false;
  auto basic = BasicAuth(r);
  if (!basic) return std::unexpected(NewOAuthError(kInvalidClient, "invalid basic auth header", basic.error()));
  if (*basic) {
    client_id = (*basic)->client_id;
    secret = (*basic)->client_secret;
    from_basic = true;
  }
  bool asserted = false;
  if (form.Get("client_assertion_type") == kClientAssertionTypeJWTBearer) {
    if (!s.config.auth_method_private_key_jwt) {
      return std::unexpected(NewOAuthError(kInvalidClient, "auth_method private_key_jwt not supported"));
    }
    auto verified = VerifyClientJWT(s, ctx, form.Get("client_assertion"), EndpointURL(s.issuer, kTokenEndpoint));
    if (!verified) return std::unexpected(NewOAuthError(kInvalidClient, "invalid client assertion", verified.error()));
    client_id = verified->issuer;
    asserted = true;
  }
  if (client_id.empty()) return std::unexpected(NewOAuthError(kInvalidClient));
  auto client = s.storage->GetClientByClientID(ctx, client_id);
  if (!client) return std::unexpected(NewOAuthError(kInvalidClient, "", client.error()));
  const std::string method = (*client)->AuthMethod();
  if (method == "none") return std::move(*client);
  if (method == "private_key_jwt") {
    if (!asserted) return std::unexpected(NewOAuthError(kInvalidClient, "client assertion required"));
    return std::move(*client);
  }
  if (!from_basic && !s.config.auth_method_post) {
    return std::unexpected(NewOAuthError(kInvalidClient, "auth_method post not supported"));
  }
  if (auto ok = s.storage->AuthorizeClientIDSecret(ctx, client_id, secret); !ok) {
    return std::unexpected(NewOAuthError(kInvalidClient, "invalid client_id / client_secret", ok.error()));
  }
  return std::move(*client);
}

OAuthError CodeExchange(const State& s, const http::Request& r, const http::Values& form) {
  const std::string code = form.Get("code");
  if (code.empty()) return NewOAuthError(kInvalidRequest, "code missing");
  auto client = AuthenticateClient(s, r, form);
  if (!client) return client.error();
  auto request = s.storage->AuthRequestByCode(r.Context(), code);
  if (!request) return NewOAuthError(kInvalidGrant, "invalid code", request.error());
  if (form.Get("redirect_uri") != (*request)->GetRedirectURI()) {
    return NewOAuthError(kInvalidGrant, "redirect_uri does not correspond");
  }
  return NotIssued();
}

OAuthError RefreshGrant(const State& s, const http::Request& r, const http::Values& form) {
  const std::string token = form.Get("refresh_token");
  if (token.empty()) return NewOAuthError(kInvalidRequest, "refresh_token missing");
  auto client = AuthenticateClient(s, r, form);
  if (!client) return client.error();
  auto request = s.storage->TokenRequestByRefreshToken(r.Context(), token);
  if (!request) return NewOAuthError(kInvalidGrant, "invalid refresh token", request.error());
  return NotIssued();
}

OAuthError JWTProfileGrant(const State& s, const http::Request& r, const http::Values& form) {
  const std::string assertion = form.Get("assertion");
  if (assertion.empty()) return NewOAuthError(kInvalidRequest, "assertion missing");
  auto verified = VerifyClientJWT(s, r.Context(), assertion, EndpointURL(s.issuer, kTokenEndpoint));
  if (!verified) return NewOAuthError(kInvalidGrant, "assertion invalid", verified.error());
  return NotIssued();
}

}  // namespace

void ServeToken(const State& s, http::ResponseWriter& w, http::Request& r) {
  if (s.config.issue_tokens) return ServeTokenFull(s, w, r);
  ServeTokenRefusals(s, w, r);
}

void ServeTokenRefusals(const State& s, http::ResponseWriter& w, http::Request& r) {
  auto form = ParseForm(r);
  if (!form) return RequestError(s, w, NewOAuthError(kInvalidRequest, "error parsing form", form.error()), true);
  const std::string grant_type = form->Get("grant_type");
  OAuthError e;
  if (grant_type.empty()) {
    e = NewOAuthError(kInvalidRequest, "grant_type missing");
  } else if (grant_type == kGrantTypeCode) {
    e = CodeExchange(s, r, *form);
  } else if (grant_type == kGrantTypeJWTBearer) {
    e = JWTProfileGrant(s, r, *form);
  } else if (grant_type == kGrantTypeRefreshToken && s.config.grant_type_refresh_token) {
    e = RefreshGrant(s, r, *form);
  } else {
    e = NewOAuthError(kUnsupportedGrantType, fmt::format("{} not supported", grant_type));
  }
  RequestError(s, w, e, true);
}

}  // namespace oidc::op::detail
