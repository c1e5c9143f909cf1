#include "internal/db/backend/backend.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/sql_text.hpp"
#include "logger/logger.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::db::backend {
namespace {

using detail::Join;
using ::internal::model::Backend;

// What a row is read from: a single-row result or a cursor on a row, so that
// one decoder serves the lookups and the listing.
using scannable = sqldb::Scannable;

constexpr char kColumns[] =
    R"("id", "name", "oidc_issuer", "oidc_client_id", "oidc_client_secret", "oidc_redirect_uri")";

constexpr auto kSelectByName = Join("SELECT ", kColumns, R"( FROM "backend" WHERE "name" = ?)");
constexpr auto kSelectByID = Join("SELECT ", kColumns, R"( FROM "backend" WHERE "id" = ?)");
constexpr auto kSelectAll = Join("SELECT ", kColumns, R"( FROM "backend")");
constexpr auto kInsert = Join(R"(INSERT INTO "backend" ()", kColumns, ") VALUES ($1, $2, $3, $4, $5, $6)");
// The column name is deliberately unquoted here, unlike everywhere else.
constexpr std::string_view kDelete = R"(DELETE FROM "backend" WHERE id = $1)";

errors::Result<Backend> backendFromRow(scannable& row) {
  Backend backend;
  if (auto scanned = row.Scan(backend.ID, backend.Name, backend.Config.Issuer, backend.Config.ClientID,
                              backend.Config.ClientSecret, backend.Config.RedirectURI);
      !scanned) {
    // Callers test for "no such backend" by identity: hand it up unwrapped.
    if (errors::Is(scanned.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("invalid format for backend", std::move(scanned).error()));
  }
  return backend;
}

}  // namespace

errors::Status sqlBackendDB::AddBackend(const context::Context& ctx, const Backend& backend) {
  ERR_ASSIGN_OR_RETURN(auto tx, db_->Begin(ctx), "failed to start transaction");
  // Every return below leaves through the Tx's destructor, which rolls back a
  // transaction that was not committed; after Commit it does nothing.
  ERR_TRY_WRAP(tx.Exec(ctx, kInsert, backend.ID, backend.Name, backend.Config.Issuer, backend.Config.ClientID,
                       backend.Config.ClientSecret, backend.Config.RedirectURI),
               "failed to insert in DB");
  ERR_TRY_WRAP(tx.Commit(), "failed to commit transaction");
  return errors::Ok();
}

errors::Status sqlBackendDB::DeleteBackend(const context::Context& ctx, const uuid::UUID& id) {
  ERR_ASSIGN_OR_RETURN(auto tx, db_->Begin(ctx), "failed to start transaction");
  // The number of rows affected is not looked at: a missing row is success.
  ERR_TRY_WRAP(tx.Exec(ctx, kDelete, id), "failed to run query");
  ERR_TRY_WRAP(tx.Commit(), "failed to commit transaction");
  return errors::Ok();
}

errors::Result<std::vector<Backend>> sqlBackendDB::GetAllBackends(const context::Context& ctx) {
  logger::L.Debug("Getting all backends from DB");
  auto rows = db_->Query(ctx, kSelectAll);
  if (!rows) return errors::Fail(std::move(rows).error());
  // The cursor is closed by its destructor on every way out.
  std::vector<Backend> backends;
  while (rows->Next()) {
    auto backend = backendFromRow(*rows);
    if (!backend) return errors::Fail(std::move(backend).error());
    backends.push_back(std::move(*backend));
  }
  if (auto iterated = rows->Err(); !iterated) return errors::Fail(std::move(iterated).error());
  return backends;
}

errors::Result<Backend> sqlBackendDB::GetBackendByID(const context::Context& ctx, const uuid::UUID& id) {
  logger::L.Debugf("Getting backend with ID {} from DB", id);
  sqldb::Row row = db_->QueryRow(ctx, kSelectByID, id);
  return backendFromRow(row);
}

errors::Result<Backend> sqlBackendDB::GetBackendByName(const context::Context& ctx, std::string_view name) {
  logger::L.Debugf("Getting backend with name {} from DB", name);
  sqldb::Row row = db_->QueryRow(ctx, kSelectByName, name);
  return backendFromRow(row);
}

}  // namespace internal::db::backend
