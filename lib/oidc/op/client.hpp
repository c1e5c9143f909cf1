#pragma once

// The provider's view of a registered client application.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace oidc::op {

// How access tokens for a client are formed. The numbering is fixed.
enum class AccessTokenType : int {
  kBearer = 0,  // "bearer": opaque tokens
  kJWT = 1,     // "JWT": signed JSON Web Tokens
};

// The kind of client application (OpenID Connect Dynamic Registration). The
// numbering is fixed.
enum class ApplicationType : int {
  kWeb = 0,        // "web"
  kUserAgent = 1,  // "user_agent"
  kNative = 2,     // "native"
};

// "bearer" / "JWT"; "" for a value outside the enumeration.
[[nodiscard]] std::string_view Name(AccessTokenType type);
// "web" / "user_agent" / "native"; "" for a value outside the enumeration.
[[nodiscard]] std::string_view Name(ApplicationType type);

// Narrows a list of scopes (for instance the scopes put into a token).
using ScopeFilter = std::function<std::vector<std::string>(std::vector<std::string>)>;

// A client application as a Storage answers it. Implementations are values
// made for one lookup and used by one request-handling thread.
class Client {
 public:
  virtual ~Client() = default;

  [[nodiscard]] virtual ::oidc::op::AccessTokenType AccessTokenType() const = 0;
  [[nodiscard]] virtual ::oidc::op::ApplicationType ApplicationType() const = 0;
  // The token-endpoint authentication method: "none", "client_secret_basic",
  // "client_secret_post" or "private_key_jwt".
  [[nodiscard]] virtual std::string AuthMethod() const = 0;
  // Tolerated clock difference when checking token times.
  [[nodiscard]] virtual std::chrono::nanoseconds ClockSkew() const = 0;
  // Development mode: plain-http redirect URIs are accepted.
  [[nodiscard]] virtual bool DevMode() const = 0;
  [[nodiscard]] virtual std::string GetID() const = 0;
  [[nodiscard]] virtual std::vector<std::string> GrantTypes() const = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds IDTokenLifetime() const = 0;
  // Whether userinfo claims go into the ID token even with an access token.
  [[nodiscard]] virtual bool IDTokenUserinfoClaimsAssertion() const = 0;
  [[nodiscard]] virtual bool IsScopeAllowed(std::string_view scope) const = 0;
  // Where the provider sends the user to log in for the authorisation request
  // `auth_request_id`. An error means the request cannot go on: the provider
  // abandons it (see AbortRequest) instead of answering.
  [[nodiscard]] virtual errors::Result<std::string> LoginURL(std::string_view auth_request_id) const = 0;
  // Header fields the provider adds to its redirect to LoginURL (a flow
  // cookie, for instance), asked right after LoginURL succeeded for the same
  // request; only by a provider built with Config::issue_tokens. None by
  // default.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> LoginResponseHeaders(
      std::string_view /*auth_request_id*/) const {
    return {};
  }
  [[nodiscard]] virtual std::vector<std::string> PostLogoutRedirectURIs() const = 0;
  [[nodiscard]] virtual std::vector<std::string> RedirectURIs() const = 0;
  [[nodiscard]] virtual std::vector<std::string> ResponseTypes() const = 0;
  [[nodiscard]] virtual ScopeFilter RestrictAdditionalAccessTokenScopes() const = 0;
  [[nodiscard]] virtual ScopeFilter RestrictAdditionalIdTokenScopes() const = 0;

 protected:
  Client() = default;
  Client(const Client&) = default;
  Client(Client&&) = default;
  Client& operator=(const Client&) = default;
  Client& operator=(Client&&) = default;
};

}  // namespace oidc::op
