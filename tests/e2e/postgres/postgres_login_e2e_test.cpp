// The completed login (login.complete) with two instances on one PostgreSQL
// database behind one issuer, as behind a load balancer: a login started at
// one instance is finished at the other, which also exchanges the code; the
// first one then answers for the token the second one issued.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/serve/login_harness.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace serve_e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kBasicApp[] = "Authorization: Basic d2ViYXBwOmFwcC1zZWNyZXQ=";  // webapp:app-secret

class PostgresLoginTest : public LoginTest {
 public:
  // LoginTest's set-up with the storage settings of a fresh PostgreSQL
  // database in place of the SQLite file.
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    HBG_REQUIRE_POSTGRES(server);
    auto pg = server->CreateDatabase();
    ASSERT_TRUE(pg) << pg.error().Text();
    pg_ = *pg;
    fs::copy(SourceDir() / "migrations" / "postgres", work_ / "migrations" / "postgres");
    env_.erase("STORAGE_PATH");
    env_["STORAGE_TYPE"] = "postgres";
    env_["STORAGE_HOST"] = pg_.host;
    env_["STORAGE_PORT"] = std::to_string(pg_.port);
    env_["STORAGE_DATABASE"] = pg_.dbname;
    env_["STORAGE_USER"] = pg_.user;
    env_["STORAGE_PASSWORD"] = pg_.password;

    port_ = FreePort();
    ASSERT_GT(port_, 0);
    issuer_ = "http://127.0.0.1:" + std::to_string(port_);
    env_["SERVER_PORT"] = std::to_string(port_);
    env_["HEARTHBRAIDGATE_ISSUER"] = issuer_;
    env_["HEARTHBRAIDGATE_LOGIN_COMPLETE"] = "true";
    fakes::OIDCBackendOptions options;
    options.client_id = kBackendClientID;
    options.client_secret = "backend-secret";
    options.redirect_uri = issuer_ + "/callback";
    backend_ = std::make_unique<fakes::OIDCBackend>(options);
    ASSERT_NO_FATAL_FAILURE(Migrate());
    ASSERT_NO_FATAL_FAILURE(AddBackend(kBackend, backend_->Issuer(), kBackendClientID));
    ASSERT_NO_FATAL_FAILURE(AddApp(kClientID, kRedirect));
  }

  // Starts the second instance: same issuer and settings, its own port.
  void StartSecond() {
    second_port_ = FreePort();
    ASSERT_GT(second_port_, 0);
    env_["SERVER_PORT"] = std::to_string(second_port_);
    ASSERT_GT(Spawn({"serve"}, "serve-b"), 0);
    ASSERT_TRUE(WaitUntil([&] { return Accepting(second_port_); }, kStartDeadline))
        << Output("serve-b", &e2e::Process::Err);
    env_["SERVER_PORT"] = std::to_string(port_);
  }

  std::string One(const std::string& sql) {
    auto db = sqldb::OpenPostgres(pg_);
    EXPECT_TRUE(db);
    std::string value;
    if (db) {
      EXPECT_TRUE((*db)->QueryRow(context::Context::Background(), sql).Scan(value)) << sql;
    }
    return value;
  }

  sqldb::PostgresConfig pg_;
  int second_port_ = -1;
};

