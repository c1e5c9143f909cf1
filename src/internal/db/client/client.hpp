#pragma once

// Client applications, read from the client-application store's table client.

#include <string_view>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/model/client.hpp"

namespace internal::db::client {

// Answered unwrapped by GetClientByID when no row matches.
inline constexpr errors::Sentinel ErrNotFound{"not found"};

class ClientDB {
 public:
  virtual ~ClientDB() = default;
  // The client with that identifier; its AuthRequest is null.
  [[nodiscard]] virtual errors::Result<::internal::model::Client> GetClientByID(const context::Context& ctx,
                                                                              std::string_view id) = 0;
};

}  // namespace internal::db::client
