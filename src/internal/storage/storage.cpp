#include "internal/storage/storage.hpp"

#include <utility>

#include "helpers/printable.hpp"
#include "internal/storage/held_lookups.hpp"
#include "logger/logger.hpp"
#include "oidc/op/oauth_error.hpp"

namespace internal::storage {

using oidc::op::NotImplemented;

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> Storage::CreateAuthRequest(
    const context::Context& ctx, const oidc::op::ParsedAuthRequest& request, std::string_view /*user_id*/) {
  logger::L.Debugf("Creating a new auth request");

  const auto* backend_name = ctx.Value<std::string>(kBackendNameKey);
  if (backend_name == nullptr) return errors::Fail(errors::New("no backend name provided"));

  auto backend = local_storage_->BackendStorage()->GetBackendByName(ctx, *backend_name);
  if (!backend) return errors::Fail(errors::Wrap("failed to get backend", backend.error()));

  auto auth_request = std::make_shared<model::AuthRequest>();
  ERR_TRY(auth_request->FromOIDCAuthRequest(request, backend->ID));

  HeldLookups* held = HeldIn(ctx);
  if (secrets_) {
    auto login = secrets_->NewLogin(request, auth_request->CreationDate.UnixSeconds());
    if (!login) return errors::Fail(login.error());
    if (auto saved = logins_->Create(ctx, *auth_request, *login); !saved) {
      return errors::Fail(errors::Wrap("failed to save auth request", saved.error()));
    }
    if (held != nullptr) {
      login->ID = auth_request->ID;
      held->login = std::make_shared<const model::LoginRequest>(std::move(*login));
    }
  } else if (auto saved = local_storage_->AuthRequestStorage()->CreateAuthRequest(ctx, *auth_request); !saved) {
    return errors::Fail(errors::Wrap("failed to save auth request", saved.error()));
  }
  // The copy kept is the request as stored: what the provider's lookup by its
  // ID would read back.
  if (held != nullptr) held->request = std::make_shared<const model::AuthRequest>(*auth_request);
  logger::L.Debugf("Created a new auth request for backend {}", helpers::Printable(*backend_name));
  if (onAuthRequestCreated_) onAuthRequestCreated_(*backend_name);
  return auth_request;
}

errors::Result<std::unique_ptr<oidc::op::Client>> Storage::GetClientByClientID(const context::Context& ctx,
                                                                               std::string_view client_id) {
  logger::L.Debugf("Selecting client app with ID {}", client_id);

  HeldLookups* held = HeldIn(ctx);
  // With the completed login a client registered under a UUID-shaped
  // identifier can sign in: the client table is asked first, except for the
  // ID this request has just drawn at random for its own authorisation
  // request (no client can have been registered under it).
  const bool own_request = held != nullptr && held->request != nullptr && uuid::Parse(client_id) == held->request->ID;
  if (secrets_ && !own_request) {
    auto client = local_storage_->ClientStorage()->GetClientByID(ctx, client_id);
    if (client) {
      if (held != nullptr) held->client = static_cast<const model::ClientConfig&>(*client);
      client->LoginComplete = true;
      return std::unique_ptr<oidc::op::Client>(std::make_unique<model::Client>(std::move(*client)));
    }
    if (!errors::Is(client.error(), db::client::ErrNotFound) || !uuid::Parse(client_id)) {
      return errors::Fail(
          errors::Wrapf(client.error(), "failed to get client {} from local storage: {}", client_id, client.error()));
    }
  }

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

errors::Result<std::unique_ptr<model::Client>> Storage::getClientWithDetails(const context::Context& ctx,
                                                                             const uuid::UUID& id) const {
  logger::L.Debugf("Trying to get client details from auth request");

  // The request this very request has just stored, its backend (found by
  // name a moment ago) and its client (read by the first lookup) are not
  // read back; anything else is.
  const HeldLookups* held = HeldIn(ctx);
  const bool own_request = held != nullptr && held->request != nullptr && held->request->ID == id;

  // With the completed login the request is read together with its login.
  std::shared_ptr<const model::LoginRequest> login;
  const auto read = [&]() -> errors::Result<model::AuthRequest> {
    if (own_request && (!secrets_ || held->login != nullptr)) {
      login = held->login;
      return *held->request;
    }
    if (!secrets_) return local_storage_->AuthRequestStorage()->GetAuthRequestByID(ctx, id);
    auto pending = logins_->GetByID(ctx, id);
    if (!pending) return errors::Fail(std::move(pending).error());
    login = std::make_shared<const model::LoginRequest>(std::move(pending->Login));
    return std::move(pending->Request);
  };
  auto request = read();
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
  if (login) {
    attached->LoginHeaders.emplace_back("Set-Cookie", secrets_->SetCookie(login->UpstreamState, ctx));
    attached->Login = std::move(login);
    result->LoginComplete = true;
  }
  result->AuthRequest = std::move(attached);
  return result;
}

// Operations the system does not support.

errors::Result<oidc::op::JSONWebKey> Storage::GetKeyByIDAndClientID(const context::Context&, std::string_view,
                                                                    std::string_view) {
  return errors::Fail(NotImplemented("GetKeyByIDAndClientID"));
}

errors::Result<std::vector<std::string>> Storage::ValidateJWTProfileScopes(const context::Context&, std::string_view,
                                                                           const std::vector<std::string>&) {
  return errors::Fail(NotImplemented("ValidateJWTProfileScopes"));
}

}  // namespace internal::storage
