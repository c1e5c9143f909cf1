// The full provider's token endpoint: the code grant end to end (the ID
// token verified by the openssl tool), PKCE, replay, the refresh grant with
// rotation and scope narrowing, client authentication, and a table of bad
// requests, each answered per RFC 6749 §5.2 with nothing issued.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "http/testing.hpp"
#include "oidc/op/provider/full_fixture.hpp"

namespace oidc::op {
namespace {

using testing::Answer;
using testing::kAppBasic;
using testing::kAppSecret;
using testing::kChallenge;
using testing::kVerifier;

boost::json::object JSONOf(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return {};
  }
  return v.as_object();
}

std::string Str(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct DecodedJWT {
  boost::json::object header;
  boost::json::object payload;
};
DecodedJWT Decode(const std::string& token) {
  const std::size_t a = token.find('.');
  const std::size_t b = token.find('.', a + 1);
  auto header = Base64URLDecode(token.substr(0, a));
  auto payload = Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!header || !payload) {
    ADD_FAILURE() << "not a compact JWS: " << token;
    return {};
  }
  return {JSONOf(*header), JSONOf(*payload)};
}

// Checks an RS256 compact JWS with the openssl command-line tool, apart
// from the code under test: `openssl pkey` derives the public key from the
// private PEM, `openssl dgst` verifies the signature over the signing input.
bool OpenSSLVerifies(const std::string& token, const std::string& private_pem) {
  std::string dir_template = ::testing::TempDir() + "idtokenXXXXXX";
  if (mkdtemp(dir_template.data()) == nullptr) return false;
  const std::filesystem::path dir(dir_template);
  const auto write = [&](const char* name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  };
  const std::size_t last = token.rfind('.');
  auto signature = Base64URLDecode(token.substr(last + 1));
  write("key.pem", private_pem);
  write("input", token.substr(0, last));
  write("sig", signature.value_or(""));
  const std::string d = dir.string();
  const bool ok =
      std::system(("openssl pkey -in " + d + "/key.pem -pubout -out " + d + "/pub.pem 2>/dev/null").c_str()) == 0 &&
      std::system(
          ("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/sig " + d + "/input >/dev/null 2>&1")
              .c_str()) == 0;
  std::filesystem::remove_all(dir);
  return ok;
}

// at_hash computed here: the left half of SHA-256, base64url.
std::string AtHash(const std::string& access_token) {
  unsigned char digest[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(access_token.data(), access_token.size(), digest, &len, EVP_sha256(), nullptr), 1);
  return Base64URLEncode(std::string(reinterpret_cast<char*>(digest), 16));
}

class TokenTest : public testing::FullProviderTest {
 protected:
  static std::string CodeBody(const std::string& code, std::string_view redirect = "https://app.example/cb") {
    return "grant_type=authorization_code&code=" + http::QueryEscape(code) +
           "&redirect_uri=" + http::QueryEscape(redirect);
  }
  Answer Token(std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", std::string(kAppBasic)}}) {
    return Post("/oauth/token", std::move(body), std::move(headers));
  }
  // Expects an RFC 6749 §5.2 answer.
  static void ExpectRefused(const Answer& a, int code, std::string_view error, std::string_view description) {
    EXPECT_EQ(a.code, code) << a.body;
    const auto json = JSONOf(a.body);
    EXPECT_EQ(Str(json, "error"), error) << a.body;
    EXPECT_EQ(Str(json, "error_description"), description) << a.body;
    EXPECT_FALSE(json.contains("access_token"));
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("Pragma"), "no-cache");
  }
  std::string SpaCode() {
    return Code("spa", "&scope=openid&code_challenge_method=S256&code_challenge=" + std::string(kChallenge));
  }
};

