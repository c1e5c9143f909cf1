// The demo application of hearthbraidgate-demo against a scripted provider:
// the test stands in for hearthbraidgate (discovery, token endpoint, key
// set, with ID tokens it signs itself) and plays the browser with plain
// HTTP, so that each check the application makes on the way back is tried
// with a token that breaks exactly that check.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include "e2e/support/process.hpp"
#include "fakes/http_client.hpp"
#include "fakes/http_server.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace urls = boost::urls;
using PKey = std::shared_ptr<EVP_PKEY>;
using Params = std::vector<std::pair<std::string, std::string>>;

constexpr char kClientID[] = "demo-app";
constexpr char kClientSecret[] = "s3cret with spaces";
constexpr auto kStartDeadline = std::chrono::seconds(30);

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Base64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string BigNumber(const PKey& key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) return "";
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string SignRS256(const PKey& key, std::string_view input) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, Bytes(input), input.size()), 1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(input), input.size()),
            1);
  sig.resize(len);
  return sig;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Params QueryOf(const std::string& url) {
  Params out;
  const auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return out;
  for (const auto& p : parsed->params()) out.emplace_back(p.key, p.value);
  return out;
}

std::string Get(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::string Encode(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

// What the ID token of one case looks like, relative to a sound one.
struct Token {
  std::string alg = "RS256";
  bool sign = true;                               // false: the signature of other claims
  std::string kid = "k1";                         // the published key's
  std::optional<std::string> iss = std::nullopt;  // default: the issuer
  json::value aud = kClientID;
  std::optional<std::string> azp = std::nullopt;
  std::int64_t exp_offset = 300;
  std::int64_t iat_offset = 0;
  bool wrong_nonce = false;
  bool omit_sub = false;
};

struct Case {
  const char* name;
  Token token;
  int status;
  std::string_view text;  // in the page
};

class DemoAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("HBG_BINARY_DIR");
    if (dir == nullptr || !fs::exists(fs::path(dir) / "hearthbraidgate-demo")) {
      GTEST_SKIP() << "hearthbraidgate-demo is not built in this configuration";
    }
    key_ = PKey(EVP_RSA_gen(2048), EVP_PKEY_free);
    ASSERT_NE(key_, nullptr);
    issuer_ = provider_.URL();
    provider_.Handle("/.well-known/openid-configuration", [this](const fakes::ReceivedRequest&) {
      return fakes::Answer::Json(json::serialize(json::object{{"issuer", issuer_},
                                                              {"authorization_endpoint", issuer_ + "/authorize"},
                                                              {"token_endpoint", issuer_ + "/oauth/token"},
                                                              {"jwks_uri", issuer_ + "/keys"}}));
    });
    provider_.Handle("/keys", [this](const fakes::ReceivedRequest&) {
      return fakes::Answer::Json(json::serialize(
          json::object{{"keys", json::array{json::object{{"kty", "RSA"},
                                                         {"kid", "k1"},
                                                         {"alg", "RS256"},
                                                         {"use", "sig"},
                                                         {"n", Base64URL(BigNumber(key_, OSSL_PKEY_PARAM_RSA_N))},
                                                         {"e", Base64URL(BigNumber(key_, OSSL_PKEY_PARAM_RSA_E))}}}}}));
    });

    const std::string binary = (fs::path(dir) / "hearthbraidgate-demo").string();
    e2e::Env env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    demo_ = std::make_unique<e2e::Process>(
        binary,
        std::vector<std::string>{"--issuer", issuer_, "--client-id", kClientID, "--client-secret", kClientSecret,
                                 "--connector", "corp", "--upstream-client-id", "up", "--upstream-client-secret", "us"},
        env);
    ASSERT_TRUE(demo_->Started()) << demo_->Wait().Describe();
    const auto until = std::chrono::steady_clock::now() + kStartDeadline;
    std::smatch m;
    while (std::chrono::steady_clock::now() < until && demo_->Running()) {
      const std::string out = demo_->Out();
      if (std::regex_search(out, m, std::regex("\napp: (http://127\\.0\\.0\\.1:[0-9]+)\n"))) {
        app_ = m[1];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(app_.empty()) << demo_->Out() << demo_->Err();
  }

  void TearDown() override {
    if (!demo_) return;
    demo_->Signal(SIGTERM);
    const e2e::Result end = demo_->Wait(std::chrono::seconds(30));
    EXPECT_EQ(end.status, 0) << end.Describe() << "\n" << end.out << end.err;
  }

  // /login: the cookie the application sets and the /authorize query.
  std::pair<std::string, Params> StartSignIn() {
    const auto reply = fakes::Fetch("GET", app_ + "/login");
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 302) << reply->body;
    const std::string location = reply->Header("Location");
    EXPECT_TRUE(location.starts_with(issuer_ + "/authorize?")) << location;
    const std::string cookie = reply->Header("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("hbg_demo_app=")) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
    return {cookie.substr(0, cookie.find(';')), QueryOf(location)};
  }

  // Scripts the token endpoint to answer `token` for the sign-in `query`
  // started, and records the requests it gets.
  void AnswerTokens(const Token& token, const Params& query) {
    const std::string nonce = token.wrong_nonce ? "another-nonce" : Get(query, "nonce");
    provider_.Handle("/oauth/token", [this, token, nonce](const fakes::ReceivedRequest& r) {
      {
        const std::lock_guard lock(mu_);
        token_requests_.push_back(r);
      }
      json::object header{{"alg", token.alg}, {"kid", token.kid}, {"typ", "JWT"}};
      json::object claims{{"iss", token.iss.value_or(issuer_)}, {"aud", token.aud}, {"exp", Now() + token.exp_offset},
                          {"iat", Now() + token.iat_offset},    {"nonce", nonce},   {"email", "demo@example.org"}};
      if (!token.omit_sub) claims["sub"] = "subject-1";
      if (token.azp) claims["azp"] = *token.azp;
      const std::string input = Base64URL(json::serialize(header)) + "." + Base64URL(json::serialize(claims));
      std::string signature;
      if (token.alg == "RS256") {
        signature = SignRS256(key_, token.sign ? input : input + "x");
      }
      const std::string jwt = input + "." + Base64URL(signature);
      return fakes::Answer::Json(json::serialize(
          json::object{{"access_token", "at"}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"id_token", jwt}}));
    });
  }

  std::optional<fakes::Reply> Callback(const std::string& cookie, const std::string& query) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", "other=1; " + cookie);
    return fakes::Fetch("GET", app_ + "/callback?" + query, headers);
  }

  fakes::HttpServer provider_;
  PKey key_;
  std::string issuer_;
  std::string app_;
  std::unique_ptr<e2e::Process> demo_;
  std::vector<fakes::ReceivedRequest> TokenRequests() const {
    const std::lock_guard lock(mu_);
    return token_requests_;
  }

  mutable std::mutex mu_;
  std::vector<fakes::ReceivedRequest> token_requests_;  // guarded by mu_; written on the provider's thread
};

