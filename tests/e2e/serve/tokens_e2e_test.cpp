// Our tokens with login.complete on: the code for tokens at /oauth/token,
// the ID token checked by an independent verifier (the openssl command
// line, with the key published at /keys), userinfo, refresh rotation and
// family revocation, code replay, introspection, revocation, end session,
// key rotation and restarts, and two processes on one database.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "e2e/serve/login_harness.hpp"

namespace serve_e2e {
namespace {

namespace json = boost::json;

constexpr char kBasicApp[] = "Authorization: Basic d2ViYXBwOmFwcC1zZWNyZXQ=";  // webapp:app-secret

std::string FromB64URL(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

json::object Payload(const std::string& jwt) {
  const std::size_t a = jwt.find('.');
  const std::size_t b = jwt.find('.', a + 1);
  return json::parse(FromB64URL(jwt.substr(a + 1, b - a - 1))).as_object();
}

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

class TokensTest : public LoginTest {
 protected:
  // The full login; the code our server gave the client.
  std::string Code(const std::string& scope = "openid") {
    auto authorize =
        Get("/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code"
            "&scope=" +
                scope + "&state=s&nonce=client-nonce&connector_id=corp&code_challenge=" + S256(kVerifier) +
                "&code_challenge_method=S256",
            browser_.Header());
    if (!authorize) return "";
    browser_.Take(*authorize);
    auto back = AtBackend(*authorize);
    if (!back) return "";
    auto done = Callback(*back, browser_.Header());
    if (!done) return "";
    EXPECT_EQ(done->code, 302) << done->raw;
    return QueryOf(done->header.Get("Location")).Get("code");
  }

  std::optional<RawResponse> Token(const std::string& body, const std::vector<std::string>& extra = {kBasicApp}) {
    std::vector<std::string> headers = extra;
    headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    return Send("POST", "/oauth/token", headers, body);
  }

  static std::string CodeBody(const std::string& code) {
    return "grant_type=authorization_code&code=" + code +
           "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&code_verifier=" + kVerifier;
  }

  json::object TokensFor(const std::string& code) {
    auto r = Token(CodeBody(code));
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->code, 200) << r->raw;
    EXPECT_EQ(r->header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r->header.Get("Pragma"), "no-cache");
    boost::system::error_code ec;
    auto v = json::parse(r->body, ec);
    return ec || !v.is_object() ? json::object{} : v.as_object();
  }

  // The public key published at /keys under `kid`, as a PEM file; verifies
  // the ID token's signature with `openssl dgst`, knowing nothing of ours.
  bool OpenSSLVerifies(const std::string& jwt) {
    const std::size_t dot = jwt.rfind('.');
    const std::string input = jwt.substr(0, dot);
    const std::string signature = FromB64URL(jwt.substr(dot + 1));
    const json::object header = json::parse(FromB64URL(jwt.substr(0, jwt.find('.')))).as_object();
    EXPECT_EQ(Str(header, "alg"), "RS256");
    auto keys = Get("/keys");
    if (!keys) return false;
    json::object key;
    const json::value set = json::parse(keys->body);
    for (const auto& k : set.as_object().at("keys").as_array()) {
      if (Str(k.as_object(), "kid") == Str(header, "kid")) key = k.as_object();
    }
    if (key.empty()) return false;
    const std::string n = FromB64URL(Str(key, "n"));
    const std::string e = FromB64URL(Str(key, "e"));
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    const std::string dir = work_.string();
    FILE* pem = std::fopen((dir + "/pub.pem").c_str(), "w");
    PEM_write_PUBKEY(pem, pkey);
    std::fclose(pem);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    std::ofstream(dir + "/input.bin", std::ios::binary) << input;
    std::ofstream(dir + "/sig.bin", std::ios::binary) << signature;
    const std::string command =
        "openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir + "/sig.bin " + dir + "/input.bin 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    std::string said;
    char buffer[256];
    while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr) said += buffer;
    const int status = out == nullptr ? -1 : ::pclose(out);
    return status == 0 && said.find("Verified OK") != std::string::npos;
  }
};

TEST_F(TokensTest, TheCodeBuysTokensAnIndependentVerifierAccepts) {
  fakes::OIDCUser alice;
  alice.sub = "alice";
  alice.email = "alice@example.org";
  alice.email_verified = true;
  alice.name = "Alice";
  backend_->SetUser(alice);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string code = Code("openid%20email");
  ASSERT_FALSE(code.empty());
  const json::object tokens = TokensFor(code);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(Str(tokens, "token_type"), "Bearer");
  EXPECT_EQ(Str(tokens, "scope"), "openid email");
  EXPECT_FALSE(tokens.contains("refresh_token")) << "only with offline_access";
  ASSERT_TRUE(tokens.contains("expires_in"));
  // Lifetimes are kept in whole seconds: an answer given in the second after
  // the one the token was stored in says one second less.
  EXPECT_THAT(tokens.at("expires_in").to_number<std::int64_t>(),
              ::testing::AllOf(::testing::Ge(3599), ::testing::Le(3600)));

  const std::string id_token = Str(tokens, "id_token");
  EXPECT_TRUE(OpenSSLVerifies(id_token));
  const json::object claims = Payload(id_token);
  EXPECT_EQ(Str(claims, "iss"), issuer_);
  EXPECT_EQ(Str(claims, "aud"), kClientID);
  EXPECT_EQ(Str(claims, "azp"), kClientID);
  EXPECT_EQ(Str(claims, "nonce"), "client-nonce");
  EXPECT_EQ(Str(claims, "email"), "alice@example.org");
  EXPECT_FALSE(claims.contains("name")) << "profile was not asked for";
  EXPECT_EQ(Str(claims, "backend"), "corp");
  EXPECT_EQ(Str(claims, "sub").size(), 43u);
  EXPECT_EQ(Str(claims, "at_hash").size(), 22u);
  EXPECT_TRUE(claims.contains("exp") && claims.contains("iat") && claims.contains("auth_time"));

  auto info = Get("/userinfo", {"Authorization: Bearer " + Str(tokens, "access_token")});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->code, 200) << info->raw;
  const json::object user = json::parse(info->body).as_object();
  EXPECT_EQ(Str(user, "sub"), Str(claims, "sub"));
  EXPECT_EQ(Str(user, "email"), "alice@example.org");

