#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sqldb/internal/postgres_conn.hpp"
#include "sqldb/internal/sqlstate.hpp"

namespace sqldb::internal {
namespace {

// Longest single poll() while connecting, so that a cancelled context is
// noticed soon.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// Swallows the server's notices ("table ... does not exist, skipping"),
// which libpq would otherwise print on the process's standard error.
void IgnoreNotice(void* /*arg*/, const PGresult* /*result*/) {}

std::string TrimmedMessage(const PGconn* pg) {
  std::string_view s = pg != nullptr ? PQerrorMessage(pg) : "out of memory";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) s = "sqldb: postgres connection failed";
  return std::string(s);
}

// Closes a connection that is still being set up.
// A connection that could not be made: SQLSTATE 08006, and unavailable.
errors::Error ConnectFailure(std::string text) {
  return errors::Mark(ErrUnavailable,
                      errors::Error::WithCode(std::move(text), kPostgresDomain, EncodeSQLState(kConnectionFailure)));
}

struct ConnCloser {
  void operator()(PGconn* pg) const noexcept { PQfinish(pg); }
};

}  // namespace

std::string PostgresDataSource(const PostgresConfig& config) {
  // The host is bracketed when it is an IPv6 address; a socket directory is
  // shown as is.
  const bool v6 = config.host.find(':') != std::string::npos;
  return fmt::format("postgres://{}@{}{}{}:{}/{}", config.user, v6 ? "[" : "", config.host, v6 ? "]" : "", config.port,
                     config.dbname);
}

PgEngine::PgEngine(PostgresConfig config, const Options& options)
    : config_(std::move(config)),
      port_(std::to_string(config_.port)),
      options_("-c TimeZone=UTC -c DateStyle=ISO"),
      cache_size_(options.statement_cache_size) {}

errors::Result<std::unique_ptr<Conn>> PgEngine::Open(const context::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  const std::string timeout = std::to_string(std::max<std::int64_t>(config_.connect_timeout.count(), 1));
  // Keyword arrays, never a connection string: no value can change the
  // meaning of another (a quote in a password stays a quote), and
  // expand_dbname=0 keeps a database name from being read as a URI.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* key, const std::string& value) {
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  static const std::string kUTF8 = "UTF8";
  static const std::string kOn = "1";
  static const std::string kIdle = "30";
  static const std::string kInterval = "10";
  static const std::string kCount = "3";
  static const std::string kDisable = "disable";
  add("host", config_.host);
  add("port", port_);
  add("dbname", config_.dbname);
  add("user", config_.user);
  add("password", config_.password);
  add("sslmode", config_.sslmode);
  if (!config_.sslrootcert.empty()) add("sslrootcert", config_.sslrootcert);
  add("application_name", config_.application_name);
  add("client_encoding", kUTF8);
  add("options", options_);
  add("connect_timeout", timeout);
  add("gssencmode", kDisable);
  // A server that vanishes without closing the connection (a host down, a
  // cable pulled) is noticed within about a minute instead of hours.
  add("keepalives", kOn);
  add("keepalives_idle", kIdle);
  add("keepalives_interval", kInterval);
  add("keepalives_count", kCount);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<PGconn, ConnCloser> pg(PQconnectStartParams(keys.data(), values.data(), 0));
  if (pg == nullptr || PQstatus(pg.get()) == CONNECTION_BAD) {
    return errors::Fail(ConnectFailure(TrimmedMessage(pg.get())));
  }
  const auto deadline = std::chrono::steady_clock::now() + config_.connect_timeout;
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      return errors::Fail(ConnectFailure(TrimmedMessage(pg.get())));
    }
    pollfd p{PQsocket(pg.get()), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    for (;;) {
      if (auto err = ctx.Err()) return errors::Fail(*err);
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return errors::Fail(
            ConnectFailure(fmt::format("connection to {} failed: timeout expired", PostgresDataSource(config_))));
      }
      const auto slice = std::min<std::chrono::steady_clock::duration>(left, kPollSlice);
      const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      const int n = ::poll(&p, 1, wait_ms);
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    status = PQconnectPoll(pg.get());
  }
  PQsetNoticeReceiver(pg.get(), &IgnoreNotice, nullptr);
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(pg.release(), cache_size_));
}

}  // namespace sqldb::internal
