#pragma once

// The provider storage adapter: the oidc::op::Storage the OpenID provider
// keeps its state behind.
//
// Of the provider's operations it implements creating an authorisation
// request bound to the backend the client application chose (the name comes
// in the request context under kBackendNameKey) and finding a client; revoking
// a token succeeds without revoking anything; every other operation answers
// oidc::op::NotImplemented with its own name.
//
// With LoginSettings the completed login is on: then every authorisation request
// also records its login at the backend, the lookups answer what a provider
// that issues codes and tokens needs, and the operations behind codes,
// tokens and keys are implemented (storage_login.cpp).
//
// Thread-safety: one Storage serves all requests at once. It holds no
// per-request state; the local store, the backends and the login settings
// are fixed by the constructor, so they need no lock; the local SQL store is
// safe for concurrent use; the signing keys lock themselves.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/client/oidc_client.hpp"
#include "internal/db/base.hpp"
#include "internal/db/login/requests.hpp"
#include "internal/db/login/tokens.hpp"
#include "internal/model/client.hpp"
#include "internal/storage/context_keys.hpp"
#include "internal/storage/login.hpp"
#include "internal/storage/signing_keys.hpp"
#include "oidc/op/storage.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {

// Relying-party clients by backend ID; owns them.
using BackendClients = std::unordered_map<uuid::UUID, std::unique_ptr<client::OIDCClient>>;

class Storage final : public oidc::op::Storage {
 public:
  // `local_storage` (shared, owned by the serve command) is never null;
  // `initialized_backends` holds one relying-party client per backend stored
  // at start-up; `login`, when given, turns the completed login on.
  explicit Storage(std::shared_ptr<internal::db::Storage> local_storage, BackendClients initialized_backends = {},
                   std::optional<LoginSettings> login = std::nullopt);

  [[nodiscard]] bool LoginEnabled() const { return secrets_ != nullptr; }
  // Called with the backend's name after each authorisation request stored
  // (for the metrics); from request threads, so it must be thread-safe. Set
  // before serving starts; empty by default.
  void OnAuthRequestCreated(std::function<void(std::string_view backend)> f) { onAuthRequestCreated_ = std::move(f); }
  // With the login enabled: loads the signing keys (generating the first,
  // rotating a due one). Fails when the stored keys do not decrypt under the
  // crypto key. Call once, before the provider has this Storage.
  [[nodiscard]] errors::Status OpenSigningKeys(const context::Context& ctx);
  // For a background task: rotation when due, old keys and expired rows
  // deleted.
  void Maintain(const context::Context& ctx) const;
  // With the login enabled only.
  [[nodiscard]] const LoginSecrets& Secrets() const { return *secrets_; }
  [[nodiscard]] const db::login::LoginRequestDB& Logins() const { return *logins_; }

  // The local SQL store.
  [[nodiscard]] const std::shared_ptr<internal::db::Storage>& LocalStorage() const { return local_storage_; }
  // The relying-party clients by backend ID.
  [[nodiscard]] const BackendClients& InitializedBackends() const { return initialized_backends_; }