  // The code works once; its second use revokes what the first bought.
  auto replay = Token(CodeBody(code));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->code, 400);
  EXPECT_NE(replay->body.find("invalid_grant"), std::string::npos) << replay->body;
  auto after = Get("/userinfo", {"Authorization: Bearer " + Str(tokens, "access_token")});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->code, 401);
  EXPECT_NE(after->header.Get("WWW-Authenticate").find("invalid_token"), std::string::npos);
}

TEST_F(TokensTest, OfManyRacingUsesOfOneCodeExactlyOneWinsAndItsGrantIsRevoked) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string code = Code("openid%20offline_access");
  ASSERT_FALSE(code.empty());
  constexpr int kRacers = 16;
  std::vector<std::optional<RawResponse>> answers(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) racers.emplace_back([&, i] { answers[i] = Token(CodeBody(code)); });
  for (auto& t : racers) t.join();
  int won = 0;
  json::object tokens;
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    if (a->code == 200) {
      ++won;
      tokens = json::parse(a->body).as_object();
      continue;
    }
    EXPECT_EQ(a->code, 400) << a->raw;
    EXPECT_NE(a->body.find("\"invalid_grant\""), std::string::npos) << a->body;
  }
  ASSERT_EQ(won, 1);
  // What the winner got is revoked by the other uses: the access token and
  // the refresh token alike.
  auto info = Get("/userinfo", {"Authorization: Bearer " + Str(tokens, "access_token")});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 401) << info->raw;
  auto refreshed = Token("grant_type=refresh_token&refresh_token=" + Str(tokens, "refresh_token"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->code, 400) << refreshed->raw;
}

