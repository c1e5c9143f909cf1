#pragma once

// Authorisation requests, table auth_request_2.

#include <memory>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/model/authrequest.hpp"
#include "uuid/uuid.hpp"

namespace sqldb {
class DB;
class Tx;
}  // namespace sqldb

namespace internal::db::authrequest {

class AuthRequestDB {
 public:
  virtual ~AuthRequestDB() = default;
  // Stores a copy of `request` in a transaction of its own: ID, ClientID,
  // BackendID, Scopes, RedirectURI, State, Nonce, ResponseType and
  // CreationDate; the other fields are not kept. Errors: "failed to start
  // transaction: %w", "failed to insert in DB: %w" (for instance a duplicate
  // ID), "failed to commit transaction: %w". Nothing is stored on error.
  [[nodiscard]] virtual errors::Status CreateAuthRequest(const context::Context& ctx,
                                                         ::internal::model::AuthRequest request) = 0;
  // The stored request (its unstored fields at their zero values); a missing
  // row is an error ("failed to get auth request from DB: sql: no rows in
  // result set"), as is any query or column decoding failure ("failed to get
  // auth request from DB: %w") and scopes that are not a JSON array of
  // strings ("invalid format for scopes: %w").
  [[nodiscard]] virtual errors::Result<::internal::model::AuthRequest> GetAuthRequestByID(const context::Context& ctx,
                                                                                          const uuid::UUID& id) = 0;
};

// Inserts the stored fields of `request` (those CreateAuthRequest keeps) into
// auth_request_2 inside `tx`, for callers that store further rows with it in
// one transaction. Error: the insert's own, unwrapped.
[[nodiscard]] errors::Status InsertAuthRequest(sqldb::Tx& tx, const context::Context& ctx,
                                               const ::internal::model::AuthRequest& request);

// AuthRequestDB over the shared SQLite handle. Stateless; thread-safe.
class sqlAuthRequestDB final : public AuthRequestDB {
 public:
  explicit sqlAuthRequestDB(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // AuthRequestDB
  [[nodiscard]] errors::Status CreateAuthRequest(const context::Context& ctx,
                                                 ::internal::model::AuthRequest request) override;
  [[nodiscard]] errors::Result<::internal::model::AuthRequest> GetAuthRequestByID(const context::Context& ctx,
                                                                                  const uuid::UUID& id) override;

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

}  // namespace internal::db::authrequest
