#pragma once

// The provider storage adapter with the completed login on (login.complete):
// every authorisation request is stored with its login at the backend, the
// lookups answer what a provider that issues codes and tokens needs, and the
// operations behind codes, tokens and keys are implemented
// (login_storage.cpp, login_storage_tokens.cpp). The authorisation path it
// shares with the redirect-only Storage lives in AuthorizeStorage.
//
// Codes and tokens: a code is looked up without being spent; it is spent in
// the group-committed transaction that stores the tokens it buys
// (TokenDB::IssueTokens), after the provider has signed what it hands out,
// so that a failure before that commit leaves the code usable, of two racing
// exchanges exactly one issues, and an exchange costs one commit. A code
// used again revokes its grant; so does a rotated refresh token.
//
// Thread-safety: as AuthorizeStorage. The login settings and the stores are
// fixed by the constructor and safe for concurrent use; the signing keys
// lock themselves (and never while signing: the provider signs with the key
// it was handed).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/db/base.hpp"
#include "internal/db/login/requests.hpp"
#include "internal/db/login/tokens.hpp"
#include "internal/storage/authorize_storage.hpp"
#include "internal/storage/ending_session.hpp"
#include "internal/storage/login.hpp"
#include "internal/storage/login_sessions.hpp"
#include "internal/storage/signing_keys.hpp"
#include "oidc/op/storage.hpp"

namespace internal::storage {

class LoginStorage final : public AuthorizeStorage {
 public:
  // `local_storage` (shared, owned by the serve command) is never null and
  // has the completed login's stores; `initialized_backends` holds one
  // relying-party client per backend stored at start-up.
  LoginStorage(std::shared_ptr<internal::db::Storage> local_storage, BackendClients initialized_backends,
               LoginSettings login);

  // Loads the signing keys (generating the first, rotating a due one). Fails
  // when the stored keys do not decrypt under the crypto key. Call once,
  // before the provider has this storage.
  [[nodiscard]] errors::Status OpenSigningKeys(const context::Context& ctx);
  // For a background task: rotation when due, old keys and expired rows
  // deleted.
  void Maintain(const context::Context& ctx) const;
  [[nodiscard]] const LoginSecrets& Secrets() const { return secrets_; }
  [[nodiscard]] const db::login::LoginRequestDB& Logins() const { return *logins_; }
  // The sessions at our origin; null when the local store keeps none.
  [[nodiscard]] const LoginSessions* Sessions() const { return sessions_ ? &*sessions_ : nullptr; }

  // oidc::op::Storage
  // The request of a fresh code with its login, the code left unspent
  // (CreateAccessToken and CreateAccessAndRefreshTokens spend it). A used
  // code revokes its grant and fails ("code already used"); an unknown one
  // fails with "unknown code", an expired one "failed to redeem code: ...".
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
  // Succeeds: a code is spent with the tokens it buys.
  [[nodiscard]] errors::Status DeleteAuthRequest(const context::Context& ctx, std::string_view id) override;
  [[nodiscard]] errors::Result<oidc::op::RefreshTokenInfo> GetRefreshTokenInfo(const context::Context& ctx,
                                                                               std::string_view client_id,
                                                                               std::string_view token) override;
  [[nodiscard]] errors::Status Health(const context::Context& ctx) override;
  // NotImplemented until OpenSigningKeys.
  [[nodiscard]] errors::Result<std::vector<oidc::op::JSONWebKey>> KeySet(const context::Context& ctx) override;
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
  // NotImplemented until OpenSigningKeys.
  [[nodiscard]] errors::Result<std::vector<oidc::op::SignatureAlgorithm>> SignatureAlgorithms(
      const context::Context& ctx) override;
  // NotImplemented until OpenSigningKeys.
  [[nodiscard]] errors::Result<oidc::op::SigningKey> SigningKey(const context::Context& ctx) override;
  [[nodiscard]] errors::Status TerminateSession(const context::Context& ctx, std::string_view user_id,
                                                std::string_view client_id) override;
  [[nodiscard]] errors::Result<oidc::op::RefreshTokenRequest> TokenRequestByRefreshToken(
      const context::Context& ctx, std::string_view refresh_token_id) override;

 private:
  // AuthorizeStorage: the request with its login (fresh state, nonce and
  // verifier); a client registered under a UUID-shaped identifier found
  // first; a client for a request carries the flow cookie and the login.
  // Signs `login` in from the browser's live session (held.session_cookies)
  // when that answers `request` (at its backend; no prompt or max_age asks
  // for the backend), recording the session's use; otherwise leaves it
  // pending. A failing store only costs the shortcut.
  void signInFromSession(const context::Context& ctx, const oidc::op::ParsedAuthRequest& request,
                         const model::AuthRequest& auth_request, const HeldLookups& held,
                         model::LoginRequest& login) const;
  [[nodiscard]] errors::Status saveRequest(const context::Context& ctx, const oidc::op::ParsedAuthRequest& request,
                                           const model::AuthRequest& auth_request, HeldLookups* held) const override;
  [[nodiscard]] errors::Result<model::AuthRequest> readRequest(const context::Context& ctx, const uuid::UUID& id,
                                                               const HeldLookups* held,
                                                               bool own_request) const override;
  [[nodiscard]] std::optional<ClientResult> registeredClient(const context::Context& ctx, std::string_view client_id,
                                                             HeldLookups* held) const override;
  void completeClient(const context::Context& ctx, model::AuthRequest& request, model::Client& client) const override;

  // The stored request `id` with its login, for the callback.
  [[nodiscard]] errors::Result<std::shared_ptr<oidc::op::AuthRequest>> loginRequestByID(const context::Context& ctx,
                                                                                        std::string_view id) const;
  // Stores the access token request.access_token_id (and with `refresh` a
  // refresh token) for `request`, in one commit: rotating
  // `current_refresh_token` when given, otherwise (the code grant) spending
  // the code of the request `request.grant_id`. A code or refresh token
  // used meanwhile fails in the oidc::op::ErrGrantSpent chain (the grant is
  // revoked then), and so does a code that expired meanwhile.
  [[nodiscard]] errors::Result<oidc::op::AccessAndRefreshTokens> issueTokens(
      const context::Context& ctx, const oidc::op::TokenRequest& request, bool refresh,
      std::string_view current_refresh_token) const;
  // The stored claims of `subject` that `scopes` release, into `out`.
  [[nodiscard]] errors::Status userClaims(const context::Context& ctx, std::string_view subject,
                                          const std::vector<std::string>& scopes, oidc::op::Claims& out) const;
  // Revokes every access and refresh token issued from the grant.
  [[nodiscard]] errors::Status revokeGrant(const context::Context& ctx, std::string_view grant_id) const;

  const LoginSecrets secrets_;
  const std::unique_ptr<const db::login::LoginRequestDB> logins_;  // never null
  const std::unique_ptr<const db::login::TokenDB> tokens_;         // never null
  // Over the store's sessions; empty when it keeps none. After secrets_.
  const std::optional<LoginSessions> sessions_;
  // Null until OpenSigningKeys.
  std::unique_ptr<SigningKeys> keys_;
};

}  // namespace internal::storage
