// The database work of one /authorize, done with libpq alone: the client
// lookup, the backend lookup, the INSERT of the request, then the request,
// its backend and its client read again, all prepared statements, from N
// threads with a connection each for D seconds. The floor the server's
// /authorize on PostgreSQL is compared with (run.sh).
//
// Usage: libpq_loop "<conninfo>" <threads> <seconds> <client_id> <backend name>
// Prints: "<requests> requests in <s> s: <req/s> req/s, p50 <ms> ms, p99 <ms> ms"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Pairs of statement name and SQL. Each worker prepares the whole table on its own connection,
// since prepared statements belong to one session, and later runs them by name. The placeholder
// order here must match the value arrays in main.
constexpr const char* kStatements[][2] = {
    {"client",
     R"(SELECT "client"."id", "client"."secret", "client"."redirect_uris", "client"."trusted_peers", "client"."name")"
     R"( FROM "client" WHERE "id" = $1)"},
    {"backend_by_name",
     R"(SELECT "id", "name", "oidc_issuer", "oidc_client_id", "oidc_client_secret", "oidc_redirect_uri")"
     R"( FROM "backend" WHERE "name" = $1)"},
    {"insert",
     R"(INSERT INTO "auth_request_2" ("id", "client_id", "backend_id", "scopes", "redirect_uri", "state", "nonce",)"
     R"( "response_type", "creation_time") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9))"},
    {"request",
     R"(SELECT "id", "client_id", "backend_id", "scopes", "redirect_uri", "state", "nonce", "response_type",)"
     R"( "creation_time" FROM "auth_request_2" WHERE "id" = $1)"},
    {"backend_by_id",
     R"(SELECT "id", "name", "oidc_issuer", "oidc_client_id", "oidc_client_secret", "oidc_redirect_uri")"
     R"( FROM "backend" WHERE "id" = $1)"},
};

// Ends the whole process, not just the calling thread. The detail printed is the connection's last
// error, so it can be empty when the query succeeded but returned an unexpected number of rows.
[[noreturn]] void Die(PGconn* conn, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, conn ? PQerrorMessage(conn) : "");
  std::exit(1);
}

// Fills a UUID-shaped template: the fixed 4 and 8 stay as version and variant digits, and each of
// the 30 x places takes the low four bits of one draw, giving 120 random bits.
std::string NewID(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string id = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
  for (char& c : id) {
    if (c == 'x') c = hex[rng() & 15];
  }
  return id;
}

// Runs one prepared statement and frees its result on success and failure alike. The status is the
// only check: a SELECT that finds no row still yields PGRES_TUPLES_OK.
bool Run(PGconn* conn, const char* name, int n, const char* const* values, const int* lengths, const int* formats,
         ExecStatusType want) {
  PGresult* r = PQexecPrepared(conn, name, n, values, lengths, formats, 0);
  const bool ok = PQresultStatus(r) == want;
  if (!ok) std::fprintf(stderr, "%s: %s", name, PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <conninfo> <threads> <seconds> <client_id> <backend>\n", argv[0]);
    return 2;
  }
  const std::string conninfo = argv[1];
  const int threads = std::atoi(argv[2]);
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  const std::string client_id = argv[4];
  const std::string backend = argv[5];

  std::atomic<bool> go{false};
  // Sized before any thread starts, so elements never move; each worker appends only to its own,
  // without a lock.
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> workers;
  // Leaves one second for connecting and preparing. With a duration of 10, the end is 11 seconds
  // from now and the gate opens after 1.
  const auto end_at = Clock::now() + std::chrono::seconds(1) + duration;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      PGconn* conn = PQconnectdb(conninfo.c_str());
      if (PQstatus(conn) != CONNECTION_OK) Die(conn, "connect");
      for (const auto& [name, sql] : kStatements) {
        // Zero declared parameter types lets the server infer them from the SQL.
        PGresult* r = PQprepare(conn, name, sql, 0, nullptr);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(conn, "prepare");
        PQclear(r);
      }
      // The backend's ID, as the server reads it with the backend.
      std::string backend_id;
      {
        const char* v[] = {backend.c_str()};
        PGresult* r = PQexecPrepared(conn, "backend_by_name", 1, v, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) Die(conn, "backend");
        // Copies the value, because PQclear frees the memory PQgetvalue points into.
        backend_id = PQgetvalue(r, 0, 0);
        PQclear(r);
      }
      // Adding t keeps the seeds apart even if random_device repeats a value.
      std::mt19937_64 rng(std::random_device{}() + t);
      const std::string scopes = R"(["openid"])";
      while (!go.load()) std::this_thread::yield();
      auto& mine = latencies[t];
      while (Clock::now() < end_at) {
        const auto start = Clock::now();
        const std::string id = NewID(rng);
        const char* client[] = {client_id.c_str()};
        const char* name[] = {backend.c_str()};
        const char* by_id[] = {id.c_str()};
        const char* bid[] = {backend_id.c_str()};
        const char* insert[] = {id.c_str(),
                                client_id.c_str(),
                                backend_id.c_str(),
                                scopes.c_str(),
                                "https://app.example/cb",
                                "s",
                                "",
                                "code",
                                "2025-03-01 09:30:12.25+00:00"};
        // Only the binary parameter, $4, needs its length; libpq ignores lengths for text values,
        // which end at their null byte.
        const int lengths[] = {0, 0, 0, static_cast<int>(scopes.size()), 0, 0, 0, 0, 0};
        const int formats[] = {0, 0, 0, 1, 0, 0, 0, 0, 0};
        // The calls run in sequence and stop at the first failure. The insert must precede
        // "request", which reads the same ID back.
        bool ok = Run(conn, "client", 1, client, nullptr, nullptr, PGRES_TUPLES_OK) &&
                  Run(conn, "backend_by_name", 1, name, nullptr, nullptr, PGRES_TUPLES_OK) &&
                  Run(conn, "insert", 9, insert, lengths, formats, PGRES_COMMAND_OK) &&
                  Run(conn, "request", 1, by_id, nullptr, nullptr, PGRES_TUPLES_OK) &&
                  Run(conn, "backend_by_id", 1, bid, nullptr, nullptr, PGRES_TUPLES_OK) &&
                  Run(conn, "client", 1, client, nullptr, nullptr, PGRES_TUPLES_OK);
        if (!ok) std::exit(1);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      PQfinish(conn);
    });
  }
  std::this_thread::sleep_until(end_at - duration);
  const auto started = Clock::now();
  go = true;
  // Joining makes the workers' latencies readable here. Requests begun before the end still
  // finish, so the rate uses the measured time rather than the requested duration.
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Must precede the percentile lookup, where size() - 1 would wrap around on an empty vector.
  if (all.empty()) return 1;
  // Truncates to an index in the sorted samples: with 150 of them, 0.99 gives 148.5, hence index
  // 148. The min keeps q = 1 in range.
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::printf("%zu requests in %.1f s: %.0f req/s, p50 %.2f ms, p99 %.2f ms\n", all.size(), seconds,
              all.size() / seconds, at(0.50), at(0.99));
  return 0;
}
