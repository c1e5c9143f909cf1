// Write and point-select throughput of sqldb's PostgreSQL handle, side by
// side with a plain libpq loop running the same statements over the same
// kind of connection (Unix socket, scram-sha-256, the test cluster with
// fsync off) and doing the same decoding work.
//
//   Write:    sqldb's DB::Write (BEGIN, INSERT, COMMIT) against the loop's
//             BEGIN, prepared INSERT, COMMIT on one connection per thread.
//   QueryRow: sqldb's QueryRow + Scan of the nine columns against the loop's
//             prepared SELECT and PQgetvalue decoding.
//
// Run: build/<dir>/bench/sqldb/sqldb_postgres_bench (starts its own cluster).

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "sqldb/postgres.hpp"
#include "sqldb/string_list.hpp"
#include "sqldb/testing/postgres_server.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace {

// Sets up one database on first use and runs each statement through two clients, a shared sqldb
// pool and a private libpq connection per thread. The lazy statics depend on each other in a
// chain: Config obtains the database, Sqldb opens the pool and creates the table, SelectIDs fills
// it. ConnectC goes through Sqldb first, so the libpq side finds the same table. Setup failures
// abort the process, while failures inside a timed loop are reported through the benchmark state.
// Writes and selects share one table, so rows inserted by the write runs stay there for later
// runs.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS auth_request_2 (id uuid NOT NULL PRIMARY KEY, client_id text NOT NULL, "
    "backend_id uuid NOT NULL, scopes text NOT NULL, redirect_uri text NOT NULL, state text NOT NULL, "
    "nonce text NOT NULL, response_type text NOT NULL, creation_time timestamptz NOT NULL)";
// The parameter order is id, client, backend, scopes, redirect, state, nonce, response type, time.
// Both the sqldb argument lists and the libpq array have to follow it.
constexpr const char* kInsert =
    "INSERT INTO \"auth_request_2\" (\"id\", \"client_id\", \"backend_id\", \"scopes\", \"redirect_uri\", "
    "\"state\", \"nonce\", \"response_type\", \"creation_time\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
constexpr const char* kSelect =
    "SELECT \"id\", \"client_id\", \"backend_id\", \"scopes\", \"redirect_uri\", \"state\", \"nonce\", "
    "\"response_type\", \"creation_time\" FROM \"auth_request_2\" WHERE \"id\" = $1";
constexpr int kPreloaded = 10000;

const context::Context& Bg() {
  static const context::Context bg = context::Context::Background();
  return bg;
}

// Started once, by the first caller, and kept for the life of the process. There is nothing to
// measure without a server, so the reason is printed and the process aborts.
const sqldb::PostgresConfig& Config() {
  static const sqldb::PostgresConfig config = [] {
    auto* server = sqldb::testing::PostgresServer::Shared();
    if (server == nullptr) {
      fmt::print(stderr, "no PostgreSQL: {}\n", sqldb::testing::PostgresServer::UnavailableReason());
      std::abort();
    }
    auto db = server->CreateDatabase();
    if (!db) std::abort();
    return *db;
  }();
  return config;
}

std::shared_ptr<sqldb::DB> Sqldb() {
  static const std::shared_ptr<sqldb::DB> db = [] {
    // Sixteen connections exceed the largest thread count registered below, 8, so no thread has to
    // wait for another's connection. Keeping as many idle as open avoids reconnecting between
    // iterations.
    auto opened = sqldb::OpenPostgres(Config(), sqldb::Options{.max_idle_conns = 16, .max_open_conns = 16});
    if (!opened || !(*opened)->Exec(Bg(), kCreate)) std::abort();
    return *opened;
  }();
  return db;
}

// The values that stay the same from row to row. Each benchmark thread makes its own copy, so
// backend differs between threads while the id and time are produced per insert.
struct Request {
  uuid::UUID backend = uuid::NewRandom().value();
  sqldb::Bytes scopes = sqldb::EncodeStringList({"openid", "profile", "email"});
  std::string client = "web-client";
  std::string redirect = "https://app.example.com/callback";
  std::string state = "af0ifjsldkj";
  std::string nonce = "n-0S6_WzA2Mj";
  std::string response_type = "code";
};

