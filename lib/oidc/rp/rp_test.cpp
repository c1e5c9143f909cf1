/*
 * Checks how a relying party is created from an issuer's discovery document and which
 * authorization URLs it then builds. Tests on the DiscoveryTest fixture go over HTTP, so they
 * cover statuses, transport failures, timeouts and the log; other tests place a FakeFetcher in
 * Options and get the document from memory, and a few call the URL and decoding helpers directly.
 * The expected errors and log counts together pin one order of work: fetch, check status, decode,
 * log, compare the issuer, check the endpoints. Larger sets of inputs sit in tables whose rows
 * become separately named parameterized tests.
 */
#include "oidc/rp/rp.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fakes/http_server.hpp"

namespace oidc::rp {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// Keeps every record it is handed; attributes added with WithAttrs come first.
class CapturingHandler : public structlog::Handler {
 public:
  // Shared by a handler and every handler derived from it, so a record written through a logger
  // with added attributes still reaches the list the test reads. The mutex guards `records`.
  struct Sink {
    std::mutex mu;
    std::vector<structlog::Record> records;
  };

  // The sink is shared, not owned alone: the fixture keeps its own pointer and reads the records
  // after the logger is gone.
  explicit CapturingHandler(std::shared_ptr<Sink> sink, std::vector<structlog::Attr> prefix = {})
      : sink_(std::move(sink)), prefix_(std::move(prefix)) {}

  // Accepts each level. The "discover" record is written at debug level and would be lost behind a
  // higher threshold.
  bool Enabled(int) const override { return true; }
  // Works on a copy because the record arrives const. The prefix is put in front of the record's
  // own attributes before the lock is taken, so only the append to the shared list is serialized.
  void Handle(const structlog::Record& record) override {
    structlog::Record copy = record;
    copy.attrs.insert(copy.attrs.begin(), prefix_.begin(), prefix_.end());
    const std::lock_guard lock(sink_->mu);
    sink_->records.push_back(std::move(copy));
  }
  // Leaves this handler unchanged and returns a new one with a longer prefix. Attributes of an
  // earlier call stay ahead of later ones: adding `a`, then `b`, gives records that start with
  // `a`, `b`.
  std::shared_ptr<Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    auto prefix = prefix_;
    prefix.insert(prefix.end(), attrs.begin(), attrs.end());
    return std::make_shared<CapturingHandler>(sink_, std::move(prefix));
  }
  // Drops the group name and keeps the prefix, so attributes added after a WithGroup call appear
  // at the top level of the captured record.
  std::shared_ptr<Handler> WithGroup(std::string) const override {
    return std::make_shared<CapturingHandler>(sink_, prefix_);
  }

 private:
  std::shared_ptr<Sink> sink_;
  // Belongs to this handler alone; derived handlers extend a copy of it.
  std::vector<structlog::Attr> prefix_;
};

// Builds a complete provider document. `issuer` and `base` are separate so that a test can place
// the endpoints somewhere the issuer does not lead to, which shows that they are read from the
// document and not derived from the issuer.
std::string GoodDocument(const std::string& issuer, const std::string& base) {
  // The order of the members matters: LogsTheDiscoverRecord compares the logged JSON as text with
  // the same members in the same order. A member added here also has to be added there if the
  // decoder knows it.
  boost::json::object doc{
      {"issuer", issuer},
      {"authorization_endpoint", base + "/authorize"},
      {"token_endpoint", base + "/token"},
      {"introspection_endpoint", base + "/introspect"},
      {"userinfo_endpoint", base + "/userinfo"},
      {"revocation_endpoint", base + "/revoke"},
      {"end_session_endpoint", base + "/logout"},
      {"device_authorization_endpoint", base + "/device"},
      {"jwks_uri", base + "/keys"},
      {"scopes_supported", boost::json::array{"openid", "email"}},
      {"response_types_supported", boost::json::array{"code"}},
      {"claims_parameter_supported", false},
      {"registration_endpoint", nullptr},                                            // null: as if absent
      {"x_vendor_extension", boost::json::object{{"deep", {1, 2, {{"a", true}}}}}},  // unknown: ignored
  };
  return boost::json::serialize(doc);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // libcurl takes its proxy from these variables. With one set, requests meant for the fake server
  // would go to the proxy and the expected error texts would not match. The change holds for the
  // whole test process.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
  }

  // Runs discovery with the capturing logger and without scopes. The issuer is passed on exactly
  // as given, trailing slash included, since the issuer comparison depends on it.
  [[nodiscard]] errors::Result<RelyingParty> Create(std::string issuer, std::string redirect_uri = "https://rp/cb") {
    Options options;
    options.logger = structlog::Logger(std::make_shared<CapturingHandler>(sink_));
    // Short enough that the server that never answers costs the suite only a fraction of a second;
    // it is also the limit behind the timeout error that test expects.
    options.discovery_timeout = 300ms;
    return NewRelyingParty(context::Context::Background(), std::move(issuer), "client-1", "s3cret-value",
                           std::move(redirect_uri), {}, options);
  }

  // Returns a copy made under the lock, so the caller can index and iterate without holding it.
  [[nodiscard]] std::vector<structlog::Record> Records() {
    const std::lock_guard lock(sink_->mu);
    return sink_->records;
  }

  // GoogleTest builds a new fixture for each test, so requests, scripted answers and log records
  // do not carry over from one test to the next.
  fakes::HttpServer server_;
  std::shared_ptr<CapturingHandler::Sink> sink_ = std::make_shared<CapturingHandler::Sink>();
};

