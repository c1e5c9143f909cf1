// The built executable on PostgreSQL: the administration commands, `serve`,
// two instances on one database, and the faults an operator meets (wrong
// password, unreachable server, TLS refused, no schema, a server restart).
// The database is a fresh one of the tests' throw-away cluster per test.

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/serve/serve_harness.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace serve_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const context::Context kCtx = context::Context::Background();

class PostgresE2eTest : public ServeTest {
 public:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    HBG_REQUIRE_POSTGRES(server);
    server_ = server;
    // The harness copies the SQLite set alone; PostgreSQL's is beside it.
    fs::copy(SourceDir() / "migrations" / "postgres", work_ / "migrations" / "postgres");
    auto pg = server->CreateDatabase();
    ASSERT_TRUE(pg) << pg.error().Text();
    pg_ = *pg;
    env_.erase("STORAGE_PATH");
    env_["STORAGE_TYPE"] = "postgres";
    env_["STORAGE_HOST"] = pg_.host;
    env_["STORAGE_PORT"] = std::to_string(pg_.port);
    env_["STORAGE_DATABASE"] = pg_.dbname;
    env_["STORAGE_USER"] = pg_.user;
    env_["STORAGE_PASSWORD"] = pg_.password;
    auto db = sqldb::OpenPostgres(pg_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }

  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    auto scanned = db_->QueryRow(kCtx, sql).Scan(n);
    EXPECT_TRUE(scanned) << sql << ": " << (scanned ? "" : scanned.error().Text());
    return n;
  }

  std::string PgBackendID() {
    std::string id;
    EXPECT_TRUE(db_->QueryRow(kCtx, "SELECT id FROM backend WHERE name = 'corp'").Scan(id));
    return id;
  }

  // Starts one more `serve` on its own free port; returns the port.
  int StartInstance(const std::string& tag) {
    const int port = FreePort();
    env_["SERVER_PORT"] = std::to_string(port);
    const pid_t pid = Spawn({"serve"}, tag);
    EXPECT_GT(pid, 0);
    const bool up = WaitUntil([&] { return Accepting(port); }, kStartDeadline);
    EXPECT_TRUE(up) << tag << " did not start: " << Output(tag, &e2e::Process::Err);
    return port;
  }

  std::optional<RawResponse> GetAt(int port, const std::string& target) {
    RawConn c = RawConn::TCP(port);
    if (!c.ok() || !c.Send(Request("GET", target))) return std::nullopt;
    return c.ReadResponse(false);
  }

  sqldb::testing::PostgresServer* server_ = nullptr;
  sqldb::PostgresConfig pg_;
  std::shared_ptr<sqldb::DB> db_;
};

