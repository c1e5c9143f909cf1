// The code exchange at the token endpoint and the userinfo request, against a
// provider on the loopback fake server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oidc/rp/rp.hpp"
#include "oidc/rp/test_fakes.hpp"

namespace oidc::rp {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;
namespace json = boost::json;

using testing::FakeProvider;

constexpr std::string_view kCode = "SplxlOBeZQQYbYS6WxSbIA";
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// A form body decoded into its fields (a later duplicate wins).
std::map<std::string, std::string> DecodeForm(std::string_view body) {
  const auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    fields[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return fields;
}

std::string GoodTokenAnswer() {
  return json::serialize(json::object{
      {"access_token", "at-1"},
      {"token_type", "Bearer"},
      {"id_token", "h.p.s"},
      {"refresh_token", "rt-1"},
      {"expires_in", 3600},
      {"scope", "openid email"},
  });
}

class TokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::UnsetProxies(); }

  // A relying party for `client_id` / `client_secret` after the discovery
  // document got `discovery` on top of the defaults.
  [[nodiscard]] RelyingParty NewRP(const json::object& discovery = {}, std::string client_id = "client-1",
                                   std::string client_secret = "s3cret") {
    provider_.ServeDiscovery(discovery);
    Options options;
    options.endpoint_timeout = 300ms;
    auto rp = provider_.NewRP(options, std::move(client_id), std::move(client_secret));
    EXPECT_TRUE(rp.has_value()) << rp.error().Text();
    return std::move(*rp);
  }

  // The one request the token endpoint got.
  [[nodiscard]] fakes::ReceivedRequest TokenRequest() const {
    const auto requests = provider_.RequestsTo(FakeProvider::kTokenPath);
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? fakes::ReceivedRequest{} : requests.back();
  }

  FakeProvider provider_;
};

TEST_F(TokenTest, ExchangeSendsTheGrantAndDecodesTheAnswer) {
  const RelyingParty rp = NewRP();
  provider_.server.Set(std::string(FakeProvider::kTokenPath), fakes::Answer::Json(GoodTokenAnswer()));
  const auto got = rp.ExchangeCode(context::Context::Background(), kCode, kVerifier);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->access_token, "at-1");
  EXPECT_EQ(got->token_type, "Bearer");
  EXPECT_EQ(got->id_token, "h.p.s");
  EXPECT_EQ(got->refresh_token, "rt-1");
  EXPECT_EQ(got->expires_in, 3600);
  EXPECT_EQ(got->scope, "openid email");

  const fakes::ReceivedRequest request = TokenRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.Header("Accept"), "application/json");
  EXPECT_EQ(request.Header("Authorization"), "Basic Y2xpZW50LTE6czNjcmV0");  // client-1:s3cret
  EXPECT_EQ(DecodeForm(request.body), (std::map<std::string, std::string>{
                                          {"grant_type", "authorization_code"},
                                          {"code", std::string(kCode)},
                                          {"redirect_uri", "https://rp.example/callback"},
                                          {"code_verifier", std::string(kVerifier)},
                                      }));
}

TEST_F(TokenTest, ExchangeWithoutVerifierSendsNone) {
  const RelyingParty rp = NewRP();
  provider_.server.Set(std::string(FakeProvider::kTokenPath), fakes::Answer::Json(GoodTokenAnswer()));
  ASSERT_TRUE(rp.ExchangeCode(context::Context::Background(), "a code/with+odd=bytes", "").has_value());
  const auto fields = DecodeForm(TokenRequest().body);
  EXPECT_FALSE(fields.contains("code_verifier"));
  EXPECT_EQ(fields.at("code"), "a code/with+odd=bytes");
}