TEST_F(DemoAppTest, HomePageLinksToSignIn) {
  const auto reply = fakes::Fetch("GET", app_ + "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(reply->body.find("href=\"/login\">Sign in</a>"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("Demo application"), std::string::npos);
}

TEST_F(DemoAppTest, SignInStartsAuthorizeWithStateNoncePKCE) {
  const auto [cookie, query] = StartSignIn();
  EXPECT_EQ(Get(query, "client_id"), kClientID);
  EXPECT_EQ(Get(query, "redirect_uri"), app_ + "/callback");
  EXPECT_EQ(Get(query, "response_type"), "code");
  EXPECT_EQ(Get(query, "scope"), "openid email profile");
  EXPECT_EQ(Get(query, "connector_id"), "corp");
  EXPECT_EQ(Get(query, "code_challenge_method"), "S256");
  for (const char* name : {"state", "nonce", "code_challenge"}) {
    EXPECT_EQ(Get(query, name).size(), 43u) << name;  // 32 bytes, base64url
  }
  // Every sign-in draws its own.
  const auto [cookie2, query2] = StartSignIn();
  EXPECT_NE(cookie, cookie2);
  EXPECT_NE(Get(query, "state"), Get(query2, "state"));
  EXPECT_NE(Get(query, "nonce"), Get(query2, "nonce"));
}