TEST_F(TokensTest, RefreshTokensRotateAndAReusedOneRevokesTheFamily) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const json::object first = TokensFor(Code("openid%20email%20offline_access"));
  const std::string refresh = Str(first, "refresh_token");
  ASSERT_FALSE(refresh.empty());
  auto rotated = Token("grant_type=refresh_token&refresh_token=" + refresh + "&scope=openid");
  ASSERT_TRUE(rotated);
  ASSERT_EQ(rotated->code, 200) << rotated->raw;
  const json::object second = json::parse(rotated->body).as_object();
  EXPECT_EQ(Str(second, "scope"), "openid") << "scopes may narrow";
  ASSERT_NE(Str(second, "refresh_token"), refresh);
  auto wider =
      Token("grant_type=refresh_token&refresh_token=" + Str(second, "refresh_token") + "&scope=openid%20profile");
  ASSERT_TRUE(wider);
  EXPECT_EQ(wider->code, 400) << "and never widen: " << wider->raw;

  // The first refresh token again: the whole family goes.
  auto reused = Token("grant_type=refresh_token&refresh_token=" + refresh);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->code, 400);
  for (const json::object* tokens : {&first, &second}) {
    auto info = Get("/userinfo", {"Authorization: Bearer " + Str(*tokens, "access_token")});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 401) << info->raw;
  }
  auto latest = Token("grant_type=refresh_token&refresh_token=" + Str(second, "refresh_token"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->code, 400);
}

TEST_F(TokensTest, IntrospectionAndRevocationAgree) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const json::object tokens = TokensFor(Code("openid%20offline_access"));
  const std::string access = Str(tokens, "access_token");
  const auto introspect = [&] {
    auto r = Send("POST", "/oauth/introspect", {kBasicApp, "Content-Type: application/x-www-form-urlencoded"},
                  "token=" + access);
    EXPECT_TRUE(r);
    return r ? json::parse(r->body).as_object() : json::object{};
  };
  json::object active = introspect();
  EXPECT_EQ(active.at("active"), true);
  EXPECT_EQ(Str(active, "client_id"), kClientID);
  EXPECT_EQ(Str(active, "iss"), issuer_);
  EXPECT_EQ(Str(active, "token_type"), "Bearer");

  // Revoking the refresh token revokes its grant: the access token too.
  auto revoked = Send("POST", "/revoke", {kBasicApp, "Content-Type: application/x-www-form-urlencoded"},
                      "token=" + Str(tokens, "refresh_token") + "&token_type_hint=refresh_token");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->code, 200) << revoked->raw;
  EXPECT_EQ(json::serialize(introspect()), R"({"active":false})");
  auto unknown =
      Send("POST", "/revoke", {kBasicApp, "Content-Type: application/x-www-form-urlencoded"}, "token=not-a-token");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, 200);
}

TEST_F(TokensTest, EndSessionRedirectsOnlyToARegisteredURIAndEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const json::object tokens = TokensFor(Code("openid%20offline_access"));
  const std::string hint = Str(tokens, "id_token");
  auto bad = Get("/end_session?id_token_hint=" + hint + "&post_logout_redirect_uri=https%3A%2F%2Fevil.example%2F");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, 400) << bad->raw;
  auto out =
      Get("/end_session?id_token_hint=" + hint + "&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=bye");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->code, 302) << out->raw;
  EXPECT_EQ(out->header.Get("Location"), "https://app.example/cb?state=bye");
  auto refresh = Token("grant_type=refresh_token&refresh_token=" + Str(tokens, "refresh_token"));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->code, 400) << "the session's refresh tokens are revoked";
  auto page = Get("/end_session");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->code, 200);
  EXPECT_NE(page->body.find("signed out"), std::string::npos) << page->body;
}