// How the client authenticates, by what the provider advertises.
struct AuthCase {
  std::string name;
  json::value methods;  // token_endpoint_auth_methods_supported; null: not advertised
  std::string client_id;
  std::string client_secret;
  std::string want_authorization;                  // empty: no Authorization header
  std::map<std::string, std::string> want_fields;  // the client fields of the body
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class AuthCases : public TokenTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthCases, Authenticates) {
  const AuthCase& c = GetParam();
  const RelyingParty rp = NewRP({{"token_endpoint_auth_methods_supported", c.methods}}, c.client_id, c.client_secret);
  provider_.server.Set(std::string(FakeProvider::kTokenPath), fakes::Answer::Json(GoodTokenAnswer()));
  const auto got = rp.ExchangeCode(context::Context::Background(), kCode, kVerifier);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const fakes::ReceivedRequest request = TokenRequest();
  EXPECT_EQ(request.Header("Authorization"), c.want_authorization);
  std::map<std::string, std::string> client_fields;
  for (const auto& [key, value] : DecodeForm(request.body)) {
    if (key == "client_id" || key == "client_secret") client_fields[key] = value;
  }
  EXPECT_EQ(client_fields, c.want_fields);
}

const AuthCase kAuthCases[] = {
    {"BasicWhenNothingIsAdvertised", nullptr, "client-1", "s3cret", "Basic Y2xpZW50LTE6czNjcmV0", {}},
    {"BasicWhenAdvertised", json::array{"client_secret_basic"}, "client-1", "s3cret", "Basic Y2xpZW50LTE6czNjcmV0", {}},
    {"BasicWhenBothAreAdvertised",
     json::array{"client_secret_post", "client_secret_basic"},
     "client-1",
     "s3cret",
     "Basic Y2xpZW50LTE6czNjcmV0",
     {}},
    {"PostWhenOnlyPostIsAdvertised",
     json::array{"client_secret_post", "private_key_jwt"},
     "client-1",
     "s3cret",
     "",
     {{"client_id", "client-1"}, {"client_secret", "s3cret"}}},
    // RFC 6749 §2.3.1: each part form-encoded before base64:
    // "my+client%3A1:p%25ss%3Aw+rd%2B".
    {"BasicEncodesColonPercentAndBlank",
     nullptr,
     "my client:1",
     "p%ss:w rd+",
     "Basic bXkrY2xpZW50JTNBMTpwJTI1c3MlM0F3K3JkJTJC",
     {}},
    {"PostSendsTheRawValues",
     json::array{"client_secret_post"},
     "my client:1",
     "p%ss:w rd+",
     "",
     {{"client_id", "my client:1"}, {"client_secret", "p%ss:w rd+"}}},
    {"PublicClientSendsOnlyItsID", nullptr, "client-1", "", "", {{"client_id", "client-1"}}},
};

INSTANTIATE_TEST_SUITE_P(Methods, AuthCases, ::testing::ValuesIn(kAuthCases),
                         [](const auto& info) { return info.param.name; });

// Answers of the token endpoint that fail the exchange.
struct ExchangeFailure {
  std::string name;
  std::function<fakes::Answer()> answer;
  std::string want_regex;  // the whole error text; "{url}" stands for the endpoint
  const errors::Sentinel* want = nullptr;
};

void PrintTo(const ExchangeFailure& c, std::ostream* os) { *os << c.name; }

class ExchangeFailures : public TokenTest, public ::testing::WithParamInterface<ExchangeFailure> {};

