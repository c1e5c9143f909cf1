// Throughput of the local SQL store's four hot operations, side by side with
// a plain loop over the SQLite C API running the same statements with the
// same connection settings (serialised threading mode, busy timeout 5000 ms,
// synchronous=NORMAL, default rollback journal) and decoding into the same
// records, so the difference is what the store's layers cost.
//
// Writes: the store serialises writers of one process with its write lock;
// the C loop does the same with a mutex (BM_C_CreateAuthRequest), so at 8
// threads both show the write ceiling of the default journal on this disk.
// BM_C_CreateAuthRequestBusyWait leaves the ordering to SQLite's busy handler
// instead, for comparison.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "internal/client/backend.hpp"
#include "internal/db/base.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/client.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace {

namespace fs = std::filesystem;

// SQLite treats $1 to $9 as named parameters and numbers them by first appearance. Each name
// occurs once and in order, so bind index 1 is "id" and index 9 is "creation_time". Reordering the
// placeholders would silently shift the binds in BM_C_CreateAuthRequest.
constexpr const char* kInsertRequest =
    R"(INSERT INTO "auth_request_2" ("id", "client_id", "backend_id", "scopes", "redirect_uri", "state", "nonce", )"
    R"("response_type", "creation_time") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9))";
// The column order is a contract with BM_C_GetAuthRequestByID, which reads results by position: 0
// is "id", 3 the encoded scopes, 8 the creation time.
constexpr const char* kSelectRequest =
    R"(SELECT "id", "client_id", "backend_id", "scopes", "redirect_uri", "state", "nonce", "response_type", )"
    R"("creation_time" FROM "auth_request_2" WHERE "id" = ?)";
constexpr const char* kSelectBackend =
    R"(SELECT "id", "name", "oidc_issuer", "oidc_client_id", "oidc_client_secret", "oidc_redirect_uri" )"
    R"(FROM "backend" WHERE "name" = ?)";
constexpr const char* kSelectClient =
    R"(SELECT "client"."id", "client"."secret", "client"."redirect_uris", "client"."trusted_peers", )"
    R"("client"."name" FROM "client" WHERE "id" = ?)";
// No column has a default and all are NOT NULL, so the preload in ReadFixture has to supply all
// seven values, including the two that no benchmark reads back.
constexpr const char* kClientTable =
    "CREATE TABLE client (id text not null primary key, secret text not null, redirect_uris blob not null, "
    "trusted_peers blob not null, public integer not null, name text not null, logo_url text not null)";

// The read loops wrap around these sizes with a modulo, so a run may look up the same row many
// times. Thread start offsets (997, 7 and 97 per thread) stay inside them at 8 threads: thread 7
// starts at request 6979, backend 49 and client 679.
constexpr int kRequests = 10000;
constexpr int kBackends = 100;
constexpr int kClients = 1000;

const context::Context& Bg() {
  static const context::Context bg = context::Context::Background();
  return bg;
}