TEST_F(TokensTest, TheKeySurvivesARestartAndIsSharedByTwoProcesses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto keys = Get("/keys");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->code, 200) << keys->raw;
  EXPECT_NE(keys->header.Get("Cache-Control").find("max-age"), std::string::npos);
  const std::string before = keys->body;
  const json::value set = json::parse(before);
  const json::object key = set.as_object().at("keys").as_array().at(0).as_object();
  EXPECT_EQ(Str(key, "kty"), "RSA");
  EXPECT_EQ(Str(key, "use"), "sig");
  EXPECT_EQ(Str(key, "alg"), "RS256");
  EXPECT_EQ(Str(key, "kid").size(), 43u);  // an RFC 7638 thumbprint
  EXPECT_EQ(One("SELECT count(*) FROM login_signing_key WHERE private_key LIKE '%PRIVATE KEY%'"), "0");

  ASSERT_EQ(StopServe(SIGINT).status, 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto again = Get("/keys");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, before);
  // Tokens signed before the restart still verify, and a second process on
  // the same database signs with the same key.
  const std::string id_token = Str(TokensFor(Code()), "id_token");
  EXPECT_TRUE(OpenSSLVerifies(id_token));
  EXPECT_EQ(Str(json::parse(FromB64URL(id_token.substr(0, id_token.find('.')))).as_object(), "kid"), Str(key, "kid"));

  // Another crypto key cannot read the stored key: a clear stop, never a
  // silent new key.
  ASSERT_EQ(StopServe(SIGINT).status, 0);
  env_["HEARTHBRAIDGATE_CRYPTO_KEY"] = std::string(64, 'f');
  const Outcome wrong = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("Failed to load the signing keys"), std::string::npos) << wrong.out;
  EXPECT_EQ(One("SELECT count(*) FROM login_signing_key"), "1");
}

TEST_F(TokensTest, TwoProcessesOnOneDatabaseSignWithTheSameKeyAndFinishEachOthersLogins) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int first_port = port_;
  const int second_port = FreePort();
  env_["SERVER_PORT"] = std::to_string(second_port);
  const pid_t second = Spawn({"serve"}, "serve2");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return Accepting(second_port); }, kStartDeadline));
  auto keys_one = Get("/keys");
  port_ = second_port;
  auto keys_two = Get("/keys");
  ASSERT_TRUE(keys_one && keys_two);
  EXPECT_EQ(keys_one->body, keys_two->body);
  // The login starts at the first process and its code is redeemed at the
  // second: they share nothing but the database and the crypto key.
  port_ = first_port;
  const std::string code = Code();
  port_ = second_port;
  const json::object tokens = TokensFor(code);
  EXPECT_TRUE(OpenSSLVerifies(Str(tokens, "id_token")));
  port_ = first_port;
}

TEST_F(TokensTest, ARotatedKeyKeepsVerifyingWhatItSignedWhileNewTokensUseTheNewKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string old_token = Str(TokensFor(Code()), "id_token");
  const auto kid = [](const std::string& jwt) {
    return Str(json::parse(FromB64URL(jwt.substr(0, jwt.find('.')))).as_object(), "kid");
  };
  ASSERT_EQ(StopServe(SIGINT).status, 0);
  {
    // The key is older than the rotation period now.
    Database db(db_file_);
    ASSERT_EQ(db.Exec("UPDATE login_signing_key SET created_at = created_at - 91 * 86400"), std::nullopt);
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  browser_.Clear();
  const std::string new_token = Str(TokensFor(Code()), "id_token");
  EXPECT_NE(kid(new_token), kid(old_token));
  EXPECT_TRUE(OpenSSLVerifies(new_token));
  EXPECT_TRUE(OpenSSLVerifies(old_token)) << "the retired key is still published";
  EXPECT_EQ(One("SELECT count(*) FROM login_signing_key"), "2");
}

// The database file moved away while serving (its volume unmounted, say):
// the token endpoint cannot store the tokens and says to come back later,
// never that the client's secret or code is wrong, and logs why at error
// level. What it can still check it still refuses (a wrong secret), and
// nothing was spent: with the file back the same code buys its tokens.
TEST_F(TokensTest, WithTheDatabaseGoneTheTokenEndpointIsUnavailableNotARefusal) {
  namespace fs = std::filesystem;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string code = Code();
  ASSERT_FALSE(code.empty());
  const fs::path gone = db_file_.string() + ".gone";
  fs::rename(db_file_, gone);

  auto r = Token(CodeBody(code));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 503) << r->raw;
  EXPECT_EQ(Str(json::parse(r->body).as_object(), "error"), "temporarily_unavailable") << r->body;
  EXPECT_EQ(r->header.Get("Retry-After"), "5");
  EXPECT_EQ(r->header.Get("Cache-Control"), "no-store");
  for (const char* refusal : {"invalid_client", "invalid_grant"}) {
    EXPECT_EQ(r->body.find(refusal), std::string::npos) << r->body;
  }
  ASSERT_TRUE(WaitForOutput("storage failure"));
  const LogEntry failure = LogEntryWith("storage failure");
  EXPECT_NE(failure.line.find("ERROR"), std::string::npos) << failure.line;
  EXPECT_NE(failure.line.find("attempt to write a readonly database"), std::string::npos)
      << "the cause is logged: " << failure.line;

  auto wrong = Token(CodeBody(code), {"Authorization: Basic d2ViYXBwOndyb25n"});  // webapp:wrong
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->code, 401) << wrong->raw;
  EXPECT_EQ(Str(json::parse(wrong->body).as_object(), "error"), "invalid_client");

  fs::rename(gone, db_file_);
  EXPECT_FALSE(Str(TokensFor(code), "access_token").empty()) << "the failure spent nothing";
}

