#pragma once

// What both provider storage adapters share: the two operations of the
// authorisation flow (storing a request bound to the backend the client
// application chose, finding a client, with a request's ID attaching the
// request and its backend's relying-party client), the held lookups that
// spare a request reading back what it has just read or written, and the
// operations neither supports.
//
// Two adapters derive from it, and serve builds one of them once, at start:
// Storage (storage.hpp), with the completed login off, answers every other
// operation "not implemented"; LoginStorage (login_storage.hpp), with
// login.complete on, stores each request with its login at the backend and
// implements the operations behind codes, tokens and keys. What differs on
// the authorisation path — where a request is stored and read back, whether
// the client table comes first, what a client for a request carries — are
// the hooks below.
//
// Thread-safety: one adapter serves all requests at once. It holds no
// per-request state (that lives in the request's HeldLookups); the local
// store and the backends are fixed by the constructor and safe for
// concurrent use. OnAuthRequestCreated is set before serving starts.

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
#include "internal/model/authrequest.hpp"
#include "internal/model/client.hpp"
#include "internal/storage/context_keys.hpp"
#include "internal/storage/held_lookups.hpp"
#include "oidc/op/storage.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {

// Relying-party clients by backend ID; owns them.
using BackendClients = std::unordered_map<uuid::UUID, std::unique_ptr<client::OIDCClient>>;

class AuthorizeStorage : public oidc::op::Storage {
 public:
  // Called with the backend's name after each authorisation request stored
  // (for the metrics); from request threads, so it must be thread-safe. Set
  // before serving starts; empty by default.
  void OnAuthRequestCreated(std::function<void(std::string_view backend)> f) { onAuthRequestCreated_ = std::move(f); }

  // The local SQL store.
  [[nodiscard]] const std::shared_ptr<internal::db::Storage>& LocalStorage() const { return local_storage_; }
  // The relying-party clients by backend ID.
  [[nodiscard]] const BackendClients& InitializedBackends() const { return initialized_backends_; }

  // oidc::op::Storage, the operations both adapters answer alike.

  // Stores a new request bound to the backend named under kBackendNameKey and
  // answers it (its Backend is null). `user_id` is not used. Errors:
  // "no backend name provided" (no value, or not a std::string),
  // "failed to get backend: %w", "failed to save auth request: %w", and an
  // oidc::op::AbortRequest error when the random source fails (nothing is
  // stored then).
  [[nodiscard]] errors::Result<std::shared_ptr<oidc::op::AuthRequest>> CreateAuthRequest(
      const context::Context& ctx, const oidc::op::ParsedAuthRequest& request, std::string_view user_id) final;
  // An identifier that parses as a UUID (32, 36, 38 or 45 characters) is taken
  // as an authorisation request's ID: the answer is that request's client
  // application with the request and its backend's relying-party client
  // attached (see getClientWithDetails). Any other identifier is looked up in
  // the client table; that client has no request attached. Error:
  // "failed to get client %s from local storage: %w". An adapter may ask the
  // client table first (registeredClient).
  [[nodiscard]] errors::Result<std::unique_ptr<oidc::op::Client>> GetClientByClientID(const context::Context& ctx,
                                                                                      std::string_view client_id) final;
  // Not supported by either adapter: NotImplemented with the operation's name.
  [[nodiscard]] errors::Result<oidc::op::JSONWebKey> GetKeyByIDAndClientID(const context::Context& ctx,
                                                                           std::string_view key_id,
                                                                           std::string_view client_id) final;
  // The backend's name is among the user's claims (SetUserinfoFromScopes), so
  // there are no private claims: NotImplemented.
  [[nodiscard]] errors::Result<oidc::op::Claims> GetPrivateClaimsFromScopes(
      const context::Context& ctx, std::string_view user_id, std::string_view client_id,
      const std::vector<std::string>& scopes) final;
  [[nodiscard]] errors::Result<std::vector<std::string>> ValidateJWTProfileScopes(
      const context::Context& ctx, std::string_view user_id, const std::vector<std::string>& scopes) final;

 protected:
  // `local_storage` (shared, owned by the serve command) is never null;
  // `initialized_backends` holds one relying-party client per backend stored
  // at start-up.
  AuthorizeStorage(std::shared_ptr<internal::db::Storage> local_storage, BackendClients initialized_backends);

  using ClientResult = errors::Result<std::unique_ptr<oidc::op::Client>>;

  // Stores `auth_request`, made from `request` for its backend, and, when
  // `held` is given, keeps there what the adapter stored besides the request.
  // Its error is CreateAuthRequest's as it is.
  [[nodiscard]] virtual errors::Status saveRequest(const context::Context& ctx,
                                                   const oidc::op::ParsedAuthRequest& request,
                                                   const model::AuthRequest& auth_request, HeldLookups* held) const = 0;
  // The stored request `id` (with whatever the adapter attaches to it).
  // `own_request`: `id` is the request this very request stored (held is
  // then not null and holds it), so it need not be read back.
  [[nodiscard]] virtual errors::Result<model::AuthRequest> readRequest(const context::Context& ctx,
                                                                       const uuid::UUID& id, const HeldLookups* held,
                                                                       bool own_request) const = 0;
  // Asked first by GetClientByClientID: an answer ends the lookup, nullopt
  // goes on with the usual lookup. By default nullopt.
  [[nodiscard]] virtual std::optional<ClientResult> registeredClient(const context::Context& ctx,
                                                                     std::string_view client_id,
                                                                     HeldLookups* held) const;
  // Finishes the client answered for a request, `request` attached to it
  // already, its backend set; `ctx` is the lookup's. By default nothing.
  virtual void completeClient(const context::Context& ctx, model::AuthRequest& request, model::Client& client) const;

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

  const std::shared_ptr<internal::db::Storage> local_storage_;
  const BackendClients initialized_backends_;
  std::function<void(std::string_view)> onAuthRequestCreated_;
};

}  // namespace internal::storage