TEST_P(ExchangeFailures, Refused) {
  const ExchangeFailure& c = GetParam();
  const RelyingParty rp = NewRP();
  provider_.server.Set(std::string(FakeProvider::kTokenPath), c.answer());
  const auto got = rp.ExchangeCode(context::Context::Background(), kCode, kVerifier);
  ASSERT_FALSE(got.has_value());
  std::string want = c.want_regex;
  if (const auto at = want.find("{url}"); at != std::string::npos) {
    want.replace(at, 5, provider_.server.URL(std::string(FakeProvider::kTokenPath)));
  }
  EXPECT_THAT(got.error().Text(), MatchesRegex(want));
  if (c.want != nullptr) {
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Text();
  }
  EXPECT_FALSE(errors::Is(got.error(), ErrTokenEndpoint) && c.want != &ErrTokenEndpoint);
  // Neither the secret nor the code is ever part of the text.
  EXPECT_THAT(got.error().Text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(got.error().Text(), Not(HasSubstr(std::string(kCode))));
}

const ExchangeFailure kExchangeFailures[] = {
    {"OAuthError",
     [] {
       return fakes::Answer::Json(R"({"error":"invalid_grant","error_description":"code expired"})", 400,
                                  "Bad Request");
     },
     "ErrorType=invalid_grant Description=code expired", &ErrTokenEndpoint},
    {"OAuthErrorWithoutDescription",
     [] { return fakes::Answer::Json(R"({"error":"invalid_client"})", 401, "Unauthorized"); },
     "ErrorType=invalid_client", &ErrTokenEndpoint},
    // The body is not repeated: it might echo the request.
    {"OtherStatus",
     [] { return fakes::Answer::Text(500, "Internal Server Error", "code=SplxlOBeZQQYbYS6WxSbIA secret=s3cret"); },
     "http status not ok: 500 Internal Server Error"},
    {"RedirectIsNotFollowed",
     [] {
       fakes::Answer a = fakes::Answer::Text(302, "Found", "");
       a.headers.emplace_back("Location", "/elsewhere");
       return a;
     },
     "http status not ok: 302 Found"},
    {"NotJSON", [] { return fakes::Answer::Text(200, "OK", "<html>access_token=at-1</html>"); },
     "failed to unmarshal token response: syntax error"},
    {"NotAnObject", [] { return fakes::Answer::Json(R"(["at-1"])"); },
     "failed to unmarshal token response: cannot unmarshal array into an object"},
    {"NoAccessToken", [] { return fakes::Answer::Json(R"({"id_token":"h.p.s","token_type":"Bearer"})"); },
     "token response has no access_token"},
    {"AccessTokenNotAString", [] { return fakes::Answer::Json(R"({"access_token":5,"id_token":"h.p.s"})"); },
     "token response has no access_token"},
    {"NoIDToken", [] { return fakes::Answer::Json(R"({"access_token":"at-1","token_type":"Bearer"})"); },
     "token response has no id_token"},
    {"HugeBody", [] { return fakes::Answer::Json(std::string(kMaxTokenResponseBytes + 1, ' ')); },
     "unable to read response body: response body exceeds 1048576 bytes", &httpclient::ErrReadBody},
    {"SlowBeyondTheTimeOut", [] { return fakes::Answer::NeverAnswer(); },
     "Post \"{url}\": Timeout was reached: Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
    {"CutShort",
     [] {
       fakes::Answer a = fakes::Answer::Json(GoodTokenAnswer());
       a.mode = fakes::Answer::Mode::kCloseMidBody;
       return a;
     },
     "unable to read response body: Post \"{url}\": Transferred a partial file: .*", &httpclient::ErrReadBody},
};

INSTANTIATE_TEST_SUITE_P(Answers, ExchangeFailures, ::testing::ValuesIn(kExchangeFailures),
                         [](const auto& info) { return info.param.name; });

TEST_F(TokenTest, ExpiresInForms) {
  struct Case {
    std::string value;  // JSON text of expires_in; empty: absent
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},          {"3600", 3600},         {"3600.9", 3600},       {R"("120")", 120},
      {R"("soon")", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt}, {"-5.5", std::nullopt},
  };
  const RelyingParty rp = NewRP();
  for (const Case& c : cases) {
    std::string body = R"({"access_token":"a","id_token":"i")";
    if (!c.value.empty()) body += R"(,"expires_in":)" + c.value;
    body += "}";
    provider_.server.Set(std::string(FakeProvider::kTokenPath), fakes::Answer::Json(body));
    const auto got = rp.ExchangeCode(context::Context::Background(), kCode, "");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->expires_in, c.want) << c.value;
    EXPECT_EQ(got->refresh_token, "");
  }
}

TEST_F(TokenTest, NoTokenEndpoint) {
  const RelyingParty rp = NewRP({{"token_endpoint", nullptr}});
  const auto got = rp.ExchangeCode(context::Context::Background(), kCode, kVerifier);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrNoTokenEndpoint));
  EXPECT_EQ(got.error().Text(), "provider has no token endpoint");
}