TEST_F(PostgresLoginTest, LoginStartedAtOneInstanceIsFinishedAtTheOther) {
  fakes::OIDCUser alice;
  alice.sub = "alice";
  alice.email = "alice@example.org";
  alice.email_verified = true;
  backend_->SetUser(alice);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(StartSecond());
  const int first_port = port_;

  // At the first instance: /authorize, then the browser at the backend.
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  ASSERT_EQ(authorize->code, 302) << authorize->raw;
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);

  // At the second: /callback, with the flow cookie the first one set.
  port_ = second_port_;
  auto done = Callback(*back, browser_.Header());
  ASSERT_TRUE(done);
  ASSERT_EQ(done->code, 302) << done->raw << Output("serve-b", &e2e::Process::Out);
  const http::Values answer = QueryOf(done->header.Get("Location"));
  EXPECT_EQ(answer.Get("state"), "client-state");
  EXPECT_EQ(answer.Get("iss"), issuer_);
  const std::string code = answer.Get("code");
  ASSERT_EQ(code.size(), 43u);
  EXPECT_EQ(One("SELECT CAST(status AS TEXT) FROM login_request"), "2");

  // The token exchange at the second as well.
  auto tokens = Send("POST", "/oauth/token", {kBasicApp, "Content-Type: application/x-www-form-urlencoded"},
                     "grant_type=authorization_code&code=" + code +
                         "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&code_verifier=" + kVerifier);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->code, 200) << tokens->raw;
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(tokens->body, ec);
  ASSERT_FALSE(ec);
  const std::string access = std::string(parsed.as_object().at("access_token").as_string());
  ASSERT_FALSE(access.empty());

  // The first instance knows the token the second one issued, and both
  // publish the same signing key.
  port_ = first_port;
  auto info = Get("/userinfo", {"Authorization: Bearer " + access});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 200) << info->raw;
  EXPECT_THAT(info->body, HasSubstr(R"("backend":"corp")"));  // scope openid: the subject and the backend
  auto keys_a = Get("/keys");
  port_ = second_port_;
  auto keys_b = Get("/keys");
  ASSERT_TRUE(keys_a && keys_b);
  EXPECT_EQ(keys_a->body, keys_b->body);
  EXPECT_EQ(One("SELECT CAST(count(*) AS TEXT) FROM login_signing_key WHERE retired_at IS NULL"), "1");
}

// The database server stopped while serving: every token-path endpoint
// says it cannot answer now (503 temporarily_unavailable, Retry-After),
// never that the client's secret or its token is wrong, and logs the cause
// at error level; once the server is back the same code buys its tokens.
TEST_F(PostgresLoginTest, WithTheDatabaseStoppedTheTokenPathIsUnavailableNotARefusal) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto exchange = [&](const std::string& code) {
    return Send("POST", "/oauth/token", {kBasicApp, "Content-Type: application/x-www-form-urlencoded"},
                "grant_type=authorization_code&code=" + code +
                    "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&code_verifier=" + kVerifier);
  };
  const auto code_of = [&] {
    browser_.Clear();  // a fresh browser each time: no session that would answer at /authorize
    auto done = SignIn();
    EXPECT_TRUE(done);
    return done ? QueryOf(done->header.Get("Location")).Get("code") : std::string();
  };
  auto tokens = exchange(code_of());
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->code, 200) << tokens->raw;
  const std::string access = std::string(boost::json::parse(tokens->body).as_object().at("access_token").as_string());
  const std::string code = code_of();
  ASSERT_EQ(code.size(), 43u);

  HBG_REQUIRE_POSTGRES(server);
  ASSERT_TRUE(server->Stop());
  struct Call {
    const char* name;
    std::optional<RawResponse> answer;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  Call calls[] = {
      {"token", exchange(code)},
      {"userinfo", Get("/userinfo", {"Authorization: Bearer " + access})},
      {"introspection", Send("POST", "/oauth/introspect", {kBasicApp, form}, "token=" + access)},
      {"revocation", Send("POST", "/revoke", {kBasicApp, form}, "token_type_hint=access_token&token=" + access)},
  };
  const auto restarted = server->Start();
  ASSERT_TRUE(restarted) << restarted.error().Text();
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    ASSERT_TRUE(call.answer);
    EXPECT_EQ(call.answer->code, 503) << call.answer->raw;
    EXPECT_THAT(call.answer->body, HasSubstr(R"("error":"temporarily_unavailable")"));
    EXPECT_EQ(call.answer->header.Get("Retry-After"), "5");
    EXPECT_EQ(call.answer->header.Get("WWW-Authenticate"), "");
    for (const char* refusal : {"invalid_client", "invalid_token", "invalid_grant", R"("active":false)"}) {
      EXPECT_THAT(call.answer->body, ::testing::Not(HasSubstr(refusal)));
    }
  }
  ASSERT_TRUE(WaitForOutput("storage failure"));
  const LogEntry failure = LogEntryWith("storage failure");
  EXPECT_NE(failure.line.find("ERROR"), std::string::npos) << failure.line;

  // Back: nothing was spent or revoked by the failures.
  auto again = exchange(code);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 200) << again->raw;
  auto info = Get("/userinfo", {"Authorization: Bearer " + access});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 200) << info->raw;
}

}  // namespace
}  // namespace serve_e2e
