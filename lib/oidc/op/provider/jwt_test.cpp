// Signed tokens through the provider: ID-token hints and JWT access tokens
// verified with the keys of KeySet.

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/provider.hpp"
#include "oidc/op/provider/test_fakes.hpp"

namespace oidc::op {
namespace {

// Lets unique_ptr release OpenSSL keys, so a test that stops early does not leak them.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Reads one number of the key as big-endian bytes without leading zeros, the form a JWK wants for
// n and e. OpenSSL allocates bn because it starts as null, so it is freed here.
std::string BNParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Signs in two calls: the first, with no buffer, yields the largest possible size, and the second
// writes the signature and sets len to its real size. A DER ECDSA signature varies in length, so
// the string is cut to len afterwards.
std::string Sign(EVP_PKEY* key, const EVP_MD* md, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()), 1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// DER ECDSA signature -> JWS r || s of `half` bytes each.
std::string RawECDSA(const std::string& der, std::size_t half) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  // Both numbers are padded on the left to `half` bytes. An r of 31 bytes gets one zero in front;
  // without it s would start a byte early and the signature would not verify.
  std::string out(2 * half, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + half, static_cast<int>(half));
  ECDSA_SIG_free(sig);
  return out;
}

// The signature covers the encoded "header.payload" text, not the raw JSON. RS256 and ES256 both
// hash with SHA-256, so one digest serves both; `ec` turns the DER signature into the 64 bytes a
// JWS carries for P-256.
std::string JWT(const std::string& header, const std::string& payload, EVP_PKEY* key, bool ec) {
  const std::string input = Base64URLEncode(header) + "." + Base64URLEncode(payload);
  std::string sig = Sign(key, EVP_sha256(), input);
  if (ec) sig = RawECDSA(sig, 32);
  return input + "." + Base64URLEncode(sig);
}

// Runs a provider whose KeySet publishes one RSA key, "r1", and one EC key, "e1". The tests hold
// the private halves and can so mint tokens the provider takes for its own. The storage is shared
// with the provider, which lets a test read afterwards which calls it got.
class SignedTokenTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes the test body be skipped, so the tests can use the keys and
  // provider_ without checking them.
  void SetUp() override {
    rsa_.reset(EVP_RSA_gen(2048));
    ec_.reset(EVP_EC_gen("P-256"));
    ASSERT_TRUE(rsa_ && ec_);
    JSONWebKey rsa_jwk{"r1",
                       "RSA",
                       "RS256",
                       "sig",
                       {{"n", Base64URLEncode(BNParam(rsa_.get(), OSSL_PKEY_PARAM_RSA_N))},
                        {"e", Base64URLEncode(BNParam(rsa_.get(), OSSL_PKEY_PARAM_RSA_E))}}};
    // An uncompressed P-256 point is one format byte, then x and y of 32 bytes each, 65 in all.
    // That is why x is taken from offset 1 and y from offset 33 below.
    unsigned char point[65];
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
    ASSERT_EQ(len, 65u);
    const std::string raw(reinterpret_cast<char*>(point), len);
    JSONWebKey ec_jwk{
        "e1",
        "EC",
        "ES256",
        "sig",
        {{"crv", "P-256"}, {"x", Base64URLEncode(raw.substr(1, 32))}, {"y", Base64URLEncode(raw.substr(33, 32))}}};
    storage_->key_set = [rsa_jwk, ec_jwk] { return std::vector<JSONWebKey>{rsa_jwk, ec_jwk}; };
    storage_->get_client = [](std::string_view id) -> errors::Result<std::unique_ptr<Client>> {
      if (id == "app" || id.size() == 36) return std::make_unique<testing::FakeClient>();
      return errors::Fail(errors::New("not found"));
    };
    storage_->create_auth_request = [](const context::Context&,
                                       const ParsedAuthRequest&) -> errors::Result<std::shared_ptr<AuthRequest>> {
      return std::make_shared<testing::FakeAuthRequest>();
    };
    // Accepts whatever it is given, so it is not this hook that refuses a token in the tests
    // below.
    storage_->set_userinfo_from_token = [](auto, auto, auto, auto) { return errors::Ok(); };
    Config config;
    config.crypto_key = std::string(32, 'k');
    auto built = NewProvider(config, storage_, "https://op.example", Options{});
    ASSERT_TRUE(built.has_value());
    provider_ = *built;
  }