TEST_F(TokenTest, CodeToTokensWholePath) {
  const std::string code = Code("app", "&scope=openid+email+profile&nonce=n-1");
  ASSERT_FALSE(code.empty());
  const std::string request_id = storage_->LastRequestID();
  Advance(5);
  auto a = Token(CodeBody(code));
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.header.Get("Pragma"), "no-cache");
  const auto json = JSONOf(a.body);
  EXPECT_EQ(Str(json, "token_type"), "Bearer");
  EXPECT_EQ(json.at("expires_in"), 3600);
  EXPECT_EQ(Str(json, "scope"), "openid email profile");
  EXPECT_FALSE(json.contains("refresh_token")) << "no offline_access";

  // The access token is the opaque token of the ID the provider drew and
  // the storage stored the token under.
  const std::string access_token = Str(json, "access_token");
  auto opaque = DecryptAccessToken(access_token, config_.crypto_key);
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->second, "alice");
  const auto requests = storage_->TokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(opaque->first, requests[0].access_token_id);
  EXPECT_EQ(opaque->first.size(), 36u) << "a UUID";
  EXPECT_TRUE(storage_->AccessTokenActive(opaque->first));
  EXPECT_EQ(requests[0].subject, "alice");
  EXPECT_EQ(requests[0].client_id, "app");
  EXPECT_EQ(requests[0].audience, std::vector<std::string>{"app"});
  EXPECT_EQ(requests[0].grant_id, request_id);
  EXPECT_EQ(requests[0].nonce, "n-1");
  EXPECT_EQ(requests[0].auth_time.UnixSeconds(), kAuthTime);
  EXPECT_EQ(requests[0].scopes, (std::vector<std::string>{"openid", "email", "profile"}));

  // The ID token: signed with the storage's key, verified by openssl.
  const std::string id_token = Str(json, "id_token");
  EXPECT_TRUE(OpenSSLVerifies(id_token, testing::SigningTestKey().pem));
  std::string tampered = id_token;
  tampered[tampered.find('.') + 5] ^= 1;
  EXPECT_FALSE(OpenSSLVerifies(tampered, testing::SigningTestKey().pem)) << "the check itself can fail";
  const DecodedJWT jwt = Decode(id_token);
  EXPECT_EQ(boost::json::serialize(jwt.header),
            R"({"alg":"RS256","kid":")" + testing::SigningTestKey().jwk.kid + R"(","typ":"JWT"})");
  const std::int64_t now = kStart + 5;
  boost::json::object want = {{"iss", "https://op.example"},
                              {"sub", "alice"},
                              {"aud", "app"},
                              {"exp", now + 3600},
                              {"iat", now},
                              {"auth_time", kAuthTime},
                              {"nonce", "n-1"},
                              {"at_hash", AtHash(access_token)},
                              {"azp", "app"},
                              {"backend", "corp"},
                              {"email", "alice@example.org"},
                              {"email_verified", true},
                              {"name", "Alice <A>"},
                              {"preferred_username", "alice"}};
  EXPECT_EQ(jwt.payload, want) << boost::json::serialize(jwt.payload);

  // The token works at userinfo, with the claims its scopes allow.
  auto info = Get("/userinfo", {{"Authorization", "Bearer " + access_token}});
  EXPECT_EQ(info.code, 200);
  EXPECT_EQ(info.body, R"({"sub":"alice","email":"alice@example.org","email_verified":true,"name":"Alice <A>",)"
                       R"("preferred_username":"alice"})"
                       "\n");
}

TEST_F(TokenTest, ClaimsFollowTheScopes) {
  // Without "openid" there is no ID token at all; "email" alone gives no
  // profile claims.
  const std::string plain = Code("app", "&scope=email");
  auto a = Token(CodeBody(plain));
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_FALSE(JSONOf(a.body).contains("id_token"));

  const std::string code = Code("app", "&scope=openid+email");
  auto b = Token(CodeBody(code));
  ASSERT_EQ(b.code, 200) << b.body;
  const auto payload = Decode(Str(JSONOf(b.body), "id_token")).payload;
  EXPECT_TRUE(payload.contains("email"));
  EXPECT_FALSE(payload.contains("name"));
  EXPECT_FALSE(payload.contains("nonce")) << "no nonce was sent";
}