TEST_F(DiscoveryTest, GoodDocumentKeepsEndpointsAndPreparesTheVerifier) {
  const std::string issuer = server_.URL("/realm");
  // The well-known path is appended after the issuer's own path, hence "/realm/.well-known/..."
  // and not a path at the root of the host.
  server_.Set("/realm/.well-known/openid-configuration",
              fakes::Answer::Json(GoodDocument(issuer, server_.URL("/realm/protocol"))));
  const auto rp = Create(issuer);
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();

  const std::string base = server_.URL("/realm/protocol");
  const Endpoints& e = rp->GetEndpoints();
  EXPECT_EQ(e.authorization, base + "/authorize");
  EXPECT_EQ(e.token, base + "/token");
  EXPECT_EQ(e.introspection, base + "/introspect");
  EXPECT_EQ(e.userinfo, base + "/userinfo");
  EXPECT_EQ(e.revocation, base + "/revoke");
  EXPECT_EQ(e.end_session, base + "/logout");
  EXPECT_EQ(e.device_authorization, base + "/device");
  EXPECT_EQ(e.jwks_uri, base + "/keys");
  // The verifier's settings come from two sources: issuer and client ID match the arguments, while
  // the key address is the one in the document.
  EXPECT_EQ(rp->Verifier().issuer, issuer);
  EXPECT_EQ(rp->Verifier().client_id, "client-1");
  EXPECT_EQ(rp->Verifier().jwks_uri, base + "/keys");
  EXPECT_EQ(rp->Discovery().scopes_supported, (std::vector<std::string>{"openid", "email"}));
  // The member is optional, so this passes only if the document's explicit `false` was stored; an
  // absent value would not compare equal to false.
  EXPECT_EQ(rp->Discovery().claims_parameter_supported, false);
  // The document sends null for this member, which has to read the same as leaving it out.
  EXPECT_TRUE(rp->Discovery().registration_endpoint.empty());

  // One request, nothing else fetched (no keys).
  const auto requests = server_.Requests();
  // Has to be fatal: the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/realm/.well-known/openid-configuration");
}

TEST_F(DiscoveryTest, LogsTheDiscoverRecord) {
  const std::string issuer = server_.URL("");
  server_.Set("/.well-known/openid-configuration", fakes::Answer::Json(GoodDocument(issuer, issuer)));
  ASSERT_TRUE(Create(issuer).has_value());

  const auto records = Records();
  // Fatal, like the other ASSERT checks in this test, because the following lines index into or
  // dereference what was just checked.
  ASSERT_EQ(records.size(), 1u);
  const structlog::Record& r = records[0];
  EXPECT_EQ(r.message, "discover");
  EXPECT_EQ(r.level, structlog::kLevelDebug);
  // The order of the two attributes is part of the expectation: the "rp" group first, then
  // "config".
  ASSERT_EQ(r.attrs.size(), 2u);

  EXPECT_EQ(r.attrs[0].key, "rp");
  // get_if gives null when the variant holds another type, so a changed attribute type ends in a
  // test failure instead of a null dereference.
  const auto* group = std::get_if<structlog::Group>(&r.attrs[0].value);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->size(), 1u);
  EXPECT_EQ((*group)[0].key, "function");
  EXPECT_EQ(std::get<std::string>((*group)[0].value), "NewRelyingParty");

  EXPECT_EQ(r.attrs[1].key, "config");
  const auto* raw = std::get_if<structlog::RawJSON>(&r.attrs[1].value);
  ASSERT_NE(raw, nullptr);
  // The members of GoodDocument without the null `registration_endpoint` and the unknown
  // `x_vendor_extension`: the record shows the decoded configuration, not the raw body. Boost.JSON
  // objects keep insertion order, which makes the text comparison below depend on the order of
  // this list.
  const boost::json::object want{
      {"issuer", issuer},
      {"authorization_endpoint", issuer + "/authorize"},
      {"token_endpoint", issuer + "/token"},
      {"introspection_endpoint", issuer + "/introspect"},
      {"userinfo_endpoint", issuer + "/userinfo"},
      {"revocation_endpoint", issuer + "/revoke"},
      {"end_session_endpoint", issuer + "/logout"},
      {"device_authorization_endpoint", issuer + "/device"},
      {"jwks_uri", issuer + "/keys"},
      {"scopes_supported", boost::json::array{"openid", "email"}},
      {"response_types_supported", boost::json::array{"code"}},
      {"claims_parameter_supported", false},
  };
  EXPECT_EQ(raw->json, boost::json::serialize(want));
  // The fixture passes "s3cret-value" as the client secret; no part of the logged configuration
  // may contain it.
  EXPECT_THAT(raw->json, Not(HasSubstr("s3cret")));
}

// Each case scripts the discovery answer for an issuer at `issuer_path` on the
// fake upstream and states the exact error (or success).
struct DiscoveryCase {
  // Becomes part of the test's name, so it has to be unique within the table and made of letters,
  // digits and underscores.
  std::string name;
  std::string issuer_path;  // appended to the server's URL
  // A function rather than a finished answer, because the issuer contains the fake server's URL,
  // which is not known when the static table is built.
  std::function<fakes::Answer(const std::string& issuer)> answer;
  // Compared with the whole error text, including trailing blanks and line ends.
  std::string want_error;  // empty: success
  // True for several failing cases too: the record is written once the document is decoded, before
  // the issuer and the endpoints are checked. A failure of status, reading or decoding leaves no
  // record.
  bool logged;             // a "discover" record is expected
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a byte
// dump of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's server and log sink with a table row as parameter, so each row runs against
// its own server.
class DiscoveryCases : public DiscoveryTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryCases, Outcome) {
  const DiscoveryCase& c = GetParam();
  // With "/" as the issuer path the URL ends in a slash. One trailing slash is removed before the
  // well-known path is appended, so both issuer forms used in the table ask for the path scripted
  // on the next line.
  const std::string issuer = server_.URL(c.issuer_path);
  server_.Set("/.well-known/openid-configuration", c.answer(issuer));
  const auto rp = Create(issuer);
  if (c.want_error.empty()) {
    ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  } else {
    ASSERT_FALSE(rp.has_value());
    EXPECT_EQ(rp.error().Text(), c.want_error);
    // Checked in both directions: the sentinel error has to match when the text says so, and must
    // not match for any other failure. The next line does the same for refused endpoints, whose
    // texts are the ones starting with "invalid ".
    EXPECT_EQ(errors::Is(rp.error(), ErrIssuerMismatch), c.want_error == "issuer does not match");
    EXPECT_EQ(errors::Is(rp.error(), ErrNotHTTPURL), c.want_error.starts_with("invalid "));
  }
  EXPECT_EQ(Records().size(), c.logged ? 1u : 0u);
  // Whatever happened, only the one well-known path was asked for.
  for (const auto& req : server_.Requests()) EXPECT_EQ(req.target, "/.well-known/openid-configuration");
}

