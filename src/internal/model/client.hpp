#pragma once

// A client application as the provider sees it through oidc::op::Client.
// Made for one lookup and handed to the provider; not shared between requests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "internal/model/authrequest.hpp"
#include "oidc/op/client.hpp"

namespace internal::model {

struct ClientConfig {
  std::string ID;
  std::string Secret;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> TrustedPeers;  // kept, never consulted
  std::string Name;
  // The authorisation request in whose context this client was fetched;
  // shared with the storage adapter that built it. Null when the client was
  // fetched by its own identifier.
  std::shared_ptr<model::AuthRequest> AuthRequest;
};

// Exactly a ClientConfig plus the provider's client operations, which answer
// fixed policy values except GetID, RedirectURIs and LoginURL.
//
// The operation RedirectURIs() hides the field of the same name: reach the
// field as `client.ClientConfig::RedirectURIs`, or fill a ClientConfig and
// construct the Client from it.
struct Client : ClientConfig, oidc::op::Client {
  Client() = default;
  explicit Client(ClientConfig config) : ClientConfig(std::move(config)) {}

  // Set by the storage adapter with the completed login: then the client
  // answers what a provider that issues tokens needs (opaque bearer tokens,
  // client_secret_basic for a client with a secret and none for a public
  // one, both grants, its redirect URIs as post-logout redirect URIs, the
  // flow cookie on the way to the backend).
  bool LoginComplete = false;

  // oidc::op::Client
  [[nodiscard]] oidc::op::AccessTokenType AccessTokenType() const override {
    return LoginComplete ? oidc::op::AccessTokenType::kBearer : oidc::op::AccessTokenType::kJWT;
  }
  [[nodiscard]] oidc::op::ApplicationType ApplicationType() const override { return oidc::op::ApplicationType::kWeb; }
  [[nodiscard]] std::string AuthMethod() const override {
    return LoginComplete && !Secret.empty() ? "client_secret_basic" : "none";
  }
  [[nodiscard]] std::chrono::nanoseconds ClockSkew() const override { return std::chrono::nanoseconds::zero(); }
  [[nodiscard]] bool DevMode() const override { return true; }
  [[nodiscard]] std::string GetID() const override { return ID; }
  [[nodiscard]] std::vector<std::string> GrantTypes() const override {
    if (LoginComplete) return {"authorization_code", "refresh_token"};
    return {"authorization_code"};
  }
  [[nodiscard]] std::chrono::nanoseconds IDTokenLifetime() const override { return std::chrono::hours(1); }
  [[nodiscard]] bool IDTokenUserinfoClaimsAssertion() const override { return true; }
  // Every scope is allowed, the empty one included.
  [[nodiscard]] bool IsScopeAllowed(std::string_view) const override { return true; }
  // Empty when no authorisation request is attached (the client was fetched
  // by its own identifier) or the request has no backend attached; otherwise
  // the attached backend's AuthorizationEndpoint(), with a new state on every
  // call. The argument is not used. Error: only when the random source
  // fails, in the oidc::op::AbortRequest chain.
  // With the completed login the URL carries the login's state, nonce, PKCE
  // challenge and the client's prompt, max_age and login_hint.
  [[nodiscard]] errors::Result<std::string> LoginURL(std::string_view auth_request_id) const override;
  // The attached request's LoginHeaders (the flow cookie).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> LoginResponseHeaders(
      std::string_view auth_request_id) const override;
  [[nodiscard]] std::vector<std::string> PostLogoutRedirectURIs() const override {
    if (LoginComplete) return ClientConfig::RedirectURIs;
    return {};
  }
  [[nodiscard]] std::vector<std::string> RedirectURIs() const override { return ClientConfig::RedirectURIs; }
  [[nodiscard]] std::vector<std::string> ResponseTypes() const override { return {"code"}; }
  // Functions that return the list they are given, unchanged.
  [[nodiscard]] oidc::op::ScopeFilter RestrictAdditionalAccessTokenScopes() const override;
  [[nodiscard]] oidc::op::ScopeFilter RestrictAdditionalIdTokenScopes() const override;
};

}  // namespace internal::model
