// A storage that could not check what the full provider asked (its
// database failed, or could not be reached) is the provider's failure, not
// the client's: server_error (500), or temporarily_unavailable (503 with
// Retry-After), logged at error level with the cause, at every endpoint that
// would otherwise have refused the client, its grant or its token. The
// storage's own "no" keeps its refusal.

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "oidc/op/provider/full_fixture.hpp"

namespace oidc::op {
namespace {

using testing::Answer;
using testing::kAppBasic;

// This text is planted in each error the kinds below make, so one search shows whether the cause
// reached the log and another that it stayed out of the response body.
constexpr std::string_view kCause = "database file missing";
// Already percent-encoded, since it is spliced into form bodies as it stands.
constexpr std::string_view kRedirect = "redirect_uri=https%3A%2F%2Fapp.example%2Fcb";

// Invalid JSON, a value that is not an object, a missing key and a value that is not a string all
// give "", so comparing the result with a non-empty name fails without throwing.
std::string Member(const std::string& json, std::string_view key) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The base members and the helpers are public here because the lambdas in kEndpoints are not
// members and reach them through a StorageFailureTest reference.
class StorageFailureTest : public testing::FullProviderTest {
 public:
  using FullProviderTest::Code;
  using FullProviderTest::Get;
  using FullProviderTest::Post;
  struct Tokens {
    std::string access;
    std::string refresh;
  };
  // A login of "alice" at "app" exchanged for tokens (a refresh token too).
  Tokens Login() {
    // offline_access is the scope that asks for a refresh token; the "+" stands for the space
    // between the two scopes.
    const std::string code = Code("app", "&scope=openid+offline_access");
    auto a = Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code);
    // A failed expectation does not stop the test: both tokens may then be empty and the caller
    // goes on with them.
    EXPECT_EQ(a.code, 200) << a.body;
    return Tokens{Member(a.body, "access_token"), Member(a.body, "refresh_token")};
  }
  Answer Token(const std::string& body, std::string_view authorization = kAppBasic) {
    return Post("/oauth/token", body, {{"Authorization", std::string(authorization)}});
  }
  // The failure stays in place for later requests until the test clears the map; a second call for
  // the same operation replaces the first error.
  void Fail(std::string_view op, errors::Error err) { storage_->failing.insert_or_assign(std::string(op), err); }
  std::vector<testing::CapturedRecord> Records() { return log_->Records(); }
};

// One request whose storage operation `op` fails; `run` makes what the
// request needs first, then the failure, then the request.
struct EndpointCase {
  const char* name;
  const char* op;
  // A plain function pointer, so the lambdas can capture nothing; the operation and the error come
  // in as arguments instead.
  Answer (*run)(StorageFailureTest& t, const char* op, const errors::Error& err);
};

// How the storage failed.
struct FailureKind {
  const char* name;
  // A function rather than a stored error, so each test case builds its own error when it runs.
  errors::Error (*make)();
  int status;
  const char* error;
};

const FailureKind kKinds[] = {
    {"Failed", [] { return errors::Mark(ErrStorageFailure, errors::New(std::string(kCause))); }, 500, "server_error"},
    {"Unreachable",
     [] {
       // This error carries both marks, so the unavailable mark has to win over the general one:
       // 503 is expected here, not 500.
       return errors::Mark(ErrStorageUnavailable, errors::Mark(ErrStorageFailure, errors::New(std::string(kCause))));
     },
     503, "temporarily_unavailable"},
};

// In each case Code or Login runs before Fail. They use the same storage, so a failure set earlier
// could break the preparation instead of the request under test.
const EndpointCase kEndpoints[] = {
    {"TokenClientLookup", "GetClientByClientID",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const std::string code = t.Code();
       t.Fail(op, err);
       return t.Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code);
     }},
    {"TokenSecretCheck", "AuthorizeClientIDSecret",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const std::string code = t.Code();
       t.Fail(op, err);
       return t.Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code);
     }},
    {"TokenCodeLookup", "AuthRequestByCode",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const std::string code = t.Code();
       t.Fail(op, err);
       return t.Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code);
     }},
    {"TokenCreation", "CreateAccessToken",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const std::string code = t.Code();
       t.Fail(op, err);
       return t.Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code);
     }},
    {"TokenRefreshLookup", "TokenRequestByRefreshToken",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const auto tokens = t.Login();
       t.Fail(op, err);
       // The token goes into the body unescaped, which works only while it has no characters with
       // a meaning in form encoding, such as "+" or "&".
       return t.Token("grant_type=refresh_token&refresh_token=" + tokens.refresh);
     }},
    {"Userinfo", "SetUserinfoFromToken",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const auto tokens = t.Login();
       t.Fail(op, err);
       return t.Get("/userinfo", {{"Authorization", "Bearer " + tokens.access}});
     }},
    {"IntrospectionSecretCheck", "AuthorizeClientIDSecret",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       // Login has already passed its own secret check by the time the failure is set, so only the
       // introspection request meets it.
       const auto tokens = t.Login();
       t.Fail(op, err);
       return t.Post("/oauth/introspect", "token=" + tokens.access, {{"Authorization", std::string(kAppBasic)}});
     }},
    {"IntrospectionTokenLookup", "SetIntrospectionFromToken",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const auto tokens = t.Login();
       t.Fail(op, err);
       // An unknown token would normally be answered with a 200 and "active":false, which is why
       // the test also searches the body for that text.
       return t.Post("/oauth/introspect", "token=" + tokens.access, {{"Authorization", std::string(kAppBasic)}});
     }},
    {"RevocationClientLookup", "GetClientByClientID",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const auto tokens = t.Login();
       t.Fail(op, err);
       return t.Post("/revoke", "token=" + tokens.refresh, {{"Authorization", std::string(kAppBasic)}});
     }},
    {"RevocationRefreshLookup", "GetRefreshTokenInfo",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const auto tokens = t.Login();
       t.Fail(op, err);
       return t.Post("/revoke", "token=" + tokens.refresh, {{"Authorization", std::string(kAppBasic)}});
     }},
    {"RevocationRevoke", "RevokeToken",
     [](StorageFailureTest& t, const char* op, const errors::Error& err) {
       const auto tokens = t.Login();
       t.Fail(op, err);
       // RevokeToken reports through an optional OAuthError, not a Status or Result as the other
       // operations here do, so the storage error has to survive that form too.
       return t.Post("/revoke", "token_type_hint=access_token&token=" + tokens.access,
                     {{"Authorization", std::string(kAppBasic)}});
     }},
};