TEST_F(TokenTest, Pkce) {
  struct Case {
    const char* name;
    std::string extra;  // appended to the exchange
    int code;
    std::string error;
    std::string description;
  };
  const Case cases[] = {
      {"good verifier", "&client_id=spa&code_verifier=" + std::string(kVerifier), 200, "", ""},
      {"wrong verifier", "&client_id=spa&code_verifier=" + std::string(kVerifier).substr(1) + "A", 400, "invalid_grant",
       "code_verifier does not match the code_challenge"},
      {"missing verifier", "&client_id=spa", 400, "invalid_grant", "code_verifier missing"},
      {"short verifier", "&client_id=spa&code_verifier=abc", 400, "invalid_request", "code_verifier malformed"},
      {"verifier with bad characters", "&client_id=spa&code_verifier=" + std::string(43, '+'), 400, "invalid_request",
       "code_verifier malformed"},
      {"the challenge as verifier", "&client_id=spa&code_verifier=" + std::string(kChallenge), 400, "invalid_grant",
       "code_verifier does not match the code_challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = SpaCode();
    auto a = Token(CodeBody(code, "https://spa.example/cb") + c.extra, {});
    if (c.code == 200) {
      EXPECT_EQ(a.code, 200) << a.body;
      EXPECT_TRUE(JSONOf(a.body).contains("id_token"));
    } else {
      ExpectRefused(a, c.code, c.error, c.description);
    }
  }
  // A verifier for a request that had no challenge is refused too.
  const std::string code = Code();
  ExpectRefused(Token(CodeBody(code) + "&code_verifier=" + std::string(kVerifier)), 400, "invalid_grant",
                "code_verifier sent but the request had no code_challenge");
}

TEST_F(TokenTest, CodeIsSingleUseAndBoundToItsClient) {
  testing::FakeClient other;
  other.id = "other";
  other.auth_method = "client_secret_post";
  other.redirect_uris = {"https://app.example/cb"};
  storage_->AddClient(other, "pw");
  const std::string code = Code();

  ExpectRefused(Token(CodeBody(code) + "&client_id=other&client_secret=pw", {}), 400, "invalid_grant",
                "code was issued to another client");
  ExpectRefused(Token(CodeBody(code, "https://app.example/other")), 400, "invalid_grant",
                "redirect_uri does not correspond");
  EXPECT_EQ(storage_->AccessTokenCount(), 0u) << "nothing issued";

  auto first = Token(CodeBody(code));
  ASSERT_EQ(first.code, 200) << first.body;
  const std::string access_token = Str(JSONOf(first.body), "access_token");
  const auto id = DecryptAccessToken(access_token, config_.crypto_key)->first;
  EXPECT_TRUE(storage_->AccessTokenActive(id));

  // RFC 6749 §10.5: a replay is refused and what the first use issued is
  // revoked.
  ExpectRefused(Token(CodeBody(code)), 400, "invalid_grant", "invalid code");
  EXPECT_FALSE(storage_->AccessTokenActive(id));
  EXPECT_EQ(Get("/userinfo", {{"Authorization", "Bearer " + access_token}}).code, 401);

  // A code expires.
  const std::string late = Code();
  Advance(61);
  ExpectRefused(Token(CodeBody(late)), 400, "invalid_grant", "invalid code");
  ExpectRefused(Token(CodeBody("no-such-code")), 400, "invalid_grant", "invalid code");
}

TEST_F(TokenTest, RefreshRotatesAndNarrows) {
  const std::string code = Code("app", "&scope=openid+offline_access+email&nonce=n-2");
  auto first = Token(CodeBody(code));
  ASSERT_EQ(first.code, 200) << first.body;
  const auto issued = JSONOf(first.body);
  const std::string refresh = Str(issued, "refresh_token");
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(Str(issued, "scope"), "openid offline_access email");

  // Narrowed to openid: a new access token, a new refresh token, a new ID
  // token without the nonce and without email.
  Advance(100);
  auto second = Token("grant_type=refresh_token&scope=openid&refresh_token=" + refresh);
  ASSERT_EQ(second.code, 200) << second.body;
  const auto rotated = JSONOf(second.body);
  EXPECT_EQ(Str(rotated, "scope"), "openid");
  const std::string refresh2 = Str(rotated, "refresh_token");
  EXPECT_FALSE(refresh2.empty());
  EXPECT_NE(refresh2, refresh);
  const std::string id_token = Str(rotated, "id_token");
  EXPECT_TRUE(OpenSSLVerifies(id_token, testing::SigningTestKey().pem));
  const auto payload = Decode(id_token).payload;
  EXPECT_FALSE(payload.contains("nonce"));
  EXPECT_FALSE(payload.contains("email"));
  EXPECT_EQ(payload.at("iat"), kStart + 100);
  EXPECT_EQ(payload.at("auth_time"), kAuthTime) << "the original login";
  const auto requests = storage_->TokenRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].grant_id, requests[0].grant_id);
  EXPECT_TRUE(requests[1].nonce.empty());

  // The narrowed token still holds the grant's scopes: widening refused,
  // the full original set allowed.
  ExpectRefused(Token("grant_type=refresh_token&scope=openid+profile&refresh_token=" + refresh2), 400, "invalid_scope",
                "scope exceeds the original grant");
  ExpectRefused(Token("grant_type=refresh_token&scope=openid++email&refresh_token=" + refresh2), 400, "invalid_scope",
                "scope malformed");
  auto third = Token("grant_type=refresh_token&refresh_token=" + refresh2);
  ASSERT_EQ(third.code, 200) << third.body;
  EXPECT_EQ(Str(JSONOf(third.body), "scope"), "openid offline_access email");
  const std::string access3 = Str(JSONOf(third.body), "access_token");

  // Reusing a rotated token revokes the whole grant.
  ExpectRefused(Token("grant_type=refresh_token&refresh_token=" + refresh), 400, "invalid_grant",
                "invalid refresh token");
  EXPECT_EQ(Get("/userinfo", {{"Authorization", "Bearer " + access3}}).code, 401);
  ExpectRefused(Token("grant_type=refresh_token&refresh_token=" + Str(JSONOf(third.body), "refresh_token")), 400,
                "invalid_grant", "invalid refresh token");
}

