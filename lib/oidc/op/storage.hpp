#pragma once

// The storage interface the provider keeps all its state behind, and the
// records its operations exchange.
//
// The provider itself is stateless: every lookup or write of an authorisation
// request, a client, a token or a key goes through one Storage supplied by
// the application. An operation the application does not support answers
// NotImplemented(<its own name>) (oauth_error.hpp); the provider turns that
// into the orderly error answer of the endpoint concerned.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "oidc/op/auth_request.hpp"
#include "oidc/op/client.hpp"
#include "oidc/op/oauth_error.hpp"
#include "timestamp/timestamp.hpp"

namespace oidc::op {

// Claims by name, each value as JSON text ("\"x\"", "true", "[1,2]").
using Claims = std::map<std::string, std::string>;

// What the token endpoint asks tokens for.
struct TokenRequest {
  std::string subject;
  std::vector<std::string> audience;
  std::vector<std::string> scopes;
};

// The original grant behind a refresh token.
struct RefreshTokenRequest {
  std::string subject;
  std::string client_id;
  std::vector<std::string> audience;
  std::vector<std::string> scopes;
  std::vector<std::string> amr;
  std::string acr;
  timestamp::Time auth_time;
};

// Results of CreateAccessToken / CreateAccessAndRefreshTokens.
struct AccessToken {
  std::string id;
  timestamp::Time expiration;
};
struct AccessAndRefreshTokens {
  std::string access_token_id;
  std::string refresh_token;
  timestamp::Time expiration;
};

// Result of GetRefreshTokenInfo.
struct RefreshTokenInfo {
  std::string user_id;
  std::string token_id;
};

// A public JSON Web Key (RFC 7517).
struct JSONWebKey {
  std::string kid;
  std::string kty;  // "RSA", "EC", "OKP"
  std::string alg;
  std::string use;  // "sig" or "enc"
  // The key material members ("n", "e", "crv", "x", "y"), base64url text.
  std::map<std::string, std::string> params;
};

// Signing algorithms of ID tokens and JWT access tokens (RFC 7518).
enum class SignatureAlgorithm { kRS256, kRS384, kRS512, kES256, kES384, kES512, kPS256, kPS384, kPS512, kEdDSA };

// The private key the provider signs with. Holds secret material: never log it.
struct SigningKey {
  std::string id;
  SignatureAlgorithm algorithm = SignatureAlgorithm::kRS256;
  std::string private_key_pem;
};

// The answer of the introspection endpoint (RFC 7662).
struct IntrospectionResponse {
  bool active = false;
  std::vector<std::string> scope;
  std::string client_id;
  std::string token_type;
  std::optional<timestamp::Time> expiration;
  std::optional<timestamp::Time> issued_at;
  std::string subject;
  std::vector<std::string> audience;
  std::string issuer;
  std::string jwt_id;
  std::string username;
  Claims claims;  // further members
};

// The answer of the userinfo endpoint (OpenID Connect Core §5.3).
struct UserInfo {
  std::string subject;
  Claims claims;  // standard and private claims besides "sub"
};

// The provider's storage. Every operation receives the request's context
// first and may be called from any number of threads at once:
// implementations must be safe for concurrent use. Errors are the
// implementation's own; NotImplemented(<name>) for unsupported operations.
class Storage {
 public:
  virtual ~Storage() = default;

