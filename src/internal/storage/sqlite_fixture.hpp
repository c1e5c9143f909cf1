#pragma once

// Test fixture for the storage adapters over the real local SQL store on a
// temporary SQLite file: the migration set applied, a client table laid out
// as the client-application store creates it, one client row written the way
// that store writes it, and one backend with its relying-party client
// (offline: its authorisation URL is fixed). Derived fixtures build the
// adapter they test from LocalStorage() and TakeBackends().

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "internal/storage/authorize_storage.hpp"
#include "internal/storage/context_keys.hpp"
#include "internal/storage/login_storage.hpp"
#include "mocks/internal/client/fake_discovery.hpp"
#include "oidc/op/auth_request.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage::testing {

inline constexpr char kClientID[] = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";
inline constexpr char kClientSecret[] = "app-secret";
inline constexpr char kRedirectURI[] = "https://app.example/cb?a=1&b=2";
inline constexpr char kAuthorizeURL[] = "https://upstream.example/authorize";

// The client table as the client-application store's SQLite variant lays it out.
inline constexpr char kClientTable[] = R"(
CREATE TABLE client (
    id text not null primary key,
    secret text not null,
    redirect_uris blob not null,
    trusted_peers blob not null,
    public integer not null,
    name text not null,
    logo_url text not null
);)";

inline std::filesystem::path MigrationsDir() {
  if (const char* root = std::getenv("HBG_SOURCE_DIR")) return std::filesystem::path(root) / "migrations";
  return std::filesystem::path("../../../migrations");  // CTest runs in this module's directory
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SQLiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "hbg-storage-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "hbg.db";

    auto raw = sqldb::DB::Open(file_.string());
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_ = std::move(*raw);
    std::vector<std::pair<long, fs::path>> ups;
    for (const auto& entry : fs::directory_iterator(MigrationsDir())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".up.sql")) ups.emplace_back(std::stol(name.substr(0, name.find('_'))), entry.path());
    }
    std::sort(ups.begin(), ups.end());
    ASSERT_FALSE(ups.empty());
    for (const auto& [version, path] : ups) Exec(ReadFile(path));
    Exec(kClientTable);
    // The list columns as the client-application store writes them.
    const sqldb::Bytes redirect_uris = sqldb::EncodeStringList({kRedirectURI});
    const sqldb::Bytes trusted_peers = sqldb::EncodeNullableStringList(std::nullopt);
    auto inserted = raw_->Exec(ctx_,
                               "INSERT INTO client (id, secret, redirect_uris, trusted_peers, public, name, logo_url) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?)",
                               kClientID, kClientSecret, redirect_uris, trusted_peers, std::int64_t{0}, "Example", "");
    ASSERT_TRUE(inserted) << inserted.error().Text();

    config::AppConfig conf;
    conf.StorageConfig->File = file_.string();
    auto local = db::New(conf, observer_);
    ASSERT_TRUE(local) << local.error().Text();
    local_ = std::move(*local);

    backend_.ID = *uuid::NewRandom();
    backend_.Name = "upstream";
    backend_.Config.Issuer = "https://upstream.example";
    backend_.Config.ClientID = "hbg";
    backend_.Config.ClientSecret = "backend-secret";
    backend_.Config.RedirectURI = "http://localhost:5000/callback";
    ASSERT_TRUE(local_->BackendStorage()->AddBackend(ctx_, backend_));
  }

  void TearDown() override {
    local_.reset();
    raw_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The relying-party clients of the backends stored by SetUp.
  BackendClients TakeBackends() {
    BackendClients backends;
    auto oidc_client = mocks::client::NewOfflineClient(backend_, kAuthorizeURL);
    EXPECT_TRUE(oidc_client) << oidc_client.error().Text();
    if (oidc_client) backends.emplace(backend_.ID, std::move(*oidc_client));
    return backends;
  }

  void Exec(const std::string& sql) {
    auto done = raw_->ExecBatch(ctx_, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }

  std::int64_t Count(const std::string& table) {
    std::int64_t n = -1;
    auto scanned = raw_->QueryRow(ctx_, "SELECT count(*) FROM " + table).Scan(n);
    EXPECT_TRUE(scanned);
    return n;
  }

  static oidc::op::ParsedAuthRequest Parsed() {
    oidc::op::ParsedAuthRequest p;
    p.client_id = kClientID;
    p.scope = {"openid"};
    p.response_type = "code";
    p.redirect_uri = kRedirectURI;
    p.state = "client-state";
    return p;
  }

  context::Context WithBackend(std::string name) const {
    return ctx_.WithValue(std::string(kBackendNameKey), std::move(name));
  }

  const context::Context ctx_ = context::Context::Background();
  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::shared_ptr<sqldb::DB> raw_;  // a handle of the test's own on the file
  std::shared_ptr<internal::db::Storage> local_;
  // What the local store's handle reports to, when a test sets it before SetUp.
  std::shared_ptr<sqldb::Observer> observer_;
  client::Backend backend_;
};

// A SQLiteStoreTest with the full-login adapter over its store, and logins
// signed in through it. SetUp makes the adapter; a subclass that needs the
// store's handle set up first (observer_) sets it before calling SetUp.
class LoginStoreTest : public SQLiteStoreTest {
 public:
  void SetUp() override {
    SQLiteStoreTest::SetUp();
    if (HasFatalFailure()) return;
    LoginSettings settings;
    settings.crypto_key = std::string(32, 'k');
    settings.issuer = "https://hbg.example";
    settings.redirect_uri = "https://hbg.example/callback";
    settings.upstream_scopes = "openid email";
    storage_ = std::make_unique<LoginStorage>(local_, TakeBackends(), std::move(settings));
  }
  void TearDown() override {
    storage_.reset();
    SQLiteStoreTest::TearDown();
  }

  // A login through /authorize and the callback, signed in with `code`.
  void SignIn(const std::string& code) {
    auto created = storage_->CreateAuthRequest(WithBackend("upstream"), Parsed(), "");
    ASSERT_TRUE(created) << created.error().Text();
    const auto id = uuid::Parse((*created)->GetID());
    ASSERT_TRUE(id);
    const std::int64_t now = timestamp::Time::Now().UnixSeconds();
    const db::login::User user{"sub-1", backend_.ID, R"({"email":"a@example.org"})"};
    ASSERT_TRUE(storage_->Logins().SignIn(ctx_, *id, user, now - 5, LoginSecrets::Digest(code), now + 60, now));
  }

  std::unique_ptr<LoginStorage> storage_;
};

}  // namespace internal::storage::testing
