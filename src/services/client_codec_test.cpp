// The `client` table's list columns through both of its readers, the
// client-application store (GetClient, ListClients: what `app show` prints)
// and the local SQL store (GetClientByID: what /authorize looks up), on both
// engines. One codec decodes the row for both, so every value either reads
// the same list in both or fails both with the same column error.

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "internal/db/client/client.hpp"
#include "services/storage.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;

const context::Context kCtx = context::Context::Background();

enum class Engine { kSQLite, kPostgres };

// How a case stores its value: the storage class on SQLite; on PostgreSQL
// the column's type (bytea as the schema declares it, or text / bigint, as
// an operator may have altered it).
enum class Stored { kBlob, kText, kInteger };

struct Case {
  const char* name;
  const char* column;  // "redirect_uris" or "trusted_peers"
  Stored stored;
  const char* value;  // the JSON text (the number for kInteger)
  // On success: the list read (nullopt for `null`). On failure: the start of
  // the column's scan error, which both readers must report alike.
  std::optional<std::vector<std::string>> want;
  const char* error = nullptr;
};

constexpr char kRedirectError[] = R"(sql: Scan error on column index 2, name "redirect_uris": )";
constexpr char kPeersError[] = R"(sql: Scan error on column index 3, name "trusted_peers": )";

std::vector<std::string> URIs(std::initializer_list<const char*> uris) { return {uris.begin(), uris.end()}; }

const Case kCases[] = {
    {"blob array", "redirect_uris", Stored::kBlob, R"(["https://a.example/cb","https://b.example/cb"])",
     URIs({"https://a.example/cb", "https://b.example/cb"})},
    {"text array", "redirect_uris", Stored::kText, R"(["https://a.example/cb","https://b.example/cb"])",
     URIs({"https://a.example/cb", "https://b.example/cb"})},
    {"text array, spaced and escaped", "redirect_uris", Stored::kText,
     R"( [ "https://e.example/cb?a=1\u0026b=\u003c2\u003e" , "x\u2028y" ] )",
     URIs({"https://e.example/cb?a=1&b=<2>", "x\u2028y"})},
    {"blob empty array", "redirect_uris", Stored::kBlob, "[]", URIs({})},
    {"text empty array", "redirect_uris", Stored::kText, "[]", URIs({})},
    {"text trusted peers", "trusted_peers", Stored::kText, R"(["peer-a","peer-b"])", URIs({"peer-a", "peer-b"})},
    {"text null trusted peers", "trusted_peers", Stored::kText, "null", std::nullopt},
    {"blob non-array", "redirect_uris", Stored::kBlob, R"("https://a.example/cb")", std::nullopt,
     "unmarshal: invalid string list: "},
    {"text non-array", "redirect_uris", Stored::kText, R"({"uri":"https://a.example/cb"})", std::nullopt,
     "unmarshal: invalid string list: "},
    {"blob non-string element", "redirect_uris", Stored::kBlob, R"(["https://a.example/cb",1])", std::nullopt,
     "unmarshal: invalid string list: "},
    {"text non-string element", "trusted_peers", Stored::kText, R"([null])", std::nullopt,
     "unmarshal: invalid string list: "},
    {"blob invalid json", "redirect_uris", Stored::kBlob, R"(["https://a.example/cb")", std::nullopt,
     "unmarshal: invalid string list: "},
    {"text invalid json", "redirect_uris", Stored::kText, "https://a.example/cb", std::nullopt,
     "unmarshal: invalid string list: "},
    {"text empty", "redirect_uris", Stored::kText, "", std::nullopt, "unmarshal: invalid string list: "},
    {"integer", "redirect_uris", Stored::kInteger, "7", std::nullopt, "converting integer to JSON list is unsupported"},
};

class ClientCodecTest : public ::testing::TestWithParam<Engine> {
 protected:
  ClientCodecTest() : dir_(fs::temp_directory_path() / ("hbg-codec-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~ClientCodecTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (Postgres()) {
      HBG_REQUIRE_POSTGRES(server);
      auto pg = server->CreateDatabase();
      ASSERT_TRUE(pg) << pg.error().Text();
      pg_ = *pg;
      conf_.StorageType = "postgres";
      conf_.StorageConfig->Host = pg_.host;
      conf_.StorageConfig->Port = pg_.port;
      conf_.StorageConfig->Database = pg_.dbname;
      conf_.StorageConfig->User = pg_.user;
      conf_.StorageConfig->Password = pg_.password;
      conf_.StorageConfig->SSL.Mode = pg_.sslmode;
    } else {
      conf_.StorageType = "sqlite";
      conf_.StorageConfig->File = (dir_ / "shared.db").string();
    }
    ASSERT_NO_FATAL_FAILURE(OpenReaders());
  }

