// End-to-end checks of `serve`: the built executable against a fake upstream
// provider, on a migrated database in a temporary directory. Covers the
// discovery document, the authorisation flow and its error answers, CORS,
// the other provider routes, access logging, stopping and start-up failures.

#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/url.hpp"
#include "serve_harness.hpp"
#include "uuid/uuid.hpp"

namespace serve_e2e {
namespace {

// The tests run the server as a separate process and judge it from outside: by raw HTTP answers,
// by rows read straight from the database file and by what it prints. Settings go into env_ and
// the database is prepared before the process is spawned, since the environment is handed over at
// that moment. Tests on AuthorizeTest find a provisioned, running server; those on ServeTest start
// their own, because they change the settings, stop the server or expect start-up to fail. The two
// large tables are each walked by a single test, so their rows share one server and one database.
constexpr char kPlain[] = "text/plain; charset=utf-8";

// Counts matches that do not overlap, because the search resumes behind the last match: "aa" is
// found twice in "aaaa", not three times. `needle` must not be empty, or the position would never
// advance and the loop would not end.
long Occurrences(const std::string& text, const std::string& needle) {
  long n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Discovery

class DiscoveryTest : public ServeTest, public ::testing::WithParamInterface<const char*> {};

// Compares the whole body as text, so member order and spacing count as well as the values.
TEST_P(DiscoveryTest, DocumentByteForByte) {
  const std::string issuer = GetParam();
  // The empty parameter stands for "not configured": the variable is left alone rather than set to
  // an empty string, which the server refuses with "missing issuer".
  if (!issuer.empty()) env_["HEARTHBRAIDGATE_ISSUER"] = issuer;
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  auto r = Get("/.well-known/openid-configuration");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
  // The configured issuer is passed on with its trailing slash, so the expected document is built
  // from the setting as written, not from a trimmed form.
  EXPECT_EQ(r->body, SpecifiedDiscovery(issuer.empty() ? "http://localhost:5000" : issuer));
}

// The parameters hold characters such as ":" and "/", which GoogleTest does not accept in test
// names, so the names come from the position instead. A value added here needs a name of its own
// in the function below, since every index but 0 yields "TrailingSlash".
INSTANTIATE_TEST_SUITE_P(Issuers, DiscoveryTest, ::testing::Values("", "http://localhost:5000/"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Default" : "TrailingSlash");
                         });

// ---------------------------------------------------------------------------
// The authorisation flow

class AuthorizeTest : public ServeTest {
 protected:
  // Leaves a provisioned database and a listening server behind for each test.
  void SetUp() override {
    ServeTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before anything is started.
    if (IsSkipped()) return;
    // A fatal failure inside a helper ends the helper alone; the wrapper passes it on, so that no
    // server is started on a half-prepared database.
    ASSERT_NO_FATAL_FAILURE(Provision());
    ASSERT_NO_FATAL_FAILURE(StartServe());
    backend_id_ = BackendID();
    ASSERT_FALSE(backend_id_.empty());
  }

  // The upstream authorisation URL up to the state's value.
  std::string UpstreamPrefix() const {
    // The comparison is textual, so the order of the parameters and the escaping of the callback
    // URL are part of what is checked. The text ends in "state=", which leaves exactly the state
    // when the prefix is cut off.
    return upstream_.URL("/auth") + "?client_id=" + kBackendClientID +
           "&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fcallback&response_type=code&state=";
  }

  // The state of an upstream redirect, checked to be a fresh v4 UUID.
  std::string ExpectUpstreamRedirect(const RawResponse& r) {
    // The checks here are EXPECT and not ASSERT, because a fatal assertion cannot be used in a
    // function that returns a value. On failure the result is the empty string.
    EXPECT_EQ(r.code, 302) << r.raw;
    const std::string location = r.header.Get("Location");
    const std::string prefix = UpstreamPrefix();
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    // Without this return, a Location shorter than the prefix, such as a missing one, would make
    // substr throw std::out_of_range.
    if (!location.starts_with(prefix)) return "";
    const std::string state = location.substr(prefix.size());
    auto id = uuid::Parse(state);
    EXPECT_TRUE(id) << state;
    if (!id) return "";
    EXPECT_EQ(id->Version(), 4);
    // Printing the parsed value back must give the same text, so the state has to be in the
    // spelling that String() produces.
    EXPECT_EQ(id->String(), state);
    return state;
  }

  // Creates the connection on first use and keeps it for the rest of the test. The first call has
  // to come after SetUp has provisioned the database file.
  Database& DB() {
    if (!db_) db_ = std::make_unique<Database>(db_file_);
    return *db_;
  }

  // Read from the provisioned database in SetUp, to compare with the backend_id column of stored
  // requests.
  std::string backend_id_;
  // Null until DB() is first called.
  std::unique_ptr<Database> db_;
};

TEST_F(AuthorizeTest, HappyPathRedirectsUpstreamAndStoresOneRequest) {
  // Shows that provisioning leaves the table empty, so the single row found later must come from
  // this request.
  ASSERT_EQ(DB().Count("auth_request_2"), 0);
  auto r = Get("/authorize?" + AuthorizeQuery("st-1") + "&nonce=n-1");
  ASSERT_TRUE(r);
  const std::string state = ExpectUpstreamRedirect(*r);
  // A GET redirect carries a short page linking to the same place.
  EXPECT_NE(r->body.find("href=\"" + http::HTMLEscape(r->header.Get("Location")) + "\""), std::string::npos) << r->body;

  // The scopes are read twice: cast to text to compare the JSON, and through typeof to pin the
  // storage class, which the cast would hide.
  auto rows = DB().Query(
      "SELECT id, client_id, backend_id, CAST(scopes AS TEXT), typeof(scopes), redirect_uri, state, nonce, "
      "response_type, CAST(creation_time AS TEXT) FROM auth_request_2");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  auto id = uuid::Parse(row[0].value_or(""));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Version(), 4);
  EXPECT_EQ(id->String(), *row[0]);
  // The columns are optional values, so a NULL compares unequal to the expected text and fails the
  // check rather than passing as an empty string.
  EXPECT_EQ(row[1], kClientID);
  EXPECT_EQ(row[2], backend_id_);
  EXPECT_EQ(row[3], "[\"openid\"]");
  EXPECT_EQ(row[4], "blob");
  EXPECT_EQ(row[5], kRedirect);
  EXPECT_EQ(row[6], "st-1");  // the client's state, not the upstream one
  EXPECT_EQ(row[7], "n-1");
  EXPECT_EQ(row[8], "code");
  // The time must be in UTC with a numeric offset, and the fraction may be absent or have one to
  // nine digits: "10:20:30+00:00" and "10:20:30.5+00:00" match, "10:20:30Z" does not.
  EXPECT_TRUE(std::regex_match(row[9].value_or(""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})?\+00:00)")))
      << row[9].value_or("NULL");

  // Every flow gets a state of its own.
  auto again = Get("/authorize?" + AuthorizeQuery("st-2"));
  ASSERT_TRUE(again);
  const std::string second = ExpectUpstreamRedirect(*again);
  // The client sent st-1 and then st-2, but what must differ here are the two states the server
  // made for the upstream provider.
  EXPECT_NE(second, state);
  EXPECT_EQ(DB().Count("auth_request_2"), 2);
}

TEST_F(AuthorizeTest, PostFormAndDevHttpRedirectAreAccepted) {
  // The same parameters as in the GET requests, sent as a form body instead of a query string.
  auto posted = PostForm("/authorize", AuthorizeQuery("posted"));
  ASSERT_TRUE(posted);
  ExpectUpstreamRedirect(*posted);
  auto dev =
      Get("/authorize?client_id=webapp&redirect_uri=http%3A%2F%2Fdev.example%2Fcb&response_type=code"
          "&scope=openid+profile+custom&state=dev&connector_id=corp");
  ASSERT_TRUE(dev);
  ExpectUpstreamRedirect(*dev);
  // Sorting by state makes the row order independent of the order of insertion: "dev" comes before
  // "posted", although it was sent second.
  auto rows = DB().Query("SELECT state, CAST(scopes AS TEXT), redirect_uri FROM auth_request_2 ORDER BY state");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "dev");
  // The space-separated scope list becomes a JSON array in the order requested, and a scope
  // outside the standard set, "custom", is kept.
  EXPECT_EQ(rows[0][1], "[\"openid\",\"profile\",\"custom\"]");
  EXPECT_EQ(rows[0][2], "http://dev.example/cb");
  EXPECT_EQ(rows[1][0], "posted");
}

// An answer that must leave the database untouched.
struct ErrorCase {
  // Shown through SCOPED_TRACE when a check on this row fails.
  const char* name;
  const char* target;
  // Also decides how `expected` is read, so a 302 row must give a URL and any other row a body.
  int status;
  // The Location for 302 answers, else the exact body.
  std::string expected;
  // Rows that leave it out get neither the Content-Type check nor the X-Content-Type-Options
  // check.
  const char* content_type = nullptr;  // checked when set
};

// Has to stay above kErrorCases: objects in one source file are initialised in the order of their
// definition, and the table copies this string while it is built.
const std::string kMissingInConfig =
    "The requested redirect_uri is missing in the client configuration. If you have any questions, you may contact "
    "the administrator of the application.\n";

const ErrorCase kErrorCases[] = {
    {"no connector", "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid", 400,
     "no backend id provided", kPlain},
    {"empty connector", "/authorize?client_id=webapp&scope=openid&connector_id=", 400, "no backend id provided",
     kPlain},
    {"callback without connector", "/authorize/callback?id=1", 400, "no backend id provided", kPlain},
    {"only the prefix", "/authorizeX?client_id=webapp", 400, "no backend id provided", kPlain},
    {"malformed escape", "/authorize?client_id=webapp&connector_id=corp&state=%zz", 400, ""},
    {"unknown connector",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&scope=openid"
     "&state=xyz&connector_id=nope",
     302, "https://app.example/cb?error=server_error&error_description=unable+to+save+auth+request&state=xyz"},
    {"unknown connector, redirect URI with a query",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fq%3Fz%3D1%26a%3D2&response_type=code"
     "&scope=openid&state=s%20t&connector_id=nope",
     302, "https://app.example/q?a=2&error=server_error&error_description=unable+to+save+auth+request&state=s+t&z=1"},
    {"unknown client",
     "/authorize?client_id=stranger&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&scope=openid"
     "&state=xyz&connector_id=corp",
     400, "unable to retrieve client by id\n", kPlain},
    {"uuid-shaped client id",
     "/authorize?client_id=0b6b2a53-93f5-4c5e-9d0a-2a9d4cf50f5e&redirect_uri=https%3A%2F%2Fapp.example%2Fcb"
     "&response_type=code&scope=openid&connector_id=corp",
     400, "unable to retrieve client by id\n", kPlain},
    {"missing client id",
     "/authorize?redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&scope=openid&connector_id=corp", 400,
     "auth request is missing client_id\n", kPlain},
    {"missing redirect uri", "/authorize?client_id=webapp&response_type=code&scope=openid&connector_id=corp", 400,
     "auth request is missing redirect_uri\n", kPlain},
    {"missing scope",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&state=xyz"
     "&connector_id=corp",
     302,
     "https://app.example/cb?error=invalid_request&error_description=The+scope+of+your+request+is+missing.+Please+"
     "ensure+some+scopes+are+requested.+If+you+have+any+questions%2C+you+may+contact+the+administrator+of+the+"
     "application.&state=xyz"},
    {"missing scope, unregistered redirect",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fevil.example%2Fcb&response_type=code&state=xyz"
     "&connector_id=corp",
     400, kMissingInConfig, kPlain},
    {"unregistered http redirect",
     "/authorize?client_id=webapp&redirect_uri=http%3A%2F%2Fevil.example%2Fcb&response_type=code&scope=openid"
     "&connector_id=corp",
     400, kMissingInConfig, kPlain},
    {"custom scheme",
     "/authorize?client_id=webapp&redirect_uri=myapp%3A%2F%2Fcb&response_type=code&scope=openid&connector_id=corp", 400,
     "This client's redirect_uri is using a custom schema and is not allowed. If you have any questions, you may "
     "contact the administrator of the application.\n",
     kPlain},
    {"missing response type",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid&state=xyz"
     "&connector_id=corp",
     302,
     "https://app.example/cb?error=invalid_request&error_description=The+response+type+is+missing+in+your+request.+"
     "If+you+have+any+questions%2C+you+may+contact+the+administrator+of+the+application.&state=xyz"},
    {"response type token",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid&response_type=token"
     "&state=xyz&connector_id=corp",
     302,
     "https://app.example/cb?error=unauthorized_client&error_description=The+requested+response+type+is+missing+in+"
     "the+client+configuration.+If+you+have+any+questions%2C+you+may+contact+the+administrator+of+the+application."
     "&state=xyz"},
    {"prompt none with another",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid&response_type=code"
     "&prompt=none+login&state=xyz&connector_id=corp",
     302,
     "https://app.example/cb?error=invalid_request&error_description=The+prompt+parameter+%60none%60+must+only+be+"
     "used+as+a+single+value&state=xyz"},
    {"id token hint",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid&response_type=code"
     "&id_token_hint=abc&state=xyz&connector_id=corp",
     302,
     "https://app.example/cb?error=login_required&error_description=The+id_token_hint+is+invalid.+If+you+have+any+"
     "questions%2C+you+may+contact+the+administrator+of+the+application.&state=xyz"},
    {"request object",
     "/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid&response_type=code"
     "&request=abc&state=xyz&connector_id=corp",
     302, "https://app.example/cb?error=request_not_supported&state=xyz"},
    {"callback route", "/callback?code=abc&state=xyz", 404, "404 page not found\n", kPlain},
};

// All rows go to the same running server, so a request that broke it would show up in the rows
// after it.
TEST_F(AuthorizeTest, ErrorAnswersStoreNothing) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.status) << r->raw;
    if (c.status == 302) {
      EXPECT_EQ(r->header.Get("Location"), c.expected);
    } else {
      EXPECT_EQ(r->body, c.expected);
    }
    if (c.content_type != nullptr) {
      EXPECT_EQ(r->header.Get("Content-Type"), c.content_type);
    }
    // The missing-connector answer is plain text too, but it is left out of this check; its
    // expected body also lacks the final newline the other plain-text bodies have.
    if (c.content_type != nullptr && c.expected != "no backend id provided") {
      EXPECT_EQ(r->header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // One count after the loop covers every row. A failure here says that some case stored a
  // request, but not which one.
  EXPECT_EQ(DB().Count("auth_request_2"), 0);
  // The server-side cause of a failed save goes to the log, not to the browser.
  EXPECT_TRUE(WaitForOutput("unable to save auth request"));
}

// ---------------------------------------------------------------------------
// CORS

TEST_F(AuthorizeTest, PreflightIsAnsweredBeforeTheConnectorCheck) {
  // The request carries no connector_id, which as a GET would be answered with 400, so the 204
  // shows that the preflight is handled first.
  auto r = Send("OPTIONS", "/authorize",
                {"Origin: https://app.example", "Access-Control-Request-Method: POST",
                 "Access-Control-Request-Headers: Content-Type"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 204) << r->raw;
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Credentials"), "true");
  // The one method asked for comes back, not a list of all the methods the route supports.
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(r->body, "");
}

TEST_F(AuthorizeTest, ActualRequestsEchoTheOriginAndVaryOnIt) {
  // The three targets end differently, in a success, a missing-connector error and an unknown
  // route, to show that the CORS headers do not depend on the outcome.
  for (const std::string target : {"/healthz", "/authorize?client_id=webapp", "/nope"}) {
    SCOPED_TRACE(target);
    auto r = Get(target, {"Origin: https://other.example"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Access-Control-Allow-Origin"), "https://other.example");
    EXPECT_EQ(r->header.Get("Access-Control-Allow-Credentials"), "true");
    // Vary may be sent as several header lines, so each is searched and one mention of Origin is
    // enough.
    bool varies = false;
    for (const auto& v : r->header.Values("Vary")) varies |= v.find("Origin") != std::string::npos;
    EXPECT_TRUE(varies) << r->raw;
    // Without an Origin header nothing is allowed, yet Vary must still name Origin: a shared cache
    // could otherwise hand this answer to a request that does send one.
    auto plain = Get(target);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->header.Has("Access-Control-Allow-Origin"));
    EXPECT_NE(plain->header.Get("Vary").find("Origin"), std::string::npos) << plain->raw;
  }
}

// ---------------------------------------------------------------------------
// The other provider routes, the web front and access logging

struct RouteCase {
  // Only "POST" is told apart; a row with any other method is sent as a GET and its body is
  // ignored.
  const char* method;
  const char* target;
  const char* body;  // form-encoded, for POST
  int status;
  const char* expected_body;
  // A null pointer skips the check, as for the successful revocation, which has an empty body.
  const char* content_type;
};

// The authorization_code rows go one step further each time: without a code the request is
// invalid, with an unknown code the grant is. Revoking an unknown token still gives 200 when the
// client names itself, while the same call without client_id gives 401. The 500 answers of /ready
// and /keys are the expected ones for the server as this fixture sets it up.
const RouteCase kRouteCases[] = {
    {"GET", "/healthz", "", 200, "{\"status\":\"ok\"}\n", "application/json"},
    {"GET", "/ready", "", 500, "not ready\n", kPlain},
    {"GET", "/keys", "", 500, "{}\n", "application/json"},
    {"POST", "/oauth/token", "", 400, "{\"error\":\"invalid_request\",\"error_description\":\"grant_type missing\"}\n",
     "application/json"},
    {"POST", "/oauth/token", "grant_type=refresh_token&refresh_token=abc", 400,
     "{\"error\":\"unsupported_grant_type\",\"error_description\":\"refresh_token not supported\"}\n",
     "application/json"},
    {"POST", "/oauth/token", "grant_type=authorization_code&client_id=webapp", 400,
     "{\"error\":\"invalid_request\",\"error_description\":\"code missing\"}\n", "application/json"},
    {"POST", "/oauth/token", "grant_type=authorization_code&client_id=webapp&code=abc", 400,
     "{\"error\":\"invalid_grant\",\"error_description\":\"invalid code\"}\n", "application/json"},
    {"GET", "/userinfo", "", 401, "access token invalid\n", kPlain},
    {"GET", "/authorize/callback?connector_id=corp", "", 400, "auth request callback is missing id\n", kPlain},
    {"GET", "/authorize/callback?connector_id=corp&id=abc", "", 400, "AuthRequestByID is not implemented\n", kPlain},
    {"POST", "/revoke", "client_id=webapp&token=abc&token_type_hint=access_token", 200, "", nullptr},
    {"POST", "/revoke", "token=abc", 401,
     "{\"error\":\"invalid_client\",\"error_description\":\"invalid authorization\"}\n", "application/json"},
    {"GET", "/nope", "", 404, "404 page not found\n", kPlain},
};

TEST_F(AuthorizeTest, ProviderRoutesAnswerAsDocumented) {
  for (const auto& c : kRouteCases) {
    // The rows have no name, so the request itself identifies a failing one.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    // The method is a char pointer; wrapping it in a string compares the text, where == on the
    // pointers would compare addresses.
    auto r = std::string(c.method) == "POST" ? PostForm(c.target, c.body) : Get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.status) << r->raw;
    EXPECT_EQ(r->body, c.expected_body);
    if (c.content_type != nullptr) {
      EXPECT_EQ(r->header.Get("Content-Type"), c.content_type);
    }
  }
  // The path answers 200 to GET, so the 405 can only be due to the unknown method.
  auto odd = Send("FROB", "/healthz");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->code, 405);
}

TEST_F(AuthorizeTest, HomePageAndStaticFiles) {
  auto home = Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->code, 200);
  EXPECT_EQ(home->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(home->body.empty());
  auto css = Get("/static/css/main.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->code, 200);
  // Compared with the file in the source tree, so editing the stylesheet does not break the test.
  EXPECT_EQ(css->body, ReadFile(SourceDir() / "static/css/main.css"));
  // Only a 200 counts as a failure, so a redirect to a cleaned path and a 404 both pass.
  auto outside = Get("/static/../migrations/1_create_backend.up.sql");
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->code, 200);
}

TEST_F(AuthorizeTest, OneAccessLinePerRoutedRequestWithSecretsRedacted) {
  ASSERT_TRUE(Get("/healthz?probe=access"));
  ASSERT_TRUE(Get("/userinfo?access_token=abc&x=1"));
  ASSERT_TRUE(Get("/static/css/main.css"));
  auto moved = Get("/static");  // answered by the router itself: no line
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->code, 301);
  // The access line ends with the body size, which for the stylesheet is taken from the file. The
  // other two are fixed by their bodies: {"status":"ok"} and a newline make 16 bytes, "access
  // token invalid" and a newline make 21.
  const std::string css_size = std::to_string(ReadFile(SourceDir() / "static/css/main.css").size());
  const std::string stamp = R"(127\.0\.0\.1 - \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] )";
  // Each pair describes one line twice: as plain text to wait for and count, and as a pattern that
  // adds the client address and the time in front. The "?" and "." are escaped in the pattern
  // only.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"\"GET /healthz?probe=access HTTP/1.1\" 200 16", stamp + R"("GET /healthz\?probe=access HTTP/1\.1" 200 16)"},
      {"\"GET /userinfo?access_token=REDACTED&x=1 HTTP/1.1\" 401 21",
       stamp + R"("GET /userinfo\?access_token=REDACTED&x=1 HTTP/1\.1" 401 21)"},
      {"\"GET /static/css/main.css HTTP/1.1\" 200 " + css_size,
       stamp + R"("GET /static/css/main\.css HTTP/1\.1" 200 )" + css_size},
  };
  for (const auto& [needle, pattern] : lines) {
    SCOPED_TRACE(needle);
    // The line may still be on its way when the response has arrived, so it is waited for before
    // the output is matched.
    ASSERT_TRUE(WaitForOutput(needle));
    EXPECT_TRUE(std::regex_search(ServeOut(), std::regex(pattern)));
  }
  // Taken once all three lines have been seen, so that the counts and the checks for absent text
  // work on the same complete snapshot.
  const std::string out = ServeOut();
  for (const auto& [needle, pattern] : lines) EXPECT_EQ(Occurrences(out, needle), 1) << needle;
  EXPECT_EQ(out.find("access_token=abc"), std::string::npos);
  EXPECT_EQ(out.find("\"GET /static HTTP/1.1\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Stopping

// Positions of `lines` in `text`, each after the one before; npos when missing.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // The search starts behind the previous match, so a line listed twice must also appear twice,
  // and text that occurs only earlier does not count.
  std::size_t from = 0;
  for (const auto& line : lines) {
    const std::size_t at = text.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    // Without a position to continue from, the remaining lines could not be judged, so the first
    // miss ends the check.
    if (at == std::string::npos) return;
    from = at + line.size();
  }
}

TEST_F(ServeTest, InterruptStopsInOrderWithStatusZero) {
  // The first line expected below names this level.
  env_["LOG_LEVEL"] = "debug";
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // Both lines are awaited before the interrupt, so the signal meets a server that has finished
  // starting.
  ASSERT_TRUE(WaitForOutput("Server listening on host \"127.0.0.1:" + std::to_string(port_) + "\""));
  ASSERT_TRUE(WaitForOutput("Application successfully started"));
  auto r = Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  const Outcome run = StopServe(SIGINT);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ExpectInOrder(run.out, {"Initialized logger with level debug", "Initialized storage backend \"sqlite\"",
                          "Initializing authentication backends", "Initializing backend corp",
                          "Initialized 1 auth backends", "Initializing server", "Application successfully started",
                          "Waiting for stop signal", "Stopping main application", "Waiting 10s for all daemons to stop",
                          "web server successfully stopped", "Application successfully stopped"});
  EXPECT_EQ(run.out.find("No crypto key configured"), std::string::npos);
  // The configured key must not appear in the output, even at debug level.
  EXPECT_EQ(run.out.find(kCryptoKey), std::string::npos);
}

TEST_F(ServeTest, TerminationSignalEndsAtOnceWithoutStopLines) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // Start-up has to be over, or the stop lines could be absent merely because there was nothing
  // running to stop yet.
  ASSERT_TRUE(WaitForOutput("Application successfully started"));
  const Outcome run = StopServe(SIGTERM);
  // The process must be ended by the signal itself, not exit with a status, which is why none of
  // the orderly stop lines may appear.
  EXPECT_EQ(run.signal, SIGTERM);
  for (const char* line :
       {"Stopping main application", "web server successfully stopped", "Application successfully stopped"}) {
    EXPECT_EQ(run.out.find(line), std::string::npos) << line;
  }
}

