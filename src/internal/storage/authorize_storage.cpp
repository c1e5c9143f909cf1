#include "internal/storage/authorize_storage.hpp"

#include <utility>

#include "helpers/printable.hpp"
#include "logger/logger.hpp"
#include "oidc/op/oauth_error.hpp"

namespace internal::storage {

using oidc::op::NotImplemented;

AuthorizeStorage::AuthorizeStorage(std::shared_ptr<internal::db::Storage> local_storage,
                                   BackendClients initialized_backends)
    : local_storage_(std::move(local_storage)), initialized_backends_(std::move(initialized_backends)) {}

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> AuthorizeStorage::CreateAuthRequest(
    const context::Context& ctx, const oidc::op::ParsedAuthRequest& request, std::string_view /*user_id*/) {
  logger::L.Debugf("Creating a new auth request");

  const auto* backend_name = ctx.Value<std::string>(kBackendNameKey);
  if (backend_name == nullptr) return errors::Fail(errors::New("no backend name provided"));

  auto backend = local_storage_->BackendStorage()->GetBackendByName(ctx, *backend_name);
  if (!backend) return errors::Fail(errors::Wrap("failed to get backend", backend.error()));

  // A backend that has not answered its discovery yet (tolerant start-up)
  // takes no request: there is no endpoint to send the browser to.
  if (const auto known = initialized_backends_.find(backend->ID);
      known != initialized_backends_.end() && !known->second->Ready()) {
    return errors::Fail(errors::Wrapf(errors::Error(oidc::op::ErrTemporarilyUnavailable),
                                      "backend {} is not available: {}", helpers::Printable(*backend_name),
                                      oidc::op::ErrTemporarilyUnavailable.text));
  }

  auto auth_request = std::make_shared<model::AuthRequest>();
  ERR_TRY(auth_request->FromOIDCAuthRequest(request, backend->ID));

  HeldLookups* held = HeldIn(ctx);
  ERR_TRY(saveRequest(ctx, request, *auth_request, held));
  // A login answered already (from a session) comes back finished, so that
  // the provider issues the code at once.
  if (held != nullptr && held->login != nullptr && held->login->Status == model::LoginStatus::kSignedIn) {
    auth_request->Login = held->login;
  }
  // The copy kept is the request as stored: what the provider's lookup by its
  // ID would read back.
  if (held != nullptr) held->request = std::make_shared<const model::AuthRequest>(*auth_request);
  logger::L.Debugf("Created a new auth request for backend {}", helpers::Printable(*backend_name));
  if (onAuthRequestCreated_) onAuthRequestCreated_(*backend_name);
  return auth_request;
}

std::optional<AuthorizeStorage::ClientResult> AuthorizeStorage::registeredClient(const context::Context& /*ctx*/,
                                                                                 std::string_view /*client_id*/,
                                                                                 HeldLookups* /*held*/) const {
  return std::nullopt;
}

void AuthorizeStorage::completeClient(const context::Context& /*ctx*/, model::AuthRequest& /*request*/,
                                      model::Client& /*client*/) const {}

errors::Result<std::unique_ptr<oidc::op::Client>> AuthorizeStorage::GetClientByClientID(const context::Context& ctx,
                                                                                        std::string_view client_id) {
  logger::L.Debugf("Selecting client app with ID {}", client_id);

  HeldLookups* held = HeldIn(ctx);
  if (auto registered = registeredClient(ctx, client_id, held)) return std::move(*registered);

  // Request identifiers are UUIDs, client identifiers are not (they are 64 hex
  // digits): the shape alone tells the two lookups apart.
  if (auto request_id = uuid::Parse(client_id)) {
    auto client = getClientWithDetails(ctx, *request_id);
    if (!client) return errors::Fail(std::move(client).error());
    return std::unique_ptr<oidc::op::Client>(std::move(*client));
  }

  auto client = local_storage_->ClientStorage()->GetClientByID(ctx, client_id);
  if (!client) {
    return errors::Fail(
        errors::Wrapf(client.error(), "failed to get client {} from local storage: {}", client_id, client.error()));
  }
  if (held != nullptr) held->client = static_cast<const model::ClientConfig&>(*client);
  return std::unique_ptr<oidc::op::Client>(std::make_unique<model::Client>(std::move(*client)));
}

errors::Result<std::unique_ptr<model::Client>> AuthorizeStorage::getClientWithDetails(const context::Context& ctx,
                                                                                      const uuid::UUID& id) const {
  logger::L.Debugf("Trying to get client details from auth request");

  // The request this very request has just stored, its backend (found by
  // name a moment ago) and its client (read by the first lookup) are not
  // read back; anything else is.
  const HeldLookups* held = HeldIn(ctx);
  const bool own_request = held != nullptr && held->request != nullptr && held->request->ID == id;

  auto request = readRequest(ctx, id, held, own_request);
  if (!request) return errors::Fail(errors::Wrap("failed to get authRequest from local storage", request.error()));

  // CreateAuthRequest found the backend by name in this request; only its ID
  // is needed here.
  if (!own_request) {
    auto backend = local_storage_->BackendStorage()->GetBackendByID(ctx, request->BackendID);
    if (!backend) {
      return errors::Fail(errors::Wrap("failed to get associated backend from local storage", backend.error()));
    }
  }

  auto client = [&]() -> errors::Result<model::Client> {
    if (held != nullptr && held->client && held->client->ID == request->ClientID) return model::Client(*held->client);
    return local_storage_->ClientStorage()->GetClientByID(ctx, request->ClientID);
  }();
  if (!client) return errors::Fail(errors::Wrap("failed to get associated client from local storage", client.error()));

  const auto initialized = initialized_backends_.find(request->BackendID);
  if (initialized == initialized_backends_.end()) {
    return errors::Fail(errors::Errorf("no initialized backend for ID {}", request->BackendID));
  }

  auto attached = std::make_shared<model::AuthRequest>(std::move(*request));
  attached->Backend = initialized->second.get();
  auto result = std::make_unique<model::Client>(std::move(*client));
  completeClient(ctx, *attached, *result);
  result->AuthRequest = std::move(attached);
  return result;
}

// Operations the system does not support.

errors::Result<oidc::op::JSONWebKey> AuthorizeStorage::GetKeyByIDAndClientID(const context::Context&, std::string_view,
                                                                             std::string_view) {
  return errors::Fail(NotImplemented("GetKeyByIDAndClientID"));
}

errors::Result<oidc::op::Claims> AuthorizeStorage::GetPrivateClaimsFromScopes(const context::Context&, std::string_view,
                                                                              std::string_view,
                                                                              const std::vector<std::string>&) {
  return errors::Fail(NotImplemented("GetPrivateClaimsFromScopes"));
}

errors::Result<std::vector<std::string>> AuthorizeStorage::ValidateJWTProfileScopes(const context::Context&,
                                                                                    std::string_view,
                                                                                    const std::vector<std::string>&) {
  return errors::Fail(NotImplemented("ValidateJWTProfileScopes"));
}

}  // namespace internal::storage
