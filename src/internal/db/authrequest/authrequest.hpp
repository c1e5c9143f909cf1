#pragma once

// Authorisation requests, table auth_request_2.

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/model/authrequest.hpp"
#include "uuid/uuid.hpp"

namespace internal::db::authrequest {

class AuthRequestDB {
 public:
  virtual ~AuthRequestDB() = default;
  // Stores a copy of `request` in a transaction of its own.
  [[nodiscard]] virtual errors::Status CreateAuthRequest(const context::Context& ctx,
                                                         ::internal::model::AuthRequest request) = 0;
  // The stored request; a missing row is an error ("failed to get auth request
  // from DB: sql: no rows in result set").
  [[nodiscard]] virtual errors::Result<::internal::model::AuthRequest> GetAuthRequestByID(
      const context::Context& ctx, const uuid::UUID& id) = 0;
};

}  // namespace internal::db::authrequest
