// The storage adapter over the real local SQL store on a temporary SQLite
// file: the migration set applied, a client table laid out as the
// client-application store creates it, and client rows written the way that
// store writes them.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "internal/model/client.hpp"
#include "internal/storage/storage.hpp"
#include "mocks/internal/client/fake_discovery.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// 64 hex digits, a length uuid::Parse does not take, so GetClientByClientID goes to the client
// table and not to the stored requests.
constexpr char kClientID[] = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";
constexpr char kAuthorizeURL[] = "https://upstream.example/authorize";

// The client table as the client-application store's SQLite variant lays it out.
constexpr char kClientTable[] = R"(
CREATE TABLE client (
    id text not null primary key,
    secret text not null,
    redirect_uris blob not null,
    trusted_peers blob not null,
    public integer not null,
    name text not null,
    logo_url text not null
);)";

// HBG_SOURCE_DIR wins when set; the relative fallback only resolves from the expected working
// directory.
fs::path MigrationsDir() {
  if (const char* root = std::getenv("HBG_SOURCE_DIR")) return fs::path(root) / "migrations";
  return fs::path("../../../migrations");  // CTest runs in this module's directory
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own database file, reached in two ways: raw_ for set-up and for checking
// rows directly, and storage_ as the code under test. No LoginSettings are passed, so these tests
// cover the adapter with the completed login off.
class StorageSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hbg-storage-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const fs::path file = dir_ / "hbg.db";

    auto raw = sqldb::DB::Open(file.string());
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_ = std::move(*raw);
    std::vector<std::pair<long, fs::path>> ups;
    for (const auto& entry : fs::directory_iterator(MigrationsDir())) {
      const std::string name = entry.path().filename().string();
      // The number before the first underscore is the version, compared as a number: 10 sorts
      // after 2, where as text it would come first. A migration whose name does not start with a
      // number makes std::stol throw.
      if (name.ends_with(".up.sql")) ups.emplace_back(std::stol(name.substr(0, name.find('_'))), entry.path());
    }
    // Directory iteration has no guaranteed order, and later migrations may depend on earlier
    // ones.
    std::sort(ups.begin(), ups.end());
    ASSERT_FALSE(ups.empty());
    for (const auto& [version, path] : ups) Exec(ReadFile(path));
    Exec(kClientTable);
    // The list columns as the client-application store writes them.
    const sqldb::Bytes redirect_uris = sqldb::EncodeStringList({"https://app.example/cb?a=1&b=2"});
    // The column is declared not null, so an absent list still has to be stored as encoded bytes.
    const sqldb::Bytes trusted_peers = sqldb::EncodeNullableStringList(std::nullopt);
    auto inserted = raw_->Exec(ctx_,
                               "INSERT INTO client (id, secret, redirect_uris, trusted_peers, public, name, logo_url) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?)",
                               kClientID, "app-secret", redirect_uris, trusted_peers, std::int64_t{0}, "Example", "");
    ASSERT_TRUE(inserted) << inserted.error().Text();

    config::AppConfig conf;
    conf.StorageConfig->File = file.string();
    auto local = db::New(conf);
    ASSERT_TRUE(local) << local.error().Text();
    // A first Storage without backend clients, used only to reach the backend store below.
    storage_ = std::make_unique<Storage>(std::move(*local));

    backend_.ID = *uuid::NewRandom();
    backend_.Name = "upstream";
    backend_.Config.Issuer = "https://upstream.example";
    backend_.Config.ClientID = "hbg";
    backend_.Config.ClientSecret = "backend-secret";
    backend_.Config.RedirectURI = "http://localhost:5000/callback";
    // CreateAuthRequest finds the backend by name in the database, so it must be stored there as
    // well as put in the client map under the same ID.
    ASSERT_TRUE(storage_->LocalStorage()->BackendStorage()->AddBackend(ctx_, backend_));
    auto oidc_client = mocks::client::NewOfflineClient(backend_, kAuthorizeURL);
    ASSERT_TRUE(oidc_client) << oidc_client.error().Text();
    BackendClients backends;
    backends.emplace(backend_.ID, std::move(*oidc_client));
    // The client map is fixed at construction, so a second Storage replaces the first. The
    // argument copies the shared pointer to the local store before the old Storage is destroyed,
    // so the store stays open.
    storage_ = std::make_unique<Storage>(storage_->LocalStorage(), std::move(backends));
  }

  // Both database handles are released before their directory is removed. The error_code overload
  // keeps a failed removal from throwing.
  void TearDown() override {
    storage_.reset();
    raw_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A failed ASSERT returns from this helper only; the caller carries on with the test already
  // marked as failed.
  void Exec(const std::string& sql) {
    auto done = raw_->ExecBatch(ctx_, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }

  // Starts at -1 so that a failed scan cannot pass for an empty table. The table name is joined
  // into the SQL because it cannot be a bound parameter; callers pass literals.
  std::int64_t Count(const std::string& table) {
    std::int64_t n = -1;
    auto scanned = raw_->QueryRow(ctx_, "SELECT count(*) FROM " + table).Scan(n);
    EXPECT_TRUE(scanned);
    return n;
  }

  // The client ID and redirect URI match the row inserted in SetUp; the state is what the round
  // trip looks for after reading the request back.
  static oidc::op::ParsedAuthRequest Parsed() {
    oidc::op::ParsedAuthRequest p;
    p.client_id = kClientID;
    p.scope = {"openid"};
    p.response_type = "code";
    p.redirect_uri = "https://app.example/cb?a=1&b=2";
    p.state = "client-state";
    return p;
  }

  // The value has to be a std::string, the type CreateAuthRequest asks the context for; another
  // type would count as no backend name.
  context::Context WithBackend(std::string name) const {
    return ctx_.WithValue(std::string(kBackendNameKey), std::move(name));
  }

  const context::Context ctx_ = context::Context::Background();
  fs::path dir_;
  std::shared_ptr<sqldb::DB> raw_;
  client::Backend backend_;
  std::unique_ptr<Storage> storage_;
};

// Follows a sign-in through both kinds of lookup: the client alone, then the stored request, then
// the client with that request attached.
TEST_F(StorageSQLiteTest, AuthorisationRoundTrip) {
  // First lookup: by the client application's own identifier.
  auto app = storage_->GetClientByClientID(ctx_, kClientID);
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_THAT((*app)->RedirectURIs(), ElementsAre("https://app.example/cb?a=1&b=2"));
  // With no request attached there is no backend to send the user to, so the login URL is empty.
  EXPECT_EQ(*(*app)->LoginURL(""), "");

  auto created = storage_->CreateAuthRequest(WithBackend("upstream"), Parsed(), "");
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(Count("auth_request_2"), 1);
  std::string client_id;
  std::string backend_id;
  // Read through raw_, so the check does not depend on the storage code that wrote the row. The
  // row keeps the application's own identifier.
  ASSERT_TRUE(raw_->QueryRow(ctx_, "SELECT client_id, backend_id FROM auth_request_2").Scan(client_id, backend_id));
  EXPECT_EQ(client_id, kClientID);
  EXPECT_EQ(backend_id, backend_.ID.String());

  // Second lookup: through the request's own identifier.
  auto attached = storage_->GetClientByClientID(ctx_, (*created)->GetClientID());
  // GetClientID on the created request gives a UUID, not kClientID, and this sends the lookup into
  // getClientWithDetails.
  ASSERT_TRUE(attached) << attached.error().Text();
  const auto& client = dynamic_cast<const model::Client&>(**attached);
  EXPECT_EQ(client.GetID(), kClientID);
  ASSERT_NE(client.AuthRequest, nullptr);
  EXPECT_EQ(client.AuthRequest->ID.String(), (*created)->GetID());
  EXPECT_EQ(client.AuthRequest->State, "client-state");
  auto login = client.LoginURL((*created)->GetID());
  ASSERT_TRUE(login);
  // Only the prefix is compared, because the state value that follows is not fixed here. The
  // redirect URI appears percent-encoded: ":" as %3A and "/" as %2F.
  EXPECT_THAT(*login, StartsWith(std::string(kAuthorizeURL) +
                                 "?client_id=hbg&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fcallback"
                                 "&response_type=code&state="));
}

// The backend is looked up before anything is saved, so a failed lookup must leave the request
// table empty.
TEST_F(StorageSQLiteTest, UnknownBackendStoresNothing) {
  auto created = storage_->CreateAuthRequest(WithBackend("nobody"), Parsed(), "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to get backend: backend not found");
  EXPECT_EQ(Count("auth_request_2"), 0);
}

// The late backend is in the database but not in the map given to storage_. Creating the request
// needs only the database and succeeds; the later lookup passes its three reads and then fails on
// the map.
TEST_F(StorageSQLiteTest, BackendAddedAfterStartUpIsNotInitialised) {
  client::Backend late = backend_;
  late.ID = *uuid::NewRandom();
  late.Name = "late";
  ASSERT_TRUE(storage_->LocalStorage()->BackendStorage()->AddBackend(ctx_, late));
  auto created = storage_->CreateAuthRequest(WithBackend("late"), Parsed(), "");
  ASSERT_TRUE(created) << created.error().Text();
  auto attached = storage_->GetClientByClientID(ctx_, (*created)->GetClientID());
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().Text(), "no initialized backend for ID " + late.ID.String());
}

TEST_F(StorageSQLiteTest, UnknownClientIdentifier) {
  // Not shaped like a UUID, so the client table is asked directly and its "not found" ends up
  // behind the adapter's prefix.
  auto found = storage_->GetClientByClientID(ctx_, "unknown-app");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "failed to get client unknown-app from local storage: not found");
}

}  // namespace
}  // namespace internal::storage