// The endpoints point at a host that is never contacted, as creation asks for the discovery
// document only.
std::string WithIssuer(const std::string& issuer) { return GoodDocument(issuer, "https://op.example"); }

// Puts `depth` nested empty arrays into one member: Nested(2) gives {"x":[[]]}. Nested(1000) is 5
// + 2000 + 1 = 2006 bytes long, so the error that quotes it is cut as well.
std::string Nested(int depth) { return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

// What an error quotes of a text longer than 1 KiB: its first `n` bytes and
// the marker.
std::string Cut(const std::string& text, std::size_t n = 1024) { return text.substr(0, n) + "\u2026(truncated)"; }

// An undecodable body of exactly `size` bytes.
std::string Junk(std::size_t size) { return "<" + std::string(size - 1, 'x'); }

// 200 KiB stays below the 1 MiB limit on the body, so the answer is read and decoded in full and
// only the quoted text is shortened. These constants have to stay above the table: it uses them
// during static initialization, which follows the order of definition within a file.
const std::string kLongDescription(200 * 1024, 'd');
// Status code and reason are cut as one text: "502 " takes 4 of the 1024 bytes, which leaves 1020
// of the 2000 `r`s, and the body "down" still follows the marker.
const std::string kLongReason(2000, 'r');
// 1023 ASCII bytes, then a two-byte character across the 1 KiB mark.
const std::string kSplitCharacter = "<" + std::string(1022, 'x') + "\xc3\xa9" + std::string(100, 'y');

// Issuers are compared byte for byte: an extra or missing slash, or "HTTP" for "http", is a
// mismatch. For a status other than OK, a JSON body with a non-empty string `error` gives the
// ErrorType form; anything else is quoted after the status. Undecodable bodies are quoted after
// the reason for the failure, so an empty body leaves a text that ends in a blank.
const DiscoveryCase kDiscoveryCases[] = {
    {"Good", "", [](const std::string& iss) { return fakes::Answer::Json(WithIssuer(iss)); }, "", true},
    {"TrailingSlashIssuerMatchesTrailingSlashDocument", "/",
     [](const std::string& iss) { return fakes::Answer::Json(WithIssuer(iss)); }, "", true},
    {"TrailingSlashIssuerRejectsDocumentWithoutIt", "/",
     [](const std::string& iss) { return fakes::Answer::Json(WithIssuer(iss.substr(0, iss.size() - 1))); },
     "issuer does not match", true},
    {"DocumentWithExtraSlashRejected", "",
     [](const std::string& iss) { return fakes::Answer::Json(WithIssuer(iss + "/")); }, "issuer does not match", true},
    {"IssuerDifferingInCaseRejected", "",
     [](const std::string& iss) { return fakes::Answer::Json(WithIssuer("HTTP" + iss.substr(4))); },
     "issuer does not match", true},
    {"MissingIssuerRejected", "", [](const std::string&) { return fakes::Answer::Json(R"({"jwks_uri":"x"})"); },
     "issuer does not match", true},
    {"NotFoundTextBody", "",
     [](const std::string&) { return fakes::Answer::Text(404, "Not Found", "404 page not found\n"); },
     "http status not ok: 404 Not Found 404 page not found\n", false},
    {"ServerOwnReasonPhrase", "",
     [](const std::string&) { return fakes::Answer::Text(503, "Back Soon", "maintenance"); },
     "http status not ok: 503 Back Soon maintenance", false},
    {"OAuthErrorWithoutDescription", "",
     [](const std::string&) { return fakes::Answer::Json(R"({"error":"invalid_request"})", 400, "Bad Request"); },
     "ErrorType=invalid_request", false},
    {"OAuthErrorWithDescription", "",
     [](const std::string&) {
       // With a description present the text gains a " Description=" part; the case above, without
       // one, ends right after the error code.
       return fakes::Answer::Json(R"({"error":"invalid_request","error_description":"no such realm"})", 400,
                                  "Bad Request");
     },
     "ErrorType=invalid_request Description=no such realm", false},
    {"OAuthErrorWithEmptyDescription", "",
     [](const std::string&) {
       // An empty description counts as none, so no dangling "Description=" is left at the end.
       return fakes::Answer::Json(R"({"error":"server_error","error_description":""})", 500, "Internal Server Error");
     },
     "ErrorType=server_error", false},
    {"EmptyOAuthErrorCodeIsNotAnOAuthError", "",
     [](const std::string&) { return fakes::Answer::Json(R"({"error":""})", 400, "Bad Request"); },
     R"(http status not ok: 400 Bad Request {"error":""})", false},
    {"OAuthErrorOfWrongTypeIsNotAnOAuthError", "",
     [](const std::string&) { return fakes::Answer::Json(R"({"error":42})", 400, "Bad Request"); },
     R"(http status not ok: 400 Bad Request {"error":42})", false},
    {"OkStatusWithOAuthErrorIsDecodedAsDocument", "",
     [](const std::string&) { return fakes::Answer::Json(R"({"error":"invalid_request"})"); }, "issuer does not match",
     true},
    {"InvalidJSON", "", [](const std::string&) { return fakes::Answer::Text(200, "OK", "<html>hi</html>"); },
     "failed to unmarshal response: syntax error <html>hi</html>", false},
    {"EmptyBody", "", [](const std::string&) { return fakes::Answer::Text(200, "OK", ""); },
     "failed to unmarshal response: incomplete JSON ", false},
    {"TrailingGarbage", "", [](const std::string&) { return fakes::Answer::Json("{} {}"); },
     "failed to unmarshal response: extra data {} {}", false},
    {"NotAnObject", "", [](const std::string&) { return fakes::Answer::Json(R"(["issuer"])"); },
     R"(failed to unmarshal response: cannot unmarshal array into a discovery document (an object) ["issuer"])", false},
    {"WrongStringType", "", [](const std::string&) { return fakes::Answer::Json(R"({"issuer":5})"); },
     R"(failed to unmarshal response: cannot unmarshal number into member "issuer" of type string {"issuer":5})",
     false},
    {"WrongListType", "", [](const std::string&) { return fakes::Answer::Json(R"({"scopes_supported":"openid"})"); },
     R"(failed to unmarshal response: cannot unmarshal string into member "scopes_supported" of type array of strings {"scopes_supported":"openid"})",
     false},
    {"WrongListItemType", "",
     [](const std::string&) { return fakes::Answer::Json(R"({"scopes_supported":["openid",{}]})"); },
     R"(failed to unmarshal response: cannot unmarshal object into member "scopes_supported" of type array of strings {"scopes_supported":["openid",{}]})",
     false},
    {"WrongBoolType", "",
     [](const std::string&) { return fakes::Answer::Json(R"({"claims_parameter_supported":"yes"})"); },
     R"(failed to unmarshal response: cannot unmarshal string into member "claims_parameter_supported" of type bool {"claims_parameter_supported":"yes"})",
     false},
    {"DeepNesting", "", [](const std::string&) { return fakes::Answer::Json(Nested(1000)); },
     "failed to unmarshal response: JSON nesting exceeds 32 levels " + Cut(Nested(1000)), false},
    {"InvalidUTF8", "", [](const std::string&) { return fakes::Answer::Json("{\"issuer\":\"\xff\xfe\"}"); },
     "failed to unmarshal response: syntax error {\"issuer\":\"\xff\xfe\"}", false},
    // Up to 1 KiB of what the provider sent is quoted as it is; beyond, it is
    // cut there and marked.
    {"UndecodableBodyOf1KiBQuotedWhole", "",
     [](const std::string&) { return fakes::Answer::Text(200, "OK", Junk(1024)); },
     "failed to unmarshal response: syntax error " + Junk(1024), false},
    {"UndecodableBodyOneByteLongerIsCut", "",
     [](const std::string&) { return fakes::Answer::Text(200, "OK", Junk(1025)); },
     "failed to unmarshal response: syntax error " + Cut(Junk(1025)), false},
    {"UndecodableLargeBodyIsCut", "",
     [](const std::string&) { return fakes::Answer::Text(200, "OK", Junk(200 * 1024)); },
     "failed to unmarshal response: syntax error " + Cut(Junk(200 * 1024)), false},
    {"CutDoesNotSplitACharacter", "",
     [](const std::string&) { return fakes::Answer::Text(200, "OK", kSplitCharacter); },
     "failed to unmarshal response: syntax error " + Cut(kSplitCharacter, 1023), false},
    {"StatusNotOkBodyOf1KiBQuotedWhole", "",
     [](const std::string&) { return fakes::Answer::Text(404, "Not Found", Junk(1024)); },
     "http status not ok: 404 Not Found " + Junk(1024), false},
    {"StatusNotOkLargeBodyIsCut", "",
     [](const std::string&) { return fakes::Answer::Text(404, "Not Found", Junk(200 * 1024)); },
     "http status not ok: 404 Not Found " + Cut(Junk(200 * 1024)), false},
    {"StatusNotOkLongReasonIsCut", "", [](const std::string&) { return fakes::Answer::Text(502, kLongReason, "down"); },
     "http status not ok: " + Cut("502 " + kLongReason) + " down", false},
    {"OAuthErrorLongDescriptionIsCut", "",
     [](const std::string&) {
       // Here the cut applies to the whole error text, not to the description alone. The lead-in
       // "ErrorType=invalid_request Description=" takes 38 bytes, so 986 bytes of the description
       // remain before the marker.
       return fakes::Answer::Json(R"({"error":"invalid_request","error_description":")" + kLongDescription + R"("})",
                                  400, "Bad Request");
     },
     Cut("ErrorType=invalid_request Description=" + kLongDescription), false},
    // Endpoints are checked after the issuer, once the document is logged.
    {"HostileAuthorizationEndpoint", "",
     [](const std::string& iss) {
       // The second literal needs the `js` delimiter because the script text contains a
       // parenthesis followed by a quote, which would end a plain raw string early.
       return fakes::Answer::Json(R"({"issuer":")" + iss + R"js(","authorization_endpoint":"javascript:alert(1)"})js");
     },
     R"js(invalid authorization_endpoint "javascript:alert(1)": not an absolute http or https URL)js", true},
    {"HostileEndpointOfAnotherIssuerIsAnIssuerMismatch", "",
     [](const std::string&) {
       // Both the issuer and an endpoint are wrong. The issuer is compared first, so the mismatch
       // is reported and the endpoint is not mentioned.
       return fakes::Answer::Json(R"js({"issuer":"https://other","authorization_endpoint":"javascript:alert(1)"})js");
     },
     "issuer does not match", true},
    {"HugeBody", "",
     [](const std::string&) { return fakes::Answer::Text(200, "OK", std::string(kMaxDiscoveryBodyBytes + 1, ' ')); },
     "unable to read response body: response body exceeds 1048576 bytes", false},
    {"HugeErrorBody", "",
     [](const std::string&) {
       // The size limit also holds for error answers and takes precedence over the status: the
       // result is a read failure, not "http status not ok: 500". The case above goes over the
       // limit by a single byte.
       return fakes::Answer::Text(500, "Internal Server Error", std::string(8 * kMaxDiscoveryBodyBytes, 'x'));
     },
     "unable to read response body: response body exceeds 1048576 bytes", false},
};  // namespace

// The generator names each test after its row, so one case can be selected with a filter such as
// `*DiscoveryCases.Outcome/EmptyBody`.
INSTANTIATE_TEST_SUITE_P(Answers, DiscoveryCases, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return info.param.name; });

// The connection closes after part of the body, so the failure carries the "unable to read
// response body" prefix. Failures before any response, as in the next two tests, lack it.
TEST_F(DiscoveryTest, BodyCutShortIsAReadFailure) {
  fakes::Answer answer = fakes::Answer::Json(WithIssuer(server_.URL()));
  answer.mode = fakes::Answer::Mode::kCloseMidBody;
  server_.Set("/.well-known/openid-configuration", answer);
  const auto rp = Create(server_.URL());
  ASSERT_FALSE(rp.has_value());
  // MatchesRegex has to match the entire text. A pattern is used because the number of missing
  // bytes is not fixed by the test.
  EXPECT_THAT(rp.error().Text(),
              MatchesRegex("unable to read response body: Get \"" + server_.URL("/.well-known/openid-configuration") +
                           "\": Transferred a partial file: transfer closed with [0-9]+ bytes remaining to read"));
}

// Relies on the 300 ms limit set in Create. The elapsed time in the message varies between runs,
// so it is matched as a number of any size.
TEST_F(DiscoveryTest, ServerThatNeverAnswersTimesOut) {
  server_.Set("/.well-known/openid-configuration", fakes::Answer::NeverAnswer());
  const auto rp = Create(server_.URL());
  ASSERT_FALSE(rp.has_value());
  EXPECT_THAT(rp.error().Text(), MatchesRegex("Get \"" + server_.URL("/.well-known/openid-configuration") +
                                              "\": Timeout was reached: Operation timed out after [0-9]+ "
                                              "milliseconds with 0 bytes received"));
  EXPECT_TRUE(Records().empty());
}

TEST_F(DiscoveryTest, ConnectionRefused) {
  // Held in a variable until the end of the test so that the port stays reserved while the
  // connection is attempted.
  const fakes::RefusingPort port;
  const std::string issuer = "http://127.0.0.1:" + std::to_string(port.Port());
  const auto rp = Create(issuer);
  ASSERT_FALSE(rp.has_value());
  EXPECT_THAT(rp.error().Text(),
              MatchesRegex("Get \"" + issuer +
                           "/.well-known/openid-configuration\": Couldn't connect to server: Failed to connect to "
                           "127\\.0\\.0\\.1 port [0-9]+ after [0-9]+ ms: Couldn't connect to server"));
}

// Cancels while the request is in flight and expects the context's own error to be found inside
// the returned one.
TEST_F(DiscoveryTest, CanceledContextStopsDiscovery) {
  server_.Set("/.well-known/openid-configuration", fakes::Answer::NeverAnswer());
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  // Waiting for the server to see the request makes sure that the cancel interrupts a running
  // transfer. Cancelling at once could end the call before anything was sent, which would test
  // another path.
  std::thread canceller([this, cancel = cancel] {
    server_.WaitForRequests(1);
    cancel();
  });
  Options options;
  // The server never answers, so with a zero timeout the call has to stay pending until the
  // cancel; a deadline that fired first would produce a different error and fail the check below.
  options.discovery_timeout = 0ms;
  const auto rp = NewRelyingParty(ctx, server_.URL(), "c", "s", "", {}, options);
  // Has to come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(rp.has_value());
  EXPECT_TRUE(errors::Is(rp.error(), context::ErrCanceled));
}

// A fetcher that answers from memory and remembers what it was asked.
class FakeFetcher : public httpclient::HttpFetcher {
 public:
  explicit FakeFetcher(httpclient::Response response) : response_(std::move(response)) {}
  // Stores the URL and options of the latest call and returns a copy of the prepared response, so
  // one fetcher can serve repeated calls. The context, timeout and body limit are not applied
  // here; tests can only check which values were asked for.
  errors::Result<httpclient::Response> Get(const context::Context&, std::string url,
                                           const httpclient::Options& options) override {
    url_ = std::move(url);
    options_ = options;
    return response_;
  }
  // Public so that tests can read them through the shared pointer they keep after handing the
  // fetcher to Options.
  std::string url_;
  httpclient::Options options_;

 private:
  httpclient::Response response_;
};

// Prepares a 200 answer with only an issuer and an authorization endpoint, enough to build
// authorization URLs. `issuer` has to equal the one given to NewRelyingParty, or creation ends in
// a mismatch.
std::shared_ptr<FakeFetcher> FetcherFor(const std::string& issuer, const std::string& authorization_endpoint) {
  httpclient::Response res;
  res.status_code = 200;
  res.status = "200 OK";
  boost::json::object doc{{"issuer", issuer}, {"authorization_endpoint", authorization_endpoint}};
  res.body = boost::json::serialize(doc);
  return std::make_shared<FakeFetcher>(std::move(res));
}

// The issuer ends in a slash: the requested URL drops it, yet creation succeeds only because the
// document's issuer has the slash too.
TEST(NewRelyingParty, AsksTheFetcherWithTheDiscoveryLimits) {
  const auto fetcher = FetcherFor("https://op.example/", "https://op.example/auth");
  Options options;
  options.http_fetcher = fetcher;
  // Differs from the 30 s default, so the check below shows that the caller's value is passed on.
  options.discovery_timeout = 1234ms;
  const auto rp = NewRelyingParty(context::Context::Background(), "https://op.example/", "c", "s", "", {}, options);
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  EXPECT_EQ(fetcher->url_, "https://op.example/.well-known/openid-configuration");
  EXPECT_EQ(fetcher->options_.timeout, 1234ms);
  EXPECT_EQ(fetcher->options_.max_body_bytes, kMaxDiscoveryBodyBytes);
  EXPECT_EQ(Options{}.discovery_timeout, 30s);
}

// Every member that names an endpoint, with where the decoded value lands.
struct EndpointMember {
  std::string_view name;
  // A pointer to member lets one loop read the decoded field that belongs to each JSON name, as
  // `rp->Discovery().*m.member`.
  std::string DiscoveryConfiguration::*member;
};

// Drives both the value checks and the test for absent endpoints. An endpoint added to
// DiscoveryConfiguration is covered by them only once it is listed here.
constexpr EndpointMember kEndpointMembers[] = {
    {"authorization_endpoint", &DiscoveryConfiguration::authorization_endpoint},
    {"token_endpoint", &DiscoveryConfiguration::token_endpoint},
    {"introspection_endpoint", &DiscoveryConfiguration::introspection_endpoint},
    {"userinfo_endpoint", &DiscoveryConfiguration::userinfo_endpoint},
    {"revocation_endpoint", &DiscoveryConfiguration::revocation_endpoint},
    {"end_session_endpoint", &DiscoveryConfiguration::end_session_endpoint},
    {"device_authorization_endpoint", &DiscoveryConfiguration::device_authorization_endpoint},
    {"check_session_iframe", &DiscoveryConfiguration::check_session_iframe},
    {"jwks_uri", &DiscoveryConfiguration::jwks_uri},
    {"registration_endpoint", &DiscoveryConfiguration::registration_endpoint},
};

struct EndpointValueCase {
  std::string name;
  std::string value;
  // Includes the surrounding quotes and the escapes as they appear in the message: control
  // characters show up as visible sequences such as \r, \n or \x00, not as raw bytes.
  std::string quoted;  // how the error quotes a refused value; empty: accepted
};

void PrintTo(const EndpointValueCase& c, std::ostream* os) { *os << c.name; }

// An accepted value needs the scheme http or https in either case, a non-empty host and no
// fragment; user info, ports, queries and IPv6 hosts are allowed. An empty value is accepted as an
// absent endpoint. The value with the embedded NUL passes its length, 21 bytes of URL plus NUL
// plus `b` = 23, because a plain C string would end at the NUL.
const EndpointValueCase kEndpointValues[] = {
    {"JavascriptScheme", "javascript:alert(1)", R"js("javascript:alert(1)")js"},
    {"DataScheme", "data:text/html,<script>alert(1)</script>", R"js("data:text/html,<script>alert(1)</script>")js"},
    {"SchemeRelative", "//host/x", R"("//host/x")"},
    {"RelativePath", "/relative", R"("/relative")"},
    {"FtpScheme", "ftp://x", R"("ftp://x")"},
    {"NoHost", "http:///nohost", R"("http:///nohost")"},
    {"EmptyHostWithPort", "https://:443/auth", R"("https://:443/auth")"},
    {"SchemeOnly", "https:", R"("https:")"},
    {"SchemeLookalike", "https-evil://idp.example/auth", R"("https-evil://idp.example/auth")"},
    {"Fragment", "https://idp.example/auth#x", R"("https://idp.example/auth#x")"},
    {"LeadingBlank", " https://idp.example/auth", R"(" https://idp.example/auth")"},
    {"HeaderInjection", "https://idp.example/a\r\nSet-Cookie: x=1", R"("https://idp.example/a\r\nSet-Cookie: x=1")"},
    {"EmbeddedNUL", std::string("https://idp.example/a\0b", 23), R"("https://idp.example/a\x00b")"},
    {"Empty", "", ""},
    {"HttpsWithQuery", "https://idp.example/auth?x=1", ""},
    {"HttpWithPort", "http://127.0.0.1:8080/auth", ""},
    {"SchemeInUpperCase", "HTTPS://idp.example/auth", ""},
    {"IPv6Host", "https://[::1]:8443/auth", ""},
    {"UserInfoAndEmptyQuery", "https://u@idp.example/auth?", ""},
};

// Needs no server or log sink; the documents come from a FakeFetcher.
class EndpointValues : public ::testing::TestWithParam<EndpointValueCase> {};

// Each value in each endpoint member: refused with the member named and the
// value quoted, or kept as it was sent.
TEST_P(EndpointValues, CheckedInEveryEndpointMember) {
  const EndpointValueCase& c = GetParam();
  // Each of the 19 values is tried in each of the 10 members, which makes 190 documents, so no
  // endpoint can miss the check unnoticed.
  for (const EndpointMember& m : kEndpointMembers) {
    // Adds the member's name to a failure message; the test's own name tells only the value.
    SCOPED_TRACE(m.name);
    httpclient::Response res;
    res.status_code = 200;
    res.status = "200 OK";
    // The member under test is the only endpoint in the document, so an error can only be about
    // it.
    res.body = boost::json::serialize(boost::json::object{{"issuer", "https://op"}, {m.name, c.value}});
    Options options;
    options.http_fetcher = std::make_shared<FakeFetcher>(std::move(res));
    const auto rp = NewRelyingParty(context::Context::Background(), "https://op", "c", "s", "", {}, options);
    if (c.quoted.empty()) {
      ASSERT_TRUE(rp.has_value()) << rp.error().Text();
      EXPECT_EQ(rp->Discovery().*m.member, c.value);
    } else {
      ASSERT_FALSE(rp.has_value());
      EXPECT_EQ(rp.error().Text(),
                "invalid " + std::string(m.name) + " " + c.quoted + ": not an absolute http or https URL");
      EXPECT_TRUE(errors::Is(rp.error(), ErrNotHTTPURL));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointValues, ::testing::ValuesIn(kEndpointValues),
                         [](const auto& info) { return info.param.name; });

// Three ways to lack an endpoint, null, an empty string and no member at all, have to end in the
// same empty field.
TEST(NewRelyingParty, AbsentEndpointsStayAbsent) {
  httpclient::Response res;
  res.status_code = 200;
  res.status = "200 OK";
  res.body = R"({"issuer":"https://op","token_endpoint":null,"jwks_uri":""})";
  Options options;
  options.http_fetcher = std::make_shared<FakeFetcher>(std::move(res));
  const auto rp = NewRelyingParty(context::Context::Background(), "https://op", "c", "s", "", {}, options);
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  for (const EndpointMember& m : kEndpointMembers) EXPECT_EQ(rp->Discovery().*m.member, "") << m.name;
  // Encoding leaves out empty fields, so neither the null nor the empty string comes back as a
  // member.
  EXPECT_EQ(rp->Discovery().ToJSON(), R"({"issuer":"https://op"})");
}

// Two endpoints are bad, `token_endpoint` and `jwks_uri`. Although `jwks_uri` stands first in the
// document, the token endpoint is the one named.
TEST(NewRelyingParty, NamesTheFirstRefusedEndpointAndBoundsItsValue) {
  // 11 + 5000 bytes long. The error keeps the first 1024, which is "javascript:" and 1013 `a`s;
  // the marker follows the closing quote, so it cannot be taken for part of the value.
  const std::string long_value = "javascript:" + std::string(5000, 'a');
  httpclient::Response res;
  res.status_code = 200;
  res.status = "200 OK";
  // Listed out of order: the check goes by member, not by position.
  res.body = boost::json::serialize(boost::json::object{{"jwks_uri", "/keys"},
                                                        {"issuer", "https://op"},
                                                        {"token_endpoint", long_value},
                                                        {"authorization_endpoint", "https://op/a"}});
  Options options;
  options.http_fetcher = std::make_shared<FakeFetcher>(std::move(res));
  const auto rp = NewRelyingParty(context::Context::Background(), "https://op", "c", "s", "", {}, options);
  ASSERT_FALSE(rp.has_value());
  EXPECT_EQ(rp.error().Text(), "invalid token_endpoint \"" + long_value.substr(0, 1024) +
                                   "\"\u2026(truncated): not an absolute http or https URL");
  EXPECT_TRUE(errors::Is(rp.error(), ErrNotHTTPURL));
}

TEST(DiscoveryURL, RemovesOneTrailingSlash) {
  EXPECT_EQ(DiscoveryURL("https://op"), "https://op/.well-known/openid-configuration");
  EXPECT_EQ(DiscoveryURL("https://op/"), "https://op/.well-known/openid-configuration");
  // Only one slash goes: of the two at the end, one is removed and the other stays in front of the
  // "/" of the well-known path.
  EXPECT_EQ(DiscoveryURL("https://op//"), "https://op//.well-known/openid-configuration");
  EXPECT_EQ(DiscoveryURL("https://op/realms/a/"), "https://op/realms/a/.well-known/openid-configuration");
}

struct AuthURLCase {
  std::string name;
  std::string authorization_endpoint;
  std::string client_id;
  std::string redirect_uri;
  // An empty list leaves the `scope` parameter out of the URL; otherwise the entries are joined
  // with blanks, which are encoded as "+".
  std::vector<std::string> scopes;
  std::string state;
  std::string want;
};

void PrintTo(const AuthURLCase& c, std::ostream* os) { *os << c.name; }

class AuthCodeURLCases : public ::testing::TestWithParam<AuthURLCase> {};

// The endpoint takes the usual way through the discovery document, so each row also has to pass
// the endpoint check before its URL is built.
TEST_P(AuthCodeURLCases, Builds) {
  const AuthURLCase& c = GetParam();
  Options options;
  options.http_fetcher = FetcherFor("https://op", c.authorization_endpoint);
  const auto rp = NewRelyingParty(context::Context::Background(), "https://op", c.client_id, "secret", c.redirect_uri,
                                  c.scopes, options);
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  EXPECT_EQ(rp->AuthCodeURL(c.state), c.want);
}

// Parameters are ordered by key after whatever query the endpoint already has, which is kept as it
// is: a bare "?" gives "?&client_id=...". Values are form-encoded, with a blank as "+" and é as
// its two UTF-8 bytes %C3%A9. An empty redirect URI is left out, but an empty state is still sent
// as "state=".
const AuthURLCase kAuthURLCases[] = {
    {"Plain",
     "https://op/authorize",
     "client",
     "https://rp/callback",
     {},
     "abc",
     "https://op/authorize?client_id=client&redirect_uri=https%3A%2F%2Frp%2Fcallback&response_type=code&state=abc"},
    {"EndpointWithQuery",
     "https://op/authorize?tenant=a",
     "client",
     "https://rp/callback",
     {},
     "abc",
     "https://op/authorize?tenant=a&client_id=client&redirect_uri=https%3A%2F%2Frp%2Fcallback&response_type=code&"
     "state=abc"},
    {"EndpointWithEmptyQuery",
     "https://op/authorize?",
     "c",
     "",
     {},
     "s",
     "https://op/authorize?&client_id=c&response_type=code&state=s"},
    {"NoRedirectURI",
     "https://op/authorize",
     "client",
     "",
     {},
     "abc",
     "https://op/authorize?client_id=client&response_type=code&state=abc"},
    {"ClientIDWithSpacesAndAmpersand",
     "https://op/a",
     "my client&id=x+y",
     "",
     {},
     "s",
     "https://op/a?client_id=my+client%26id%3Dx%2By&response_type=code&state=s"},
    {"UnreservedKeptOthersEncoded",
     "https://op/a",
     "A-z_0.9~é",
     "",
     {},
     "a b/c?#%",
     "https://op/a?client_id=A-z_0.9~%C3%A9&response_type=code&state=a+b%2Fc%3F%23%25"},
    {"UUIDState",
     "https://op/a",
     "c",
     "",
     {},
     "3f0e8d47-5a8e-4b5c-9a3e-2f1d7c6b5a49",
     "https://op/a?client_id=c&response_type=code&state=3f0e8d47-5a8e-4b5c-9a3e-2f1d7c6b5a49"},
    {"ScopesWhenGiven",
     "https://op/a",
     "c",
     "https://rp/cb",
     {"openid", "email"},
     "s",
     "https://op/a?client_id=c&redirect_uri=https%3A%2F%2Frp%2Fcb&response_type=code&scope=openid+email&state=s"},
    {"EmptyState", "https://op/a", "c", "", {}, "", "https://op/a?client_id=c&response_type=code&state="},
};

INSTANTIATE_TEST_SUITE_P(Table, AuthCodeURLCases, ::testing::ValuesIn(kAuthURLCases),
                         [](const auto& info) { return info.param.name; });

TEST(AuthCodeURL, TwoCallsDifferOnlyInState) {
  Options options;
  options.http_fetcher = FetcherFor("https://op", "https://op/authorize");
  const auto rp =
      NewRelyingParty(context::Context::Background(), "https://op", "c", "secret", "https://rp/cb", {}, options);
  ASSERT_TRUE(rp.has_value());
  const std::string a = rp->AuthCodeURL("one");
  const std::string b = rp->AuthCodeURL("two");
  // `state` is the last key in sorted order and both values are three bytes long, so cutting three
  // bytes from each URL leaves everything up to "state=" to compare.
  EXPECT_EQ(a.substr(0, a.size() - 3), b.substr(0, b.size() - 3));
  // The URL passes through the user's browser, so the client secret must not be in it.
  EXPECT_THAT(a, Not(HasSubstr("secret")));
}

struct ExtraParamsCase {
  std::string name;
  std::string authorization_endpoint;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  // A list of pairs rather than a map, because a key may occur more than once and the order of its
  // values counts.
  std::vector<std::pair<std::string, std::string>> extra;
  std::string want;
};

void PrintTo(const ExtraParamsCase& c, std::ostream* os) { *os << c.name; }

class AuthCodeURLExtraCases : public ::testing::TestWithParam<ExtraParamsCase> {};

// Client ID and state are fixed to "client" and "st", so the rows differ only in endpoint,
// redirect URI, scopes and extra parameters.
TEST_P(AuthCodeURLExtraCases, Builds) {
  const ExtraParamsCase& c = GetParam();
  Options options;
  options.http_fetcher = FetcherFor("https://op", c.authorization_endpoint);
  const auto rp = NewRelyingParty(context::Context::Background(), "https://op", "client", "secret", c.redirect_uri,
                                  c.scopes, options);
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  EXPECT_EQ(rp->AuthCodeURL("st", c.extra), c.want);
}

const ExtraParamsCase kExtraParamsCases[] = {
    {"NoExtrasIsTheOneArgumentURL",
     "https://op/a",
     "https://rp/cb",
     {"openid"},
     {},
     "https://op/a?client_id=client&redirect_uri=https%3A%2F%2Frp%2Fcb&response_type=code&scope=openid&state=st"},
    {"LoginParametersSortedAmongTheOthers",
     "https://op/a",
     "https://rp/cb",
     {},
     {{"scope", "openid email profile"},
      {"nonce", "n-1"},
      {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
      {"code_challenge_method", "S256"},
      {"prompt", "login consent"},
      {"max_age", "300"},
      {"login_hint", "ann@example.org"}},
     "https://op/a?client_id=client&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&"
     "code_challenge_method=S256&login_hint=ann%40example.org&max_age=300&nonce=n-1&prompt=login+consent&"
     "redirect_uri=https%3A%2F%2Frp%2Fcb&response_type=code&scope=openid+email+profile&state=st"},
    {"ExtraScopeReplacesTheConfiguredOne",
     "https://op/a",
     "",
     {"openid"},
     {{"scope", "openid email"}},
     "https://op/a?client_id=client&response_type=code&scope=openid+email&state=st"},
    {"KeysAndValuesAreEncoded",
     "https://op/a?tenant=x",
     "",
     {},
     {{"x&y", "a=b c"}, {"ui_locales", "fr-CA en"}},
     "https://op/a?tenant=x&client_id=client&response_type=code&state=st&ui_locales=fr-CA+en&x%26y=a%3Db+c"},
    {"RepeatedKeysKeepTheirOrder",
     "https://op/a",
     "",
     {},
     {{"resource", "https://b"}, {"acr_values", "2"}, {"resource", "https://a"}},
     "https://op/a?acr_values=2&client_id=client&resource=https%3A%2F%2Fb&resource=https%3A%2F%2Fa&"
     "response_type=code&state=st"},
};

INSTANTIATE_TEST_SUITE_P(Table, AuthCodeURLExtraCases, ::testing::ValuesIn(kExtraParamsCases),
                         [](const auto& info) { return info.param.name; });

// Reuses the rows of kAuthURLCases, so a case added there also checks that an empty list of extras
// changes nothing.
TEST(AuthCodeURL, WithoutExtrasEqualsTheOneArgumentForm) {
  for (const auto& c : kAuthURLCases) {
    Options options;
    options.http_fetcher = FetcherFor("https://op", c.authorization_endpoint);
    const auto rp = NewRelyingParty(context::Context::Background(), "https://op", c.client_id, "secret", c.redirect_uri,
                                    c.scopes, options);
    ASSERT_TRUE(rp.has_value()) << rp.error().Text();
    EXPECT_EQ(rp->AuthCodeURL(c.state, {}), rp->AuthCodeURL(c.state)) << c.name;
  }
}

// Calls the decoder without a fetch or an issuer check. Of the two issuers the later one, "b", is
// kept.
TEST(DecodeDiscoveryConfiguration, NullMembersAreAbsentAndLastDuplicateWins) {
  const auto config = DecodeDiscoveryConfiguration(
      R"({"issuer":"a","issuer":"b","jwks_uri":null,"scopes_supported":null,"request_parameter_supported":true})");
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->issuer, "b");
  EXPECT_TRUE(config->jwks_uri.empty());
  EXPECT_TRUE(config->scopes_supported.empty());
  EXPECT_EQ(config->request_parameter_supported, true);
  // An absent flag stays distinct from one sent as false, which is why the encoded form below has
  // no `claims_parameter_supported`.
  EXPECT_EQ(config->claims_parameter_supported, std::nullopt);
  EXPECT_EQ(config->ToJSON(), R"({"issuer":"b","request_parameter_supported":true})");
}

}  // namespace
}  // namespace oidc::rp
