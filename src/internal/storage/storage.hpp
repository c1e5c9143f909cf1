#pragma once

// The provider storage adapter with the completed login off (the default):
// the oidc::op::Storage the OpenID provider keeps its state behind when it
// only redirects the browser to the chosen backend.
//
// Of the provider's operations it implements creating an authorisation
// request bound to the backend the client application chose (the name comes
// in the request context under kBackendNameKey) and finding a client
// (AuthorizeStorage); revoking a token succeeds without revoking anything;
// every other operation answers oidc::op::NotImplemented with its own name.
// With login.complete on, serve builds LoginStorage (login_storage.hpp)
// instead.
//
// Thread-safety: as AuthorizeStorage; the operations below touch no state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/db/base.hpp"
#include "internal/storage/authorize_storage.hpp"
#include "oidc/op/storage.hpp"

namespace internal::storage {

class Storage final : public AuthorizeStorage {
 public:
  // `local_storage` (shared, owned by the serve command) is never null;
  // `initialized_backends` holds one relying-party client per backend stored
  // at start-up.
  explicit Storage(std::shared_ptr<internal::db::Storage> local_storage, BackendClients initialized_backends = {});

  // oidc::op::Storage: NotImplemented(<the operation's name>) unless said.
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
  [[nodiscard]] errors::Status DeleteAuthRequest(const context::Context& ctx, std::string_view id) override;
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

 private:
  // AuthorizeStorage: the request alone, in the local SQL store.
  [[nodiscard]] errors::Status saveRequest(const context::Context& ctx, const oidc::op::ParsedAuthRequest& request,
                                           const model::AuthRequest& auth_request, HeldLookups* held) const override;
  [[nodiscard]] errors::Result<model::AuthRequest> readRequest(const context::Context& ctx, const uuid::UUID& id,
                                                               const HeldLookups* held,
                                                               bool own_request) const override;
};

}  // namespace internal::storage