TEST_F(DemoAppTest, TheCodeIsExchangedWithBasicAuthAndTheVerifier) {
  const auto [cookie, query] = StartSignIn();
  AnswerTokens(Token{}, query);
  const auto reply =
      Callback(cookie, "code=the%2Bcode&state=" + Encode(Get(query, "state")) + "&iss=" + Encode(issuer_));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_NE(reply->body.find("Signed in as demo@example.org"), std::string::npos) << reply->body;
  // The cookie's sign-in is finished.
  EXPECT_NE(reply->Header("Set-Cookie").find("Max-Age=0"), std::string::npos);

  const std::vector<fakes::ReceivedRequest> requests = TokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  const fakes::ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  // base64("demo-app:s3cret+with+spaces"): each half form-encoded first.
  EXPECT_EQ(r.Header("Authorization"), "Basic ZGVtby1hcHA6czNjcmV0K3dpdGgrc3BhY2Vz");
  const Params form = QueryOf("?" + r.body);
  EXPECT_EQ(Get(form, "grant_type"), "authorization_code");
  EXPECT_EQ(Get(form, "code"), "the+code");
  EXPECT_EQ(Get(form, "redirect_uri"), app_ + "/callback");
  // The verifier whose S256 is the challenge sent to /authorize.
  std::string digest(32, '\0');
  unsigned int len = 0;
  const std::string verifier = Get(form, "code_verifier");
  EVP_Digest(verifier.data(), verifier.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(),
             nullptr);
  EXPECT_EQ(Base64URL(digest), Get(query, "code_challenge"));

  // The same answer again finds no sign-in.
  const auto again = Callback(cookie, "code=x&state=" + Encode(Get(query, "state")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_NE(again->body.find("this browser started no sign-in here"), std::string::npos) << again->body;
}

TEST_F(DemoAppTest, IDTokensThatFailACheckAreRefused) {
  const Case cases[] = {
      {"Sound", Token{}, 200, "Signed in as demo@example.org"},
      {"BadSignature", Token{.sign = false}, 400, "ID token: the signature does not verify"},
      {"AlgNone", Token{.alg = "none"}, 400, "ID token: alg is &#34;none&#34;, not &#34;RS256&#34;"},
      {"AlgHS256", Token{.alg = "HS256"}, 400, "ID token: alg is &#34;HS256&#34;"},
      {"UnknownKid", Token{.kid = "k2"}, 400, "ID token: no RSA key &#34;k2&#34; in the key set"},
      {"OtherIssuer", Token{.iss = "http://127.0.0.1:1"}, 400, "ID token: iss is &#34;http://127.0.0.1:1&#34;"},
      {"OtherAudience", Token{.aud = "someone-else"}, 400, "ID token: this application is not in aud"},
      {"AudienceList", Token{.aud = json::array{kClientID}}, 200, "Signed in as demo@example.org"},
      {"SeveralAudiencesNoAzp", Token{.aud = json::array{kClientID, "other"}}, 400,
       "ID token: several audiences and azp is not this application"},
      {"SeveralAudiencesWithAzp", Token{.aud = json::array{kClientID, "other"}, .azp = kClientID}, 200,
       "Signed in as demo@example.org"},
      {"Expired", Token{.exp_offset = -120}, 400, "ID token: expired, or no exp"},
      {"ExpiredWithinLeeway", Token{.exp_offset = -30}, 200, "Signed in as demo@example.org"},
      {"FromTheFuture", Token{.exp_offset = 900, .iat_offset = 600}, 400, "ID token: issued in the future"},
      {"OtherNonce", Token{.wrong_nonce = true}, 400, "ID token: the nonce does not match"},
      {"NoSubject", Token{.omit_sub = true}, 400, "ID token: no sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [cookie, query] = StartSignIn();
    AnswerTokens(c.token, query);
    const auto reply = Callback(cookie, "code=c&state=" + Encode(Get(query, "state")) + "&iss=" + Encode(issuer_));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(std::string(c.text)), std::string::npos) << reply->body;
  }
}

TEST_F(DemoAppTest, AnswersThatDoNotBelongToTheSignInAreRefusedBeforeAnyExchange) {
  struct Answer {
    const char* name;
    bool cookie;
    std::string query;  // "<state>" stands for the sign-in's state
    std::string_view text;
  };
  const std::string iss = "&iss=" + Encode(issuer_);
  const Answer answers[] = {
      {"NoCookie", false, "code=c&state=<state>" + iss, "this browser started no sign-in here"},
      {"OtherState", true, "code=c&state=forged" + iss, "the state does not match"},
      {"NoState", true, "code=c" + iss, "the state does not match"},
      {"OtherIssuer", true, "code=c&state=<state>&iss=http%3A%2F%2F127.0.0.1%3A1",
       "the answer comes from &#34;http://127.0.0.1:1&#34;"},
      {"Error", true, "error=access_denied&error_description=no%20way&state=<state>" + iss,
       "hearthbraidgate answered &#34;access_denied&#34; &#34;no way&#34;"},
      {"NoCode", true, "state=<state>" + iss, "the answer has no code"},
  };
  AnswerTokens(Token{}, {});
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    const auto [cookie, query] = StartSignIn();
    std::string q = a.query;
    if (const std::size_t at = q.find("<state>"); at != std::string::npos) {
      q.replace(at, 7, Encode(Get(query, "state")));
    }
    const auto reply = Callback(a.cookie ? cookie : "", q);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_NE(reply->body.find(std::string(a.text)), std::string::npos) << reply->body;
  }
  EXPECT_TRUE(TokenRequests().empty());
}

TEST_F(DemoAppTest, ARefusedExchangeIsShown) {
  const auto [cookie, query] = StartSignIn();
  provider_.Set("/oauth/token", fakes::Answer::Json(R"({"error":"invalid_grant","error_description":"code used"})", 400,
                                                    "Bad Request"));
  const auto reply = Callback(cookie, "code=c&state=" + Encode(Get(query, "state")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_NE(reply->body.find("code exchange: " + issuer_ + "/oauth/token answered 400: &#34;invalid_grant&#34;"),
            std::string::npos)
      << reply->body;
}

}  // namespace
}  // namespace demo
