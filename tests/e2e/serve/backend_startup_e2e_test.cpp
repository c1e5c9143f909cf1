// The backends' discovery at start, through the built executable: strict
// start-up (the default) ends at the first backend that does not answer, in
// the order the backends are stored; tolerant start-up serves without it,
// refuses its logins with temporarily_unavailable, and takes it up once it
// answers, without a restart. Discoveries run concurrently.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve_harness.hpp"
#include "uuid/uuid.hpp"

namespace serve_e2e {
namespace {

constexpr auto kComeBackDeadline = std::chrono::seconds(30);

// The Location of an error redirect for the client's state "xyz".
std::string UnavailableRedirect() {
  return std::string(kRedirect) +
         "?error=temporarily_unavailable&error_description=The+service+is+temporarily+unavailable.&state=xyz";
}

class BackendStartupTest : public ServeTest {
 protected:
  // "corp" at a port nothing listens on (yet), "other" the healthy upstream.
  void ProvisionWithDeadCorp() {
    dead_port_ = FreePort();
    ASSERT_GT(dead_port_, 0);
    ASSERT_NO_FATAL_FAILURE(Migrate());
    ASSERT_NO_FATAL_FAILURE(AddBackend("other", upstream_.URL(), kBackendClientID));
    ASSERT_NO_FATAL_FAILURE(AddBackend(kBackend, DeadURL(), kBackendClientID));
    ASSERT_NO_FATAL_FAILURE(AddApp(kClientID, kRedirect));
  }
  [[nodiscard]] std::string DeadURL() const { return "http://127.0.0.1:" + std::to_string(dead_port_); }

  int dead_port_ = -1;
};

TEST_F(BackendStartupTest, TolerantStartServesWithoutTheDeadBackendAndTakesItUpWhenItAnswers) {
  ASSERT_NO_FATAL_FAILURE(ProvisionWithDeadCorp());
  env_["BACKENDS_STARTUP"] = "tolerant";
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_TRUE(WaitForOutput("Backend corp unavailable, retrying in 1s: failed to init relying party provider: Get \"" +
                            DeadURL() + "/.well-known/openid-configuration\": "))
      << ServeOut();

  auto refused = Get("/authorize?" + AuthorizeQuery());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 302);
  EXPECT_EQ(refused->header.Get("Location"), UnavailableRedirect());
  // The healthy backend serves meanwhile.
  auto healthy = Get("/authorize?" + AuthorizeQuery("st", "other"));
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->code, 302);
  EXPECT_TRUE(healthy->header.Get("Location").starts_with(upstream_.URL("/auth") + "?"))
      << healthy->header.Get("Location");
  auto ready = Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->code, 200);
  EXPECT_EQ(ready->body, R"({"status":"ok","unavailable":["corp"]})");

  // The backend comes up on the port it was registered with.
  fakes::HttpServer late(static_cast<std::uint16_t>(dead_port_));
  late.Set("/.well-known/openid-configuration", fakes::Answer::Json(UpstreamDiscovery(late)));
  std::string location;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Get("/authorize?" + AuthorizeQuery());
        location = r ? r->header.Get("Location") : "";
        return location.starts_with(late.URL("/auth") + "?");
      },
      kComeBackDeadline))
      << location << "\n"
      << ServeOut();
  EXPECT_NE(ServeOut().find("Backend corp available"), std::string::npos);
  ready = Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, R"({"status":"ok","unavailable":[]})");
}

// With the completed login the error redirect names this provider too.
TEST_F(BackendStartupTest, TolerantCompletedLoginRefusesWithTheIssuer) {
  ASSERT_NO_FATAL_FAILURE(ProvisionWithDeadCorp());
  env_["BACKENDS_STARTUP"] = "tolerant";
  env_["HEARTHBRAIDGATE_LOGIN_COMPLETE"] = "true";
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // Any challenge of the right form: the login never gets that far.
  auto refused = Get("/authorize?" + AuthorizeQuery() +
                     "&nonce=n&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 302);
  EXPECT_EQ(refused->header.Get("Location"),
            std::string(kRedirect) +
                "?error=temporarily_unavailable&error_description=The+service+is+"
                "temporarily+unavailable.&iss=http%3A%2F%2Flocalhost%3A5000&state=xyz");
  auto ready = Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->code, 200);
  EXPECT_EQ(ready->body, R"({"status":"ok","unavailable":["corp"]})");
}

