/*
 * Exercises OIDCClient against a fake HTTP server that plays the backend. Each test first sets the
 * answer for the discovery path, then builds a client, which fetches that document at once, and
 * finally checks the authorisation URL, the error text or the captured log. The answer must be in
 * place before New runs, since discovery happens inside it. LoginURL is not called here; the URL
 * checks go through AuthorizationEndpoint.
 */
#include "internal/client/oidc_client.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "fakes/http_server.hpp"
#include "logger/test_fakes.hpp"
#include "uuid/uuid.hpp"

namespace internal::client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds a discovery document. The issuer is a parameter of its own, so a test can announce one
// that differs from the issuer the client was configured with. The nested x_unknown member makes
// every successful discovery also show that unknown fields are tolerated.
std::string Document(const std::string& issuer, const std::string& authorization_endpoint) {
  return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + authorization_endpoint +
         R"(","token_endpoint":")" + issuer + R"(/token","jwks_uri":")" + issuer +
         R"(/keys","x_unknown":{"deep":[1,2]}})";
}

// The state of an authorisation URL: the text after the last "state=".
std::string StateOf(const std::string& url) {
  // Relies on state being the last parameter: anything after it would be returned too. A URL
  // ending in "&state=abc" gives "abc", and one without a state gives an empty string.
  const auto pos = url.rfind("state=");
  return pos == std::string::npos ? std::string() : url.substr(pos + 6);
}

// The capturing base class matters even for tests that never read the log, because OIDCClient::New
// builds its log bridge over the process logger, which must be initialised by then.
class OIDCClientTest : public logger::testing::CapturingLoggerTest {
 protected:
  Backend MakeBackend(std::string issuer, std::string client_id = "hbg-client",
                      std::string redirect_uri = "http://localhost:5000/callback") {
    return Backend{.ID = *uuid::NewRandom(),
                   .Name = "upstream",
                   .Config = {.Issuer = std::move(issuer),
                              .ClientID = std::move(client_id),
                              .ClientSecret = "s3cr3t",
                              .RedirectURI = std::move(redirect_uri)}};
  }

  // Hides the static New behind defaults, so that a test names only the backend and, where it
  // matters, the discovery timeout. The fetcher stays null, so requests really go over HTTP to the
  // fake server.
  errors::Result<std::unique_ptr<OIDCClient>> New(const Backend& backend,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    OIDCClient::Options options;
    options.discovery_timeout = timeout;
    return OIDCClient::New(context::Context::Background(), backend, logger::L, options);
  }

  fakes::HttpServer upstream_;
};

// The expected URL is put together by hand to fix parameter order and encoding; the random state
// is cut out of the result and checked separately as a v4 UUID.
TEST_F(OIDCClientTest, DiscoversAndBuildsAuthorizationURL) {
  upstream_.Set("/.well-known/openid-configuration",
                fakes::Answer::Json(Document(upstream_.URL(), upstream_.URL("/auth"))));
  const Backend backend = MakeBackend(upstream_.URL());
  auto client = New(backend);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->GetBackend(), backend);

  auto url = (*client)->AuthorizationEndpoint();
  ASSERT_TRUE(url) << url.error().Text();
  const std::string state = StateOf(*url);
  EXPECT_EQ(*url, upstream_.URL("/auth") +
                      "?client_id=hbg-client&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fcallback"
                      "&response_type=code&state=" +
                      state);
  auto parsed = uuid::Parse(state);
  ASSERT_TRUE(parsed) << state;
  EXPECT_EQ(parsed->Version(), 4);
  EXPECT_EQ(parsed->String(), state);  // canonical lower-case text

  // One request in total: New fetched the document, and building the URL contacted nobody.
  ASSERT_EQ(upstream_.Requests().size(), 1U);
  EXPECT_EQ(upstream_.Requests()[0].target, "/.well-known/openid-configuration");
}

// Cutting the state off the end of both URLs leaves prefixes that must be equal, so nothing else
// varies from call to call.
TEST_F(OIDCClientTest, TwoURLsDifferOnlyInState) {
  upstream_.Set("/.well-known/openid-configuration",
                fakes::Answer::Json(Document(upstream_.URL(), upstream_.URL("/auth"))));
  auto client = New(MakeBackend(upstream_.URL()));
  ASSERT_TRUE(client) << client.error().Text();
  const std::string a = *(*client)->AuthorizationEndpoint();
  const std::string b = *(*client)->AuthorizationEndpoint();
  EXPECT_NE(StateOf(a), StateOf(b));
  EXPECT_EQ(a.substr(0, a.size() - StateOf(a).size()), b.substr(0, b.size() - StateOf(b).size()));
}

