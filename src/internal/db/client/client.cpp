/*
 * Looks up one client application by ID and decodes its row into the model type. The query and the
 * scan share one column list, and a failure of either is reported by the decoder. The lookup only
 * reads; it opens no transaction.
 */
#include "internal/db/client/client.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/sql_text.hpp"
#include "logger/logger.hpp"
#include "services/client_codec.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::db::client {
namespace {

using detail::Join;
using ::internal::model::Client;
using ::internal::model::ClientConfig;

// The order must match the arguments of Scan in clientFromRow, which assigns by position.
constexpr char kColumns[] =
    R"("client"."id", "client"."secret", "client"."redirect_uris", "client"."trusted_peers", "client"."name")";

constexpr auto kSelectByID = Join("SELECT ", kColumns, R"( FROM "client" WHERE "id" = ?)");

errors::Result<Client> clientFromRow(sqldb::Scannable& row) {
  ClientConfig config;
  // The list columns are decoded as the client-application store, which
  // writes them, decodes them: a corrupted list fails the lookup instead of
  // reading as no redirect URIs.
  services::codec::ListColumn redirect_uris;
  services::codec::ListColumn trusted_peers;
  if (auto scanned = row.Scan(config.ID, config.Secret, redirect_uris, trusted_peers, config.Name); !scanned) {
    // Handed up unwrapped, so callers can tell an unknown client from a failed lookup.
    if (errors::Is(scanned.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("invalid format for client", std::move(scanned).error()));
  }
  // A column that yields no list becomes an empty vector.
  config.RedirectURIs = redirect_uris.Take().value_or(std::vector<std::string>{});
  config.TrustedPeers = trusted_peers.Take().value_or(std::vector<std::string>{});
  return Client(std::move(config));
}

}  // namespace

errors::Result<Client> sqlClientDB::GetClientByID(const context::Context& ctx, std::string_view id) {
  logger::L.Debugf("Getting client app with ID {} from DB", id);
  // A failed query gives no error here; it surfaces in Scan and is wrapped as "invalid format for
  // client".
  sqldb::Row row = db_->QueryRow(ctx, kSelectByID, id);
  return clientFromRow(row);
}

}  // namespace internal::db::client
