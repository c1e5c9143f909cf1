#pragma once

// Authentication backends, table backend.

#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/client/backend.hpp"
#include "uuid/uuid.hpp"

namespace internal::db::backend {

// Answered unwrapped by the lookups when no row matches.
inline constexpr errors::Sentinel ErrNotFound{"backend not found"};

class BackendDB {
 public:
  virtual ~BackendDB() = default;
  [[nodiscard]] virtual errors::Status AddBackend(const context::Context& ctx,
                                                  const ::internal::client::Backend& backend) = 0;
  // Deleting an identifier that has no row succeeds.
  [[nodiscard]] virtual errors::Status DeleteBackend(const context::Context& ctx, const uuid::UUID& id) = 0;
  [[nodiscard]] virtual errors::Result<std::vector<::internal::client::Backend>> GetAllBackends(
      const context::Context& ctx) = 0;
  [[nodiscard]] virtual errors::Result<::internal::client::Backend> GetBackendByID(const context::Context& ctx,
                                                                                   const uuid::UUID& id) = 0;
  [[nodiscard]] virtual errors::Result<::internal::client::Backend> GetBackendByName(const context::Context& ctx,
                                                                                     std::string_view name) = 0;
};

}  // namespace internal::db::backend