// The precision argument is needed because a string_view need not end in a NUL. abort() skips
// static destructors, so the temporary directory stays on disk after a failure.
[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "db_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

struct Dir {
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "db_bench_XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, which is why it gets the string's own
    // mutable buffer and why the path is taken from the string only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the process at exit.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string Path(const char* name) {
  // One directory serves the whole process. It is created by the first call, and initialisation of
  // a local static is thread-safe, so benchmark threads may race to get here.
  static Dir dir;
  return (dir.path / name).string();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The migration set, then the client-application store's client table.
void CreateSchema(sqldb::DB& db) {
  // Directory iteration has no defined order, so the files are collected first and sorted by
  // numeric prefix. As numbers, 9 comes before 10; sorted as text, "10_" would come before "9_".
  // An .up.sql file whose name does not start with a number makes std::stol throw.
  std::vector<std::pair<long, fs::path>> ups;
  for (const auto& entry : fs::directory_iterator(HBG_MIGRATIONS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".up.sql")) ups.emplace_back(std::stol(name.substr(0, name.find('_'))), entry.path());
  }
  std::sort(ups.begin(), ups.end());
  for (const auto& [version, path] : ups) {
    if (!db.ExecBatch(Bg(), ReadFile(path))) Die("migration");
  }
  if (!db.Exec(Bg(), kClientTable)) Die("client table");
}

std::shared_ptr<internal::db::sqlStorage> OpenStore(const std::string& path) {
  config::AppConfig conf;
  conf.StorageConfig->File = path;
  auto store = internal::db::New(conf);
  if (!store) Die(store.error().Text());
  return *store;
}

// Both insert loops and the preload start from this record, so the rows they write have the same
// shape and comparable size.
internal::model::AuthRequest SampleRequest() {
  internal::model::AuthRequest r;
  r.ID = uuid::NewRandom().value();
  r.ClientID = "web-client";
  r.BackendID = uuid::NewRandom().value();
  r.Scopes = {"openid", "profile", "email"};
  r.RedirectURI = "https://app.example.com/callback";
  r.State = "af0ifjsldkj";
  r.Nonce = "n-0S6_WzA2Mj";
  r.ResponseType = "code";
  r.CreationDate = timestamp::Time::Now();
  return r;
}

std::string BackendName(int i) { return "backend-" + std::to_string(i); }
std::string ClientID(int i) { return "client-" + std::to_string(i); }

// A migrated file holding kRequests requests, kBackends backends and kClients
// clients, shared by every read benchmark; the requests' ids.
const std::vector<uuid::UUID>& ReadFixture() {
  // The lambda runs once, inside the static's initialisation. Other benchmark threads calling in
  // meanwhile block until the data is committed, so no reader sees a half-filled file.
  static const std::vector<uuid::UUID> ids = [] {
    auto db = sqldb::DB::Open(Path("read.db")).value();
    CreateSchema(*db);
    std::vector<uuid::UUID> out;
    // All 11100 inserts (10000 + 100 + 1000) share one transaction. Committing each row separately
    // would make SQLite go through its journal and disk syncs every time and dominate the
    // start-up.
    auto tx = db->Begin(Bg()).value();
    const internal::model::AuthRequest req = SampleRequest();
    const sqldb::Bytes scopes = sqldb::EncodeStringList(req.Scopes);
    for (int i = 0; i < kRequests; ++i) {
      const uuid::UUID id = uuid::NewRandom().value();
      if (!tx.Exec(Bg(), kInsertRequest, id, req.ClientID, req.BackendID, scopes, req.RedirectURI, req.State, req.Nonce,
                   req.ResponseType, req.CreationDate)) {
        Die("preload requests");
      }
      out.push_back(id);
    }
    for (int i = 0; i < kBackends; ++i) {
      const std::string name = BackendName(i);
      // Without a column list the values go in by table position, so a migration that adds or
      // reorders columns of backend requires a change here.
      if (!tx.Exec(Bg(), "INSERT INTO backend VALUES ($1, $2, $3, $4, $5, $6)", uuid::NewRandom().value(), name,
                   "https://idp.example.com/" + name, "cid", "secret", "https://sso.example.org/callback")) {
        Die("preload backends");
      }
    }
    const sqldb::Bytes redirects = sqldb::EncodeStringList({"https://app.example.com/callback"});
    const sqldb::Bytes peers = sqldb::EncodeNullableStringList(std::nullopt);
    for (int i = 0; i < kClients; ++i) {
      // Matched against kClientTable, the literal 0 fills public, $5 fills name and the last
      // literal fills logo_url.
      if (!tx.Exec(Bg(), "INSERT INTO client VALUES ($1, $2, $3, $4, 0, $5, '')", ClientID(i), "secret", redirects,
                   peers, "App")) {
        Die("preload clients");
      }
    }
    if (!tx.Commit()) Die("preload commit");
    return out;
  }();
  return ids;
}

// Plain C API helpers.

sqlite3* OpenC(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    Die("sqlite3_open_v2");
  }
  sqlite3_extended_result_codes(db, 1);
  // The busy timeout and the synchronous setting belong to the connection, not to the database
  // file, so they have to be applied again on each open. The caller owns the handle and closes it.
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) Die("pragma");
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite that the statement will be kept and reused many times. The
  // caller must finalize it before closing the connection.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  return stmt;
}