class StorageFailures : public StorageFailureTest,
                        public ::testing::WithParamInterface<std::tuple<EndpointCase, FailureKind>> {};

TEST_P(StorageFailures, AreOursAndLoggedWithTheirCause) {
  const auto& [endpoint, kind] = GetParam();
  const Answer a = endpoint.run(*this, endpoint.op, kind.make());
  EXPECT_EQ(a.code, kind.status) << a.body;
  EXPECT_EQ(Member(a.body, "error"), kind.error) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  // A missing header reads as "", so the 500 cases also check that no Retry-After was sent.
  EXPECT_EQ(a.header.Get("Retry-After"), kind.status == 503 ? "5" : "");
  EXPECT_EQ(a.header.Get("WWW-Authenticate"), "") << "no challenge: the credentials were not refused";
  EXPECT_EQ(a.body.find(std::string(kCause)), std::string::npos) << "the cause is for the log only";
  // The whole body is searched, not just the error member, so a refusal named in a description is
  // caught as well.
  for (std::string_view refusal : {"invalid_client", "invalid_token", "invalid_grant", "\"active\":false"}) {
    EXPECT_EQ(a.body.find(refusal), std::string::npos) << a.body;
  }
  // Without this flag the loop would pass when no record matched. The message filter is needed
  // because other records may be in the log too.
  bool logged = false;
  for (const auto& r : Records()) {
    if (r.message == "storage failure") {
      logged = true;
      EXPECT_EQ(r.level, structlog::kLevelError);
      EXPECT_NE(r.attrs.find(std::string(kCause)), std::string::npos) << r.attrs;
      EXPECT_NE(r.attrs.find(kind.error), std::string::npos) << r.attrs;
    }
  }
  EXPECT_TRUE(logged) << "logged at error level with its cause";
}

// Eleven endpoints times two kinds give 22 tests.
INSTANTIATE_TEST_SUITE_P(Endpoints, StorageFailures,
                         ::testing::Combine(::testing::ValuesIn(kEndpoints), ::testing::ValuesIn(kKinds)),
                         [](const auto& info) {
                           // GoogleTest needs unique names of letters, digits and underscores;
                           // joining the two gives, for example, TokenClientLookupUnreachable.
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// The storage's "no" (an unmarked error) keeps its refusal, and a wrong
// secret stays invalid_client.
TEST_F(StorageFailureTest, TheStoragesAnswersKeepTheirRefusals) {
  // The same code is used for all four exchanges below, so the last one can show that the three
  // refusals left it usable.
  const std::string code = Code();
  auto wrong = Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code,
                     "Basic YXBwOndyb25n");  // app:wrong
  EXPECT_EQ(wrong.code, 401) << wrong.body;
  EXPECT_EQ(Member(wrong.body, "error"), "invalid_client");
  EXPECT_EQ(wrong.header.Get("WWW-Authenticate"), "Basic realm=\"oauth\"");

  Fail("GetClientByClientID", errors::New("not found"));
  auto unknown = Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code);
  EXPECT_EQ(unknown.code, 401) << unknown.body;
  EXPECT_EQ(Member(unknown.body, "error"), "invalid_client");
  // Left in place, this failure would refuse the next request with invalid_client again, and the
  // code lookup would not be tested.
  storage_->failing.clear();

  Fail("AuthRequestByCode", errors::New("code not found"));
  auto bad_code = Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code);
  EXPECT_EQ(bad_code.code, 400) << bad_code.body;
  EXPECT_EQ(Member(bad_code.body, "error"), "invalid_grant");
  storage_->failing.clear();

  // Checked over the records of all three refusals: a plain "no" must not be logged as a storage
  // failure.
  for (const auto& r : Records()) EXPECT_NE(r.message, "storage failure");
  EXPECT_EQ(Token("grant_type=authorization_code&" + std::string(kRedirect) + "&code=" + code).code, 200)
      << "no failure spent the code";
}

}  // namespace
}  // namespace oidc::op
