#include "internal/model/client.hpp"

namespace internal::model {
namespace {

std::vector<std::string> Unchanged(std::vector<std::string> scopes) { return scopes; }

}  // namespace

errors::Result<std::string> Client::LoginURL(std::string_view /*auth_request_id*/) const {
  // A request whose backend was never attached cannot be sent anywhere; the
  // storage adapter always attaches one before it hands such a client out.
  if (AuthRequest == nullptr || AuthRequest->Backend == nullptr) return std::string();
  if (AuthRequest->Login) return AuthRequest->Backend->LoginURL(*AuthRequest->Login);
  return AuthRequest->Backend->AuthorizationEndpoint();
}

std::vector<std::pair<std::string, std::string>> Client::LoginResponseHeaders(std::string_view /*id*/) const {
  if (AuthRequest == nullptr) return {};
  return AuthRequest->LoginHeaders;
}

oidc::op::ScopeFilter Client::RestrictAdditionalAccessTokenScopes() const { return &Unchanged; }

oidc::op::ScopeFilter Client::RestrictAdditionalIdTokenScopes() const { return &Unchanged; }

}  // namespace internal::model
