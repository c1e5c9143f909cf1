#include "internal/db/client/client.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/sql_text.hpp"
#include "logger/logger.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"

namespace internal::db::client {
namespace {

using detail::Join;
using ::internal::model::Client;
using ::internal::model::ClientConfig;

constexpr char kColumns[] =
    R"("client"."id", "client"."secret", "client"."redirect_uris", "client"."trusted_peers", "client"."name")";

constexpr auto kSelectByID = Join("SELECT ", kColumns, R"( FROM "client" WHERE "id" = ?)");

// A list column that does not hold a JSON array of strings reads as no
// entries: the client-application store owns these columns, and a client
// with an unreadable list is still a client.
std::vector<std::string> ListOrEmpty(std::string_view json) {
  auto list = sqldb::DecodeStringList(json);
  if (!list) return {};
  return std::move(*list);
}

errors::Result<Client> clientFromRow(sqldb::Scannable& row) {
  ClientConfig config;
  std::string redirect_uris;
  std::string trusted_peers;
  if (auto scanned = row.Scan(config.ID, config.Secret, redirect_uris, trusted_peers, config.Name); !scanned) {
    if (errors::Is(scanned.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("invalid format for client", std::move(scanned).error()));
  }
  config.RedirectURIs = ListOrEmpty(redirect_uris);
  config.TrustedPeers = ListOrEmpty(trusted_peers);
  return Client(std::move(config));
}

}  // namespace

errors::Result<Client> sqlClientDB::GetClientByID(const context::Context& ctx, std::string_view id) {
  logger::L.Debugf("Getting client app with ID {} from DB", id);
  sqldb::Row row = db_->QueryRow(ctx, kSelectByID, id);
  return clientFromRow(row);
}

}  // namespace internal::db::client
