// Insert and point-select throughput through sqldb, side by side with a
// plain loop over the SQLite C API doing the same statements with the same
// connection settings (serialised threading mode, busy timeout 5000 ms,
// synchronous=NORMAL, default journal) and the same decoding work.
//
// Both sides serialise writers inside the process (sqldb with its write
// lock, the C loop with a mutex), so at 8 threads the insert figures are the
// write ceiling of the default rollback journal on this disk. Group commit
// (DB::Write from 1, 8 and 64 threads) is measured against its ceiling: one
// C loop committing 1, 8 or 64 rows per transaction.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace {

// Runs the same insert and point select through sqldb and through raw SQLite calls, on database
// files in one temporary directory. Each insert benchmark has a file of its own, while all select
// benchmarks read the one that SelectIDs fills. On the sqldb side the threads share one static
// handle per benchmark; on the C side each thread opens its own connection and prepares its own
// statement. Setup failures mostly abort, and failures in a timed loop are reported through the
// benchmark state.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS auth_request_2 (id TEXT NOT NULL PRIMARY KEY, client_id TEXT NOT NULL, "
    "backend_id TEXT NOT NULL, scopes BLOB NOT NULL, redirect_uri TEXT NOT NULL, state TEXT NOT NULL, "
    "nonce TEXT NOT NULL, response_type TEXT NOT NULL, creation_time TIMESTAMP NOT NULL)";
// SQLite treats $1 to $9 as named parameters and numbers them by first appearance. They appear in
// order here, so $1 has index 1 and the C code can bind by the indexes 1 to 9.
constexpr const char* kInsert =
    "INSERT INTO \"auth_request_2\" (\"id\", \"client_id\", \"backend_id\", \"scopes\", \"redirect_uri\", "
    "\"state\", \"nonce\", \"response_type\", \"creation_time\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
constexpr const char* kSelect =
    "SELECT \"id\", \"client_id\", \"backend_id\", \"scopes\", \"redirect_uri\", \"state\", \"nonce\", "
    "\"response_type\", \"creation_time\" FROM \"auth_request_2\" WHERE \"id\" = ?";
constexpr int kPreloaded = 10000;