  [[nodiscard]] virtual errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByCode(const context::Context& ctx,
                                                                                       std::string_view code) = 0;
  [[nodiscard]] virtual errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByID(const context::Context& ctx,
                                                                                     std::string_view id) = 0;
  [[nodiscard]] virtual errors::Status AuthorizeClientIDSecret(const context::Context& ctx, std::string_view client_id,
                                                               std::string_view client_secret) = 0;
  [[nodiscard]] virtual errors::Result<AccessAndRefreshTokens> CreateAccessAndRefreshTokens(
      const context::Context& ctx, const TokenRequest& request, std::string_view current_refresh_token) = 0;
  [[nodiscard]] virtual errors::Result<AccessToken> CreateAccessToken(const context::Context& ctx,
                                                                      const TokenRequest& request) = 0;
  // Records a new authorisation request. `user_id` is the subject of a valid
  // id_token_hint, or empty. An error in the AbortRequest chain abandons the
  // HTTP request; any other error is answered as a server error.
  [[nodiscard]] virtual errors::Result<std::shared_ptr<AuthRequest>> CreateAuthRequest(const context::Context& ctx,
                                                                                       const ParsedAuthRequest& request,
                                                                                       std::string_view user_id) = 0;
  [[nodiscard]] virtual errors::Status DeleteAuthRequest(const context::Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual errors::Result<std::unique_ptr<Client>> GetClientByClientID(const context::Context& ctx,
                                                                                    std::string_view client_id) = 0;
  [[nodiscard]] virtual errors::Result<JSONWebKey> GetKeyByIDAndClientID(const context::Context& ctx,
                                                                         std::string_view key_id,
                                                                         std::string_view client_id) = 0;
  [[nodiscard]] virtual errors::Result<Claims> GetPrivateClaimsFromScopes(const context::Context& ctx,
                                                                          std::string_view user_id,
                                                                          std::string_view client_id,
                                                                          const std::vector<std::string>& scopes) = 0;
  [[nodiscard]] virtual errors::Result<RefreshTokenInfo> GetRefreshTokenInfo(const context::Context& ctx,
                                                                             std::string_view client_id,
                                                                             std::string_view token) = 0;
  [[nodiscard]] virtual errors::Status Health(const context::Context& ctx) = 0;
  [[nodiscard]] virtual errors::Result<std::vector<JSONWebKey>> KeySet(const context::Context& ctx) = 0;
  // nullopt on success.
  [[nodiscard]] virtual std::optional<OAuthError> RevokeToken(const context::Context& ctx,
                                                              std::string_view token_or_token_id,
                                                              std::string_view user_id, std::string_view client_id) = 0;
  [[nodiscard]] virtual errors::Status SaveAuthCode(const context::Context& ctx, std::string_view id,
                                                    std::string_view code) = 0;
  [[nodiscard]] virtual errors::Status SetIntrospectionFromToken(const context::Context& ctx,
                                                                 IntrospectionResponse& response,
                                                                 std::string_view token_id, std::string_view subject,
                                                                 std::string_view client_id) = 0;
  [[nodiscard]] virtual errors::Status SetUserinfoFromScopes(const context::Context& ctx, UserInfo& userinfo,
                                                             std::string_view user_id, std::string_view client_id,
                                                             const std::vector<std::string>& scopes) = 0;
  [[nodiscard]] virtual errors::Status SetUserinfoFromToken(const context::Context& ctx, UserInfo& userinfo,
                                                            std::string_view token_id, std::string_view subject,
                                                            std::string_view origin) = 0;
  [[nodiscard]] virtual errors::Result<std::vector<SignatureAlgorithm>> SignatureAlgorithms(
      const context::Context& ctx) = 0;
  [[nodiscard]] virtual errors::Result<::oidc::op::SigningKey> SigningKey(const context::Context& ctx) = 0;
  [[nodiscard]] virtual errors::Status TerminateSession(const context::Context& ctx, std::string_view user_id,
                                                        std::string_view client_id) = 0;
  [[nodiscard]] virtual errors::Result<RefreshTokenRequest> TokenRequestByRefreshToken(
      const context::Context& ctx, std::string_view refresh_token_id) = 0;
  [[nodiscard]] virtual errors::Result<std::vector<std::string>> ValidateJWTProfileScopes(
      const context::Context& ctx, std::string_view user_id, const std::vector<std::string>& scopes) = 0;
};

// "RS256", "ES384", "EdDSA", ...
[[nodiscard]] std::string_view Name(SignatureAlgorithm algorithm);

}  // namespace oidc::op