TEST_F(BackendStartupTest, StrictStartEndsWithTheFirstFailingBackendInStoredOrder) {
  ASSERT_NO_FATAL_FAILURE(ProvisionWithDeadCorp());
  // A second dead backend after the first: the message is the first one's
  // whichever answers first.
  const std::string second = "http://127.0.0.1:" + std::to_string(FreePort());
  ASSERT_NO_FATAL_FAILURE(AddBackend("zeta", second, kBackendClientID));
  env_["SERVER_PORT"] = std::to_string(FreePort());
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  const std::string prefix = "failed to init backend client: failed to init relying party provider: Get \"" +
                             DeadURL() + "/.well-known/openid-configuration\": Couldn't connect to server";
  EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.out.find("Server listening"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("unavailable"), std::string::npos) << run.out;
}

struct IssuerCase {
  const char* name;
  const char* issuer;
  const char* discovery_url;  // one "/" of the issuer's end gives way to the path
};

void PrintTo(const IssuerCase& c, std::ostream* os) { *os << c.name; }

class UnusableIssuerTest : public ServeTest, public ::testing::WithParamInterface<IssuerCase> {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Migrate());
    ASSERT_NO_FATAL_FAILURE(AddBackend("other", upstream_.URL(), kBackendClientID));
    ASSERT_NO_FATAL_FAILURE(AddBackend(kBackend, GetParam().issuer, kBackendClientID));
    ASSERT_NO_FATAL_FAILURE(AddApp(kClientID, kRedirect));
  }
};

TEST_P(UnusableIssuerTest, StrictStartFailsAsSpecified) {
  env_["SERVER_PORT"] = std::to_string(FreePort());
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("failed to init backend client: failed to init relying party provider: Get \"" +
                                  std::string(GetParam().discovery_url) + "\": "))
      << run.err;
  EXPECT_EQ(run.out.find("Server listening"), std::string::npos) << run.out;
}

TEST_P(UnusableIssuerTest, TolerantStartNamesItAndRefusesItsLogins) {
  env_["BACKENDS_STARTUP"] = "tolerant";
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_TRUE(WaitForOutput("Backend corp unavailable, retrying in 1s: failed to init relying party provider: "))
      << ServeOut();
  auto refused = Get("/authorize?" + AuthorizeQuery());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 302);
  EXPECT_EQ(refused->header.Get("Location"), UnavailableRedirect());
  auto ready = Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->code, 200);
  EXPECT_EQ(ready->body, R"({"status":"ok","unavailable":["corp"]})");
}

INSTANTIATE_TEST_SUITE_P(Issuers, UnusableIssuerTest,
                         ::testing::Values(IssuerCase{"Empty", "", "/.well-known/openid-configuration"},
                                           IssuerCase{"NoHost", "http://", "http://.well-known/openid-configuration"}),
                         [](const auto& info) { return std::string(info.param.name); });

// 200 backends whose discovery each takes 50 ms: one after another that
// would be 10 s; concurrently well under the generous bound.
TEST_F(ServeTest, BackendsAreDiscoveredConcurrently) {
  constexpr int kBackends = 200;
  ASSERT_NO_FATAL_FAILURE(Migrate());
  {
    Database db(db_file_);
    std::string sql = "INSERT INTO backend VALUES ";
    for (int i = 0; i < kBackends; ++i) {
      const std::string issuer = upstream_.URL("/b" + std::to_string(i));
      auto document =
          fakes::Answer::Json("{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + issuer + "/auth\"}");
      document.delay = std::chrono::milliseconds(50);
      upstream_.Set("/b" + std::to_string(i) + "/.well-known/openid-configuration", document);
      auto id = uuid::NewRandom();
      ASSERT_TRUE(id);
      if (i > 0) sql += ",";
      sql += "('" + id->String() + "','b" + std::to_string(i) + "','" + issuer + "','cid','secret','')";
    }
    ASSERT_EQ(db.Exec(sql), std::nullopt);
  }
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const auto took = Clock::now() - started;
  EXPECT_NE(ServeOut().find("Initialized 200 auth backends"), std::string::npos) << ServeOut();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(upstream_.Requests().size(), static_cast<std::size_t>(kBackends));
}

}  // namespace
}  // namespace serve_e2e
