#include "internal/db/authrequest/authrequest.hpp"

#include <string_view>
#include <utility>

#include "internal/db/sql_text.hpp"
#include "logger/logger.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"

namespace internal::db::authrequest {
namespace {

using detail::Join;

constexpr char kColumns[] =
    R"("id", "client_id", "backend_id", "scopes", "redirect_uri", "state", "nonce", "response_type", "creation_time")";

constexpr auto kSelectByID = Join("SELECT ", kColumns, R"( FROM "auth_request_2" WHERE "id" = ?)");
constexpr auto kInsert =
    Join(R"(INSERT INTO "auth_request_2" ()", kColumns, ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)");

}  // namespace

errors::Status InsertAuthRequest(sqldb::Tx& tx, const context::Context& ctx, const model::AuthRequest& request) {
  // Encoding a list of strings cannot fail (invalid UTF-8 is replaced), so
  // there is no serialisation error to report here.
  const sqldb::Bytes scopes = sqldb::EncodeStringList(request.Scopes);
  auto inserted = tx.Exec(ctx, kInsert, request.ID, request.ClientID, request.BackendID, scopes, request.RedirectURI,
                          request.State, request.Nonce, request.ResponseType, request.CreationDate);
  if (!inserted) return errors::Fail(std::move(inserted).error());
  return errors::Ok();
}

errors::Status sqlAuthRequestDB::CreateAuthRequest(const context::Context& ctx, model::AuthRequest request) {
  logger::L.Debugf("Creating a new auth request between client app {} and backend {}", request.ClientID,
                   request.BackendID);
  // One insert and no decision on a read: committed together with the
  // writes of concurrent requests, each undone alone when it fails.
  auto written = db_->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
    if (auto inserted = InsertAuthRequest(tx, ctx, request); !inserted) {
      return errors::Fail(errors::Wrap("failed to insert in DB", std::move(inserted).error()));
    }
    return errors::Ok();
  });
  if (!written) {
    return errors::Fail(
        sqldb::WrapWriteError(written.error(), "failed to start transaction", "failed to commit transaction"));
  }
  return errors::Ok();
}

errors::Result<model::AuthRequest> sqlAuthRequestDB::GetAuthRequestByID(const context::Context& ctx,
                                                                        const uuid::UUID& id) {
  logger::L.Debugf("Getting auth request with id {}", id);
  // A failure of the query itself surfaces through Scan, so it is wrapped
  // like a decoding error.
  sqldb::Row row = db_->QueryRow(ctx, kSelectByID, id);
  model::AuthRequest request;
  sqldb::Bytes scopes;
  if (auto scanned = row.Scan(request.ID, request.ClientID, request.BackendID, scopes, request.RedirectURI,
                              request.State, request.Nonce, request.ResponseType, request.CreationDate);
      !scanned) {
    return errors::Fail(errors::Wrap("failed to get auth request from DB", std::move(scanned).error()));
  }
  auto list = sqldb::DecodeStringList(std::span<const std::uint8_t>(scopes));
  if (!list) return errors::Fail(errors::Wrap("invalid format for scopes", std::move(list).error()));
  request.Scopes = std::move(*list);
  return request;
}

}  // namespace internal::db::authrequest