struct BadTokenRequest {
  const char* name;
  std::string body;
  std::vector<std::string> headers;
  int status;
  const char* error;
};

class BadTokenRequests : public TokensTest, public ::testing::WithParamInterface<BadTokenRequest> {};

TEST_P(BadTokenRequests, GetTheStandardErrorAndNothingIsIssued) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string code = Code();
  std::string body = GetParam().body;
  for (std::size_t at; (at = body.find("CODE")) != std::string::npos;) body.replace(at, 4, code);
  auto r = Token(body, GetParam().headers);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, GetParam().status) << r->raw;
  EXPECT_NE(r->body.find(std::string("\"error\":\"") + GetParam().error + "\""), std::string::npos) << r->body;
  EXPECT_EQ(r->header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(One("SELECT count(*) FROM login_access_token"), "0");
}

const std::string kRedirectParam = "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb";
const std::string kGood =
    std::string("grant_type=authorization_code&code=CODE") + kRedirectParam + "&code_verifier=" + LoginTest::kVerifier;

const BadTokenRequest kBadTokenRequests[] = {
    {"NoGrantType", "code=CODE", {kBasicApp}, 400, "invalid_request"},
    {"NoCode", "grant_type=authorization_code" + kRedirectParam, {kBasicApp}, 400, "invalid_request"},
    {"RepeatedCode", kGood + "&code=CODE", {kBasicApp}, 400, "invalid_request"},
    {"WrongRedirect",
     "grant_type=authorization_code&code=CODE&redirect_uri=https%3A%2F%2Fapp.example%2Fother" +
         std::string("&code_verifier=") + LoginTest::kVerifier,
     {kBasicApp},
     400,
     "invalid_grant"},
    {"WrongVerifier",
     "grant_type=authorization_code&code=CODE" + kRedirectParam + "&code_verifier=" + std::string(43, 'x'),
     {kBasicApp},
     400,
     "invalid_grant"},
    {"NoVerifier", "grant_type=authorization_code&code=CODE" + kRedirectParam, {kBasicApp}, 400, "invalid_grant"},
    {"WrongSecret", kGood, {"Authorization: Basic d2ViYXBwOm5vcGU="}, 401, "invalid_client"},
    {"BadBase64", kGood, {"Authorization: Basic %%%"}, 401, "invalid_client"},
    {"NoCredentials", kGood, {}, 401, "invalid_client"},
    {"UnknownGrant", "grant_type=password&username=a&password=b", {kBasicApp}, 400, "unsupported_grant_type"},
    {"ForgedRefresh", "grant_type=refresh_token&refresh_token=forged", {kBasicApp}, 400, "invalid_grant"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadTokenRequests, ::testing::ValuesIn(kBadTokenRequests),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace serve_e2e
