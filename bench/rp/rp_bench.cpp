// Cost of the relying party's per-login work: the authorisation-code URL
// (built on every authorisation) and ID-token verification with the key set
// cached (every completed login), the latter beside the bare OpenSSL
// verification of the same signature, which is the floor.

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json.hpp>

#include "jose/jose.hpp"
#include "oidc/rp/rp.hpp"

namespace {

// Builds in memory what a login check needs (a signing key, a signed ID token, a relying party,
// OpenSSL's copy of the public key) and then times calls on it. Make assembles one Fixture per
// algorithm and reports failure through its error string. Shared builds both fixtures on first use
// and hands out const references, so the threads of a benchmark read the same objects. The URL
// benchmark builds its own relying party instead. Setup runs before each timed loop, and a failed
// setup skips the benchmark rather than ending the program.
constexpr std::string_view kIssuer = "https://login.example.com/realms/main";
constexpr std::string_view kKeysURL = "https://login.example.com/realms/main/protocol/openid-connect/certs";
constexpr std::string_view kAccessToken = "eyJhbGciOiJSUzI1NiJ9.access.token";
constexpr std::string_view kNonce = "n-0S6_WzA2Mj";

// Answers discovery and the key set from memory, so the benchmark needs no
// network.
class StaticFetcher : public httpclient::HttpFetcher {
 public:
  explicit StaticFetcher(std::string jwks) : jwks_(std::move(jwks)) {}

  // Only an exact match on kKeysURL gets the key set. Any other URL gets the discovery document,
  // whose jwks_uri is that same constant, so a client that follows discovery ends up at the first
  // branch.
  errors::Result<httpclient::Response> Get(const context::Context&, std::string url,
                                           const httpclient::Options&) override {
    httpclient::Response res;
    res.status_code = 200;
    res.status = "200 OK";
    if (url == kKeysURL) {
      res.body = jwks_;
      return res;
    }
    res.body = boost::json::serialize(boost::json::object{
        {"issuer", kIssuer},
        {"authorization_endpoint", "https://login.example.com/realms/main/protocol/openid-connect/auth"},
        {"jwks_uri", kKeysURL},
    });
    return res;
  }