// Target for one row on both sides. It is declared outside the loops, so its strings can reuse
// their capacity from one iteration to the next.
struct Decoded {
  uuid::UUID id, backend;
  std::string client, redirect, state, nonce, response_type;
  sqldb::Bytes scopes;
  timestamp::Time created;
};

// Inserts kPreloaded rows in a single transaction and returns their ids. One commit for 10000 rows
// keeps the setup short, and the ids are handed out only once that commit has succeeded.
const std::vector<uuid::UUID>& SelectIDs() {
  static const std::vector<uuid::UUID> ids = [] {
    auto db = Sqldb();
    const Request req;
    std::vector<uuid::UUID> out;
    auto tx = db->Begin(Bg());
    if (!tx) std::abort();
    for (int i = 0; i < kPreloaded; ++i) {
      const uuid::UUID id = uuid::NewRandom().value();
      if (!tx->Exec(Bg(), kInsert, id, req.client, req.backend, req.scopes, req.redirect, req.state, req.nonce,
                    req.response_type, timestamp::Time::Now())) {
        std::abort();
      }
      out.push_back(id);
    }
    if (!tx->Commit()) std::abort();
    // Set the hint bits and statistics now, so that neither side pays for
    // the first reads of fresh rows.
    if (!db->ExecBatch(Bg(), "VACUUM ANALYZE auth_request_2")) std::abort();
    return out;
  }();
  return ids;
}

// sqldb