TEST_F(TokenTest, CanceledContextStopsTheExchange) {
  const RelyingParty rp = NewRP();
  provider_.server.Set(std::string(FakeProvider::kTokenPath), fakes::Answer::NeverAnswer());
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  const auto got = rp.ExchangeCode(ctx, kCode, kVerifier);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled));
}

// --- userinfo ---

TEST_F(TokenTest, UserInfoSendsTheBearerAndReturnsEveryClaim) {
  const RelyingParty rp = NewRP();
  provider_.server.Set(
      std::string(FakeProvider::kUserInfoPath),
      fakes::Answer::Json(R"({"sub":"user-42","email":"ann@example.org","email_verified":true,"n":1.5,"a":[1]})"));
  const auto got = rp.UserInfo(context::Context::Background(), "at-1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (ClaimSet{{"sub", "\"user-42\""},
                            {"email", "\"ann@example.org\""},
                            {"email_verified", "true"},
                            {"n", "1.5E0"},
                            {"a", "[1]"}}));
  const auto requests = provider_.RequestsTo(FakeProvider::kUserInfoPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer at-1");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
}

TEST_F(TokenTest, UserInfoAnswersThatAreRefused) {
  struct Case {
    std::string name;
    fakes::Answer answer;
    std::string want;
    const errors::Sentinel* identity = nullptr;
  };
  fakes::Answer jwt = fakes::Answer::Text(200, "OK", "h.p.s");
  jwt.headers = {{"Content-Type", "application/jwt"}};
  fakes::Answer html = fakes::Answer::Text(200, "OK", "<html/>");
  html.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  fakes::Answer untyped = fakes::Answer::Json(R"({"sub":"x"})");
  untyped.headers.clear();
  const Case cases[] = {
      {"OAuthError", fakes::Answer::Json(R"({"error":"invalid_token"})", 401, "Unauthorized"),
       "ErrorType=invalid_token", &ErrUserInfoEndpoint},
      {"OtherStatus", fakes::Answer::Text(403, "Forbidden", "Bearer at-1 is not welcome"),
       "http status not ok: 403 Forbidden"},
      {"SignedAnswer", jwt, "userinfo response is a JWT, which is not supported"},
      {"HTML", html, "userinfo response has content type \"text/html\""},
      {"NoContentType", untyped, "userinfo response has content type \"\""},
      {"NotAnObject", fakes::Answer::Json(R"("user-42")"),
       "failed to unmarshal userinfo response: cannot unmarshal string into an object"},
      {"NotJSON", fakes::Answer::Json("{"), "failed to unmarshal userinfo response: incomplete JSON"},
      {"HugeBody", fakes::Answer::Json(std::string(kMaxUserInfoBytes + 1, ' ')),
       "unable to read response body: response body exceeds 1048576 bytes", &httpclient::ErrReadBody},
  };
  const RelyingParty rp = NewRP();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.server.Set(std::string(FakeProvider::kUserInfoPath), c.answer);
    const auto got = rp.UserInfo(context::Context::Background(), "at-1");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    if (c.identity != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.identity));
    }
  }
}

TEST_F(TokenTest, UserInfoContentTypeParametersAndCaseAreIgnored) {
  const RelyingParty rp = NewRP();
  fakes::Answer answer = fakes::Answer::Json(R"({"sub":"x"})");
  answer.headers = {{"Content-Type", "Application/JSON; charset=UTF-8"}};
  provider_.server.Set(std::string(FakeProvider::kUserInfoPath), answer);
  const auto got = rp.UserInfo(context::Context::Background(), "at-1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->at("sub"), "\"x\"");
}

TEST_F(TokenTest, UserInfoTimesOut) {
  const RelyingParty rp = NewRP();
  provider_.server.Set(std::string(FakeProvider::kUserInfoPath), fakes::Answer::NeverAnswer());
  const auto got = rp.UserInfo(context::Context::Background(), "at-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(),
              MatchesRegex("Get \"" + provider_.server.URL(std::string(FakeProvider::kUserInfoPath)) +
                           "\": Timeout was reached: .*"));
}