 private:
  const std::string jwks_;
};

void BM_AuthCodeURL(benchmark::State& state) {
  oidc::rp::Options options;
  options.http_fetcher = std::make_shared<StaticFetcher>("");
  // The client id holds a space, a character that has to be escaped in a URL query.
  auto rp = oidc::rp::NewRelyingParty(context::Context::Background(), std::string(kIssuer), "my client", "secret",
                                      "https://sso.example.org/callback", {}, options);
  if (!rp) {
    state.SkipWithError(rp.error().c_str());
    return;
  }
  const std::string uuid_state = "3f0e8d47-5a8e-4b5c-9a3e-2f1d7c6b5a49";
  for (auto _ : state) {
    std::string url = rp->AuthCodeURL(uuid_state);
    // Keeps the compiler from dropping a string that nothing else reads.
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_AuthCodeURL);

// --- ID-token verification ---

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Round-trips the key through PEM: the private PEM is parsed, its public part is written to a
// memory BIO, and that is parsed again, so the result holds no private half. Returns null if the
// key cannot be exported, which BM_OpenSSLVerify checks before use.
PKey ReadPublicHalf(const jose::PrivateKey& key) {
  auto pem = key.ToPEM();
  if (!pem) return nullptr;
  // This BIO reads straight from the string's buffer without copying, so pem has to outlive it.
  BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  PKey priv(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr));
  BIO_free(in);
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(mem, priv.get());
  PKey pub(PEM_read_bio_PUBKEY(mem, nullptr, nullptr, nullptr));
  BIO_free(mem);
  return pub;
}

// Converts an ECDSA signature from the JWS form, r and s as two equal big-endian halves, to the
// DER sequence of two integers that OpenSSL's verifier expects. For P-256 the input is 64 bytes,
// so half is 32: bytes 0-31 are r and bytes 32-63 are s.
std::string ToDER(const std::string& raw) {
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // The set0 call takes ownership of both numbers, so freeing sig later frees them too and they
  // must not be freed here.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, static_cast<int>(half), nullptr),
                 BN_bin2bn(bytes + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself and returns its length. The buffer
  // therefore goes back through OPENSSL_free once it has been copied.
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// One signing key, a relying party whose key cache already holds its public
// half, a typical ID token signed with it, and OpenSSL's own key object.
struct Fixture {
  // Empty until Make has built the relying party. Read it only after checking that error is empty.
  std::optional<oidc::rp::RelyingParty> rp;
  std::string token;
  jose::CompactJWS jws;
  PKey public_pkey;
  std::string openssl_signature;  // DER for ECDSA
  // Empty means that Make ran to its end. Otherwise it holds the text of the first step that
  // failed, and the fields filled after that step keep their defaults.
  std::string error;
};

Fixture Make(jose::Algorithm algorithm) {
  Fixture f;
  // Any algorithm other than kRS256 gets a P-256 key, so adding a third algorithm means extending
  // this choice and the signature conversion at the end.
  auto key = algorithm == jose::Algorithm::kRS256 ? jose::PrivateKey::GenerateRSA(2048)
                                                  : jose::PrivateKey::GenerateCurve("P-256");
  if (!key) {
    f.error = key.error().Text();
    return f;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The claims have to agree with what is passed elsewhere: iss with the discovery issuer, aud
  // with the client id given to NewRelyingParty, nonce and at_hash with the kNonce and
  // kAccessToken used in every verification. The expiry is 86400 seconds ahead, far longer than a
  // run takes.
  const boost::json::object claims{
      {"iss", kIssuer},
      {"sub", "3f0e8d47-5a8e-4b5c-9a3e-2f1d7c6b5a49"},
      {"aud", "client-app"},
      {"exp", now + 24 * 3600},
      {"iat", now},
      {"auth_time", now},
      {"nonce", kNonce},
      {"at_hash", jose::HalfHash(algorithm, kAccessToken)},
      {"email", "alice@example.com"},
      {"email_verified", true},
      {"name", "Alice Example"},
      {"preferred_username", "alice"},
  };
  // The key id "k1" is repeated in the published key set below, which lets the token's header be
  // matched to its key.
  auto token = jose::SignCompact(*key, algorithm, "k1", boost::json::serialize(claims));
  if (!token) {
    f.error = token.error().Text();
    return f;
  }
  f.token = *token;

  oidc::rp::Options options;
  options.http_fetcher = std::make_shared<StaticFetcher>(jose::JWKSetJSON({key->PublicJWK("k1", "")}));
  auto rp = oidc::rp::NewRelyingParty(context::Context::Background(), std::string(kIssuer), "client-app", "secret",
                                      "https://sso.example.org/callback", {}, options);
  if (!rp) {
    f.error = rp.error().Text();
    return f;
  }
  f.rp.emplace(std::move(*rp));
  // Fills the key cache: every later call verifies without fetching.
  if (auto first = f.rp->VerifyIDToken(context::Context::Background(), f.token, kNonce, kAccessToken); !first) {
    f.error = first.error().Text();
    return f;
  }

  auto jws = jose::ParseCompact(f.token);
  if (!jws) {
    f.error = jws.error().Text();
    return f;
  }
  f.jws = *jws;
  f.public_pkey = ReadPublicHalf(*key);
  // RSA signatures have the same bytes in a JWS and in OpenSSL; only the ECDSA one needs
  // converting.
  f.openssl_signature = algorithm == jose::Algorithm::kRS256 ? f.jws.signature : ToDER(f.jws.signature);
  return f;
}

// The first call builds both fixtures, whichever algorithm it asks for. Initialisation of
// function-local statics is thread-safe, so threads arriving together wait for one build, and this
// happens before their timed loops start.
const Fixture& Shared(jose::Algorithm algorithm) {
  static const Fixture rs256 = Make(jose::Algorithm::kRS256);
  static const Fixture es256 = Make(jose::Algorithm::kES256);
  return algorithm == jose::Algorithm::kRS256 ? rs256 : es256;
}

void BM_VerifyIDToken(benchmark::State& state, jose::Algorithm algorithm) {
  const Fixture& f = Shared(algorithm);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const context::Context ctx = context::Context::Background();
  for (auto _ : state) {
    auto claims = f.rp->VerifyIDToken(ctx, f.token, kNonce, kAccessToken);
    if (!claims) {
      state.SkipWithError(claims.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(claims);
  }
}
// Runs with 1, 2, 4 and 8 threads on the one shared relying party, so contention inside it would
// show as the count rises. Wall-clock time is used because CPU time would hide waiting.
BENCHMARK_CAPTURE(BM_VerifyIDToken, RS256, jose::Algorithm::kRS256)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_VerifyIDToken, ES256, jose::Algorithm::kES256)->ThreadRange(1, 8)->UseRealTime();

// The floor: the signature check alone with a fresh digest context per call,
// as ordinary OpenSSL code does it (ECDSA handed the DER form directly).
void BM_OpenSSLVerify(benchmark::State& state, jose::Algorithm algorithm) {
  const Fixture& f = Shared(algorithm);
  if (!f.error.empty() || !f.public_pkey) {
    state.SkipWithError(f.error.empty() ? "no OpenSSL key" : f.error.c_str());
    return;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(f.openssl_signature.data());
  const auto* data = reinterpret_cast<const unsigned char*>(f.jws.signing_input.data());
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // SHA-256 serves both cases, since RS256 and ES256 both sign a SHA-256 digest.
    int ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, f.public_pkey.get());
    if (ok == 1) {
      ok = EVP_DigestVerify(md, sig, f.openssl_signature.size(), data, f.jws.signing_input.size());
    }
    // Freed before the result is examined, so the early return does not leak the context. Only 1
    // means a valid signature: a mismatch gives 0 and other errors can be negative, which is why
    // the test is against 1 and not for truth.
    EVP_MD_CTX_free(md);
    if (ok != 1) {
      state.SkipWithError("bare verification failed");
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_OpenSSLVerify, RS256, jose::Algorithm::kRS256)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenSSLVerify, ES256, jose::Algorithm::kES256)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