TEST_F(PostgresE2eTest, MigrateThenBackendAndAppCommands) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations WHERE version = 4 AND NOT dirty"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM migrations"), 11);

  Outcome shown = Exec({"backend", "show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("corp"));
  EXPECT_THAT(shown.out, Not(HasSubstr("backend-secret")));
  shown = Exec({"app", "show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr(kClientID));
  EXPECT_THAT(shown.out, Not(HasSubstr("app-secret")));

  const std::string id = PgBackendID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Exec({"backend", "remove", id}).status, 0);
  EXPECT_EQ(Exec({"app", "remove", kClientID}).status, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM backend"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM client"), 0);

  // A second migrate has nothing to do, as on SQLite.
  const Outcome again = Exec({"db", "migrate"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Failed to run migrations: no change\n");
}

// Names and values are stored exactly or refused clearly; none of them can
// change a statement.
TEST_F(PostgresE2eTest, AwkwardTextIsStoredExactlyOrRefused) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  const std::string quoted = "o'hara\"; DROP TABLE backend; --";
  Outcome added = Exec({"backend", "add", "--name", quoted, "--issuer", "https://idp.example/'x'", "--client-id",
                        "c'id", "--client-secret", "s"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string name;
  ASSERT_TRUE(db_->QueryRow(kCtx, "SELECT name FROM backend").Scan(name));
  EXPECT_EQ(name, quoted);

  added = Exec({"app", "add", "--name", "caf\xc3\xa9 'app'", "--client-id", "app'1", "--client-secret", "s",
                "--redirect-uri", "https://a.example/cb?x='1'"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string app_name;
  ASSERT_TRUE(db_->QueryRow(kCtx, "SELECT name FROM client WHERE id = $1", "app'1").Scan(app_name));
  EXPECT_EQ(app_name, "caf\xc3\xa9 'app'");

  // Text that is not UTF-8 cannot be stored in a UTF-8 database: refused
  // with the server's reason, nothing written.
  const Outcome bad = Exec({"app", "add", "--name", "bad\xff", "--client-id", "app-2", "--client-secret", "s",
                            "--redirect-uri", "https://a.example/cb"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Failed to add new app to storage: "));
  EXPECT_EQ(Count("SELECT count(*) FROM client WHERE id = 'app-2'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM backend"), 1);
}

TEST_F(PostgresE2eTest, ServeAnswersAuthorizeAndStoresTheRequest) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const auto answer = Get("/authorize?" + AuthorizeQuery());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 302) << answer->body;
  EXPECT_EQ(Count("SELECT count(*) FROM auth_request_2 WHERE state = 'xyz' AND backend_id = '" + PgBackendID() + "'"),
            1);
  EXPECT_THAT(ServeOut(), HasSubstr("Initialized storage backend \"postgres\""));
}

// Two instances on one database: authorisation requests spread over both,
// every one answered and every row complete.
TEST_F(PostgresE2eTest, TwoInstancesServeOneDatabase) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  const int a = StartInstance("serve-a");
  const int b = StartInstance("serve-b");
  ASSERT_FALSE(HasFailure());

  constexpr int kFlows = 64;
  std::vector<std::future<int>> flows;
  for (int i = 0; i < kFlows; ++i) {
    flows.push_back(std::async(std::launch::async, [&, i] {
      const auto answer = GetAt(i % 2 == 0 ? a : b, "/authorize?" + AuthorizeQuery("s" + std::to_string(i)));
      return answer ? answer->code : -1;
    }));
  }
  for (auto& flow : flows) EXPECT_EQ(flow.get(), 302);
  EXPECT_EQ(Count("SELECT count(*) FROM auth_request_2"), kFlows);
  EXPECT_EQ(Count("SELECT count(DISTINCT state) FROM auth_request_2 WHERE client_id = 'webapp' AND "
                  "redirect_uri = 'https://app.example/cb' AND length(scopes) > 0 AND response_type = 'code' AND "
                  "creation_time IS NOT NULL"),
            kFlows);
}

// Two `db migrate` at once: the advisory lock lets one migrate; the other
// finds nothing left to do. The schema ends clean at the last version.
TEST_F(PostgresE2eTest, TwoMigrationsAtOnceMigrateOnce) {
  const pid_t first = Spawn({"db", "migrate"}, "m1");
  const pid_t second = Spawn({"db", "migrate"}, "m2");
  const Outcome one = Wait(first, "m1");
  const Outcome two = Wait(second, "m2");
  std::multiset<int> statuses = {one.status, two.status};
  EXPECT_EQ(statuses, (std::multiset<int>{0, 1})) << one.err << two.err;
  const std::string loser = one.status == 0 ? two.err : one.err;
  EXPECT_EQ(loser, "Failed to run migrations: no change\n");
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations WHERE version = 4 AND NOT dirty"), 1);
}

// Several instances opening the client-application store at once create
// its tables once.
TEST_F(PostgresE2eTest, InstancesOpeningTheStoreAtOnceCreateItOnce) {
  std::vector<pid_t> shows;
  for (int i = 0; i < 4; ++i) shows.push_back(Spawn({"app", "show"}, "show" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) {
    const Outcome run = Wait(shows[i], "show" + std::to_string(i));
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM migrations"), 11);
}

struct FaultCase {
  std::string name;
  std::map<std::string, std::string> env;  // over the working configuration
  std::string want;                        // in standard error
};

class PostgresFaultTest : public PostgresE2eTest, public ::testing::WithParamInterface<FaultCase> {};

// Each command fails with a clear message, and the password is in none of
// the output.
TEST_P(PostgresFaultTest, CommandsFailClearlyWithoutThePassword) {
  const FaultCase& c = GetParam();
  for (const auto& [name, value] : c.env) env_[name] = value;
  if (c.env.contains("STORAGE_PORT") && c.env.at("STORAGE_PORT") == "tcp") {
    env_["STORAGE_HOST"] = "127.0.0.1";
    env_["STORAGE_PORT"] = std::to_string(server_->Port());
  }
  const std::string password = env_["STORAGE_PASSWORD"];
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"db", "migrate"}, {"backend", "show"}, {"app", "show"}, {"serve"}}) {
    env_["SERVER_PORT"] = std::to_string(FreePort());
    const Outcome run = Exec(args);
    EXPECT_EQ(run.status, 1) << args[0] << ": " << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.want)) << args[0];
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(password))) << args[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PostgresFaultTest,
    ::testing::Values(
        FaultCase{"WrongPassword", {{"STORAGE_PASSWORD", "Wr0ng-Pa55word-x9"}}, "password authentication failed"},
        FaultCase{"UnreachableHost",
                  {{"STORAGE_HOST", "127.0.0.1"}, {"STORAGE_PORT", "1"}, {"STORAGE_PASSWORD", "Unre4chable-Pw"}},
                  "Connection refused"},
        FaultCase{"TLSRequiredButUnavailable",
                  {{"STORAGE_PORT", "tcp"}, {"STORAGE_SSL_MODE", "require"}},
                  "server does not support SSL"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(PostgresE2eTest, UnknownSSLModeIsRefusedWhenLoading) {
  env_["STORAGE_SSL_MODE"] = "verify";
  const Outcome run = Exec({"backend", "show"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("storage.ssl.mode: invalid ssl mode \"verify\": want one of disable, allow, prefer, "
                                 "require, verify-ca, verify-full"));
}

TEST_F(PostgresE2eTest, ServeWithoutTheSchemaFailsAtTheBackends) {
  env_["SERVER_PORT"] = std::to_string(FreePort());
  const Outcome run = Exec({"serve"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("failed to get backend configs from the DB: "));
  EXPECT_THAT(run.err, HasSubstr("relation \"backend\" does not exist"));
}

TEST_F(PostgresE2eTest, DestroyRefusesAndTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  const Outcome run = Exec({"db", "destroy"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("drop it with PostgreSQL's own tools"));
  EXPECT_EQ(Count("SELECT count(*) FROM backend"), 1);
}

// psql gets the connection through libpq's environment: the password only
// as PGPASSWORD, never as an argument.
TEST_F(PostgresE2eTest, ConnectStartsPsqlWithThePasswordInItsEnvironmentOnly) {
  const fs::path bin = work_ / "bin";
  fs::create_directory(bin);
  fs::copy_file(HBG_FAKE_SHELL, bin / "psql");
  env_["PATH"] = bin.string();
  env_["STORAGE_SSL_MODE"] = "verify-full";
  env_["STORAGE_SSL_CA_FILE"] = "/etc/ssl/ca.pem";
  const Outcome run = Exec({"db", "connect"});
  EXPECT_EQ(run.status, 7) << run.err;
  const std::string record = ReadFile(bin / "record");
  std::vector<std::string> args;
  std::set<std::string> env;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg ")) args.push_back(line.substr(4));
    if (line.starts_with("env ")) env.insert(line.substr(4));
  }
  EXPECT_EQ(args, std::vector<std::string>{(bin / "psql").string()});
  EXPECT_TRUE(env.contains("PGPASSWORD=" + pg_.password));
  EXPECT_TRUE(env.contains("PGHOST=" + pg_.host));
  EXPECT_TRUE(env.contains("PGPORT=" + std::to_string(pg_.port)));
  EXPECT_TRUE(env.contains("PGDATABASE=" + pg_.dbname));
  EXPECT_TRUE(env.contains("PGUSER=" + pg_.user));
  EXPECT_TRUE(env.contains("PGSSLMODE=verify-full"));
  EXPECT_TRUE(env.contains("PGSSLROOTCERT=/etc/ssl/ca.pem"));
  for (const auto& entry : env) {
    EXPECT_FALSE(entry.starts_with("STORAGE_") || entry.starts_with("HEARTHBRAIDGATE_")) << entry;
  }
}

// The server goes away in the middle of a run and comes back: requests
// while it is down fail (none answered as a success without its row), and
// the next ones succeed once it is back, on fresh connections.
TEST_F(PostgresE2eTest, ServerRestartedMidRun) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  auto answer = Get("/authorize?" + AuthorizeQuery("before"));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->code, 302);

  ASSERT_TRUE(server_->Stop());
  answer = Get("/authorize?" + AuthorizeQuery("during"));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->code, 302);
  ASSERT_TRUE(server_->Start());

  int ok = 0;
  for (int i = 0; i < 20 && ok < 3; ++i) {
    answer = Get("/authorize?" + AuthorizeQuery("after" + std::to_string(i)));
    if (answer && answer->code == 302) ++ok;
  }
  EXPECT_EQ(ok, 3);
  auto db = sqldb::OpenPostgres(pg_);
  ASSERT_TRUE(db);
  std::int64_t during = -1;
  ASSERT_TRUE((*db)->QueryRow(kCtx, "SELECT count(*) FROM auth_request_2 WHERE state = 'during'").Scan(during));
  EXPECT_EQ(during, 0);
  std::int64_t after = -1;
  ASSERT_TRUE((*db)->QueryRow(kCtx, "SELECT count(*) FROM auth_request_2 WHERE state LIKE 'after%'").Scan(after));
  EXPECT_GE(after, 3);
  EXPECT_TRUE(ServeRunning());
}

}  // namespace
}  // namespace serve_e2e