TEST_F(TokenTest, RefreshBelongsToItsClient) {
  testing::FakeClient other;
  other.id = "other";
  other.auth_method = "client_secret_basic";
  storage_->AddClient(other, "pw");
  auto first = Token(CodeBody(Code("app", "&scope=openid+offline_access")));
  const std::string refresh = Str(JSONOf(first.body), "refresh_token");
  ASSERT_FALSE(refresh.empty()) << first.body;
  ExpectRefused(Token("grant_type=refresh_token&refresh_token=" + refresh, {{"Authorization", "Basic b3RoZXI6cHc="}}),
                400, "invalid_grant", "refresh token was issued to another client");
  // The foreign attempt did not spend it.
  EXPECT_EQ(Token("grant_type=refresh_token&refresh_token=" + refresh).code, 200);

  // A public client refreshes with its client_id alone.
  const std::string spa_code =
      Code("spa", "&scope=openid+offline_access&code_challenge_method=S256&code_challenge=" + std::string(kChallenge));
  auto spa = Token(
      CodeBody(spa_code, "https://spa.example/cb") + "&client_id=spa&code_verifier=" + std::string(kVerifier), {});
  ASSERT_EQ(spa.code, 200) << spa.body;
  auto spa_refresh =
      Token("grant_type=refresh_token&client_id=spa&refresh_token=" + Str(JSONOf(spa.body), "refresh_token"), {});
  EXPECT_EQ(spa_refresh.code, 200) << spa_refresh.body;
}

