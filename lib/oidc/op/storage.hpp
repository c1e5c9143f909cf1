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
#include "jose/jose.hpp"
#include "oidc/op/auth_request.hpp"
#include "oidc/op/client.hpp"
#include "oidc/op/oauth_error.hpp"
#include "timestamp/timestamp.hpp"

namespace oidc::op {

// Claims by name, each value as JSON text ("\"x\"", "true", "[1,2]").
using Claims = std::map<std::string, std::string>;

// What the token endpoint asks tokens for: one grant (an authorisation code
// exchanged, or a refresh token used) for one client.
struct TokenRequest {
  std::string subject;
  // Who the access token is for: the client ID for the code grant; for the
  // refresh grant, the audience the RefreshTokenRequest carries (the client
  // ID when it carries none).
  std::vector<std::string> audience;
  // The scopes of the access token. For the refresh grant a subset of the
  // grant's scopes when the client narrowed them; the rotated refresh token
  // keeps the grant's own scopes.
  std::vector<std::string> scopes;
  // The client the tokens are issued to (already authenticated).
  std::string client_id;
  // What ties every token of one login together: the authorisation
  // request's ID for the code grant; for the refresh grant whatever
  // RefreshTokenRequest::grant_id carries. Revoking "by grant" uses it.
  std::string grant_id;
  // When the user authenticated; zero when unknown.
  timestamp::Time auth_time;
  // The authorisation request's nonce (code grant only); empty otherwise.
  std::string nonce;
  // The ID the access token is stored under. Drawn by the provider (16
  // random bytes as a UUID), which makes the access token and the ID token's
  // at_hash from it before anything is stored, so that signing happens
  // before the one commit that stores the tokens and never inside it.
  std::string access_token_id;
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
  // Copied into TokenRequest::grant_id when the token is used.
  std::string grant_id;
};

// Results of CreateAccessToken / CreateAccessAndRefreshTokens.
struct AccessToken {
  std::string id;
  timestamp::Time expiration;
};
struct AccessAndRefreshTokens {
  std::string access_token_id;
  std::string refresh_token;
  timestamp::Time expiration;  // of the access token
};

// Result of GetRefreshTokenInfo.
struct RefreshTokenInfo {
  std::string user_id;
  std::string token_id;
};

// A public JSON Web Key (RFC 7517), as the key set publishes it.
using JSONWebKey = jose::JWK;

// Signing algorithms of ID tokens and JWT access tokens (RFC 7518).
enum class SignatureAlgorithm { kRS256, kRS384, kRS512, kES256, kES384, kES512, kPS256, kPS384, kPS512, kEdDSA };

// The private key the provider signs with, parsed once by the storage so
// that no request parses a key. Holds secret material: never log it.
struct SigningKey {
  std::string id;  // the "kid" of the key's public half in KeySet
  SignatureAlgorithm algorithm = SignatureAlgorithm::kRS256;
  jose::PrivateKey key;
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
// An error in the AbortRequest chain, from any operation the provider calls
// while serving a request, abandons that request (oauth_error.hpp).
//
// Below, "the full provider" means a provider built with
// Config::issue_tokens; the contracts state when it calls each operation and
// what it makes of an error. Without issue_tokens the provider calls the
// same operations in the same places but issues nothing, so a storage that
// answers NotImplemented everywhere but CreateAuthRequest and
// GetClientByClientID gives orderly refusals.
//
// No operation may put a secret it was handed (a client secret, a code, a
// token) into an error text: error texts reach the log.
//
// "Could not check" versus "no": an operation that fails because the
// storage itself failed (its database could not be reached, a query
// failed) rather than because the answer is no (an unknown client, a wrong
// secret, an unknown, expired or revoked code or token) marks its error
// with ErrStorageFailure, and with ErrStorageUnavailable as well when the
// database could not be reached (oauth_error.hpp). The full provider
// answers such an error with server_error (500), or temporarily_unavailable
// (503, Retry-After) for the second, logged at error level with the cause,
// wherever the contracts below name a refusal (invalid_client,
// invalid_grant, invalid_token, an inactive token); an unmarked error is the
// storage's "no".
class Storage {
 public:
  virtual ~Storage() = default;