  std::shared_ptr<testing::FakeStorage> storage_ = std::make_shared<testing::FakeStorage>();
  PKey rsa_;
  PKey ec_;
  http::HandlerPtr provider_;
};

TEST_F(SignedTokenTest, HintFromTheProviderIsAccepted) {
  const std::string hint =
      JWT(R"({"alg":"RS256","kid":"r1"})", R"({"iss":"https://op.example","sub":"alice","exp":1})", rsa_.get(), false);
  auto a = testing::Serve(*provider_, "GET",
                          "/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&"
                          "scope=openid&id_token_hint=" +
                              hint);
  EXPECT_EQ(a.code, 302);
  EXPECT_EQ(a.header.Get("Location"), "https://backend.example/auth?state=s1")
      << "an expired hint still names the user";
  // The recorded call carries the hint's sub, which shows that the user was read from the token
  // and passed on.
  EXPECT_NE(std::find(storage_->calls.begin(), storage_->calls.end(), "CreateAuthRequest alice"),
            storage_->calls.end());
}

TEST_F(SignedTokenTest, AccessTokens) {
  struct Case {
    const char* name;
    std::string token;
    int code;
  };
  // Ten minutes ahead of the wall clock, which leaves ample room for a slow run.
  const std::string now_plus = std::to_string(std::time(nullptr) + 600);
  const std::string good_payload = R"({"iss":"https://op.example","sub":"bob","jti":"j1","exp":)" + now_plus + "}";
  // Without a kid the provider tries its keys in turn, so the EC token passes after the RSA key
  // has failed. With the wrong kid, "r1" is skipped and "e1" cannot verify an RSA signature. The
  // last two tokens carry valid signatures, so it is the issuer and the expiry that get them
  // refused.
  const Case cases[] = {
      {"rsa", JWT(R"({"alg":"RS256","kid":"r1"})", good_payload, rsa_.get(), false), 200},
      {"ec", JWT(R"({"alg":"ES256","kid":"e1"})", good_payload, ec_.get(), true), 200},
      {"no kid", JWT(R"({"alg":"ES256"})", good_payload, ec_.get(), true), 200},
      {"wrong kid", JWT(R"({"alg":"RS256","kid":"e1"})", good_payload, rsa_.get(), false), 401},
      {"alg none", Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode(good_payload) + ".", 401},
      {"other issuer",
       JWT(R"({"alg":"RS256"})", R"({"iss":"https://evil.example","sub":"bob","exp":)" + now_plus + "}", rsa_.get(),
           false),
       401},
      {"expired", JWT(R"({"alg":"RS256"})", R"({"iss":"https://op.example","sub":"bob","exp":1})", rsa_.get(), false),
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = testing::Serve(*provider_, "GET", "/userinfo", {{"Authorization", "Bearer " + c.token}});
    EXPECT_EQ(a.code, c.code) << a.body;
  }
  // A changed payload breaks the signature.
  std::string token = JWT(R"({"alg":"RS256"})", good_payload, rsa_.get(), false);
  // Header and signature stay and the part between the two dots is swapped. The right-hand side is
  // built in full before the assignment, so the inner find still searches the old token.
  const std::size_t dot = token.find('.');
  token = token.substr(0, dot + 1) +
          Base64URLEncode(R"({"iss":"https://op.example","sub":"eve","jti":"j1","exp":)" + now_plus + "}") +
          token.substr(token.find('.', dot + 1));
  EXPECT_EQ(testing::Serve(*provider_, "GET", "/userinfo", {{"Authorization", "Bearer " + token}}).code, 401);
  // With KeySet as the last call, the request was turned down before the storage was asked for
  // anything about "eve".
  EXPECT_EQ(storage_->calls.back(), "KeySet");
}

}  // namespace
}  // namespace oidc::op