TEST_F(TokenTest, ClientAuthentication) {
  // RFC 6749 §2.3.1: id and secret are form-encoded before Basic encoding.
  testing::FakeClient odd;
  odd.id = "my app";
  odd.auth_method = "client_secret_basic";
  storage_->AddClient(odd, "p@ss:w rd");
  struct Case {
    const char* name;
    std::string client;  // whose code is exchanged
    std::string extra;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string error;
    std::string description;
    bool challenge;  // WWW-Authenticate: Basic expected
  };
  const Case cases[] = {
      {"basic", "app", "", {{"Authorization", std::string(kAppBasic)}}, 200, "", "", false},
      {"basic scheme in other case", "app", "", {{"Authorization", "bAsIc YXBwOnMzY3JldA=="}}, 200, "", "", false},
      {"post", "app", "&client_id=app&client_secret=s3cret", {}, 200, "", "", false},
      {"percent-encoded basic with a colon in the secret",
       "my app",
       "",
       {{"Authorization", "Basic bXkrYXBwOnAlNDBzcyUzQXcrcmQ="}},  // "my+app:p%40ss%3Aw+rd"
       200,
       "",
       "",
       false},
      {"raw colon in the secret",
       "my app",
       "",
       {{"Authorization", "Basic bXkrYXBwOnAlNDBzczp3K3Jk"}},  // "my+app:p%40ss:w+rd"
       200,
       "",
       "",
       false},
      {"wrong secret, basic",
       "app",
       "",
       {{"Authorization", "Basic YXBwOndyb25n"}},
       401,
       "invalid_client",
       "invalid client_id / client_secret",
       true},
      {"wrong secret, post",
       "app",
       "&client_id=app&client_secret=wrong",
       {},
       401,
       "invalid_client",
       "invalid client_id / client_secret",
       false},
      {"bad base64",
       "app",
       "",
       {{"Authorization", "Basic !!!"}},
       401,
       "invalid_client",
       "invalid basic auth header",
       true},
      {"no colon",
       "app",
       "",
       {{"Authorization", "Basic YXBw"}},
       401,
       "invalid_client",
       "invalid basic auth header",
       true},
      {"bad escape in id",
       "app",
       "",
       {{"Authorization", "Basic YSV6ejpi"}},  // "a%zz:b"
       401,
       "invalid_client",
       "invalid basic auth header",
       true},
      {"unknown client",
       "app",
       "&client_id=nobody&client_secret=x",
       {},
       401,
       "invalid_client",
       "invalid client_id / client_secret",
       false},
      {"no credentials", "app", "", {}, 401, "invalid_client", "client authentication required", false},
      {"confidential client without secret",
       "app",
       "&client_id=app",
       {},
       401,
       "invalid_client",
       "client authentication required",
       false},
      {"basic and post",
       "app",
       "&client_secret=s3cret",
       {{"Authorization", std::string(kAppBasic)}},
       400,
       "invalid_request",
       "client credentials sent in more than one way",
       false},
      {"basic and another client_id",
       "app",
       "&client_id=spa",
       {{"Authorization", std::string(kAppBasic)}},
       400,
       "invalid_request",
       "client_id does not match the basic credentials",
       false},
      {"public client with a secret",
       "spa",
       "&client_id=spa&client_secret=x",
       {},
       401,
       "invalid_client",
       "invalid client_id / client_secret",
       false},
      {"assertion while private_key_jwt is off",
       "app",
       "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&client_assertion=a.b.c",
       {},
       401,
       "invalid_client",
       "auth_method private_key_jwt not supported",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code =
        c.client == "spa" ? SpaCode() : Code(c.client == "my app" ? "my%20app" : c.client, "&scope=openid");
    const std::string redirect = c.client == "spa" ? "https://spa.example/cb" : "https://app.example/cb";
    const std::size_t before = storage_->AccessTokenCount();
    auto a = Token(CodeBody(code, redirect) + c.extra, c.headers);
    if (c.code == 200) {
      EXPECT_EQ(a.code, 200) << a.body;
      continue;
    }
    ExpectRefused(a, c.code, c.error, c.description);
    EXPECT_EQ(a.header.Get("WWW-Authenticate"), c.challenge ? "Basic realm=\"oauth\"" : "");
    EXPECT_EQ(storage_->AccessTokenCount(), before);
  }
}

TEST_F(TokenTest, BadRequests) {
  const std::string code = Code();
  const std::string good = CodeBody(code);
  const std::string huge(5000, 'x');
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string error;
    std::string description;
  };
  const Case cases[] = {
      {"GET", "GET", "/oauth/token?" + good, "", "invalid_request", "token requests must use POST"},
      {"no grant_type", "POST", "/oauth/token", "code=" + code, "invalid_request", "grant_type missing"},
      {"empty grant_type", "POST", "/oauth/token", "grant_type=&code=" + code, "invalid_request", "grant_type missing"},
      {"no code", "POST", "/oauth/token", "grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp.example%2Fcb",
       "invalid_request", "code missing"},
      {"no redirect_uri", "POST", "/oauth/token", "grant_type=authorization_code&code=" + code, "invalid_request",
       "redirect_uri missing"},
      {"no refresh_token", "POST", "/oauth/token", "grant_type=refresh_token", "invalid_request",
       "refresh_token missing"},
      {"repeated grant_type", "POST", "/oauth/token", good + "&grant_type=authorization_code", "invalid_request",
       "grant_type must not be sent more than once"},
      {"repeated code", "POST", "/oauth/token", good + "&code=" + code, "invalid_request",
       "code must not be sent more than once"},
      {"code in query and body", "POST", "/oauth/token?code=" + code, good, "invalid_request",
       "code must not be sent more than once"},
      {"repeated redirect_uri", "POST", "/oauth/token", good + "&redirect_uri=x", "invalid_request",
       "redirect_uri must not be sent more than once"},
      {"oversized code", "POST", "/oauth/token", "grant_type=authorization_code&redirect_uri=x&code=" + huge,
       "invalid_request", "code is too long"},
      {"oversized unknown parameter", "POST", "/oauth/token", good + "&junk=" + huge, "invalid_request",
       "junk is too long"},
      {"oversized name", "POST", "/oauth/token", good + "&" + huge + "=1", "invalid_request",
       "a parameter is too long"},
      {"password grant", "POST", "/oauth/token", "grant_type=password&username=a&password=b", "unsupported_grant_type",
       "password not supported"},
      {"client_credentials", "POST", "/oauth/token", "grant_type=client_credentials", "unsupported_grant_type",
       "client_credentials not supported"},
      {"bad form", "POST", "/oauth/token", "grant_type=%zz", "invalid_request", "error parsing form"},
      {"semicolon", "POST", "/oauth/token", "grant_type=authorization_code;code=x", "invalid_request",
       "error parsing form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.method == "GET" ? Get(c.target, {{"Authorization", std::string(kAppBasic)}})
                               : Post(c.target, c.body, {{"Authorization", std::string(kAppBasic)}});
    ExpectRefused(a, 400, c.error, c.description);
  }
  EXPECT_EQ(storage_->AccessTokenCount(), 0u);
  EXPECT_EQ(Token(good).code, 200) << "none of that spent the code";

  // The JWT-bearer grant answers as without the mode.
  auto jwt = Token("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b.c");
  ExpectRefused(jwt, 400, "invalid_grant", "assertion invalid");
}

TEST_F(TokenTest, StorageFailuresIssueNothing) {
  const std::string code = Code();
  storage_->failing.emplace("SigningKey", errors::New("key store down"));
  ExpectRefused(Token(CodeBody(code)), 400, "server_error", "unable to sign tokens");
  EXPECT_EQ(storage_->AccessTokenCount(), 0u) << "the key is fetched before anything is created";
  storage_->failing.clear();
  storage_->failing.emplace("CreateAccessToken", errors::New("disk full"));
  ExpectRefused(Token(CodeBody(code)), 400, "server_error", "unable to create tokens");
  storage_->failing.clear();
  storage_->failing.emplace("CreateAccessToken", AbortRequest(errors::New("random source failed")));
  auto aborted = Token(CodeBody(code));
  EXPECT_EQ(aborted.code, 500);
  EXPECT_EQ(aborted.header.Get("Connection"), "close");
  storage_->failing.clear();
  EXPECT_EQ(Token(CodeBody(code)).code, 200) << "the code was not spent by the failures";
}

TEST_F(TokenTest, ASigningFailureLeavesTheCodeUsable) {
  const std::string code = Code();
  // A key that cannot make the signature its algorithm names: the ID token
  // cannot be signed.
  const ::oidc::op::SigningKey good = *storage_->signing_key;
  storage_->signing_key->algorithm = SignatureAlgorithm::kES256;
  ExpectRefused(Token(CodeBody(code)), 400, "server_error", "unable to sign tokens");
  EXPECT_EQ(storage_->AccessTokenCount(), 0u) << "signed before anything is stored";
  for (const std::string& call : storage_->Calls()) {
    EXPECT_TRUE(call != "CreateAccessToken" && call != "CreateAccessAndRefreshTokens") << call;
  }
  storage_->signing_key = good;
  auto a = Token(CodeBody(code));
  EXPECT_EQ(a.code, 200) << "the code was not spent: " << a.body;
}

TEST_F(TokenTest, OfManyRacingUsesOfOneCodeOneWinsAndItsTokensAreRevoked) {
  const std::string code = Code();
  constexpr int kRacers = 12;
  std::vector<Answer> answers(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] { answers[i] = Token(CodeBody(code)); });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  std::string access_token;
  for (const Answer& a : answers) {
    if (a.code == 200) {
      ++won;
      access_token = Str(JSONOf(a.body), "access_token");
      continue;
    }
    ExpectRefused(a, 400, "invalid_grant", "invalid code");
  }
  ASSERT_EQ(won, 1);
  const auto id = DecryptAccessToken(access_token, config_.crypto_key)->first;
  EXPECT_FALSE(storage_->AccessTokenActive(id)) << "the other uses revoked what the winner got";
  EXPECT_EQ(storage_->AccessTokenCount(), 1u) << "the losers stored nothing";
}

