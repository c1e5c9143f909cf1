// The SQL variants of the client-application store: SQLite (one file shared
// with the local SQL store) and PostgreSQL (one database shared by every
// instance). The statements are the same on both engines; only the schema
// steps are written once per dialect (services/schema.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "migrate/embedded.hpp"
#include "migrate/ledger.hpp"
#include "migrate/migrate.hpp"
#include "services/client_codec.hpp"
#include "services/schema.hpp"
#include "services/storage.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/value.hpp"

namespace services {
namespace {

// `$n` parameters, which both engines take.
constexpr std::string_view kInsertClient =
    "insert into client (id, secret, redirect_uris, trusted_peers, public, name, logo_url) "
    "values ($1, $2, $3, $4, $5, $6, $7);";
constexpr std::string_view kGetClient =
    "select id, secret, redirect_uris, trusted_peers, public, name, logo_url from client where id = $1;";
constexpr std::string_view kListClients =
    "select id, secret, redirect_uris, trusted_peers, public, name, logo_url from client;";
constexpr std::string_view kDeleteClient = "delete from client where id = $1;";
constexpr std::string_view kClientExists = "select 1 from client where id = $1;";
constexpr std::string_view kConnectorExists = "select 1 from connector where id = $1;";
constexpr std::string_view kInsertConnector =
    "insert into connector (id, type, name, resource_version, config) values ($1, $2, $3, $4, $5);";

// One row of `client`, from a single lookup or a listing.
errors::Result<ClientRecord> clientFromRow(sqldb::Scannable& row) {
  ClientRecord client;
  codec::ListColumn redirect_uris;
  codec::ListColumn trusted_peers;
  codec::FlagColumn is_public(client.Public);
  ERR_TRY(row.Scan(client.ID, client.Secret, redirect_uris, trusted_peers, is_public, client.Name, client.LogoURL));
  client.RedirectURIs = redirect_uris.Take().value_or(std::vector<std::string>{});
  client.TrustedPeers = trusted_peers.Take();
  return client;
}

// Creates `migrations` and applies the missing schema steps through the
// migration runner, each in its own transaction together with its row in
// `migrations`, so that a step is either wholly applied and recorded or not
// at all. A database that has more steps than this program knows (written
// by a newer one) is left as it is.
errors::Status Migrate(std::shared_ptr<sqldb::DB> db) {
  const auto ctx = context::Context::Background();
  const bool postgres = db->SQLDialect() == sqldb::Dialect::kPostgres;
  // On PostgreSQL several instances may start at once: a transaction-scoped
  // advisory lock orders their steps (the key is this table's own).
  constexpr std::int64_t kStepLockKey = 0x6d6967726174696f;  // "migratio"
  auto ledger = migrate::LedgerDatabase::WithInstance(
      ctx, db,
      migrate::LedgerConfig{
          .table = "migrations",
          .at_type = postgres ? "timestamptz" : "timestamp",
          .step_lock = postgres ? fmt::format("SELECT pg_advisory_xact_lock({})", kStepLockKey) : std::string(),
      });
  if (!ledger) return errors::Fail(std::move(ledger).error());

  auto source =
      std::make_unique<migrate::EmbeddedSource>(postgres ? detail::PostgresSchemaSteps() : detail::SQLiteSchemaSteps());
  auto applied = (*ledger)->Version(ctx);
  if (!applied) return errors::Fail(std::move(applied).error());
  if (const auto last = source->Last(); last && applied->version >= static_cast<std::int64_t>(*last)) {
    return errors::Ok();
  }
  auto runner = migrate::Migrate::WithSource(std::move(source), std::move(*ledger));
  if (auto up = runner->Up(ctx); !up && !errors::Is(up.error(), migrate::ErrNoChange)) return up;
  return errors::Ok();
}

// The database handle is limited to one connection on SQLite: operations of
// this store are serialised on it, and SQLite's file locking orders them
// against other connections to the same file. On PostgreSQL the server
// orders them.
class sqlStorage final : public Storage {
 public:
  explicit sqlStorage(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Storage
  errors::Status CreateClient(const ClientRecord& client) override {
    const std::optional<std::vector<std::string>> redirect_uris(client.RedirectURIs);
    auto redirect = codec::MarshalList(redirect_uris);
    if (!redirect) return errors::Fail(redirect.error());
    auto trusted = codec::MarshalList(client.TrustedPeers);
    if (!trusted) return errors::Fail(trusted.error());

    auto inserted = db_->Exec(context::Context::Background(), kInsertClient, client.ID, client.Secret, *redirect,
                              *trusted, client.Public, client.Name, client.LogoURL);
    if (!inserted) {
      if (Taken(inserted.error(), kClientExists, client.ID)) return errors::Fail(ErrAlreadyExists);
      return errors::Fail(errors::Wrap("insert client", inserted.error()));
    }
    return errors::Ok();
  }

  errors::Result<ClientRecord> GetClient(const std::string& id) override {
    auto row = db_->QueryRow(context::Context::Background(), kGetClient, id);
    auto client = clientFromRow(row);
    if (!client) {
      if (errors::Is(client.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
      return errors::Fail(errors::Wrap("get client", client.error()));
    }
    return client;
  }

  errors::Result<std::vector<ClientRecord>> ListClients() override {
    auto rows = db_->Query(context::Context::Background(), kListClients);
    if (!rows) return errors::Fail(rows.error());
    std::vector<ClientRecord> clients;
    while (rows->Next()) {
      // On failure Rows releases its statement and connection when it goes.
      ERR_ASSIGN_OR_RETURN(auto client, clientFromRow(*rows), "get client");
      clients.push_back(std::move(client));
    }
    ERR_TRY(rows->Err());
    return clients;
  }

  errors::Status DeleteClient(const std::string& id) override {
    ERR_ASSIGN_OR_RETURN(const auto deleted, db_->Exec(context::Context::Background(), kDeleteClient, id),
                         "delete client");
    // sqldb reports the changed-row count with the statement's own result,
    // so there is no separate failure to report as "rows affected: %v".
    if (deleted.rows_affected == 0) return errors::Fail(ErrNotFound);
    return errors::Ok();
  }

  errors::Status CreateConnector(const ConnectorRecord& connector) override {
    auto inserted = db_->Exec(context::Context::Background(), kInsertConnector, connector.ID, connector.Type,
                              connector.Name, connector.ResourceVersion, connector.Config);
    if (!inserted) {
      if (Taken(inserted.error(), kConnectorExists, connector.ID)) return errors::Fail(ErrAlreadyExists);
      return errors::Fail(errors::Wrap("insert connector", inserted.error()));
    }
    return errors::Ok();
  }

 private:
  // Whether an insert refused with `err` was refused because its key is
  // taken. A unique violation names no column in a form both engines share,
  // and only a taken key is "already exists" (a unique constraint on another
  // column must fail as itself), so the key is looked up.
  bool Taken(const errors::Error& err, std::string_view exists_sql, const std::string& id) const {
    if (!sqldb::IsUniqueViolation(err)) return false;
    std::int64_t one = 0;
    return static_cast<bool>(db_->QueryRow(context::Context::Background(), exists_sql, id).Scan(one));
  }

  std::shared_ptr<sqldb::DB> db_;
};

errors::Result<StoragePtr> OpenOn(std::shared_ptr<sqldb::DB> db) {
  ERR_TRY_WRAP(Migrate(db), "failed to perform migrations");
  return std::make_shared<sqlStorage>(std::move(db));
}

}  // namespace

errors::Result<StoragePtr> OpenSQLiteStorage(const std::string& path) {
  ERR_ASSIGN_OR_RETURN(auto db, sqldb::DB::Open(path, sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1}),
                       "failed to perform migrations");
  return OpenOn(std::move(db));
}

errors::Result<StoragePtr> OpenPostgresStorage(const sqldb::PostgresConfig& config) {
  // A few connections: the server orders concurrent writers itself.
  ERR_ASSIGN_OR_RETURN(auto db, sqldb::OpenPostgres(config, sqldb::Options{.max_idle_conns = 2, .max_open_conns = 4}),
                       "failed to perform migrations");
  return OpenOn(std::move(db));
}

}  // namespace services