void BM_PgWrite_Sqldb(benchmark::State& state) {
  auto db = Sqldb();
  const Request req;
  for (auto _ : state) {
    // The id is the primary key, so it must be new for every insert. Its cost, like that of
    // reading the clock, falls inside the timed loop here and in the libpq version alike.
    const uuid::UUID id = uuid::NewRandom().value();
    const timestamp::Time now = timestamp::Time::Now();
    auto r = db->Write(Bg(), [&](sqldb::Tx& tx) -> errors::Status {
      ERR_TRY(tx.Exec(Bg(), kInsert, id, req.client, req.backend, req.scopes, req.redirect, req.state, req.nonce,
                      req.response_type, now));
      return errors::Ok();
    });
    if (!r) state.SkipWithError(r.error().error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PgQueryRow_Sqldb(benchmark::State& state) {
  auto db = Sqldb();
  const auto& ids = SelectIDs();
  // Spreads the threads over the table so that they do not all read the same rows in step. With
  // 10000 ids, thread 1 starts at 7919 and thread 2 at 15838 % 10000 = 5838.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  Decoded d;
  for (auto _ : state) {
    const uuid::UUID& id = ids[i++ % ids.size()];
    auto st = db->QueryRow(Bg(), kSelect, id)
                  .Scan(d.id, d.client, d.backend, d.scopes, d.redirect, d.state, d.nonce, d.response_type, d.created);
    if (!st) state.SkipWithError(st.error().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

// Plain libpq: one connection per thread, the statements prepared once.

PGconn* ConnectC() {
  (void)Sqldb();  // the table exists before the statements are prepared
  const sqldb::PostgresConfig& c = Config();
  const std::string port = std::to_string(c.port);
  // Two parallel arrays, matched by position and each ended by a null pointer. The strings they
  // point to, port included, must live until the connect call returns.
  const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", "options", nullptr};
  const char* values[] = {c.host.c_str(),
                          port.c_str(),
                          c.dbname.c_str(),
                          c.user.c_str(),
                          c.password.c_str(),
                          "UTF8",
                          "-c TimeZone=UTC -c DateStyle=ISO",
                          nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  if (PQstatus(pg) != CONNECTION_OK) std::abort();
  // Passing no parameter types leaves the server to infer them from the columns, so every value
  // can be sent as text. Prepared statements belong to the session, hence one preparation per
  // connection.
  PGresult* r = PQprepare(pg, "ins", kInsert, 0, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
  PQclear(r);
  r = PQprepare(pg, "sel", kSelect, 0, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
  PQclear(r);
  // The caller owns the connection and ends it with PQfinish. A PGconn must not be used by two
  // threads at once, so each benchmark thread calls ConnectC for itself.
  return pg;
}

// For commands that return no rows. A SELECT would yield PGRES_TUPLES_OK and so count as a failure
// here.
bool Simple(PGconn* pg, const char* sql) {
  PGresult* r = PQexec(pg, sql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

void BM_PgWrite_Libpq(benchmark::State& state) {
  PGconn* pg = ConnectC();
  const Request req;
  // The fixed values are converted to text once, outside the loop. The id and the time change per
  // row and are converted inside it.
  const std::string backend = req.backend.String();
  const std::string scopes(req.scopes.begin(), req.scopes.end());
  for (auto _ : state) {
    const std::string id = uuid::NewRandom().value().String();
    const std::string now = timestamp::Time::Now().Format();
    const char* params[] = {id.c_str(),         backend.c_str(),           scopes.c_str(),
                            req.client.c_str(), req.redirect.c_str(),      req.state.c_str(),
                            req.nonce.c_str(),  req.response_type.c_str(), now.c_str()};
    // The order of the columns: id, client, backend, scopes, ...
    const char* ordered[] = {params[0], params[3], params[1], params[2], params[4],
                             params[5], params[6], params[7], params[8]};
    if (!Simple(pg, "BEGIN")) state.SkipWithError("begin");
    // With null lengths and formats, all nine parameters are text and are read up to their
    // terminating NUL.
    PGresult* r = PQexecPrepared(pg, "ins", 9, ordered, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(r));
    PQclear(r);
    if (!Simple(pg, "COMMIT")) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(pg);
}

void BM_PgQueryRow_Libpq(benchmark::State& state) {
  PGconn* pg = ConnectC();
  const auto& ids = SelectIDs();
  // The ids are turned into text before timing starts. The vector is not changed afterwards, so
  // the pointers taken in the loop stay valid.
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(id.String());
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  Decoded d;
  std::string fixed;
  for (auto _ : state) {
    const char* param = texts[i++ % texts.size()].c_str();
    PGresult* r = PQexecPrepared(pg, "sel", 1, &param, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      state.SkipWithError("select");
      PQclear(r);
      // Leaves the loop but not the function, so the connection is still closed below. The result
      // has already been cleared on this path.
      break;
    }
    // PQgetvalue returns pointers into the result, so every column must be parsed or copied before
    // PQclear frees it.
    d.id = uuid::Parse(PQgetvalue(r, 0, 0)).value();
    d.client = PQgetvalue(r, 0, 1);
    d.backend = uuid::Parse(PQgetvalue(r, 0, 2)).value();
    const char* scopes = PQgetvalue(r, 0, 3);
    // The length comes from the result and not from a search for a NUL, so the exact bytes are
    // kept.
    d.scopes.assign(scopes, scopes + PQgetlength(r, 0, 3));
    d.redirect = PQgetvalue(r, 0, 4);
    d.state = PQgetvalue(r, 0, 5);
    d.nonce = PQgetvalue(r, 0, 6);
    d.response_type = PQgetvalue(r, 0, 7);
    fixed.assign(PQgetvalue(r, 0, 8));
    // Completes the offset: text ending in "12:30:45.5+00" becomes "12:30:45.5+00:00" before it is
    // decoded. The string lives outside the loop to reuse its buffer.
    fixed.append(":00");
    d.created = timestamp::Decode(fixed);
    PQclear(r);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(pg);
}

// The round trip alone: a statement with no table and one integer.
void BM_PgSelectOne_Sqldb(benchmark::State& state) {
  auto db = Sqldb();
  for (auto _ : state) {
    std::int64_t n = 0;
    if (!db->QueryRow(Bg(), "SELECT 1").Scan(n)) state.SkipWithError("select");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PgSelectOne_Libpq(benchmark::State& state) {
  PGconn* pg = ConnectC();
  PGresult* prepared = PQprepare(pg, "one", "SELECT 1", 0, nullptr);
  PQclear(prepared);
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(pg, "one", 0, nullptr, nullptr, nullptr, 0);
    // The integer arrives as text and is converted before the result is freed.
    std::int64_t n = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(pg);
}

BENCHMARK(BM_PgSelectOne_Sqldb)->Threads(1)->UseRealTime();
BENCHMARK(BM_PgSelectOne_Libpq)->Threads(1)->UseRealTime();
// Each pair runs with one thread and then with eight. Wall-clock time matters here because most of
// an iteration is spent waiting for the server, which CPU time would not count.
BENCHMARK(BM_PgWrite_Sqldb)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PgWrite_Libpq)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PgQueryRow_Sqldb)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PgQueryRow_Libpq)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