void BindText(sqlite3_stmt* stmt, int i, std::string_view s) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying. The text must therefore stay
  // alive and unchanged until the statement has been stepped, and must be bound again before the
  // next step if its buffer is gone.
  sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string_view ColumnText(sqlite3_stmt* stmt, int i) {
  // The text is fetched before its length because sqlite3_column_text may convert the value and so
  // change the byte count. A NULL column gives an empty view. The view dies with the next step,
  // reset or finalize of the statement, so callers copy or parse it before resetting.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

bool StepDone(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  // The reset happens whatever the result, so the statement can run again in the next iteration.
  // The step's code is saved first because it decides the return value; a returned row counts as
  // failure too.
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

std::vector<std::string> ListOrEmpty(std::string_view json) {
  auto list = sqldb::DecodeStringList(json);
  // A list that does not decode becomes an empty one, so the loop still produces a record instead
  // of stopping.
  return list ? std::move(*list) : std::vector<std::string>{};
}

// CreateAuthRequest

void BM_Store_CreateAuthRequest(benchmark::State& state) {
  static std::once_flag once;
  static std::shared_ptr<internal::db::sqlStorage> store;
  // Each benchmark thread enters this function, and the library may call it again with more
  // iterations. The schema must be created only once, since kClientTable has no IF NOT EXISTS. The
  // file is not emptied in between, so rows pile up across runs.
  std::call_once(once, [] {
    store = OpenStore(Path("insert_store.db"));
    CreateSchema(*store->DB());
  });
  auto db = store->AuthRequestStorage();
  internal::model::AuthRequest req = SampleRequest();
  for (auto _ : state) {
    // A new id and time per insert keep the rows distinct and put the cost of making them inside
    // the measured loop, as in the C version.
    req.ID = uuid::NewRandom().value();
    req.CreationDate = timestamp::Time::Now();
    if (auto r = db->CreateAuthRequest(Bg(), req); !r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// With kMutex the threads queue on a process-wide mutex; without it they meet inside SQLite and
// wait there for up to the busy timeout. Each instantiation has its own statics and its own file,
// so the two variants never share a database.
template <bool kMutex>
void BM_C_CreateAuthRequest(benchmark::State& state) {
  static std::mutex writers;
  static std::once_flag once;
  const std::string path = Path(kMutex ? "insert_c.db" : "insert_c_busy.db");
  // This must finish before Prepare below, because preparing the insert fails if the table does
  // not exist yet.
  std::call_once(once, [&] { CreateSchema(*sqldb::DB::Open(path).value()); });
  sqlite3* db = OpenC(path);
  // A plain BEGIN is deferred and takes no file lock. Without the mutex, contention with other
  // connections therefore shows up at the INSERT or the COMMIT rather than here.
  sqlite3_stmt* begin = Prepare(db, "BEGIN");
  sqlite3_stmt* insert = Prepare(db, kInsertRequest);
  sqlite3_stmt* commit = Prepare(db, "COMMIT");
  sqlite3_stmt* rollback = Prepare(db, "ROLLBACK");
  const internal::model::AuthRequest req = SampleRequest();
  for (auto _ : state) {
    // Ids, lists and the timestamp are encoded before the lock is taken, so the mutex covers only
    // binding and the SQL statements. These locals also back the SQLITE_STATIC binds and must
    // outlive the insert's step.
    const auto id = uuid::NewRandom().value().Chars();
    const auto backend = req.BackendID.Chars();
    const sqldb::Bytes scopes = sqldb::EncodeStringList(req.Scopes);
    char created[timestamp::Time::kMaxTextSize];
    const std::size_t created_len = timestamp::Time::Now().FormatTo(created);
    std::unique_lock<std::mutex> lock;
    // The lock is declared empty outside the constexpr branch so that it lasts to the end of the
    // iteration, past the COMMIT. Declared inside the branch, it would be released before BEGIN.
    if constexpr (kMutex) lock = std::unique_lock(writers);
    if (!StepDone(begin)) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    BindText(insert, 1, std::string_view(id.data(), id.size()));
    BindText(insert, 2, req.ClientID);
    BindText(insert, 3, std::string_view(backend.data(), backend.size()));
    sqlite3_bind_blob64(insert, 4, scopes.data(), scopes.size(), SQLITE_STATIC);
    BindText(insert, 5, req.RedirectURI);
    BindText(insert, 6, req.State);
    BindText(insert, 7, req.Nonce);
    BindText(insert, 8, req.ResponseType);
    BindText(insert, 9, std::string_view(created, created_len));
    // The short circuit skips COMMIT when the insert fails. The error text is passed on before
    // ROLLBACK runs, since that statement would replace the connection's message.
    if (!StepDone(insert) || !StepDone(commit)) {
      state.SkipWithError(sqlite3_errmsg(db));
      (void)StepDone(rollback);
      break;
    }
  }
  for (sqlite3_stmt* s : {begin, insert, commit, rollback}) sqlite3_finalize(s);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

// GetAuthRequestByID

std::shared_ptr<internal::db::sqlStorage>& ReadStore() {
  // The initialiser calls Path, so the temporary directory is fully constructed before the store
  // is. Statics are destroyed in reverse order, so the store goes before its files are removed.
  static std::shared_ptr<internal::db::sqlStorage> store = OpenStore(Path("read.db"));
  return store;
}

void BM_Store_GetAuthRequestByID(benchmark::State& state) {
  const auto& ids = ReadFixture();
  auto db = ReadStore()->AuthRequestStorage();
  // Each thread starts 997 ids further on and then walks in steps of one, so threads do not read
  // the same row in lockstep.
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    auto r = db->GetAuthRequestByID(Bg(), ids[next++ % ids.size()]);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_C_GetAuthRequestByID(benchmark::State& state) {
  const auto& ids = ReadFixture();
  sqlite3* db = OpenC(Path("read.db"));
  sqlite3_stmt* stmt = Prepare(db, kSelectRequest);
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const auto id = ids[next++ % ids.size()].Chars();
    BindText(stmt, 1, std::string_view(id.data(), id.size()));
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    internal::model::AuthRequest r;
    // Column values are parsed or copied into the record here, while the row is still current; the
    // reset below invalidates the views.
    r.ID = uuid::Parse(ColumnText(stmt, 0)).value();
    r.ClientID = ColumnText(stmt, 1);
    r.BackendID = uuid::Parse(ColumnText(stmt, 2)).value();
    r.Scopes = ListOrEmpty(ColumnText(stmt, 3));
    r.RedirectURI = ColumnText(stmt, 4);
    r.State = ColumnText(stmt, 5);
    r.Nonce = ColumnText(stmt, 6);
    r.ResponseType = ColumnText(stmt, 7);
    r.CreationDate = timestamp::Decode(ColumnText(stmt, 8));
    // The statement was stepped only to its row, not to completion. The reset ends the read and
    // lets go of its shared lock, and the statement can then be bound again. On the early break,
    // finalize does this instead.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(r);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

// GetBackendByName

void BM_Store_GetBackendByName(benchmark::State& state) {
  (void)ReadFixture();
  // ReadFixture has to run before the store is used, because it creates and fills the file that
  // ReadStore opens.
  auto db = ReadStore()->BackendStorage();
  std::vector<std::string> names;
  // The names are built before timing starts, so the loop pays for the lookup and not for string
  // formatting.
  for (int i = 0; i < kBackends; ++i) names.push_back(BackendName(i));
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto r = db->GetBackendByName(Bg(), names[next++ % names.size()]);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_C_GetBackendByName(benchmark::State& state) {
  (void)ReadFixture();
  sqlite3* db = OpenC(Path("read.db"));
  sqlite3_stmt* stmt = Prepare(db, kSelectBackend);
  std::vector<std::string> names;
  for (int i = 0; i < kBackends; ++i) names.push_back(BackendName(i));
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    // The bound text lives in the names vector, which is not modified during the loop, so SQLite's
    // pointer stays valid through the step.
    BindText(stmt, 1, names[next++ % names.size()]);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    internal::client::Backend b;
    b.ID = uuid::Parse(ColumnText(stmt, 0)).value();
    b.Name = ColumnText(stmt, 1);
    b.Config.Issuer = ColumnText(stmt, 2);
    b.Config.ClientID = ColumnText(stmt, 3);
    b.Config.ClientSecret = ColumnText(stmt, 4);
    b.Config.RedirectURI = ColumnText(stmt, 5);
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(b);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

// GetClientByID

void BM_Store_GetClientByID(benchmark::State& state) {
  (void)ReadFixture();
  auto db = ReadStore()->ClientStorage();
  std::vector<std::string> ids;
  for (int i = 0; i < kClients; ++i) ids.push_back(ClientID(i));
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto r = db->GetClientByID(Bg(), ids[next++ % ids.size()]);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_C_GetClientByID(benchmark::State& state) {
  (void)ReadFixture();
  sqlite3* db = OpenC(Path("read.db"));
  sqlite3_stmt* stmt = Prepare(db, kSelectClient);
  std::vector<std::string> ids;
  for (int i = 0; i < kClients; ++i) ids.push_back(ClientID(i));
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    BindText(stmt, 1, ids[next++ % ids.size()]);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    internal::model::ClientConfig c;
    c.ID = ColumnText(stmt, 0);
    c.Secret = ColumnText(stmt, 1);
    c.RedirectURIs = ListOrEmpty(ColumnText(stmt, 2));
    c.TrustedPeers = ListOrEmpty(ColumnText(stmt, 3));
    c.Name = ColumnText(stmt, 4);
    sqlite3_reset(stmt);
    // Building the Client from the decoded configuration is part of the timed work; the
    // configuration is moved, so its strings and lists are not copied again.
    internal::model::Client client(std::move(c));
    benchmark::DoNotOptimize(client);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

// Each store benchmark right after its C counterpart, at 1 and 8 threads.
BENCHMARK(BM_C_CreateAuthRequest<true>)->Name("BM_C_CreateAuthRequest")->Threads(1)->Threads(8)->UseRealTime();
// Wall-clock time is used because threads spend much of a write waiting for locks and the disk,
// which CPU time would leave out.
BENCHMARK(BM_Store_CreateAuthRequest)->Threads(1)->Threads(8)->UseRealTime();
// Only 8 threads are measured, since a single writer has nobody to wait for and the busy handler
// would not come into play.
BENCHMARK(BM_C_CreateAuthRequest<false>)->Name("BM_C_CreateAuthRequestBusyWait")->Threads(8)->UseRealTime();
BENCHMARK(BM_C_GetAuthRequestByID)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Store_GetAuthRequestByID)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_C_GetBackendByName)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Store_GetBackendByName)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_C_GetClientByID)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Store_GetClientByID)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
