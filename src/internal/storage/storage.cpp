/*
 * Fills in the two storage steps that AuthorizeStorage leaves to its subclass and gives a fixed
 * answer to the other provider operations defined here. saveRequest writes an authorisation
 * request to the local SQL store; readRequest gets one back by its ID, or copies it from the
 * lookups the caller already holds. Both reach the store through LocalStorage(), and this class
 * adds no state of its own. The remaining methods ignore their arguments and return at once:
 * RevokeToken with no error, the others with a failure.
 */
#include "internal/storage/storage.hpp"

#include <utility>

#include "oidc/op/oauth_error.hpp"

namespace internal::storage {

using oidc::op::NotImplemented;

// The set of relying-party clients is handed over once, here. A backend added to the store later
// can be found by name but has no client in this set.
Storage::Storage(std::shared_ptr<internal::db::Storage> local_storage, BackendClients initialized_backends)
    : AuthorizeStorage(std::move(local_storage), std::move(initialized_backends)) {}

// The parsed request and the held lookups go unused, because auth_request alone is what gets
// stored.
errors::Status Storage::saveRequest(const context::Context& ctx, const oidc::op::ParsedAuthRequest& /*request*/,
                                    const model::AuthRequest& auth_request, HeldLookups* /*held*/) const {
  // The wrapping puts the failed step in front of the store's own message, so the cause stays
  // readable in the error text.
  if (auto saved = LocalStorage()->AuthRequestStorage()->CreateAuthRequest(ctx, auth_request); !saved) {
    return errors::Fail(errors::Wrap("failed to save auth request", saved.error()));
  }
  return errors::Ok();
}

errors::Result<model::AuthRequest> Storage::readRequest(const context::Context& ctx, const uuid::UUID& id,
                                                        const HeldLookups* held, bool own_request) const {
  // own_request may be true only when held is non-null and its request is set. The result is a
  // copy, and the store is not queried.
  if (own_request) return *held->request;
  // held is not read on this path, so it may be null here. A store error is passed on unwrapped,
  // unlike in saveRequest.
  return LocalStorage()->AuthRequestStorage()->GetAuthRequestByID(ctx, id);
}

// Operations the redirect-only system does not support.

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> Storage::AuthRequestByCode(const context::Context&,
                                                                                  std::string_view) {
  // The name is a plain literal here and in the methods below, so renaming an operation means
  // changing its text too.
  return errors::Fail(NotImplemented("AuthRequestByCode"));
}

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> Storage::AuthRequestByID(const context::Context&,
                                                                                std::string_view) {
  return errors::Fail(NotImplemented("AuthRequestByID"));
}

errors::Status Storage::AuthorizeClientIDSecret(const context::Context&, std::string_view, std::string_view) {
  return errors::Fail(NotImplemented("AuthorizeClientIDSecret"));
}

errors::Result<oidc::op::AccessAndRefreshTokens> Storage::CreateAccessAndRefreshTokens(const context::Context&,
                                                                                       const oidc::op::TokenRequest&,
                                                                                       std::string_view) {
  return errors::Fail(NotImplemented("CreateAccessAndRefreshTokens"));
}

errors::Result<oidc::op::AccessToken> Storage::CreateAccessToken(const context::Context&,
                                                                 const oidc::op::TokenRequest&) {
  return errors::Fail(NotImplemented("CreateAccessToken"));
}

errors::Status Storage::DeleteAuthRequest(const context::Context&, std::string_view) {
  return errors::Fail(NotImplemented("DeleteAuthRequest"));
}

errors::Result<oidc::op::RefreshTokenInfo> Storage::GetRefreshTokenInfo(const context::Context&, std::string_view,
                                                                        std::string_view) {
  return errors::Fail(NotImplemented("GetRefreshTokenInfo"));
}

// The local store is not asked, so this failure says nothing about the state of the database.
errors::Status Storage::Health(const context::Context&) { return errors::Fail(NotImplemented("Health")); }

// Fails instead of returning an empty list, so a caller can tell an unsupported operation from a
// key set without keys.
errors::Result<std::vector<oidc::op::JSONWebKey>> Storage::KeySet(const context::Context&) {
  return errors::Fail(NotImplemented("KeySet"));
}

std::optional<oidc::op::OAuthError> Storage::RevokeToken(const context::Context&, std::string_view, std::string_view,
                                                         std::string_view) {
  // The return type carries an error or nothing, so nullopt is the success answer, given alike for
  // known and unknown tokens.
  return std::nullopt;
}

errors::Status Storage::SaveAuthCode(const context::Context&, std::string_view, std::string_view) {
  return errors::Fail(NotImplemented("SaveAuthCode"));
}

// Fails without touching response, so the caller's object keeps what it held; the two userinfo
// setters below treat userinfo the same way.
errors::Status Storage::SetIntrospectionFromToken(const context::Context&, oidc::op::IntrospectionResponse&,
                                                  std::string_view, std::string_view, std::string_view) {
  return errors::Fail(NotImplemented("SetIntrospectionFromToken"));
}

errors::Status Storage::SetUserinfoFromScopes(const context::Context&, oidc::op::UserInfo&, std::string_view,
                                              std::string_view, const std::vector<std::string>&) {
  return errors::Fail(NotImplemented("SetUserinfoFromScopes"));
}

errors::Status Storage::SetUserinfoFromToken(const context::Context&, oidc::op::UserInfo&, std::string_view,
                                             std::string_view, std::string_view) {
  return errors::Fail(NotImplemented("SetUserinfoFromToken"));
}

errors::Result<std::vector<oidc::op::SignatureAlgorithm>> Storage::SignatureAlgorithms(const context::Context&) {
  return errors::Fail(NotImplemented("SignatureAlgorithms"));
}

errors::Result<oidc::op::SigningKey> Storage::SigningKey(const context::Context&) {
  return errors::Fail(NotImplemented("SigningKey"));
}

errors::Status Storage::TerminateSession(const context::Context&, std::string_view, std::string_view) {
  return errors::Fail(NotImplemented("TerminateSession"));
}

errors::Result<oidc::op::RefreshTokenRequest> Storage::TokenRequestByRefreshToken(const context::Context&,
                                                                                  std::string_view) {
  return errors::Fail(NotImplemented("TokenRequestByRefreshToken"));
}

}  // namespace internal::storage
