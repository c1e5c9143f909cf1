#pragma once

// A throw-away PostgreSQL cluster for tests: started on first use, stopped
// when the process exits (also after failed tests).
//
//   TEST(Store, Works) {
//     HBG_REQUIRE_POSTGRES(server);
//     auto config = server->CreateDatabase();   // a fresh empty database
//     ASSERT_TRUE(config.has_value());
//     auto db = sqldb::OpenPostgres(*config);
//     ...
//   }
//
// The cluster lives in a fresh temporary directory and is run by pg_ctl
// from /usr/lib/postgresql/15/bin (or the directory named by the environment
// variable HBG_PG_BINDIR). Its data directory is a copy of one that initdb
// made once for the build ($HBG_BINARY_DIR/pg-template, which CTest's
// environment names; shared by the test processes of the build, never
// started), or made by initdb itself where there is no build directory. Run as root, the server runs as the
// unprivileged "postgres" user (PostgreSQL refuses root); clients may be any
// OS user: authentication is by password alone.
//
// Where it listens: a Unix socket in the cluster's directory (SocketDir(),
// readable by every user, so that other processes of the test, such as a
// `serve` started by an end-to-end test, can connect) and TCP on
// 127.0.0.1:Port() (a port that was free at start). Both ask for the
// superuser's password with scram-sha-256, so a wrong password is refused
// exactly as a production server refuses it. Durability is off (fsync,
// synchronous_commit, full_page_writes): the data is not meant to survive a
// crash. max_connections is 300.
//
// Thread-safety: Shared() and CreateDatabase() may be called from any
// thread; Stop, Start and Restart are for a test that owns the cluster for
// their duration (no other test of the process may use it meanwhile).

#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "sqldb/postgres.hpp"

namespace sqldb::testing {

class PostgresServer {
 public:
  // The process's cluster, started on the first call; null when the
  // PostgreSQL binaries are missing or the cluster could not start (see
  // UnavailableReason). Every later call returns the same answer.
  static PostgresServer* Shared();
  // Why Shared() returned null ("" when it did not).
  static const std::string& UnavailableReason();

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new empty database with a unique name, owned by the superuser; the
  // configuration reaches it over the Unix socket, with the password.
  [[nodiscard]] errors::Result<PostgresConfig> CreateDatabase();
  // The same database over 127.0.0.1:Port(), with the password.
  [[nodiscard]] PostgresConfig TcpConfig(const PostgresConfig& db) const;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] const std::string& SocketDir() const { return dir_; }
  [[nodiscard]] const std::string& SuperUser() const { return user_; }
  [[nodiscard]] const std::string& Password() const { return password_; }

  // pg_ctl stop (fast shutdown: sessions are ended), start, and both. The
  // port and the socket stay the same.
  [[nodiscard]] errors::Status Stop();
  [[nodiscard]] errors::Status Start();
  [[nodiscard]] errors::Status Restart();

 private:
  PostgresServer() = default;
  static errors::Result<PostgresServer*> Launch();
  errors::Status Init();
  errors::Status PgCtl(const std::vector<std::string>& args) const;
  void Shutdown() noexcept;

  std::string bindir_;
  std::string dir_;   // cluster root, also the socket directory
  std::string data_;  // dir_/data
  std::string user_ = "hbg_test";
  std::string password_;
  int port_ = 0;
  bool running_ = false;
};

// Whether the environment insists on PostgreSQL (CI set and non-empty).
[[nodiscard]] bool PostgresRequired();

}  // namespace sqldb::testing

// In a test body (of a file that includes <gtest/gtest.h>): declares `var`
// as the shared cluster. Without one the test is skipped (with a message on
// standard error, once per process) or, under CI, fails.
#define HBG_REQUIRE_POSTGRES(var)                                                                        \
  ::sqldb::testing::PostgresServer* var = ::sqldb::testing::PostgresServer::Shared();                    \
  if (var == nullptr) {                                                                                  \
    if (::sqldb::testing::PostgresRequired()) {                                                          \
      FAIL() << "PostgreSQL is required (CI is set) but unavailable: "                                   \
             << ::sqldb::testing::PostgresServer::UnavailableReason();                                   \
    }                                                                                                    \
    GTEST_SKIP() << "PostgreSQL unavailable: " << ::sqldb::testing::PostgresServer::UnavailableReason(); \
  }                                                                                                      \
  static_assert(true, "")
