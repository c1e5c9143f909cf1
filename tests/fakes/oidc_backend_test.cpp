#include "fakes/oidc_backend.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "fakes/http_client.hpp"

namespace fakes {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;
using namespace std::chrono_literals;
using Params = std::vector<std::pair<std::string, std::string>>;

constexpr char kRedirect[] = "https://rp.example/callback?tenant=a";

// --- an independent relying party's view: encoding, keys, signatures -------

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64URL(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string Decode64URL(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    const auto pos = kAlphabet.find(c);
    EXPECT_NE(pos, std::string_view::npos) << "not base64url: " << in;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) out += static_cast<char>((acc >> (bits -= 8)) & 0xFF);
  }
  return out;
}

std::string Digest(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// application/x-www-form-urlencoded, every byte but the unreserved escaped.
std::string Form(const Params& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto escape = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += c;
      } else {
        out += {'%', kHex[u >> 4], kHex[u & 15]};
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  return out;
}

Params QueryOf(const std::string& uri) {
  Params out;
  const auto u = urls::parse_uri_reference(uri);
  EXPECT_TRUE(u) << uri;
  if (!u) return out;
  for (const auto& p : u->params()) out.emplace_back(p.key, p.value);
  return out;
}

std::string Get(const Params& params, const std::string& name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "<absent>";
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BIGNUM* Number(const std::string& bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

// A public key from its JWK (RFC 7518 §6), through OpenSSL's key import.
PKey KeyFromJWK(const json::object& jwk) {
  PKey key(nullptr, EVP_PKEY_free);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  const std::string kty(jwk.at("kty").as_string());
  std::string pub;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (kty == "RSA") {
    n = Number(Decode64URL(jwk.at("n").as_string()));
    e = Number(Decode64URL(jwk.at("e").as_string()));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  } else {
    EXPECT_EQ(jwk.at("crv"), "P-256");
    pub = "\x04" + Decode64URL(jwk.at("x").as_string()) + Decode64URL(jwk.at("y").as_string());
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, kty == "RSA" ? "RSA" : "EC", nullptr);
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params), 1) << json::serialize(jwk);
  key.reset(raw);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return key;
}

// Whether `signature` (JWS form) of `input` verifies with `key` for `alg`.
bool Verifies(const std::string& alg, EVP_PKEY* key, std::string_view input, std::string signature) {
  if (key == nullptr) return false;
  if (alg == "ES256") {
    // JWS carries r ‖ s; OpenSSL verifies DER.
    if (signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, Number(signature.substr(0, 32)), Number(signature.substr(32)));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    signature.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

struct IDToken {
  std::string raw;
  json::object header;
  json::object claims;
  std::string signing_input;
  std::string signature;  // decoded
};

IDToken ParseJWS(const std::string& raw) {
  IDToken t;
  t.raw = raw;
  const auto first = raw.find('.');
  const auto second = raw.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << raw;
  if (second == std::string::npos) return t;
  t.header = json::parse(Decode64URL(raw.substr(0, first))).as_object();
  t.claims = json::parse(Decode64URL(raw.substr(first + 1, second - first - 1))).as_object();
  t.signing_input = raw.substr(0, second);
  t.signature = Decode64URL(raw.substr(second + 1));
  return t;
}

// The published JWK with `kid`, or null.
const json::object* FindJWK(const json::value& jwks, const std::string& kid) {
  for (const auto& key : jwks.at("keys").as_array()) {
    if (key.at("kid") == json::value(kid)) return &key.as_object();
  }
  return nullptr;
}

// --- the test's relying party ---------------------------------------------

struct Login {
  std::string code;
  std::string verifier;
  std::string nonce;
};

struct TokenRequest {
  Params form;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Public throughout: the case tables' checks call the helpers.
class OIDCBackendTest : public ::testing::Test {
 public:
  static OIDCBackendOptions Registered() {
    OIDCBackendOptions o;
    o.client_id = "rp-client";
    o.client_secret = "rp-secret";
    o.redirect_uri = kRedirect;
    return o;
  }

  explicit OIDCBackendTest(OIDCBackendOptions options = Registered()) : backend_(std::move(options)) {}

  std::string AuthURL(const Params& params) { return backend_.URL("/auth") + "?" + Form(params); }

  Params AuthParams(const std::string& state, const Login& login) {
    return {{"client_id", backend_.Options().client_id},
            {"redirect_uri", kRedirect},
            {"response_type", "code"},
            {"scope", "openid email profile"},
            {"state", state},
            {"nonce", login.nonce},
            {"code_challenge", Encode64URL(Digest(login.verifier))},
            {"code_challenge_method", "S256"}};
  }

  // Signs in through /auth with PKCE and a nonce; the code comes back with
  // the state.
  Login SignIn(Params extra = {}) {
    Login login{"", "verifier-" + std::to_string(++logins_) + "-0123456789abcdefghijklmnopqrstuvwxyz",
                "nonce-" + std::to_string(logins_)};
    Params params = AuthParams("st ate/" + std::to_string(logins_), login);
    params.insert(params.end(), extra.begin(), extra.end());
    const auto back = backend_.LoginRedirect(AuthURL(params));
    EXPECT_TRUE(back);
    if (!back) return login;
    EXPECT_TRUE(back->starts_with(std::string(kRedirect) + "&code=")) << *back;
    const Params query = QueryOf(*back);
    EXPECT_EQ(Get(query, "tenant"), "a");
    EXPECT_EQ(Get(query, "state"), "st ate/" + std::to_string(logins_));
    login.code = Get(query, "code");
    return login;
  }

  TokenRequest Exchange(const Login& login) {
    const std::string credentials = backend_.Options().client_id + ":" + backend_.Options().client_secret;
    std::string basic(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    basic.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(basic.data()),
                                                          reinterpret_cast<const unsigned char*>(credentials.data()),
                                                          static_cast<int>(credentials.size()))));
    return {{{"grant_type", "authorization_code"},
             {"code", login.code},
             {"redirect_uri", kRedirect},
             {"code_verifier", login.verifier}},
            {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic " + basic}}};
  }

  std::optional<Reply> Post(const TokenRequest& request) {
    return Fetch("POST", backend_.URL("/token"), request.headers, Form(request.form));
  }

  // A successful exchange's answer, parsed.
  json::object Tokens(const Login& login) {
    const auto reply = Post(Exchange(login));
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->Header("Cache-Control"), "no-store");
    return json::parse(reply->body).as_object();
  }

  IDToken SignInForIDToken() {
    const json::object tokens = Tokens(SignIn());
    EXPECT_TRUE(tokens.contains("id_token"));
    return tokens.contains("id_token") ? ParseJWS(std::string(tokens.at("id_token").as_string())) : IDToken{};
  }

  json::value PublishedKeys() {
    const auto reply = Fetch("GET", backend_.URL("/jwks"));
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? json::parse(reply->body) : json::value();
  }

  // Whether the token's signature verifies with the published key its kid names.
  bool VerifiesWithPublishedKey(const IDToken& token) {
    if (!token.header.contains("kid")) return false;
    const json::value keys = PublishedKeys();
    const json::object* jwk = FindJWK(keys, std::string(token.header.at("kid").as_string()));
    if (jwk == nullptr) return false;
    EXPECT_EQ(jwk->at("alg"), token.header.at("alg"));
    const PKey key = KeyFromJWK(*jwk);
    return Verifies(std::string(token.header.at("alg").as_string()), key.get(), token.signing_input, token.signature);
  }

  OIDCBackend backend_;
  int logins_ = 0;
};

TEST_F(OIDCBackendTest, DiscoveryNamesItsEndpoints) {
  const auto reply = Fetch("GET", backend_.URL("/.well-known/openid-configuration"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const std::string i = backend_.Issuer();
  EXPECT_EQ(i, "http://127.0.0.1:" + std::to_string(backend_.Server().Port()));
  EXPECT_EQ(json::parse(reply->body),
            json::parse(R"({"issuer":")" + i + R"(","authorization_endpoint":")" + i + R"(/auth","token_endpoint":")" +
                        i + R"(/token","userinfo_endpoint":")" + i + R"(/userinfo","jwks_uri":")" + i +
                        R"(/jwks","response_types_supported":["code"],"subject_types_supported":["public"],)"
                        R"("id_token_signing_alg_values_supported":["RS256","ES256"],)"
                        R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post"],)"
                        R"("code_challenge_methods_supported":["S256"]})"));
}

TEST_F(OIDCBackendTest, PublishesOneRSAAndOneECKeyAndCountsFetches) {
  EXPECT_EQ(backend_.JWKSFetchCount(), 0u);
  const json::value keys = PublishedKeys();
  EXPECT_EQ(backend_.JWKSFetchCount(), 1u);
  ASSERT_EQ(keys.at("keys").as_array().size(), 2u);
  const json::object* rsa = FindJWK(keys, "rsa-1");
  const json::object* ec = FindJWK(keys, "ec-1");
  ASSERT_TRUE(rsa && ec);
  EXPECT_EQ(rsa->at("kty"), "RSA");
  EXPECT_EQ(rsa->at("alg"), "RS256");
  EXPECT_EQ(rsa->at("use"), "sig");
  EXPECT_EQ(rsa->at("e"), "AQAB");
  EXPECT_EQ(Decode64URL(rsa->at("n").as_string()).size(), 256u);
  EXPECT_EQ(ec->at("kty"), "EC");
  EXPECT_EQ(ec->at("alg"), "ES256");
  EXPECT_EQ(ec->at("crv"), "P-256");
  EXPECT_EQ(Decode64URL(ec->at("x").as_string()).size(), 32u);
  EXPECT_EQ(Decode64URL(ec->at("y").as_string()).size(), 32u);
  EXPECT_EQ(json::parse(backend_.JWKS()), keys);
  EXPECT_EQ(backend_.JWKSFetchCount(), 1u);
}

// One whole login per signing algorithm: the code comes back with the state,
// the exchange yields an ID token whose signature verifies with the
// published key and whose claims bind it to this login.
class OIDCBackendRoundTrip : public OIDCBackendTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OIDCBackendRoundTrip, CodeForTokensWithAVerifiableIDToken) {
  OIDCUser user;
  user.sub = "alice";
  user.email = "alice@example.org";
  user.email_verified = true;
  user.name = "Alice Liddell";
  user.locale = "en-GB";
  backend_.SetUser(user);
  Faults faults;
  faults.alg = GetParam();
  backend_.SetFaults(faults);

  const Login login = SignIn({{"prompt", "login"}, {"max_age", "60"}, {"login_hint", "alice"}});
  const auto last = backend_.LastAuthorization();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->client_id, "rp-client");
  EXPECT_EQ(last->redirect_uri, kRedirect);
  EXPECT_EQ(last->response_type, "code");
  EXPECT_EQ(last->scope, "openid email profile");
  EXPECT_EQ(last->nonce, login.nonce);
  EXPECT_EQ(last->code_challenge, Encode64URL(Digest(login.verifier)));
  EXPECT_EQ(last->code_challenge_method, "S256");
  EXPECT_EQ(last->prompt, "login");
  EXPECT_EQ(last->max_age, "60");
  EXPECT_EQ(last->login_hint, "alice");
  EXPECT_EQ(last->params.size(), 11u);

  const json::object tokens = Tokens(login);
  EXPECT_EQ(tokens.at("token_type"), "Bearer");
  EXPECT_EQ(tokens.at("expires_in"), 3600);
  EXPECT_EQ(tokens.at("scope"), "openid email profile");
  const std::string access_token(tokens.at("access_token").as_string());
  EXPECT_GE(Decode64URL(access_token).size(), 32u);

  const IDToken id = ParseJWS(std::string(tokens.at("id_token").as_string()));
  EXPECT_EQ(id.header.at("alg"), json::value(GetParam()));
  EXPECT_EQ(id.header.at("kid"), GetParam() == "RS256" ? "rsa-1" : "ec-1");
  EXPECT_EQ(id.header.at("typ"), "JWT");
  EXPECT_TRUE(VerifiesWithPublishedKey(id));
  // The other published key must not verify it.
  const json::value keys = PublishedKeys();
  const PKey other = KeyFromJWK(*FindJWK(keys, GetParam() == "RS256" ? "ec-1" : "rsa-1"));
  EXPECT_FALSE(Verifies(GetParam(), other.get(), id.signing_input, id.signature));

  EXPECT_EQ(id.claims.at("iss"), json::value(backend_.Issuer()));
  EXPECT_EQ(id.claims.at("sub"), "alice");
  EXPECT_EQ(id.claims.at("aud"), "rp-client");
  EXPECT_EQ(id.claims.at("nonce"), json::value(login.nonce));
  EXPECT_EQ(id.claims.at("exp").as_int64() - id.claims.at("iat").as_int64(), 300);
  EXPECT_LE(id.claims.at("auth_time").as_int64(), id.claims.at("iat").as_int64());
  EXPECT_EQ(id.claims.at("at_hash"), json::value(Encode64URL(Digest(access_token).substr(0, 16))));
  EXPECT_EQ(id.claims.at("email"), "alice@example.org");
  EXPECT_EQ(id.claims.at("email_verified"), true);
  EXPECT_EQ(id.claims.at("name"), "Alice Liddell");
  EXPECT_EQ(id.claims.at("locale"), "en-GB");
  EXPECT_FALSE(id.claims.contains("picture"));

  const auto info = Fetch("GET", backend_.URL("/userinfo"), {{"Authorization", "Bearer " + access_token}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(json::parse(info->body), json::parse(R"({"sub":"alice","email":"alice@example.org","email_verified":true,)"
                                                 R"("name":"Alice Liddell","locale":"en-GB"})"));

  // The code is single use.
  const auto again = Post(Exchange(login));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(json::parse(again->body).at("error"), "invalid_grant");
}

INSTANTIATE_TEST_SUITE_P(Algorithms, OIDCBackendRoundTrip, ::testing::Values("RS256", "ES256"),
                         [](const auto& info) { return info.param; });

// --- /token refusals ---------------------------------------------------------

void Set(Params& params, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(params, [&](const auto& p) { return p.first == name; });
  if (value) params.emplace_back(name, *value);
}

struct TokenRefusal {
  const char* name;
  std::function<void(TokenRequest&)> change;
  int status;
  const char* error;
};

void PrintTo(const TokenRefusal& c, std::ostream* os) { *os << c.name; }

const TokenRefusal kTokenRefusals[] = {
    {"WrongVerifier", [](TokenRequest& r) { Set(r.form, "code_verifier", "not-the-verifier"); }, 400, "invalid_grant"},
    {"NoVerifier", [](TokenRequest& r) { Set(r.form, "code_verifier", std::nullopt); }, 400, "invalid_grant"},
    {"OtherRedirectURI", [](TokenRequest& r) { Set(r.form, "redirect_uri", "https://rp.example/other"); }, 400,
     "invalid_grant"},
    {"NoRedirectURI", [](TokenRequest& r) { Set(r.form, "redirect_uri", std::nullopt); }, 400, "invalid_grant"},
    {"UnknownCode", [](TokenRequest& r) { Set(r.form, "code", "made-up"); }, 400, "invalid_grant"},
    {"NoCode", [](TokenRequest& r) { Set(r.form, "code", std::nullopt); }, 400, "invalid_request"},
    {"RefreshGrant", [](TokenRequest& r) { Set(r.form, "grant_type", "refresh_token"); }, 400,
     "unsupported_grant_type"},
    {"NoGrantType", [](TokenRequest& r) { Set(r.form, "grant_type", std::nullopt); }, 400, "invalid_request"},
    {"WrongSecret", [](TokenRequest& r) { Set(r.headers, "Authorization", "Basic cnAtY2xpZW50Om5vcGU="); }, 401,
     "invalid_client"},
    {"MalformedBasic", [](TokenRequest& r) { Set(r.headers, "Authorization", "Basic !!!"); }, 401, "invalid_client"},
    {"NoAuthentication", [](TokenRequest& r) { Set(r.headers, "Authorization", std::nullopt); }, 401, "invalid_client"},
    {"PostedWrongSecret",
     [](TokenRequest& r) {
       Set(r.headers, "Authorization", std::nullopt);
       Set(r.form, "client_id", "rp-client");
       Set(r.form, "client_secret", "nope");
     },
     401, "invalid_client"},
    {"BasicAndPost",
     [](TokenRequest& r) {
       Set(r.form, "client_id", "rp-client");
       Set(r.form, "client_secret", "rp-secret");
     },
     400, "invalid_request"},
    {"RepeatedParameter", [](TokenRequest& r) { r.form.emplace_back("code", "twice"); }, 400, "invalid_request"},
    {"NotAForm", [](TokenRequest& r) { Set(r.headers, "Content-Type", "application/json"); }, 400, "invalid_request"},
};

class OIDCBackendTokenRefusal : public OIDCBackendTest, public ::testing::WithParamInterface<TokenRefusal> {};

TEST_P(OIDCBackendTokenRefusal, AnswersLikeARealProvider) {
  const Login login = SignIn();
  TokenRequest request = Exchange(login);
  GetParam().change(request);
  const auto reply = Post(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, GetParam().status) << reply->body;
  const json::value body = json::parse(reply->body);
  EXPECT_EQ(body.at("error"), GetParam().error);
  EXPECT_TRUE(body.at("error_description").is_string());
  const bool used_basic = std::any_of(request.headers.begin(), request.headers.end(),
                                      [](const auto& h) { return h.first == "Authorization"; });
  if (GetParam().status == 401 && used_basic) {
    EXPECT_EQ(reply->Header("WWW-Authenticate"), "Basic realm=\"token\"");
  }
  // No refusal hands out an access token that userinfo would accept.
  EXPECT_FALSE(body.as_object().contains("access_token"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OIDCBackendTokenRefusal, ::testing::ValuesIn(kTokenRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OIDCBackendTest, APresentedCodeIsUsedUpEvenWhenRefused) {
  const Login login = SignIn();
  TokenRequest wrong = Exchange(login);
  Set(wrong.form, "code_verifier", "guess");
  ASSERT_TRUE(Post(wrong));
  const auto reply = Post(Exchange(login));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(json::parse(reply->body).at("error"), "invalid_grant");
}

// --- /auth ----------------------------------------------------------------

struct AuthCase {
  const char* name;
  std::function<void(Params&)> change;
  int status;
  const char* error;  // for a 302: the error sent back, "" for a code
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

const AuthCase kAuthCases[] = {
    {"Accepted", [](Params&) {}, 302, ""},
    {"UnknownClient", [](Params& p) { Set(p, "client_id", "someone-else"); }, 400, ""},
    {"NoClient", [](Params& p) { Set(p, "client_id", std::nullopt); }, 400, ""},
    {"UnregisteredRedirect", [](Params& p) { Set(p, "redirect_uri", "https://evil.example/cb"); }, 400, ""},
    {"NoRedirect", [](Params& p) { Set(p, "redirect_uri", std::nullopt); }, 400, ""},
    {"ImplicitFlow", [](Params& p) { Set(p, "response_type", "id_token token"); }, 400, ""},
    {"NoResponseType", [](Params& p) { Set(p, "response_type", std::nullopt); }, 400, ""},
    {"PlainChallenge", [](Params& p) { Set(p, "code_challenge_method", "plain"); }, 302, "invalid_request"},
    {"ChallengeWithoutMethod", [](Params& p) { Set(p, "code_challenge_method", std::nullopt); }, 302,
     "invalid_request"},
    {"NoPKCE",
     [](Params& p) {
       Set(p, "code_challenge", std::nullopt);
       Set(p, "code_challenge_method", std::nullopt);
     },
     302, ""},
};

class OIDCBackendAuth : public OIDCBackendTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(OIDCBackendAuth, ChecksTheRequestBeforeRedirecting) {
  Params params = AuthParams("s1", Login{"", "v", "n"});
  GetParam().change(params);
  const auto reply = Fetch("GET", AuthURL(params));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, GetParam().status) << reply->body;
  const auto last = backend_.LastAuthorization();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->params, params);
  if (GetParam().status != 302) {
    EXPECT_EQ(reply->Header("Location"), "");
    return;
  }
  const std::string location = reply->Header("Location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "&")) << location;
  const Params back = QueryOf(location);
  EXPECT_EQ(Get(back, "state"), "s1");
  if (*GetParam().error == '\0') {
    EXPECT_NE(Get(back, "code"), "<absent>");
    EXPECT_EQ(Get(back, "error"), "<absent>");
  } else {
    EXPECT_EQ(Get(back, "code"), "<absent>");
    EXPECT_EQ(Get(back, "error"), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OIDCBackendAuth, ::testing::ValuesIn(kAuthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OIDCBackendTest, RefusedLoginsComeBackWithTheErrorAndTheState) {
  backend_.RefuseLogins({"login_required", "the user must sign in again"});
  auto back = backend_.LoginRedirect(AuthURL(AuthParams("s-1", Login{"", "v", "n"})));
  ASSERT_TRUE(back);
  EXPECT_EQ(QueryOf(*back), (Params{{"tenant", "a"},
                                    {"error", "login_required"},
                                    {"error_description", "the user must sign in again"},
                                    {"state", "s-1"}}));

  backend_.RefuseLogins({"temporarily_unavailable", ""});
  Params no_state = AuthParams("", Login{"", "v", "n"});
  Set(no_state, "state", std::nullopt);
  back = backend_.LoginRedirect(AuthURL(no_state));
  ASSERT_TRUE(back);
  EXPECT_EQ(QueryOf(*back), (Params{{"tenant", "a"}, {"error", "temporarily_unavailable"}}));

  backend_.AcceptLogins();
  EXPECT_EQ(Tokens(SignIn()).at("token_type"), "Bearer");
}

TEST_F(OIDCBackendTest, LoginRedirectRefusesOtherURLsAndNonRedirects) {
  const std::vector<std::string> locations = {
      "http://127.0.0.2:" + std::to_string(backend_.Server().Port()) + "/auth?client_id=rp-client",
      backend_.URL("/token?client_id=rp-client"),
      "not a url",
      backend_.URL("/auth?client_id=someone-else&redirect_uri=x&response_type=code"),
  };
  for (const auto& location : locations) {
    ::testing::TestPartResultArray failures;
    std::optional<std::string> back;
    {
      const ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      back = backend_.LoginRedirect(location);
    }
    EXPECT_FALSE(back) << location;
    EXPECT_EQ(failures.size(), 1) << location;
  }
}

// --- claims and userinfo ------------------------------------------------------

TEST_F(OIDCBackendTest, ClaimsLeftOutOfTheIDTokenComeFromUserinfo) {
  OIDCUser user;
  user.email = "u@example.org";
  user.email_verified = false;
  user.name = "U. Ser";
  user.preferred_username = "user";
  user.given_name = "U.";
  user.family_name = "Ser";
  user.picture = "https://pics.example/u.png";
  user.locale = "fr";
  backend_.SetUser(user);
  backend_.SetIDTokenClaims({"email", "email_verified"});
  backend_.SetUserinfoExtraClaims({{"groups", json::array{"staff"}}});

  const json::object tokens = Tokens(SignIn());
  const IDToken id = ParseJWS(std::string(tokens.at("id_token").as_string()));
  EXPECT_EQ(id.claims.at("sub"), "user-1");
  EXPECT_EQ(id.claims.at("email"), "u@example.org");
  EXPECT_EQ(id.claims.at("email_verified"), false);
  for (const char* absent :
       {"name", "preferred_username", "given_name", "family_name", "picture", "locale", "groups"}) {
    EXPECT_FALSE(id.claims.contains(absent)) << absent;
  }

  const auto info = Fetch("GET", backend_.URL("/userinfo"),
                          {{"Authorization", "bearer " + std::string(tokens.at("access_token").as_string())}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(json::parse(info->body),
            json::parse(R"({"sub":"user-1","email":"u@example.org","email_verified":false,"name":"U. Ser",)"
                        R"("preferred_username":"user","given_name":"U.","family_name":"Ser",)"
                        R"("picture":"https://pics.example/u.png","locale":"fr","groups":["staff"]})"));
}

TEST_F(OIDCBackendTest, UserinfoRefusesTokensItDidNotIssue) {
  for (const std::vector<std::pair<std::string, std::string>>& headers :
       {std::vector<std::pair<std::string, std::string>>{},
        {{"Authorization", "Bearer made-up"}},
        {{"Authorization", "Basic cnAtY2xpZW50OnJwLXNlY3JldA=="}}}) {
    const auto info = Fetch("GET", backend_.URL("/userinfo"), headers);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 401);
    EXPECT_EQ(info->Header("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
  }
}

TEST_F(OIDCBackendTest, NoIDTokenWithoutTheOpenIDScope) {
  Login login{"", "verifier-without-openid-0123456789abcdefghijklmnop", "n"};
  Params params = AuthParams("s", login);
  Set(params, "scope", "email");
  const auto back = backend_.LoginRedirect(AuthURL(params));
  ASSERT_TRUE(back);
  login.code = Get(QueryOf(*back), "code");
  const json::object plain = Tokens(login);
  EXPECT_FALSE(plain.contains("id_token"));
  EXPECT_EQ(plain.at("scope"), "email");
}

// --- faults in the ID token --------------------------------------------------

struct IDTokenFault {
  const char* name;
  std::function<void(Faults&)> set;
  std::function<void(const IDToken&, OIDCBackendTest&)> check;
};

void PrintTo(const IDTokenFault& c, std::ostream* os) { *os << c.name; }

class OIDCBackendIDTokenFault : public OIDCBackendTest, public ::testing::WithParamInterface<IDTokenFault> {};

const IDTokenFault kIDTokenFaults[] = {
    {"Unsigned", [](Faults& f) { f.alg = "none"; },
     [](const IDToken& t, OIDCBackendTest&) {
       EXPECT_EQ(json::value(t.header), json::parse(R"({"alg":"none","typ":"JWT"})"));
       EXPECT_TRUE(t.raw.ends_with("."));
       EXPECT_EQ(t.signature, "");
     }},
    {"HMAC", [](Faults& f) { f.alg = "HS256"; },
     [](const IDToken& t, OIDCBackendTest&) {
       EXPECT_EQ(json::value(t.header), json::parse(R"({"alg":"HS256","typ":"JWT"})"));
       unsigned char mac[32];
       unsigned int len = 0;
       HMAC(EVP_sha256(), "rp-secret", 9, reinterpret_cast<const unsigned char*>(t.signing_input.data()),
            t.signing_input.size(), mac, &len);
       EXPECT_EQ(t.signature, std::string(reinterpret_cast<char*>(mac), len));
     }},
    {"TamperedRS256", [](Faults& f) { f.tamper_signature = true; },
     [](const IDToken& t, OIDCBackendTest& test) {
       EXPECT_EQ(t.header.at("kid"), "rsa-1");
       EXPECT_EQ(t.signature.size(), 256u);
       EXPECT_FALSE(test.VerifiesWithPublishedKey(t));
     }},
    {"TamperedES256",
     [](Faults& f) {
       f.alg = "ES256";
       f.tamper_signature = true;
     },
     [](const IDToken& t, OIDCBackendTest& test) {
       EXPECT_EQ(t.header.at("kid"), "ec-1");
       EXPECT_EQ(t.signature.size(), 64u);
       EXPECT_FALSE(test.VerifiesWithPublishedKey(t));
     }},
    {"Issuer", [](Faults& f) { f.iss = "https://impostor.example"; },
     [](const IDToken& t, OIDCBackendTest& test) {
       EXPECT_EQ(t.claims.at("iss"), "https://impostor.example");
       EXPECT_TRUE(test.VerifiesWithPublishedKey(t));
     }},
    {"AudienceList",
     [](Faults& f) {
       f.aud = json::array{"other", "rp-client"};
     },
     [](const IDToken& t, OIDCBackendTest&) {
       EXPECT_EQ(t.claims.at("aud"), json::parse(R"(["other","rp-client"])"));
     }},
    {"Nonce", [](Faults& f) { f.nonce = "replayed"; },
     [](const IDToken& t, OIDCBackendTest&) { EXPECT_EQ(t.claims.at("nonce"), "replayed"); }},
    {"NoNonce", [](Faults& f) { f.omit_nonce = true; },
     [](const IDToken& t, OIDCBackendTest&) { EXPECT_FALSE(t.claims.contains("nonce")); }},
    {"NoSubject", [](Faults& f) { f.omit_sub = true; },
     [](const IDToken& t, OIDCBackendTest&) { EXPECT_FALSE(t.claims.contains("sub")); }},
    {"Expired", [](Faults& f) { f.exp_offset = -3600s; },
     [](const IDToken& t, OIDCBackendTest&) {
       EXPECT_EQ(t.claims.at("exp").as_int64() - t.claims.at("iat").as_int64(), 300 - 3600);
     }},
    {"FromTheFuture", [](Faults& f) { f.iat_offset = 3600s; },
     [](const IDToken& t, OIDCBackendTest&) {
       EXPECT_EQ(t.claims.at("iat").as_int64() - t.claims.at("auth_time").as_int64(), 3600);
       EXPECT_EQ(t.claims.at("exp").as_int64() - t.claims.at("iat").as_int64(), 300);
     }},
    {"WrongAccessTokenHash", [](Faults& f) { f.wrong_at_hash = true; },
     [](const IDToken& t, OIDCBackendTest&) {
       EXPECT_EQ(Decode64URL(t.claims.at("at_hash").as_string()).size(), 16u);
     }},
    {"ExtraClaims",
     [](Faults& f) {
       f.extra_claims = {{"azp", "someone"}, {"sub", "mallory"}};
     },
     [](const IDToken& t, OIDCBackendTest&) {
       EXPECT_EQ(t.claims.at("azp"), "someone");
       EXPECT_EQ(t.claims.at("sub"), "mallory");
     }},
};

TEST_P(OIDCBackendIDTokenFault, ShowsInTheNextIDTokenOnly) {
  Faults faults;
  GetParam().set(faults);
  backend_.SetFaults(faults);
  const Login login = SignIn();
  const json::object tokens = Tokens(login);
  const IDToken faulty = ParseJWS(std::string(tokens.at("id_token").as_string()));
  GetParam().check(faulty, *this);
  if (faults.wrong_at_hash) {
    EXPECT_NE(faulty.claims.at("at_hash"),
              json::value(Encode64URL(Digest(std::string(tokens.at("access_token").as_string())).substr(0, 16))));
  }

  // Consumed: the next login gets a sound token again.
  const IDToken sound = SignInForIDToken();
  EXPECT_EQ(sound.header.at("alg"), "RS256");
  EXPECT_TRUE(VerifiesWithPublishedKey(sound));
  EXPECT_EQ(sound.claims.at("iss"), json::value(backend_.Issuer()));
  EXPECT_EQ(sound.claims.at("aud"), "rp-client");
  EXPECT_EQ(sound.claims.at("sub"), "user-1");
  EXPECT_FALSE(sound.claims.contains("azp"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OIDCBackendIDTokenFault, ::testing::ValuesIn(kIDTokenFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OIDCBackendTest, AnUnpublishedKeyIsPublishedByRotation) {
  for (const std::string alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    Faults faults;
    faults.alg = alg;
    faults.unpublished_key = true;
    backend_.SetFaults(faults);
    const IDToken early = SignInForIDToken();
    const std::string kid(early.header.at("kid").as_string());
    EXPECT_EQ(kid, alg == "RS256" ? "rsa-2" : "ec-2");
    EXPECT_EQ(FindJWK(PublishedKeys(), kid), nullptr);
    EXPECT_FALSE(VerifiesWithPublishedKey(early));
  }

  const std::size_t fetches = backend_.JWKSFetchCount();
  backend_.RotateKeys();
  // The keys that signed before rotation are now published, beside the old.
  const json::value keys = PublishedKeys();
  EXPECT_EQ(backend_.JWKSFetchCount(), fetches + 1);
  EXPECT_EQ(keys.at("keys").as_array().size(), 4u);
  for (const char* kid : {"rsa-1", "ec-1", "rsa-2", "ec-2"}) EXPECT_NE(FindJWK(keys, kid), nullptr) << kid;

  const IDToken rotated = SignInForIDToken();
  EXPECT_EQ(rotated.header.at("kid"), "rsa-2");
  EXPECT_TRUE(VerifiesWithPublishedKey(rotated));

  backend_.RotateKeys(/*retire_previous=*/true);
  const json::value retired = PublishedKeys();
  EXPECT_EQ(retired.at("keys").as_array().size(), 2u);
  EXPECT_NE(FindJWK(retired, "rsa-3"), nullptr);
  EXPECT_NE(FindJWK(retired, "ec-3"), nullptr);
  EXPECT_FALSE(VerifiesWithPublishedKey(rotated));
  EXPECT_EQ(SignInForIDToken().header.at("kid"), "rsa-3");
}

// --- faults in the token answer as a whole -------------------------------------

TEST_F(OIDCBackendTest, AScriptedTokenAnswerReplacesTheExchange) {
  const struct {
    Answer answer;
  } cases[] = {
      {Answer::Text(200, "OK", "not json")},
      {Answer::Json(R"({"error":"invalid_grant","error_description":"expired code"})", 400, "Bad Request")},
  };
  for (const auto& c : cases) {
    const Login login = SignIn();
    Faults faults;
    faults.token_answer = c.answer;
    backend_.SetFaults(faults);
    const auto reply = Post(Exchange(login));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.answer.status);
    EXPECT_EQ(reply->body, c.answer.body);
    // No check was made and the code was not used: it still works once.
    EXPECT_EQ(Tokens(login).at("token_type"), "Bearer");
  }
}

TEST_F(OIDCBackendTest, AHugeTokenAnswerIsStillASoundAnswer) {
  Faults faults;
  faults.huge_answer = true;
  backend_.SetFaults(faults);
  const auto reply = Post(Exchange(SignIn()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_GT(reply->body.size(), 2u << 20);
  const json::value body = json::parse(reply->body);
  EXPECT_TRUE(VerifiesWithPublishedKey(ParseJWS(std::string(body.at("id_token").as_string()))));
}

TEST_F(OIDCBackendTest, ASlowTokenAnswerStillArrives) {
  Faults faults;
  faults.delay = 20ms;
  backend_.SetFaults(faults);
  EXPECT_EQ(Tokens(SignIn()).at("token_type"), "Bearer");
}

// --- options -------------------------------------------------------------------

class OIDCBackendRestricted : public OIDCBackendTest {
 protected:
  static OIDCBackendOptions PostOnly() {
    OIDCBackendOptions o = Registered();
    o.client_id = "rp:client";
    o.client_secret = "s3 cr+t/%";
    o.token_endpoint_auth_methods = {"client_secret_post"};
    o.userinfo = false;
    return o;
  }
  OIDCBackendRestricted() : OIDCBackendTest(PostOnly()) {}
};

TEST_F(OIDCBackendRestricted, AdvertisesAndEnforcesItsOptions) {
  const auto reply = Fetch("GET", backend_.URL("/.well-known/openid-configuration"));
  ASSERT_TRUE(reply);
  const json::value doc = json::parse(reply->body);
  EXPECT_EQ(doc.at("token_endpoint_auth_methods_supported"), json::parse(R"(["client_secret_post"])"));
  EXPECT_FALSE(doc.as_object().contains("userinfo_endpoint"));
  const auto info = Fetch("GET", backend_.URL("/userinfo"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 404);

  // Basic (correctly form-encoded, RFC 6749 §2.3.1) is not allowed here.
  const Login refused = SignIn();
  TokenRequest basic = Exchange(refused);
  Set(basic.headers, "Authorization", "Basic " + std::string("cnAlM0FjbGllbnQ6czMrY3IlMkJ0JTJGJTI1"));
  const auto no = Post(basic);
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 401);
  EXPECT_EQ(json::parse(no->body).at("error"), "invalid_client");

  // The posted secret, with its odd characters, is.
  TokenRequest post = Exchange(SignIn());
  Set(post.headers, "Authorization", std::nullopt);
  Set(post.form, "client_id", "rp:client");
  Set(post.form, "client_secret", "s3 cr+t/%");
  const auto yes = Post(post);
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->status, 200) << yes->body;
}

class OIDCBackendOddCredentials : public OIDCBackendTest {
 protected:
  static OIDCBackendOptions Odd() {
    OIDCBackendOptions o = Registered();
    o.client_id = "rp:client";
    o.client_secret = "s3 cr+t/%";
    return o;
  }
  OIDCBackendOddCredentials() : OIDCBackendTest(Odd()) {}
};

TEST_F(OIDCBackendOddCredentials, BasicCredentialsAreFormDecoded) {
  // base64("rp%3Aclient:s3+cr%2Bt%2F%25"): each part form-encoded first.
  const struct {
    const char* basic;
    int status;
  } cases[] = {
      {"cnAlM0FjbGllbnQ6czMrY3IlMkJ0JTJGJTI1", 200},
      // The raw, unencoded pair splits at the wrong colon.
      {"cnA6Y2xpZW50OnMzIGNyK3QvJQ==", 401},
  };
  for (const auto& c : cases) {
    TokenRequest request = Exchange(SignIn());
    Set(request.headers, "Authorization", std::string("Basic ") + c.basic);
    const auto reply = Post(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.basic << ": " << reply->body;
  }
}

// --- a sign-in page ------------------------------------------------------------

class OIDCBackendLoginPage : public OIDCBackendTest {
 protected:
  static OIDCBackendOptions WithPage() {
    OIDCBackendOptions o = Registered();
    o.login_page = [](const std::vector<std::pair<std::string, std::string>>& params) {
      std::string body = "sign in:";
      for (const auto& [name, value] : params) body += " " + name + "=" + value;
      Answer a = Answer::Text(200, "OK", body);
      a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      return a;
    };
    return o;
  }
  OIDCBackendLoginPage() : OIDCBackendTest(WithPage()) {}

  std::optional<Reply> PostForm(const std::string& body,
                                const std::string& type = "application/x-www-form-urlencoded") {
    return Fetch("POST", backend_.URL("/auth"), {{"Content-Type", type}}, body);
  }
};

TEST_F(OIDCBackendLoginPage, GetShowsThePageAndItsFormSignsIn) {
  const Login login{"", "verifier-page-0123456789abcdefghijklmnopqrstuvwxyz", "nonce-page"};
  const Params params = AuthParams("s 1", login);
  const auto page = Fetch("GET", AuthURL(params));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  std::string want = "sign in:";
  for (const auto& [name, value] : params) want += " " + name + "=" + value;
  EXPECT_EQ(page->body, want);

  // The form posts the same parameters; that is the sign-in.
  const auto back = PostForm(Form(params));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->status, 302) << back->body;
  const Params query = QueryOf(back->Header("Location"));
  EXPECT_EQ(Get(query, "state"), "s 1");
  const json::object tokens = Tokens(Login{Get(query, "code"), login.verifier, login.nonce});
  ASSERT_TRUE(tokens.contains("id_token"));
  EXPECT_EQ(ParseJWS(std::string(tokens.at("id_token").as_string())).claims.at("nonce"), "nonce-page");
}

TEST_F(OIDCBackendLoginPage, RequestsThatFailTheChecksGetNoPage) {
  const Login login{"", "v", "n"};
  struct Case {
    const char* name;
    const char* param;
    std::optional<std::string> value;
    std::string_view body;
  };
  const Case cases[] = {
      {"WrongClient", "client_id", "someone-else", "unknown client_id\n"},
      {"WrongRedirect", "redirect_uri", "https://evil.example/cb", "redirect_uri is not registered\n"},
      {"NoRedirect", "redirect_uri", std::nullopt, "redirect_uri is not registered\n"},
      {"WrongResponseType", "response_type", "token", "unsupported response_type\n"},
  };
  for (const Case& c : cases) {
    Params params = AuthParams("s", login);
    Set(params, c.param, c.value);
    for (const bool post : {false, true}) {
      const auto reply = post ? PostForm(Form(params)) : Fetch("GET", AuthURL(params));
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 400) << c.name << (post ? " POST" : " GET");
      EXPECT_EQ(reply->body, c.body) << c.name << (post ? " POST" : " GET");
    }
  }
}

TEST_F(OIDCBackendLoginPage, TheFormMustBeAForm) {
  const Params params = AuthParams("s", Login{"", "v", "n"});
  const auto json_body = PostForm(Form(params), "application/json");
  ASSERT_TRUE(json_body);
  EXPECT_EQ(json_body->status, 400);
  const auto repeated = PostForm(Form(params) + "&state=again");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 400);
  const auto put =
      Fetch("PUT", backend_.URL("/auth"), {{"Content-Type", "application/x-www-form-urlencoded"}}, Form(params));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->Header("Allow"), "GET, POST");
}

TEST_F(OIDCBackendTest, WithoutAPageAuthIsGetOnly) {
  const Params params = AuthParams("s", Login{"", "v", "n"});
  const auto reply =
      Fetch("POST", backend_.URL("/auth"), {{"Content-Type", "application/x-www-form-urlencoded"}}, Form(params));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405);
  EXPECT_EQ(reply->Header("Allow"), "GET");
}

}  // namespace
}  // namespace fakes
