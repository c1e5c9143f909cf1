// Cost of the provider's ID-token signing (every code exchange and every
// refresh): the payload built from the claims with its at_hash, the JWS
// header, base64url and the RSA-2048 signature, through the path the token
// endpoint takes (SignIDToken over a parsed key), beside the bare OpenSSL
// EVP_DigestSign of the same signing input with the same key, which is the
// floor. The payload alone shows what the provider adds.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "jose/jose.hpp"
#include "oidc/op/provider/id_token.hpp"

namespace {

constexpr std::string_view kIssuer = "https://sso.example.org";

struct Fixture {
  oidc::op::SigningKey key;
  EVP_PKEY* pkey = nullptr;  // the same key for the bare signature; lives as long as the process
  oidc::op::IDTokenClaims claims;
  std::string signing_input;  // header "." payload of the provider's token
};

const Fixture& F() {
  static const Fixture f = [] {
    Fixture f;
    auto key = jose::PrivateKey::GenerateRSA(2048);
    if (!key) std::abort();
    f.key =
        oidc::op::SigningKey{jose::Thumbprint(key->PublicJWK("", "RS256")), oidc::op::SignatureAlgorithm::kRS256, *key};
    auto pem = key->ToPEM();
    if (!pem) std::abort();
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    f.pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (f.pkey == nullptr) std::abort();

    // What a login through a backend carries: a 43-character subject, a
    // 64-hex-digit client ID, a nonce, an opaque access token and the
    // copied profile claims.
    f.claims.subject = "q3Zp0kXcV9mB2yT7uW1sR4nL8hJ6gF5dE0aC3bN7mK2";
    f.claims.client_id = "3f1a9c0e5b7d2f4a6c8e0b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a";
    f.claims.issued_at = timestamp::Time::FromUnix(1'750'000'000);
    f.claims.auth_time = timestamp::Time::FromUnix(1'749'999'970);
    f.claims.nonce = "n-0S6_WzA2Mj";
    f.claims.access_token = std::string(120, 'A');
    f.claims.claims = {{"email", R"("alice@example.org")"},
                       {"email_verified", "true"},
                       {"name", R"("Alice Example")"},
                       {"preferred_username", R"("alice")"},
                       {"backend", R"("corp")"}};
    auto token = oidc::op::SignIDToken(f.key, kIssuer, f.claims);
    if (!token) std::abort();
    f.signing_input = token->substr(0, token->rfind('.'));
    return f;
  }();
  return f;
}

void BM_SignIDToken(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    auto token = oidc::op::SignIDToken(f.key, kIssuer, f.claims);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_SignIDToken)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareEVPDigestSign(benchmark::State& state) {
  const Fixture& f = F();
  const auto* input = reinterpret_cast<const unsigned char*>(f.signing_input.data());
  unsigned char signature[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sizeof signature;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, f.pkey) != 1 ||
        EVP_DigestSign(ctx, signature, &len, input, f.signing_input.size()) != 1) {
      state.SkipWithError("EVP_DigestSign failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_BareEVPDigestSign)->Threads(1)->Threads(8)->UseRealTime();

void BM_IDTokenPayload(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    auto payload = oidc::op::IDTokenPayload(kIssuer, oidc::op::SignatureAlgorithm::kRS256, f.claims);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_IDTokenPayload);

}  // namespace

BENCHMARK_MAIN();
