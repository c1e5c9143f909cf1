// Per-call cost of the two operations every authorisation runs: building the
// backend's authorisation URL, and the client's login URL (the same through
// the attached request); and of the client lookup through a stored
// authorisation request over a real SQLite file, next to the same three
// lookups written directly against SQLite's C API.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "internal/client/backend.hpp"
#include "internal/client/oidc_client.hpp"
#include "internal/db/base.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/client.hpp"
#include "internal/storage/storage.hpp"
#include "mocks/internal/client/fake_discovery.hpp"
#include "services/storage.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace {

std::unique_ptr<internal::client::OIDCClient> MakeClient() {
  internal::client::Backend backend;
  backend.ID = *uuid::NewRandom();
  backend.Name = "upstream";
  backend.Config.Issuer = "https://login.upstream.example";
  backend.Config.ClientID = "hearth-client-0123456789";
  backend.Config.ClientSecret = "secret";
  backend.Config.RedirectURI = "https://sso.example.com/callback";
  auto client = mocks::client::NewOfflineClient(backend, "https://login.upstream.example/oauth2/v1/authorize");
  if (!client) std::abort();
  return std::move(*client);
}

void BM_AuthorizationEndpoint(benchmark::State& state) {
  const auto client = MakeClient();
  for (auto _ : state) {
    auto url = client->AuthorizationEndpoint();
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_AuthorizationEndpoint)->ThreadRange(1, 8)->UseRealTime();

void BM_LoginURL(benchmark::State& state) {
  const auto backend = MakeClient();
  auto request = std::make_shared<internal::model::AuthRequest>();
  request->ID = *uuid::NewRandom();
  request->Backend = backend.get();
  internal::model::Client client;
  client.ID = "4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b";
  client.AuthRequest = request;
  const oidc::op::Client& view = client;
  const std::string id = request->GetID();
  for (auto _ : state) {
    auto url = view.LoginURL(id);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_LoginURL)->ThreadRange(1, 8)->UseRealTime();

// The two parts of AuthorizationEndpoint, for comparison: drawing the state
// and building the URL around it.
void BM_NewRandomState(benchmark::State& state) {
  for (auto _ : state) {
    auto id = uuid::NewRandom();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_NewRandomState)->ThreadRange(1, 8)->UseRealTime();

void BM_AuthCodeURL(benchmark::State& state) {
  const auto client = MakeClient();
  const std::string fixed_state = uuid::NewRandom()->String();
  for (auto _ : state) {
    auto url = client->Provider().AuthCodeURL(fixed_state);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_AuthCodeURL)->ThreadRange(1, 8)->UseRealTime();

// --- Client lookup through a stored authorisation request -----------------

namespace fs = std::filesystem;

constexpr char kAppClientID[] = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";

[[noreturn]] void Die(std::string_view what, const errors::Error& err) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), err.Text().c_str());
  std::abort();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One SQLite file in a temporary directory holding the migrated local store,
// the client table of the client-application store with one client, one
// backend and one authorisation request for that client and backend; and the
// storage adapter over it. Built once, on first use, and shared by every
// benchmark thread (the adapter is safe for concurrent use); the directory
// is removed at exit.
class LookupFixture {
 public:
  static LookupFixture& Get() {
    static LookupFixture fixture;
    return fixture;
  }

  LookupFixture(const LookupFixture&) = delete;
  LookupFixture& operator=(const LookupFixture&) = delete;

  ~LookupFixture() {
    adapter_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  [[nodiscard]] internal::storage::Storage& Adapter() const { return *adapter_; }
  [[nodiscard]] const std::string& File() const { return file_; }
  [[nodiscard]] const std::string& RequestID() const { return request_id_; }

 private:
  LookupFixture() {
    const context::Context ctx = context::Context::Background();
    std::string pattern = (fs::temp_directory_path() / "hbg-fbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    file_ = (dir_ / "hbg.db").string();

    // The local store's migrations, in version order.
    {
      auto db = sqldb::DB::Open(file_);
      if (!db) Die("open", db.error());
      std::vector<std::pair<long, fs::path>> ups;
      for (const auto& entry : fs::directory_iterator(HBG_MIGRATIONS_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".up.sql")) ups.emplace_back(std::stol(name.substr(0, name.find('_'))), entry.path());
      }
      std::sort(ups.begin(), ups.end());
      for (const auto& [version, path] : ups) {
        if (auto done = (*db)->ExecBatch(ctx, ReadFile(path)); !done) Die(path.string(), done.error());
      }
    }

    // The client table and its row, written by the client-application store.
    {
      auto apps = services::OpenSQLiteStorage(file_);
      if (!apps) Die("client-application store", apps.error());
      services::ClientRecord app;
      app.ID = kAppClientID;
      app.Secret = "app-secret";
      app.RedirectURIs = {"https://app.example/callback", "https://app.example/cb?a=1&b=2"};
      app.Name = "Example application";
      if (auto created = (*apps)->CreateClient(app); !created) Die("create client", created.error());
    }

    config::AppConfig conf;
    conf.StorageConfig->File = file_;
    auto local = internal::db::New(conf);
    if (!local) Die("local store", local.error());
    adapter_ = std::make_unique<internal::storage::Storage>(std::move(*local));

    internal::client::Backend backend;
    backend.ID = *uuid::NewRandom();
    backend.Name = "upstream";
    backend.Config.Issuer = "https://login.upstream.example";
    backend.Config.ClientID = "hearth-client-0123456789";
    backend.Config.ClientSecret = "backend-secret";
    backend.Config.RedirectURI = "https://sso.example.com/callback";
    if (auto added = adapter_->LocalStorage()->BackendStorage()->AddBackend(ctx, backend); !added) {
      Die("add backend", added.error());
    }
    auto oidc_client = mocks::client::NewOfflineClient(backend, "https://login.upstream.example/oauth2/v1/authorize");
    if (!oidc_client) Die("offline client", oidc_client.error());
    internal::storage::BackendClients backends;
    backends.emplace(backend.ID, std::move(*oidc_client));
    adapter_ = std::make_unique<internal::storage::Storage>(adapter_->LocalStorage(), std::move(backends));

    oidc::op::ParsedAuthRequest parsed;
    parsed.client_id = kAppClientID;
    parsed.scope = {"openid", "profile", "email"};
    parsed.response_type = "code";
    parsed.redirect_uri = "https://app.example/callback";
    parsed.state = "af0ifjsldkj-client-state";
    parsed.nonce = "n-0S6_WzA2Mj";
    auto request = adapter_->CreateAuthRequest(
        ctx.WithValue(std::string(internal::storage::kBackendNameKey), std::string("upstream")), parsed, "");
    if (!request) Die("create auth request", request.error());
    request_id_ = (*request)->GetClientID();
  }

  fs::path dir_;
  std::string file_;
  std::unique_ptr<internal::storage::Storage> adapter_;
  std::string request_id_;
};

// The adapter's lookup by a request's identifier: the request, its backend
// and its client application, each from the file, with the backend's
// relying-party client attached.
void BM_GetClientByClientID_Request(benchmark::State& state) {
  auto& fixture = LookupFixture::Get();
  const context::Context ctx = context::Context::Background();
  for (auto _ : state) {
    auto client = fixture.Adapter().GetClientByClientID(ctx, fixture.RequestID());
    if (!client) Die("GetClientByClientID", client.error());
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_GetClientByClientID_Request)->Threads(1)->Threads(8)->UseRealTime();

// The same three lookups directly over SQLite's C API, for comparison: one
// connection per thread opened the way the database handle opens its own,
// the three statements prepared once, every column decoded into the same
// kinds of values (strings, UUIDs, the lists parsed, the timestamp decoded).
struct RawRequest {
  uuid::UUID id;
  std::string client_id;
  uuid::UUID backend_id;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string response_type;
  timestamp::Time creation_time;
};

struct RawBackend {
  uuid::UUID id;
  std::string name;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
};

struct RawClient {
  std::string id;
  std::string secret;
  std::vector<std::string> redirect_uris;
  std::vector<std::string> trusted_peers;
  std::string name;
};

// The local store's three statement texts, verbatim (the database handle
// variant below then shares the store's cached statements).
constexpr char kRawSelectRequest[] =
    R"(SELECT "id", "client_id", "backend_id", "scopes", "redirect_uri", "state", "nonce", "response_type", )"
    R"("creation_time" FROM "auth_request_2" WHERE "id" = ?)";
constexpr char kRawSelectBackend[] =
    R"(SELECT "id", "name", "oidc_issuer", "oidc_client_id", "oidc_client_secret", "oidc_redirect_uri" )"
    R"(FROM "backend" WHERE "id" = ?)";
constexpr char kRawSelectClient[] =
    R"(SELECT "client"."id", "client"."secret", "client"."redirect_uris", "client"."trusted_peers", )"
    R"("client"."name" FROM "client" WHERE "id" = ?)";

// The three lookups through the database handle alone (no adapter, no
// store handle objects, no result objects): where the adapter's cost above
// the raw lookups lies, in the handle or above it.
void BM_HandleLookups(benchmark::State& state) {
  auto& fixture = LookupFixture::Get();
  const auto local = std::dynamic_pointer_cast<internal::db::sqlStorage>(fixture.Adapter().LocalStorage());
  const std::shared_ptr<sqldb::DB> db = local->DB();
  const context::Context ctx = context::Context::Background();
  const auto id = *uuid::Parse(fixture.RequestID());
  for (auto _ : state) {
    internal::model::AuthRequest request;
    sqldb::Bytes scopes;
    auto scanned = db->QueryRow(ctx, kRawSelectRequest, id)
                       .Scan(request.ID, request.ClientID, request.BackendID, scopes, request.RedirectURI,
                             request.State, request.Nonce, request.ResponseType, request.CreationDate);
    if (!scanned) Die("request", scanned.error());
    auto list = sqldb::DecodeStringList(std::span<const std::uint8_t>(scopes));
    if (!list) Die("scopes", list.error());
    request.Scopes = std::move(*list);

    internal::client::Backend backend;
    scanned = db->QueryRow(ctx, kRawSelectBackend, request.BackendID)
                  .Scan(backend.ID, backend.Name, backend.Config.Issuer, backend.Config.ClientID,
                        backend.Config.ClientSecret, backend.Config.RedirectURI);
    if (!scanned) Die("backend", scanned.error());

    internal::model::ClientConfig client;
    std::string redirect_uris;
    std::string trusted_peers;
    scanned = db->QueryRow(ctx, kRawSelectClient, request.ClientID)
                  .Scan(client.ID, client.Secret, redirect_uris, trusted_peers, client.Name);
    if (!scanned) Die("client", scanned.error());
    auto uris = sqldb::DecodeStringList(redirect_uris);
    auto peers = sqldb::DecodeStringList(trusted_peers);
    if (uris) client.RedirectURIs = std::move(*uris);
    if (peers) client.TrustedPeers = std::move(*peers);
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(backend);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_HandleLookups)->Threads(1)->Threads(8)->UseRealTime();

std::string_view Column(sqlite3_stmt* stmt, int i) {
  const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, i));
  return std::string_view(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

uuid::UUID ColumnUUID(sqlite3_stmt* stmt, int i) {
  auto id = uuid::Parse(Column(stmt, i));
  if (!id) Die("uuid column", id.error());
  return *id;
}

std::vector<std::string> ColumnList(sqlite3_stmt* stmt, int i) {
  auto list = sqldb::DecodeStringList(Column(stmt, i));
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Steps `stmt` to its one row; aborts on anything else.
void StepRow(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_ROW) {
    std::fprintf(stderr, "step: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

void BindText(sqlite3_stmt* stmt, std::string_view text) {
  if (sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK) {
    std::abort();
  }
}

class RawLookup {
 public:
  explicit RawLookup(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    request_ = Prepare(kRawSelectRequest);
    backend_ = Prepare(kRawSelectBackend);
    client_ = Prepare(kRawSelectClient);
  }
  RawLookup(const RawLookup&) = delete;
  RawLookup& operator=(const RawLookup&) = delete;
  ~RawLookup() {
    sqlite3_finalize(request_);
    sqlite3_finalize(backend_);
    sqlite3_finalize(client_);
    sqlite3_close(db_);
  }

  // The request `id` (canonical text), its backend and its client.
  void Lookup(std::string_view id, RawRequest& request, RawBackend& backend, RawClient& client) {
    LookupRequest(id, request);
    LookupBackend(request.backend_id, backend);
    LookupClient(request.client_id, client);
  }

  void LookupRequest(std::string_view id, RawRequest& request) {
    BindText(request_, id);
    StepRow(db_, request_);
    request.id = ColumnUUID(request_, 0);
    request.client_id = Column(request_, 1);
    request.backend_id = ColumnUUID(request_, 2);
    auto scopes = sqldb::DecodeStringList(Column(request_, 3));
    if (!scopes) Die("scopes", scopes.error());
    request.scopes = std::move(*scopes);
    request.redirect_uri = Column(request_, 4);
    request.state = Column(request_, 5);
    request.nonce = Column(request_, 6);
    request.response_type = Column(request_, 7);
    request.creation_time = timestamp::Decode(Column(request_, 8));
    sqlite3_reset(request_);
  }

  void LookupBackend(const uuid::UUID& id, RawBackend& backend) {
    const auto text = id.Chars();
    BindText(backend_, std::string_view(text.data(), text.size()));
    StepRow(db_, backend_);
    backend.id = ColumnUUID(backend_, 0);
    backend.name = Column(backend_, 1);
    backend.issuer = Column(backend_, 2);
    backend.client_id = Column(backend_, 3);
    backend.client_secret = Column(backend_, 4);
    backend.redirect_uri = Column(backend_, 5);
    sqlite3_reset(backend_);
  }

  void LookupClient(std::string_view id, RawClient& client) {
    BindText(client_, id);
    StepRow(db_, client_);
    client.id = Column(client_, 0);
    client.secret = Column(client_, 1);
    client.redirect_uris = ColumnList(client_, 2);
    client.trusted_peers = ColumnList(client_, 3);
    client.name = Column(client_, 4);
    sqlite3_reset(client_);
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db_));
      std::abort();
    }
    return stmt;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* request_ = nullptr;
  sqlite3_stmt* backend_ = nullptr;
  sqlite3_stmt* client_ = nullptr;
};

void BM_RawSQLiteLookups(benchmark::State& state) {
  auto& fixture = LookupFixture::Get();
  RawLookup raw(fixture.File());
  for (auto _ : state) {
    // Fresh results each time, as the adapter builds fresh objects per call.
    RawRequest request;
    RawBackend backend;
    RawClient client;
    raw.Lookup(fixture.RequestID(), request, backend, client);
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(backend);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_RawSQLiteLookups)->Threads(1)->Threads(8)->UseRealTime();

// The raw lookups again, but each statement takes a connection from a shared
// mutex-guarded stack and gives it back, as a pooled database handle does:
// isolates what handing connections between threads costs under
// concurrency.
class RawPool {
 public:
  explicit RawPool(std::string file) : file_(std::move(file)) {}

  std::unique_ptr<RawLookup> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
    }
    return std::make_unique<RawLookup>(file_);
  }

  void Release(std::unique_ptr<RawLookup> conn) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }

 private:
  const std::string file_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RawLookup>> idle_;
};

void BM_RawSQLiteLookupsPooled(benchmark::State& state) {
  auto& fixture = LookupFixture::Get();
  static RawPool pool(fixture.File());
  for (auto _ : state) {
    RawRequest request;
    RawBackend backend;
    RawClient client;
    auto conn = pool.Acquire();
    conn->LookupRequest(fixture.RequestID(), request);
    pool.Release(std::move(conn));
    conn = pool.Acquire();
    conn->LookupBackend(request.backend_id, backend);
    pool.Release(std::move(conn));
    conn = pool.Acquire();
    conn->LookupClient(request.client_id, client);
    pool.Release(std::move(conn));
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(backend);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_RawSQLiteLookupsPooled)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