  // Both stores, opened afresh, as a process started after the row was
  // written opens them (a PostgreSQL connection's prepared statements do
  // not survive a change of a column's type).
  void OpenReaders() {
    auto store = Postgres() ? OpenPostgresStorage(pg_) : OpenSQLiteStorage(conf_.StorageConfig->File);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
    auto local = internal::db::New(conf_);
    ASSERT_TRUE(local) << local.error().Text();
    local_ = *local;
    raw_ = local_->DB();
  }

  [[nodiscard]] bool Postgres() const { return GetParam() == Engine::kPostgres; }

  void Exec(const std::string& sql) {
    auto done = raw_->ExecBatch(kCtx, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }

  static std::string Literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    return out + "'";
  }

  // An SQL expression of the case's storage for `json`; on PostgreSQL the
  // column is first given the matching type.
  std::string Expression(const std::string& column, Stored stored, std::string_view json) {
    if (!Postgres()) {
      if (stored == Stored::kBlob) return "CAST(" + Literal(json) + " AS BLOB)";
      if (stored == Stored::kText) return Literal(json);
      return std::string(json);
    }
    if (stored == Stored::kBlob) return "convert_to(" + Literal(json) + ", 'UTF8')";
    const char* type = stored == Stored::kText ? "text" : "bigint";
    Exec("ALTER TABLE client ALTER COLUMN " + column + " TYPE " + type + " USING NULL");
    return stored == Stored::kText ? Literal(json) : std::string(json);
  }

  // Puts the case's row in place of every other: the value in its column,
  // the other list column as the store writes it.
  void Store(const Case& c) {
    Exec("DELETE FROM client");
    // The column types back to the schema's, for the previous case's sake.
    if (Postgres()) {
      for (const char* column : {"redirect_uris", "trusted_peers"}) {
        Exec(std::string("ALTER TABLE client ALTER COLUMN ") + column + " TYPE bytea USING NULL");
      }
    }
    const std::string value = Expression(c.column, c.stored, c.value);
    const bool redirects = std::string_view(c.column) == "redirect_uris";
    const std::string other = Expression(redirects ? "trusted_peers" : "redirect_uris", Stored::kBlob,
                                         redirects ? "null" : R"(["https://o.example/cb"])");
    Exec("INSERT INTO client (id, secret, redirect_uris, trusted_peers, public, name, logo_url) VALUES ('app', 's', " +
         (redirects ? value : other) + ", " + (redirects ? other : value) + ", " + (Postgres() ? "false" : "0") +
         ", 'App', '')");
    if (Postgres()) {
      ASSERT_NO_FATAL_FAILURE(OpenReaders());
    }
  }

  fs::path dir_;
  config::AppConfig conf_;
  sqldb::PostgresConfig pg_;
  StoragePtr store_;
  std::shared_ptr<internal::db::sqlStorage> local_;
  std::shared_ptr<sqldb::DB> raw_;
};

TEST_P(ClientCodecTest, BothReadersDecodeTheListColumnsAlike) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Store(c));
    const bool redirects = std::string_view(c.column) == "redirect_uris";

    auto shown = store_->GetClient("app");
    auto listed = store_->ListClients();
    auto looked_up = local_->ClientStorage()->GetClientByID(kCtx, "app");

    if (c.error == nullptr) {
      ASSERT_TRUE(shown) << shown.error().Text();
      ASSERT_TRUE(listed) << listed.error().Text();
      ASSERT_EQ(listed->size(), 1u);
      ASSERT_TRUE(looked_up) << looked_up.error().Text();
      const std::vector<std::string> want_list = c.want.value_or(std::vector<std::string>{});
      if (redirects) {
        EXPECT_EQ(shown->RedirectURIs, want_list);
        EXPECT_EQ((*listed)[0].RedirectURIs, want_list);
        EXPECT_EQ(looked_up->ClientConfig::RedirectURIs, want_list);
      } else {
        EXPECT_EQ(shown->TrustedPeers, c.want);
        EXPECT_EQ((*listed)[0].TrustedPeers, c.want);
        EXPECT_EQ(looked_up->TrustedPeers, want_list);
        EXPECT_EQ(looked_up->ClientConfig::RedirectURIs, URIs({"https://o.example/cb"}));
      }
      continue;
    }

    ASSERT_FALSE(shown);
    ASSERT_FALSE(listed);
    ASSERT_FALSE(looked_up);
    const std::string cause = (redirects ? kRedirectError : kPeersError) + std::string(c.error);
    const std::string shown_text = shown.error().Text();
    ASSERT_TRUE(shown_text.starts_with("get client: " + cause)) << shown_text;
    EXPECT_EQ(listed.error().Text(), shown_text);
    const std::string cause_text = shown_text.substr(std::string_view("get client: ").size());
    EXPECT_EQ(looked_up.error().Text(), "invalid format for client: " + cause_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ClientCodecTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
                         });

}  // namespace
}  // namespace services