  // Token endpoint, authorization_code grant: the request whose code is
  // `code`, the code left unspent (the token creation below spends it).
  // Fails for an unknown, expired or already used code; for a used code the
  // storage also revokes every token the first use issued (RFC 6749 §10.5),
  // as it knows the grant. The provider answers a failure with
  // invalid_grant, one that could not check as above. The answer's GetClientID() is the client's real ID (not
  // the request's ID as at /authorize), GetSubject() the user and Done()
  // true.
  [[nodiscard]] virtual errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByCode(const context::Context& ctx,
                                                                                       std::string_view code) = 0;
  // The authorisation callback and Provider::FinishAuthRequest: the request
  // `id` as CreateAuthRequest recorded it, Done() once the user has
  // authenticated. A failure is shown to the browser (400) without its text
  // by the full provider.
  [[nodiscard]] virtual errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByID(const context::Context& ctx,
                                                                                     std::string_view id) = 0;
  // Client authentication (token, introspection and revocation endpoints,
  // client_secret_basic or client_secret_post): succeeds when `client_secret`
  // is the secret of `client_id`. Compare in constant time. A failure
  // answers invalid_client (401), one that could not check server_error or
  // temporarily_unavailable (above).
  [[nodiscard]] virtual errors::Status AuthorizeClientIDSecret(const context::Context& ctx, std::string_view client_id,
                                                               std::string_view client_secret) = 0;
  // Token endpoint: stores an access token (under request.access_token_id)
  // and a refresh token for `request`, the last step of a grant, after the
  // provider has signed what it hands out. Called for the code grant when
  // the scopes hold "offline_access" (with an empty
  // `current_refresh_token`), and for every refresh grant with the token
  // the client presented, which the storage then retires (rotation; a later
  // use of a retired token fails TokenRequestByRefreshToken and revokes the
  // grant). For the code grant the storage spends the code of the request
  // `request.grant_id` in the same commit as the tokens, so that of two
  // exchanges of one code exactly one issues. When the code was spent or
  // the token retired meanwhile the storage revokes the grant and fails in
  // the ErrGrantSpent chain (oauth_error.hpp): invalid_grant. Any other
  // failure answers server_error. Nothing is issued on a failure.
  [[nodiscard]] virtual errors::Result<AccessAndRefreshTokens> CreateAccessAndRefreshTokens(
      const context::Context& ctx, const TokenRequest& request, std::string_view current_refresh_token) = 0;
  // Token endpoint, code grant without "offline_access": stores the access
  // token request.access_token_id for `request` and spends the code, as
  // CreateAccessAndRefreshTokens does for the code grant. The provider hands
  // out EncryptAccessToken(id, subject). A failure in the ErrGrantSpent
  // chain answers invalid_grant, any other server_error.
  [[nodiscard]] virtual errors::Result<AccessToken> CreateAccessToken(const context::Context& ctx,
                                                                      const TokenRequest& request) = 0;
  // Records a new authorisation request. `user_id` is the subject of a valid
  // id_token_hint, or empty. An error in the AbortRequest chain abandons the
  // HTTP request; any other error is answered as a server error.
  [[nodiscard]] virtual errors::Result<std::shared_ptr<AuthRequest>> CreateAuthRequest(const context::Context& ctx,
                                                                                       const ParsedAuthRequest& request,
                                                                                       std::string_view user_id) = 0;
  // Not called by the provider: the token endpoint spends a code in the
  // commit that stores its tokens (CreateAccessToken). A storage may use it
  // to remove the request `id`.
  [[nodiscard]] virtual errors::Status DeleteAuthRequest(const context::Context& ctx, std::string_view id) = 0;
  // Every endpoint that names a client: the client `client_id`. At
  // /authorize the provider also looks a client up by a stored request's ID
  // (GetClientID() of CreateAuthRequest's answer). A failure answers
  // invalid_client at the token, introspection and revocation endpoints;
  // one that could not check, server_error or temporarily_unavailable
  // there (above).
  [[nodiscard]] virtual errors::Result<std::unique_ptr<Client>> GetClientByClientID(const context::Context& ctx,
                                                                                    std::string_view client_id) = 0;
  // private_key_jwt assertions and the JWT-bearer grant: the public key
  // `key_id` of `client_id`.
  [[nodiscard]] virtual errors::Result<JSONWebKey> GetKeyByIDAndClientID(const context::Context& ctx,
                                                                         std::string_view key_id,
                                                                         std::string_view client_id) = 0;
  // ID-token signing: claims beyond the standard ones for `user_id`, as the
  // scopes allow. NotImplemented counts as none; another failure answers
  // server_error.
  [[nodiscard]] virtual errors::Result<Claims> GetPrivateClaimsFromScopes(const context::Context& ctx,
                                                                          std::string_view user_id,
                                                                          std::string_view client_id,
                                                                          const std::vector<std::string>& scopes) = 0;
  // Revocation: the user and token ID of the refresh token `token` of
  // `client_id`. Fails with an error in the ErrInvalidRefreshToken chain
  // (provider.hpp) when `token` is no refresh token of that client; the
  // provider then tries it as an access token. Another failure answers
  // server_error.
  [[nodiscard]] virtual errors::Result<RefreshTokenInfo> GetRefreshTokenInfo(const context::Context& ctx,
                                                                             std::string_view client_id,
                                                                             std::string_view token) = 0;
  // Readiness (/ready): succeeds when the storage can serve. The full
  // provider gives it a context with a deadline of one second and reports
  // not ready when it fails or takes longer.
  [[nodiscard]] virtual errors::Status Health(const context::Context& ctx) = 0;
  // The public keys that verify the provider's signatures (/keys,
  // id_token_hint), the current signing key's first; keys retired from
  // signing stay until everything they signed has expired.
  [[nodiscard]] virtual errors::Result<std::vector<JSONWebKey>> KeySet(const context::Context& ctx) = 0;
  // Revocation: revokes the token `token_or_token_id` (a refresh token's ID
  // from GetRefreshTokenInfo, or an access token's ID) of `user_id`, issued
  // to `client_id`. A token of another client, or one unknown, is left
  // alone and answers nullopt (RFC 7009 §2.2: the caller learns nothing).
  // nullopt on success; an OAuthError is answered as it is, except a
  // server_error whose parent could not check, which is answered as above.
  [[nodiscard]] virtual std::optional<OAuthError> RevokeToken(const context::Context& ctx,
                                                              std::string_view token_or_token_id,
                                                              std::string_view user_id, std::string_view client_id) = 0;
  // The authorisation callback and Provider::FinishAuthRequest: stores
  // `code` (32 random bytes, base64url) for the finished request `id`, for
  // AuthRequestByCode. The full provider keeps no code of its own. A
  // failure is returned to the client as server_error.
  [[nodiscard]] virtual errors::Status SaveAuthCode(const context::Context& ctx, std::string_view id,
                                                    std::string_view code) = 0;
  // Introspection: fills `response` for the access token `token_id` of
  // `subject`, asked about by the authenticated `client_id`. Sets active,
  // scope, client_id (the client the token was issued to), subject,
  // expiration and issued_at. Fails for an unknown, expired or revoked
  // token. The provider answers {"active":false} for a failure (one that
  // could not check as above), an inactive answer, or a token of a client
  // other than `client_id`.
  [[nodiscard]] virtual errors::Status SetIntrospectionFromToken(const context::Context& ctx,
                                                                 IntrospectionResponse& response,
                                                                 std::string_view token_id, std::string_view subject,
                                                                 std::string_view client_id) = 0;
  // ID-token signing: the user's claims for `client_id` that `scopes`
  // allow (email for "email", name... for "profile"); "sub" is the
  // provider's. NotImplemented counts as none; another failure answers
  // server_error.
  [[nodiscard]] virtual errors::Status SetUserinfoFromScopes(const context::Context& ctx, UserInfo& userinfo,
                                                             std::string_view user_id, std::string_view client_id,
                                                             const std::vector<std::string>& scopes) = 0;
  // Userinfo: the claims of the access token `token_id` of `subject`, as
  // its scopes allow. `origin` is the request's Origin header. Fails for an
  // unknown, expired or revoked token: the full provider answers 401
  // invalid_token (one that could not check as above).
  [[nodiscard]] virtual errors::Status SetUserinfoFromToken(const context::Context& ctx, UserInfo& userinfo,
                                                            std::string_view token_id, std::string_view subject,
                                                            std::string_view origin) = 0;
  // Asked once when the provider is built, for discovery. On a failure the
  // provider advertises nothing, or RS256 with issue_tokens.
  [[nodiscard]] virtual errors::Result<std::vector<SignatureAlgorithm>> SignatureAlgorithms(
      const context::Context& ctx) = 0;
  // Token endpoint: the key ID tokens are signed with, asked before any
  // token is created whenever the grant's scopes hold "openid" (no ID token
  // otherwise). A failure answers server_error and issues nothing. The
  // provider signs with the answer outside the storage: no lock or
  // transaction of the storage is held while it signs.
  [[nodiscard]] virtual errors::Result<::oidc::op::SigningKey> SigningKey(const context::Context& ctx) = 0;
  // End session: ends `user_id`'s session at `client_id` (either may be
  // empty when the request did not say), revoking its refresh tokens.
  [[nodiscard]] virtual errors::Status TerminateSession(const context::Context& ctx, std::string_view user_id,
                                                        std::string_view client_id) = 0;
  // Token endpoint, refresh_token grant: the grant behind the refresh token
  // the client presented (`refresh_token_id` is that token as sent). Fails
  // for an unknown, expired, revoked or retired token; for a retired
  // (already rotated) one the storage also revokes the whole grant. The
  // provider answers a failure with invalid_grant, one that could not check
  // as above.
  [[nodiscard]] virtual errors::Result<RefreshTokenRequest> TokenRequestByRefreshToken(
      const context::Context& ctx, std::string_view refresh_token_id) = 0;
  // The JWT-bearer grant: the scopes `user_id` may have of `scopes`.
  [[nodiscard]] virtual errors::Result<std::vector<std::string>> ValidateJWTProfileScopes(
      const context::Context& ctx, std::string_view user_id, const std::vector<std::string>& scopes) = 0;
};

// "RS256", "ES384", "EdDSA", ...
[[nodiscard]] std::string_view Name(SignatureAlgorithm algorithm);

}  // namespace oidc::op
