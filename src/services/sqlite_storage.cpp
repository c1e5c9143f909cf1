// The SQLite variant of the client-application store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "services/client_codec.hpp"
#include "services/sqlite_dialect.hpp"
#include "services/storage.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/value.hpp"

namespace services {
namespace {

// Translated once: the same text for every call keeps the connection's
// statement cache warm.
struct Statements {
  std::string create_migrations = detail::TranslateForSQLite(
      "create table if not exists migrations (num integer not null, at timestamptz not null);");
  std::string max_migration = detail::TranslateForSQLite("select max(num) from migrations;");
  std::string record_migration = detail::TranslateForSQLite("insert into migrations (num, at) values ($1, now());");
  std::string insert_client = detail::TranslateForSQLite(
      "insert into client (id, secret, redirect_uris, trusted_peers, public, name, logo_url) "
      "values ($1, $2, $3, $4, $5, $6, $7);");
  std::string get_client = detail::TranslateForSQLite(
      "select id, secret, redirect_uris, trusted_peers, public, name, logo_url from client where id = $1;");
  std::string list_clients = detail::TranslateForSQLite(
      "select id, secret, redirect_uris, trusted_peers, public, name, logo_url from client;");
  std::string delete_client = detail::TranslateForSQLite("delete from client where id = $1;");
  std::string insert_connector = detail::TranslateForSQLite(
      "insert into connector (id, type, name, resource_version, config) values ($1, $2, $3, $4, $5);");
};

const Statements& SQL() {
  static const Statements statements;
  return statements;
}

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

bool IsPrimaryKeyViolation(const errors::Error& err) {
  return sqldb::ExtendedCode(err) == sqldb::kConstraintPrimaryKey;
}

// Creates `migrations` and applies the missing schema steps, each in its own
// transaction together with its row in `migrations`, so that a step is either
// wholly applied and recorded or not at all.
errors::Status Migrate(sqldb::DB& db) {
  const auto ctx = context::Context::Background();
  const auto& sql = SQL();
  ERR_TRY_WRAP(db.Exec(ctx, sql.create_migrations), "creating migration table");
  const auto steps = detail::SchemaSteps();
  for (;;) {
    ERR_ASSIGN_OR_RETURN(auto tx, db.Begin(ctx), "begin transaction");

    std::optional<std::int64_t> max_num;
    if (auto read = tx.QueryRow(ctx, sql.max_migration).Scan(max_num);
        !read && !errors::Is(read.error(), sqldb::ErrNoRows)) {
      return errors::Fail(errors::Wrap("select max migration", read.error()));
    }
    const std::int64_t applied = max_num.value_or(0);
    if (applied >= static_cast<std::int64_t>(steps.size())) {
      ERR_TRY_WRAP(tx.Commit(), "commit transaction");
      return errors::Ok();
    }

    const std::int64_t number = applied + 1;
    const auto& step = steps[static_cast<std::size_t>(applied)];
    for (std::size_t i = 0; i < step.statements.size(); ++i) {
      // On failure the transaction rolls back when `tx` goes out of scope.
      ERR_TRY_WRAP(tx.Exec(ctx, detail::TranslateForSQLite(step.statements[i])),
                   fmt::format("migration {} statement {} failed", number, i + 1));
    }
    ERR_TRY_WRAP(tx.Exec(ctx, sql.record_migration, number), "update migration table");
    ERR_TRY_WRAP(tx.Commit(), "commit transaction");
  }
}

// The database handle is limited to one connection: operations of this store
// are serialised on it, and SQLite's file locking orders them against other
// connections to the same file.
class sqliteStorage final : public Storage {
 public:
  explicit sqliteStorage(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Storage
  errors::Status CreateClient(const ClientRecord& client) override {
    const std::optional<std::vector<std::string>> redirect_uris(client.RedirectURIs);
    auto redirect = codec::MarshalList(redirect_uris);
    if (!redirect) return errors::Fail(redirect.error());
    auto trusted = codec::MarshalList(client.TrustedPeers);
    if (!trusted) return errors::Fail(trusted.error());

    auto inserted = db_->Exec(context::Context::Background(), SQL().insert_client, client.ID, client.Secret, *redirect,
                              *trusted, client.Public, client.Name, client.LogoURL);
    if (!inserted) {
      if (IsPrimaryKeyViolation(inserted.error())) return errors::Fail(ErrAlreadyExists);
      return errors::Fail(errors::Wrap("insert client", inserted.error()));
    }
    return errors::Ok();
  }

  errors::Result<ClientRecord> GetClient(const std::string& id) override {
    auto row = db_->QueryRow(context::Context::Background(), SQL().get_client, id);
    auto client = clientFromRow(row);
    if (!client) {
      if (errors::Is(client.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
      return errors::Fail(errors::Wrap("get client", client.error()));
    }
    return client;
  }

  errors::Result<std::vector<ClientRecord>> ListClients() override {
    auto rows = db_->Query(context::Context::Background(), SQL().list_clients);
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
    ERR_ASSIGN_OR_RETURN(const auto deleted, db_->Exec(context::Context::Background(), SQL().delete_client, id),
                         "delete client");
    // sqldb reports the changed-row count with the statement's own result,
    // so there is no separate failure to report as "rows affected: %v".
    if (deleted.rows_affected == 0) return errors::Fail(ErrNotFound);
    return errors::Ok();
  }

  errors::Status CreateConnector(const ConnectorRecord& connector) override {
    auto inserted = db_->Exec(context::Context::Background(), SQL().insert_connector, connector.ID, connector.Type,
                              connector.Name, connector.ResourceVersion, connector.Config);
    if (!inserted) {
      if (IsPrimaryKeyViolation(inserted.error())) return errors::Fail(ErrAlreadyExists);
      return errors::Fail(errors::Wrap("insert connector", inserted.error()));
    }
    return errors::Ok();
  }

 private:
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace

errors::Result<StoragePtr> OpenSQLiteStorage(const std::string& path) {
  ERR_ASSIGN_OR_RETURN(auto db, sqldb::DB::Open(path, sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1}),
                       "failed to perform migrations");
  ERR_TRY_WRAP(Migrate(*db), "failed to perform migrations");
  return std::make_shared<sqliteStorage>(std::move(db));
}

}  // namespace services
