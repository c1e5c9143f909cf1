#pragma once

// An in-memory stand-in for the local SQL store (internal::db::Storage) for
// tests of its callers. Header-only. Thread-safe: one mutex guards the
// shared state behind every handle.
//
// The fakes answer like the SQL store: ErrNotFound of the backend package
// (unwrapped) for an unknown backend, ErrNotFound of the client package for
// an unknown client, and "failed to get auth request from DB: sql: no rows in
// result set" for an unknown request. Every call is recorded by name, and a
// failure can be scripted per operation.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/client/backend.hpp"
#include "internal/db/authrequest/authrequest.hpp"
#include "internal/db/backend/backend.hpp"
#include "internal/db/base.hpp"
#include "internal/db/client/client.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/client.hpp"
#include "uuid/uuid.hpp"

namespace mocks::db {

struct FakeState {
  std::mutex mu;
  std::map<uuid::UUID, ::internal::model::AuthRequest> requests;
  std::vector<::internal::client::Backend> backends;
  std::map<std::string, ::internal::model::ClientConfig, std::less<>> clients;
  // Operation name -> the error it answers instead of doing its work.
  std::map<std::string, errors::Error, std::less<>> failures;
  std::vector<std::string> calls;

  // Records the call; the scripted failure of `op`, if any.
  std::optional<errors::Error> Enter(std::string_view op) {
    calls.emplace_back(op);
    const auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
};

class FakeAuthRequestDB final : public ::internal::db::authrequest::AuthRequestDB {
 public:
  explicit FakeAuthRequestDB(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  errors::Status CreateAuthRequest(const context::Context&, ::internal::model::AuthRequest request) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("CreateAuthRequest")) return errors::Fail(*failure);
    // The SQL store keeps only these fields.
    ::internal::model::AuthRequest stored;
    stored.ID = request.ID;
    stored.ClientID = request.ClientID;
    stored.Scopes = request.Scopes;
    stored.RedirectURI = request.RedirectURI;
    stored.State = request.State;
    stored.Nonce = request.Nonce;
    stored.ResponseType = request.ResponseType;
    stored.CreationDate = request.CreationDate;
    stored.BackendID = request.BackendID;
    state_->requests.insert_or_assign(request.ID, std::move(stored));
    return errors::Ok();
  }

  errors::Result<::internal::model::AuthRequest> GetAuthRequestByID(const context::Context&,
                                                                    const uuid::UUID& id) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("GetAuthRequestByID")) return errors::Fail(*failure);
    const auto it = state_->requests.find(id);
    if (it == state_->requests.end()) {
      return errors::Fail(errors::New("failed to get auth request from DB: sql: no rows in result set"));
    }
    return it->second;
  }

 private:
  std::shared_ptr<FakeState> state_;
};

class FakeBackendDB final : public ::internal::db::backend::BackendDB {
 public:
  explicit FakeBackendDB(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  errors::Status AddBackend(const context::Context&, const ::internal::client::Backend& backend) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("AddBackend")) return errors::Fail(*failure);
    state_->backends.push_back(backend);
    return errors::Ok();
  }
  errors::Status DeleteBackend(const context::Context&, const uuid::UUID& id) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("DeleteBackend")) return errors::Fail(*failure);
    std::erase_if(state_->backends, [&](const auto& b) { return b.ID == id; });
    return errors::Ok();
  }
  errors::Result<std::vector<::internal::client::Backend>> GetAllBackends(const context::Context&) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("GetAllBackends")) return errors::Fail(*failure);
    return state_->backends;
  }
  errors::Result<::internal::client::Backend> GetBackendByID(const context::Context&, const uuid::UUID& id) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("GetBackendByID")) return errors::Fail(*failure);
    for (const auto& b : state_->backends) {
      if (b.ID == id) return b;
    }
    return errors::Fail(::internal::db::backend::ErrNotFound);
  }
  errors::Result<::internal::client::Backend> GetBackendByName(const context::Context&,
                                                               std::string_view name) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("GetBackendByName")) return errors::Fail(*failure);
    for (const auto& b : state_->backends) {
      if (b.Name == name) return b;
    }
    return errors::Fail(::internal::db::backend::ErrNotFound);
  }

 private:
  std::shared_ptr<FakeState> state_;
};

class FakeClientDB final : public ::internal::db::client::ClientDB {
 public:
  explicit FakeClientDB(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  errors::Result<::internal::model::Client> GetClientByID(const context::Context&, std::string_view id) override {
    const std::lock_guard lock(state_->mu);
    if (auto failure = state_->Enter("GetClientByID")) return errors::Fail(*failure);
    const auto it = state_->clients.find(id);
    if (it == state_->clients.end()) return errors::Fail(::internal::db::client::ErrNotFound);
    return ::internal::model::Client(it->second);
  }

 private:
  std::shared_ptr<FakeState> state_;
};

class FakeStorage final : public ::internal::db::Storage {
 public:
  std::unique_ptr<::internal::db::authrequest::AuthRequestDB> AuthRequestStorage() const override {
    return std::make_unique<FakeAuthRequestDB>(state_);
  }
  std::unique_ptr<::internal::db::backend::BackendDB> BackendStorage() const override {
    return std::make_unique<FakeBackendDB>(state_);
  }
  std::unique_ptr<::internal::db::client::ClientDB> ClientStorage() const override {
    return std::make_unique<FakeClientDB>(state_);
  }
  // No login tables: a fake cannot serve the completed login.
  std::unique_ptr<::internal::db::login::LoginRequestDB> LoginRequestStorage() const override { return nullptr; }
  std::unique_ptr<::internal::db::login::TokenDB> TokenStorage() const override { return nullptr; }
  std::unique_ptr<::internal::db::login::SigningKeyDB> SigningKeyStorage() const override { return nullptr; }
  errors::Status Ping(const context::Context&) const override { return errors::Ok(); }

  // Direct access for arranging and checking; lock State().mu when other
  // threads may be using the store.
  [[nodiscard]] FakeState& State() const { return *state_; }

 private:
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
};

}  // namespace mocks::db