TEST_F(ServeTest, UnixSocketServesAndLogsUnknownPeer) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  const fs::path sock = work_ / "hbg.sock";
  {  // a socket file left over by an earlier run
    // Binding creates the socket file and closing the descriptor does not remove it, which is how
    // a stale file comes about.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied and `addr` starts zeroed, so the path stays
    // terminated; a path longer than that would be cut.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(sock));
  }
  env_["SERVER_MODE"] = "unix";
  env_["SERVER_SOCK"] = sock.string();
  serve_pid_ = Spawn({"serve"}, "serve");
  // Readiness is tested by connecting. The presence of the file would prove nothing, since the
  // stale one is already there and refuses connections.
  ASSERT_TRUE(WaitUntil([&] { return RawConn::Unix(sock.string()).ok(); }, kStartDeadline, true));
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // read, write and execute for everyone and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  RawConn c = RawConn::Unix(sock.string());
  ASSERT_TRUE(c.Send(Request("GET", "/healthz")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(WaitForOutput("\"GET /healthz HTTP/1.1\" 200 16"));
  const std::string out = ServeOut();
  EXPECT_NE(out.find("Server listening on unix socket \"" + sock.string() + "\""), std::string::npos);
  // A Unix socket peer has no IP address: the server logs that it could not read one, and the
  // access line begins with "unknown" where a TCP client has its address.
  EXPECT_NE(out.find("Failed to read remote IP: "), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(unknown - \[[^\]]+\] "GET /healthz HTTP/1\.1" 200 16)")));
}

// ---------------------------------------------------------------------------
// Start-up

TEST_F(ServeTest, UnreachableBackendStopsStartUpBeforeListening) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  // The backend is registered at a local port picked as free, so that connecting to it is expected
  // to fail.
  ASSERT_NO_FATAL_FAILURE(AddBackend("down", "http://127.0.0.1:" + std::to_string(FreePort()), "cid"));
  env_["SERVER_PORT"] = std::to_string(FreePort());
  // No signal is sent here: the process has to end by itself.
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("failed to init backend client: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  // The line belongs to a later stage of a normal start, so its absence shows that the backend
  // failure came first.
  EXPECT_EQ(run.out.find("Initializing server"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Server listening"), std::string::npos) << run.out;
}

struct IssuerCase {
  const char* name;
  const char* issuer;
  // What follows the fixed prefix on standard error, without the closing newline.
  const char* message;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// IssuerCase. Without it, a failure would print the bytes of the struct.
void PrintTo(const IssuerCase& c, std::ostream* os) { *os << c.name; }

class InvalidIssuerTest : public ServeTest, public ::testing::WithParamInterface<IssuerCase> {};

TEST_P(InvalidIssuerTest, StopsStartUp) {
  // No backend is added. That alone does not stop start-up, so the issuer is the only thing that
  // can.
  ASSERT_NO_FATAL_FAILURE(Migrate());
  // The "Empty" case sets the variable to an empty value. That differs from leaving it unset,
  // where the default issuer applies.
  env_["HEARTHBRAIDGATE_ISSUER"] = GetParam().issuer;
  env_["SERVER_PORT"] = std::to_string(FreePort());
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string("failed to init OIDC provider: ") + GetParam().message + "\n");
  EXPECT_EQ(run.out.find("Server listening"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Issuers, InvalidIssuerTest,
                         ::testing::Values(IssuerCase{"Ftp", "ftp://x", "scheme for issuer must be `https`"},
                                           IssuerCase{"Query", "http://localhost:5000?x=1",
                                                      "no fragments or query allowed for issuer"},
                                           IssuerCase{"Empty", "", "missing issuer"}),
                         [](const ::testing::TestParamInfo<IssuerCase>& info) { return std::string(info.param.name); });

TEST_F(ServeTest, UnknownListeningModeIsFatal) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  env_["SERVER_MODE"] = "tcp";
  const int port = FreePort();
  env_["SERVER_PORT"] = std::to_string(port);
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  // This failure is looked for on standard output, among the log lines, while the other start-up
  // failures are read from standard error.
  EXPECT_NE(run.out.find("Failed to initialize server: unexpected listening mode tcp"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Server listening"), std::string::npos);
  EXPECT_EQ(run.out.find("Application successfully started"), std::string::npos);
}

TEST_F(ServeTest, NoBackendWarnsAndStillServes) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  // The client and its redirect URI are registered, so the request below gets as far as the
  // backend lookup.
  ASSERT_NO_FATAL_FAILURE(AddApp(kClientID, kRedirect));
  ASSERT_NO_FATAL_FAILURE(StartServe());
  EXPECT_TRUE(WaitForOutput("No auth backend loaded"));
  auto health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->code, 200);
  auto r = Get("/authorize?" + AuthorizeQuery());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 302);
  // The same answer as for an unknown connector: the error goes back to the client's redirect URI
  // instead of being shown as a 400.
  EXPECT_EQ(r->header.Get("Location"),
            "https://app.example/cb?error=server_error&error_description=unable+to+save+auth+request&state=xyz");
}

TEST_F(ServeTest, UnmigratedDatabaseStopsStartUp) {
  env_["SERVER_PORT"] = std::to_string(FreePort());
  // Migrate() is deliberately not called first, so the database has no tables when the server
  // reads its backends.
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "failed to get backend configs from the DB: no such table: backend\n");
}

TEST_F(ServeTest, InvalidConfigFileStopsBeforeLogging) {
  { std::ofstream(work_ / "bad.json") << "{\"log\": "; }
  // The block above closes the file, and so writes it out, before the server starts. The JSON
  // breaks off after a key, and the relative name relies on the server running in work_.
  const Outcome run = Wait(Spawn({"serve", "--config", "bad.json"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Failed to load the configuration: failed to parse config file: ")) << run.err;
  // Nothing at all may be on standard output, since the configuration fails before the first log
  // line.
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace serve_e2e