  // oidc::op::Storage
  [[nodiscard]] errors::Result<std::shared_ptr<oidc::op::AuthRequest>> AuthRequestByCode(
      const context::Context& ctx, std::string_view code) override;
  [[nodiscard]] errors::Result<std::shared_ptr<oidc::op::AuthRequest>> AuthRequestByID(const context::Context& ctx,
                                                                                       std::string_view id) override;
  [[nodiscard]] errors::Status AuthorizeClientIDSecret(const context::Context& ctx, std::string_view client_id,
                                                       std::string_view client_secret) override;
  [[nodiscard]] errors::Result<oidc::op::AccessAndRefreshTokens> CreateAccessAndRefreshTokens(
      const context::Context& ctx, const oidc::op::TokenRequest& request,
      std::string_view current_refresh_token) override;
  [[nodiscard]] errors::Result<oidc::op::AccessToken> CreateAccessToken(const context::Context& ctx,
                                                                        const oidc::op::TokenRequest& request) override;
  // Stores a new request bound to the backend named under kBackendNameKey and
  // answers it (its Backend is null). `user_id` is not used. Errors:
  // "no backend name provided" (no value, or not a std::string),
  // "failed to get backend: %w", "failed to save auth request: %w", and an
  // oidc::op::AbortRequest error when the random source fails (nothing is
  // stored then).
  [[nodiscard]] errors::Result<std::shared_ptr<oidc::op::AuthRequest>> CreateAuthRequest(
      const context::Context& ctx, const oidc::op::ParsedAuthRequest& request, std::string_view user_id) override;
  [[nodiscard]] errors::Status DeleteAuthRequest(const context::Context& ctx, std::string_view id) override;
  // An identifier that parses as a UUID (32, 36, 38 or 45 characters) is taken
  // as an authorisation request's ID: the answer is that request's client
  // application with the request and its backend's relying-party client
  // attached (see getClientWithDetails). Any other identifier is looked up in
  // the client table; that client has no request attached. Error:
  // "failed to get client %s from local storage: %w".
  [[nodiscard]] errors::Result<std::unique_ptr<oidc::op::Client>> GetClientByClientID(
      const context::Context& ctx, std::string_view client_id) override;
  [[nodiscard]] errors::Result<oidc::op::JSONWebKey> GetKeyByIDAndClientID(const context::Context& ctx,
                                                                           std::string_view key_id,
                                                                           std::string_view client_id) override;
  [[nodiscard]] errors::Result<oidc::op::Claims> GetPrivateClaimsFromScopes(
      const context::Context& ctx, std::string_view user_id, std::string_view client_id,
      const std::vector<std::string>& scopes) override;
  [[nodiscard]] errors::Result<oidc::op::RefreshTokenInfo> GetRefreshTokenInfo(const context::Context& ctx,
                                                                               std::string_view client_id,
                                                                               std::string_view token) override;
  [[nodiscard]] errors::Status Health(const context::Context& ctx) override;
  [[nodiscard]] errors::Result<std::vector<oidc::op::JSONWebKey>> KeySet(const context::Context& ctx) override;
  // Always succeeds; nothing is revoked.
  [[nodiscard]] std::optional<oidc::op::OAuthError> RevokeToken(const context::Context& ctx,
                                                                std::string_view token_or_token_id,
                                                                std::string_view user_id,
                                                                std::string_view client_id) override;
  [[nodiscard]] errors::Status SaveAuthCode(const context::Context& ctx, std::string_view id,
                                            std::string_view code) override;
  [[nodiscard]] errors::Status SetIntrospectionFromToken(const context::Context& ctx,
                                                         oidc::op::IntrospectionResponse& response,
                                                         std::string_view token_id, std::string_view subject,
                                                         std::string_view client_id) override;
  [[nodiscard]] errors::Status SetUserinfoFromScopes(const context::Context& ctx, oidc::op::UserInfo& userinfo,
                                                     std::string_view user_id, std::string_view client_id,
                                                     const std::vector<std::string>& scopes) override;
  [[nodiscard]] errors::Status SetUserinfoFromToken(const context::Context& ctx, oidc::op::UserInfo& userinfo,
                                                    std::string_view token_id, std::string_view subject,
                                                    std::string_view origin) override;
  [[nodiscard]] errors::Result<std::vector<oidc::op::SignatureAlgorithm>> SignatureAlgorithms(
      const context::Context& ctx) override;
  [[nodiscard]] errors::Result<oidc::op::SigningKey> SigningKey(const context::Context& ctx) override;
  [[nodiscard]] errors::Status TerminateSession(const context::Context& ctx, std::string_view user_id,
                                                std::string_view client_id) override;
  [[nodiscard]] errors::Result<oidc::op::RefreshTokenRequest> TokenRequestByRefreshToken(
      const context::Context& ctx, std::string_view refresh_token_id) override;
  [[nodiscard]] errors::Result<std::vector<std::string>> ValidateJWTProfileScopes(
      const context::Context& ctx, std::string_view user_id, const std::vector<std::string>& scopes) override;

 private:
  // The client application of the stored request `id`, with the request and
  // the relying-party client of its backend attached. Reads the request, its
  // backend and its client in that order, stopping at the first failure:
  // "failed to get authRequest from local storage: %w",
  // "failed to get associated backend from local storage: %w",
  // "failed to get associated client from local storage: %w", then
  // "no initialized backend for ID %s" when the backend was added after
  // start-up.
  [[nodiscard]] errors::Result<std::unique_ptr<model::Client>> getClientWithDetails(const context::Context& ctx,
                                                                                    const uuid::UUID& id) const;
  // The stored request `id` with its login, for the callback and the token
  // endpoint.
  [[nodiscard]] errors::Result<std::shared_ptr<oidc::op::AuthRequest>> loginRequestByID(const context::Context& ctx,
                                                                                        std::string_view id) const;

  // Access (and with `refresh` refresh) tokens for `request`; rotates
  // `current_refresh_token` when given.
  [[nodiscard]] errors::Result<oidc::op::AccessAndRefreshTokens> issueTokens(
      const context::Context& ctx, const oidc::op::TokenRequest& request, bool refresh,
      std::string_view current_refresh_token) const;
  // The stored claims of `subject` that `scopes` release, into `out`.
  [[nodiscard]] errors::Status userClaims(const context::Context& ctx, std::string_view subject,
                                          const std::vector<std::string>& scopes, oidc::op::Claims& out) const;
  // Revokes every access and refresh token issued from the grant.
  [[nodiscard]] errors::Status revokeGrant(const context::Context& ctx, std::string_view grant_id) const;

  const std::shared_ptr<internal::db::Storage> local_storage_;
  const BackendClients initialized_backends_;
  std::function<void(std::string_view)> onAuthRequestCreated_;
  // Null while the completed login is off.
  const std::unique_ptr<const LoginSecrets> secrets_;
  const std::unique_ptr<const db::login::LoginRequestDB> logins_;
  const std::unique_ptr<const db::login::TokenDB> tokens_;
  // Null until OpenSigningKeys.
  std::unique_ptr<SigningKeys> keys_;
};

}  // namespace internal::storage
