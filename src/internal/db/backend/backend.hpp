#pragma once

// Authentication backends, table backend.

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/model/backend.hpp"
#include "uuid/uuid.hpp"

namespace sqldb {
class DB;
}

namespace internal::db::backend {

// Answered unwrapped by the lookups when no row matches.
inline constexpr errors::Sentinel ErrNotFound{"backend not found"};

class BackendDB {
 public:
  virtual ~BackendDB() = default;
  // Inserts the backend in a transaction of its own. Errors: "failed to
  // start transaction: %w", "failed to insert in DB: %w" (a constraint of
  // the schema, such as a unique name, names the constraint and column),
  // "failed to commit transaction: %w". Nothing is stored on error.
  [[nodiscard]] virtual errors::Status AddBackend(const context::Context& ctx,
                                                  const ::internal::model::Backend& backend) = 0;
  // Deletes the row with that ID in a transaction of its own; deleting an
  // identifier that has no row succeeds. Errors: "failed to start
  // transaction: %w", "failed to run query: %w", "failed to commit
  // transaction: %w".
  [[nodiscard]] virtual errors::Status DeleteBackend(const context::Context& ctx, const uuid::UUID& id) = 0;
  // Every backend, in the order the table yields them (empty when none). A
  // failing query (for instance a missing table) is answered unwrapped; an
  // undecodable row as "invalid format for backend: %w".
  [[nodiscard]] virtual errors::Result<std::vector<::internal::model::Backend>> GetAllBackends(
      const context::Context& ctx) = 0;
  // The first matching row. No row: ErrNotFound itself; any other failure
  // (query or decoding): "invalid format for backend: %w".
  [[nodiscard]] virtual errors::Result<::internal::model::Backend> GetBackendByID(const context::Context& ctx,
                                                                                   const uuid::UUID& id) = 0;
  [[nodiscard]] virtual errors::Result<::internal::model::Backend> GetBackendByName(const context::Context& ctx,
                                                                                     std::string_view name) = 0;
};

// BackendDB over the shared SQLite handle. Stateless; thread-safe.
class sqlBackendDB final : public BackendDB {
 public:
  explicit sqlBackendDB(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // BackendDB
  [[nodiscard]] errors::Status AddBackend(const context::Context& ctx,
                                          const ::internal::model::Backend& backend) override;
  [[nodiscard]] errors::Status DeleteBackend(const context::Context& ctx, const uuid::UUID& id) override;
  [[nodiscard]] errors::Result<std::vector<::internal::model::Backend>> GetAllBackends(
      const context::Context& ctx) override;
  [[nodiscard]] errors::Result<::internal::model::Backend> GetBackendByID(const context::Context& ctx,
                                                                           const uuid::UUID& id) override;
  [[nodiscard]] errors::Result<::internal::model::Backend> GetBackendByName(const context::Context& ctx,
                                                                             std::string_view name) override;

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

}  // namespace internal::db::backend