// Owns a fresh directory and deletes it with its contents on destruction. Copying one would delete
// the directory while the other still uses it, which is why TempDir returns a reference.
struct Dir {
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqldb_bench_XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable buffer, and the path
    // is stored only after the call.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Dir() {
    // The error_code overload reports failure without throwing, as an exception must not leave a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// The static database handles below call this while they are being initialised, so the directory
// is complete before they are. Statics are destroyed in reverse order, so those handles go first
// and the directory is removed last.
Dir& TempDir() {
  static Dir dir;
  return dir;
}

const context::Context& Bg() {
  static const context::Context bg = context::Context::Background();
  return bg;
}

// The request written by every insert (a fresh id each time).
struct Request {
  uuid::UUID backend = uuid::NewRandom().value();
  sqldb::Bytes scopes = sqldb::EncodeStringList({"openid", "profile", "email"});
  std::string client = "web-client";
  std::string redirect = "https://app.example.com/callback";
  std::string state = "af0ifjsldkj";
  std::string nonce = "n-0S6_WzA2Mj";
  std::string response_type = "code";
};

// Decoded like the store decodes a row.
struct Decoded {
  uuid::UUID id, backend;
  std::string client, redirect, state, nonce, response_type;
  sqldb::Bytes scopes;
  timestamp::Time created;
};

sqlite3* OpenC(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX selects the serialised threading mode for this connection, whatever the library's
  // default is.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_extended_result_codes(db, 1);
  // A connection that finds the file locked retries for up to 5000 ms before it reports
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // This setting belongs to the connection and is not stored in the file, so it has to be repeated
  // for every open.
  if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  return db;
}

std::string Path(const char* name) { return (TempDir().path / name).string(); }

// Creates the table on every open. IF NOT EXISTS makes that harmless for select.db, which is
// opened again after it has been filled.
std::shared_ptr<sqldb::DB> OpenSqldb(const std::string& path, sqldb::Options options = {}) {
  auto db = sqldb::DB::Open(path, options);
  if (!db || !(*db)->Exec(Bg(), kCreate)) std::abort();
  return *db;
}

// A file preloaded with kPreloaded requests; their ids.
const std::vector<std::string>& SelectIDs() {
  static const std::vector<std::string> ids = [] {
    auto db = OpenSqldb(Path("select.db"));
    const Request req;
    std::vector<std::string> out;
    auto tx = db->Begin(Bg());
    if (!tx) std::abort();
    for (int i = 0; i < kPreloaded; ++i) {
      const uuid::UUID id = uuid::NewRandom().value();
      if (!tx->Exec(Bg(), kInsert, id, req.client, req.backend, req.scopes, req.redirect, req.state, req.nonce,
                    req.response_type, timestamp::Time::Now())) {
        std::abort();
      }
      out.push_back(id.String());
    }
    if (!tx->Commit()) std::abort();
    return out;
  }();
  return ids;
}

// sqldb

void BM_Insert_Sqldb(benchmark::State& state) {
  // One handle for all threads, opened by whichever arrives first. It also survives from the
  // one-thread run to the eight-thread run, so the second run starts with the rows of the first.
  static auto db = OpenSqldb(Path("insert_sqldb.db"));
  const Request req;
  for (auto _ : state) {
    const uuid::UUID id = uuid::NewRandom().value();
    auto r = db->Exec(Bg(), kInsert, id, req.client, req.backend, req.scopes, req.redirect, req.state, req.nonce,
                      req.response_type, timestamp::Time::Now());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// One durable row per caller through group commit: concurrent callers'
// writes share a COMMIT, so with N threads a group holds up to N rows.
void BM_Write_Sqldb(benchmark::State& state) {
  static auto db = OpenSqldb(Path("write_sqldb.db"));
  const Request req;
  for (auto _ : state) {
    const uuid::UUID id = uuid::NewRandom().value();
    // The insert runs on the Tx passed to the callback and not on db, which is what places it in
    // the group's transaction.
    auto r = db->Write(Bg(), [&](sqldb::Tx& tx) -> errors::Status {
      ERR_TRY(tx.Exec(Bg(), kInsert, id, req.client, req.backend, req.scopes, req.redirect, req.state, req.nonce,
                      req.response_type, timestamp::Time::Now()));
      return errors::Ok();
    });
    if (!r) state.SkipWithError(r.error().error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// One body for two cases: with true, queries run under a context that could be cancelled, with
// false under the plain background context. Comparing the two shows what cancellation support
// costs. Each instantiation has its own static handle on the same file.
template <bool kCancellable>
void BM_Select_Sqldb(benchmark::State& state) {
  const auto& ids = SelectIDs();
  static auto db = OpenSqldb(Path("select.db"));
  auto [ctx, cancel] = context::WithCancel(Bg());
  const context::Context& use = kCancellable ? ctx : Bg();
  // Staggers the threads: thread 3 starts at id 2991 and thread 7 at 6979. The modulo wraps the
  // index around after the 10000th id.
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 997;
  Decoded d;
  for (auto _ : state) {
    const std::string& id = ids[next++ % ids.size()];
    auto st = db->QueryRow(use, kSelect, id)
                  .Scan(d.id, d.client, d.backend, d.scopes, d.redirect, d.state, d.nonce, d.response_type, d.created);
    if (!st) state.SkipWithError(st.error().c_str());
    benchmark::DoNotOptimize(d);
  }
  // Comes after the loop, so no measured query ever sees a cancelled context.
  cancel();
  state.SetItemsProcessed(state.iterations());
}

// Plain C API

void BindText(sqlite3_stmt* stmt, int i, std::string_view s) {
  sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The text is requested before its size, because asking for text may convert the value and change
// its length. An SQL NULL comes back as a null pointer and becomes an empty view. The view points
// into the statement and dies at the next step or reset.
std::string_view ColumnText(sqlite3_stmt* stmt, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

void BM_Insert_C(benchmark::State& state) {
  static std::mutex writers;  // the same in-process serialisation as sqldb
  static std::once_flag created;
  const std::string path = Path("insert_c.db");
  sqlite3* db = OpenC(path);
  // The table has to exist before the insert is prepared, since preparing resolves table names.
  // call_once lets one thread create it while the others wait.
  std::call_once(created, [db] { sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr); });
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) std::abort();
  const Request req;
  // Kept in a variable because the bindings point into it for the whole loop.
  const auto backend = req.backend.Chars();
  for (auto _ : state) {
    const auto id = uuid::NewRandom().value().Chars();
    char created[timestamp::Time::kMaxTextSize];
    const std::size_t created_len = timestamp::Time::Now().FormatTo(created);
    // Taken after the id and time have been formatted, so threads do that work in parallel and
    // only binding and stepping are serialised. The lock is released at the end of each iteration.
    std::lock_guard lock(writers);
    BindText(stmt, 1, std::string_view(id.data(), id.size()));
    BindText(stmt, 2, req.client);
    BindText(stmt, 3, std::string_view(backend.data(), backend.size()));
    sqlite3_bind_blob64(stmt, 4, req.scopes.data(), req.scopes.size(), SQLITE_STATIC);
    BindText(stmt, 5, req.redirect);
    BindText(stmt, 6, req.state);
    BindText(stmt, 7, req.nonce);
    BindText(stmt, 8, req.response_type);
    BindText(stmt, 9, std::string_view(created, created_len));
    const int rc = sqlite3_step(stmt);
    // A statement must be reset before it can be bound again. Bindings survive the reset, but all
    // nine are replaced before the next step, so the pointers to this iteration's id and time are
    // not read again.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

// The ceiling of group commit: one thread committing range(0) rows per
// transaction (BEGIN, the inserts, COMMIT), no queue and no savepoints.
void BM_GroupCommit_C(benchmark::State& state) {
  // The file and this flag outlive a single run, so the runs with 1, 8 and 64 rows add to the same
  // table. Fresh ids keep the primary key unique.
  static std::once_flag created;
  const std::string path = Path("group_c.db");
  sqlite3* db = OpenC(path);
  std::call_once(created, [db] { sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr); });
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) std::abort();
  const Request req;
  const auto backend = req.backend.Chars();
  // Rows per transaction, taken from the Arg values in the registration. One iteration is one
  // whole transaction, not one row.
  const auto rows = state.range(0);
  for (auto _ : state) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
    for (std::int64_t i = 0; i < rows; ++i) {
      const auto id = uuid::NewRandom().value().Chars();
      char created_at[timestamp::Time::kMaxTextSize];
      const std::size_t created_len = timestamp::Time::Now().FormatTo(created_at);
      // The same bindings as in BM_Insert_C but without a mutex, since this benchmark is
      // registered without extra threads.
      BindText(stmt, 1, std::string_view(id.data(), id.size()));
      BindText(stmt, 2, req.client);
      BindText(stmt, 3, std::string_view(backend.data(), backend.size()));
      sqlite3_bind_blob64(stmt, 4, req.scopes.data(), req.scopes.size(), SQLITE_STATIC);
      BindText(stmt, 5, req.redirect);
      BindText(stmt, 6, req.state);
      BindText(stmt, 7, req.nonce);
      BindText(stmt, 8, req.response_type);
      BindText(stmt, 9, std::string_view(created_at, created_len));
      const int rc = sqlite3_step(stmt);
      sqlite3_reset(stmt);
      if (rc != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  // Counts rows, not transactions, to be comparable with the per-row benchmarks: 100 iterations at
  // 64 rows give 6400 items.
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_Select_C(benchmark::State& state) {
  const auto& ids = SelectIDs();
  sqlite3* db = OpenC(Path("select.db"));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) std::abort();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 997;
  Decoded d;
  for (auto _ : state) {
    const std::string& id = ids[next++ % ids.size()];
    BindText(stmt, 1, id);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError(sqlite3_errmsg(db));
      // Breaks instead of returning, so that the statement and the connection are still released
      // below.
      break;
    }
    // Parsing and assignment copy each value out of the statement. That has to be finished before
    // the reset, which invalidates the column pointers.
    d.id = uuid::Parse(ColumnText(stmt, 0)).value();
    d.client = ColumnText(stmt, 1);
    d.backend = uuid::Parse(ColumnText(stmt, 2)).value();
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 3));
    // The blob is copied by its stored size, so zero bytes inside it are kept.
    d.scopes.assign(blob, blob + sqlite3_column_bytes(stmt, 3));
    d.redirect = ColumnText(stmt, 4);
    d.state = ColumnText(stmt, 5);
    d.nonce = ColumnText(stmt, 6);
    d.response_type = ColumnText(stmt, 7);
    d.created = timestamp::Decode(ColumnText(stmt, 8));
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(d);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Insert_C)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Insert_Sqldb)->Threads(1)->Threads(8)->UseRealTime();
// No thread count is given, so each row count runs on one thread. Its 8- and 64-row results are
// the ones to hold against BM_Write_Sqldb at 8 and 64 threads.
BENCHMARK(BM_GroupCommit_C)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_Write_Sqldb)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_Select_C)->Threads(1)->Threads(8)->UseRealTime();
// The explicit names replace the template syntax in the report and keep the two instantiations
// apart.
BENCHMARK(BM_Select_Sqldb<false>)->Name("BM_Select_Sqldb")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Select_Sqldb<true>)->Name("BM_Select_Sqldb_Cancellable")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