TEST_F(TokenTest, NoUserInfoEndpoint) {
  const RelyingParty rp = NewRP({{"userinfo_endpoint", nullptr}});
  const auto got = rp.UserInfo(context::Context::Background(), "at-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrNoUserInfoEndpoint));
  EXPECT_EQ(got.error().Text(), "provider has no userinfo endpoint");
}

}  // namespace
}  // namespace oidc::rp

namespace oidc::rp {
namespace {

// What an asynchronous call hands its completion, waited for (bounded).
template <class T>
class Delivered {
 public:
  Done<T> Callback() {
    return [this](errors::Result<T> result) {
      std::lock_guard lock(mu_);
      EXPECT_FALSE(result_.has_value()) << "called twice";
      result_.emplace(std::move(result));
      cv_.notify_all();
    };
  }
  errors::Result<T> Wait() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return result_.has_value(); }));
    if (!result_) return errors::Fail(errors::New("never called"));
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<errors::Result<T>> result_;
};

// The asynchronous forms share the request and the answer's reading with the
// blocking ones: the same answers give the same results and error texts.
TEST_F(TokenTest, AsyncFormsGiveWhatTheBlockingOnesGive) {
  const RelyingParty rp = NewRP();
  const auto ctx = context::Context::Background();
  for (const fakes::Answer& answer :
       {fakes::Answer::Json(GoodTokenAnswer()), fakes::Answer::Json(R"({"error":"invalid_grant"})", 400, "Bad Request"),
        fakes::Answer::Json(R"({"access_token":"at"})")}) {
    provider_.server.Set(std::string(FakeProvider::kTokenPath), answer);
    const auto blocking = rp.ExchangeCode(ctx, kCode, kVerifier);
    Delivered<TokenResponse> delivered;
    rp.ExchangeCodeAsync(ctx, kCode, kVerifier, delivered.Callback());
    const auto async = delivered.Wait();
    ASSERT_EQ(async.has_value(), blocking.has_value());
    if (blocking) {
      EXPECT_EQ(async->access_token, blocking->access_token);
      EXPECT_EQ(async->id_token, blocking->id_token);
    } else {
      EXPECT_EQ(async.error().Text(), blocking.error().Text());
      EXPECT_EQ(errors::Is(async.error(), ErrTokenEndpoint), errors::Is(blocking.error(), ErrTokenEndpoint));
    }
  }
  provider_.server.Set(std::string(FakeProvider::kUserInfoPath), fakes::Answer::Json(R"({"sub":"user-42"})"));
  Delivered<ClaimSet> userinfo;
  rp.UserInfoAsync(ctx, "at-1", userinfo.Callback());
  const auto claims = userinfo.Wait();
  ASSERT_TRUE(claims.has_value()) << claims.error().Text();
  EXPECT_EQ(*claims, rp.UserInfo(ctx, "at-1").value());
  // Refused before any request: answered inline.
  const RelyingParty no_userinfo = NewRP({{"userinfo_endpoint", nullptr}});
  Delivered<ClaimSet> refused;
  no_userinfo.UserInfoAsync(ctx, "at-1", refused.Callback());
  EXPECT_TRUE(errors::Is(refused.Wait().error(), ErrNoUserInfoEndpoint));
}

// A deadline ends the asynchronous exchange as it ends the blocking one.
TEST_F(TokenTest, AsyncExchangeEndsAtTheContextsDeadline) {
  const RelyingParty rp = NewRP();
  provider_.server.Set(std::string(FakeProvider::kTokenPath), fakes::Answer::NeverAnswer());
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 50ms);
  Delivered<TokenResponse> delivered;
  rp.ExchangeCodeAsync(ctx, kCode, kVerifier, delivered.Callback());
  const auto got = delivered.Wait();
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), context::ErrDeadlineExceeded)) << got.error().Text();
}

}  // namespace
}  // namespace oidc::rp