TEST_F(OIDCClientTest, URLShapes) {
  struct Case {
    std::string_view name;
    std::string endpoint_suffix;  // appended to the upstream URL
    std::string client_id;
    std::string redirect_uri;
    std::string want_after_endpoint;  // before the state value
  };
  // An endpoint that already has a query is continued with & instead of a second ?, an empty
  // redirect_uri is left out entirely, and form encoding turns "a b&c" into a+b%26c.
  const Case cases[] = {
      {"plain", "/auth", "abc", "", "?client_id=abc&response_type=code&state="},
      {"existing query", "/auth?tenant=x", "abc", "", "&client_id=abc&response_type=code&state="},
      {"form encoding", "/auth", "a b&c", "https://rp/cb?x=1",
       "?client_id=a+b%26c&redirect_uri=https%3A%2F%2Frp%2Fcb%3Fx%3D1&response_type=code&state="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HttpServer upstream;
    upstream.Set("/.well-known/openid-configuration",
                 fakes::Answer::Json(Document(upstream.URL(), upstream.URL(c.endpoint_suffix))));
    auto client = New(MakeBackend(upstream.URL(), c.client_id, c.redirect_uri));
    ASSERT_TRUE(client) << client.error().Text();
    const std::string url = *(*client)->AuthorizationEndpoint();
    EXPECT_EQ(url, upstream.URL(c.endpoint_suffix) + c.want_after_endpoint + StateOf(url));
    // The comparison above takes the state from the URL itself and so would accept any state, even
    // an empty one; the length check closes that gap.
    EXPECT_EQ(StateOf(url).size(), uuid::UUID::kTextSize);
  }
}

TEST_F(OIDCClientTest, TrailingSlashIssuerMustMatchExactly) {
  // Discovered without the slash; accepted only when the document keeps it.
  upstream_.Set("/.well-known/openid-configuration",
                fakes::Answer::Json(Document(upstream_.URL("/"), upstream_.URL("/auth"))));
  auto with_slash = New(MakeBackend(upstream_.URL("/")));
  EXPECT_TRUE(with_slash) << with_slash.error().Text();

  auto without_slash = New(MakeBackend(upstream_.URL()));
  ASSERT_FALSE(without_slash);
  EXPECT_EQ(without_slash.error().Text(), "failed to init relying party provider: issuer does not match");
  // Both issuers lead to the same target, so the trailing slash is dropped before the well-known
  // path is appended and no double slash is requested.
  for (const auto& request : upstream_.Requests()) EXPECT_EQ(request.target, "/.well-known/openid-configuration");
}

TEST_F(OIDCClientTest, DiscoveryFailuresAreWrapped) {
  struct Case {
    std::string_view name;
    fakes::Answer answer;
    std::string want;
  };
  // A plain error answer is reported with its status and body, whereas a JSON body with an "error"
  // member is read as an OAuth error and its status does not appear in the text.
  const Case cases[] = {
      {"404 text", fakes::Answer::Text(404, "Not Found", "nothing here"),
       "failed to init relying party provider: http status not ok: 404 Not Found nothing here"},
      {"400 oauth error", fakes::Answer::Json(R"({"error":"invalid_request"})", 400, "Bad Request"),
       "failed to init relying party provider: ErrorType=invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.Set("/.well-known/openid-configuration", c.answer);
    auto client = New(MakeBackend(upstream_.URL()));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.want);
  }
}

// The server accepts the request but never answers, so only the timeout can end discovery. The 200
// ms keep the test from waiting for the 30 second default.
TEST_F(OIDCClientTest, SilentUpstreamTimesOut) {
  upstream_.Set("/.well-known/openid-configuration", fakes::Answer::NeverAnswer());
  auto client = New(MakeBackend(upstream_.URL()), 200ms);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().Text(), StartsWith("failed to init relying party provider: Get \"" + upstream_.URL()));
}

TEST_F(OIDCClientTest, DiscoveryIsLoggedThroughTheBridgeWithoutTheSecret) {
  upstream_.Set("/.well-known/openid-configuration",
                fakes::Answer::Json(Document(upstream_.URL(), upstream_.URL("/auth"))));
  auto client = New(MakeBackend(upstream_.URL()));
  ASSERT_TRUE(client) << client.error().Text();
  // The first two expectations prove that the discovered configuration reached the log; without
  // them the check for the missing secret would also pass on empty output.
  const std::string out = out_->Text();
  EXPECT_THAT(out, HasSubstr("discover\t{\"rp\": {\"function\": \"NewRelyingParty\"}, \"config\": {"));
  EXPECT_THAT(out, HasSubstr(upstream_.URL("/auth")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace internal::client