TEST_F(TokenTest, NoSecretReachesTheLog) {
  const std::string code = Code();
  (void)Token(CodeBody(code), {{"Authorization", "Basic YXBwOndyb25n"}});
  (void)Token(CodeBody(code) + "&client_id=app&client_secret=s3cret&code_verifier=" + std::string(kVerifier), {});
  auto ok = Token(CodeBody(code));
  ASSERT_EQ(ok.code, 200);
  (void)Token(CodeBody(code));
  const auto json = JSONOf(ok.body);
  const auto records = log_->Records();
  EXPECT_GE(records.size(), 3u);
  for (const auto& record : records) {
    for (const std::string& secret : {code, std::string(kAppSecret), std::string("wrong"), std::string(kVerifier),
                                      Str(json, "access_token"), Str(json, "id_token")}) {
      EXPECT_EQ(record.attrs.find(secret), std::string::npos) << record.message << " " << record.attrs;
    }
  }
}

// The whole login over a real socket: authorise, finish, exchange, userinfo.
TEST_F(TokenTest, OverTheWire) {
  http::testing::TestServer server(P().Handler());
  const auto send = [&](const std::string& request) {
    auto conn = server.Connect();
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(conn.Send(request));
    auto answer = conn.ReadResponse();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(http::testing::RawResponse{});
  };
  auto start = send("GET " + AuthorizeTarget("app", "&scope=openid") + " HTTP/1.1\r\nHost: op.example\r\n\r\n");
  ASSERT_EQ(start.code, 302);
  const std::string id = storage_->LastRequestID();
  storage_->Authenticate(id, "alice", Now());
  auto done = send("GET /authorize/callback?id=" + id + " HTTP/1.1\r\nHost: op.example\r\n\r\n");
  ASSERT_EQ(done.code, 302);
  const std::string code = testing::LocationParams(done.header.Get("Location")).Get("code");
  const std::string body = CodeBody(code);
  auto token =
      send("POST /oauth/token HTTP/1.1\r\nHost: op.example\r\nAuthorization: " + std::string(kAppBasic) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
  ASSERT_EQ(token.code, 200) << token.raw;
  EXPECT_EQ(token.header.Get("Cache-Control"), "no-store");
  const auto json = JSONOf(token.body);
  EXPECT_TRUE(OpenSSLVerifies(Str(json, "id_token"), testing::SigningTestKey().pem));
  auto info = send("GET /userinfo HTTP/1.1\r\nHost: op.example\r\nAuthorization: Bearer " + Str(json, "access_token") +
                   "\r\n\r\n");
  EXPECT_EQ(info.code, 200);
  EXPECT_EQ(Str(JSONOf(info.body), "sub"), "alice");
}

}  // namespace
}  // namespace oidc::op
