#pragma once

// Client applications, read from the client-application store's table client.

#include <memory>
#include <string_view>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/model/client.hpp"

namespace sqldb {
class DB;
}

namespace internal::db::client {

// Answered unwrapped by GetClientByID when no row matches.
inline constexpr errors::Sentinel ErrNotFound{"not found"};

class ClientDB {
 public:
  virtual ~ClientDB() = default;
  // The client with that identifier; its AuthRequest is null. The list
  // columns are decoded as the client-application store decodes them
  // (services/client_codec.hpp): JSON `null` reads as an empty list, a value
  // that is not a BLOB holding a JSON array of strings fails. No row:
  // ErrNotFound itself; any other failure (query or decoding, a missing
  // table included): "invalid format for client: %w".
  [[nodiscard]] virtual errors::Result<::internal::model::Client> GetClientByID(const context::Context& ctx,
                                                                                std::string_view id) = 0;
};

// ClientDB over the shared SQLite handle. Stateless; thread-safe.
class sqlClientDB final : public ClientDB {
 public:
  explicit sqlClientDB(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // ClientDB
  [[nodiscard]] errors::Result<::internal::model::Client> GetClientByID(const context::Context& ctx,
                                                                        std::string_view id) override;

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

}  // namespace internal::db::client
