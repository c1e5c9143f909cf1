// Cost of verifying and signing through jose beside the same operation done
// with bare OpenSSL calls on the same key and input: the module's own work
// (checks, the r||s to DER conversion, contexts) must stay small beside the
// public-key arithmetic.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "jose/jose.hpp"

namespace {

// Times jose against bare OpenSSL on identical material. A fixture built once per algorithm signs
// a token with a fresh key, parses it back, and reads the same key into OpenSSL objects through
// PEM. Each benchmark takes its fixture before its loop starts, so key generation and conversions
// stay out of the timings, and the loops only read what they share.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

const std::string kClaims =
    R"({"iss":"https://login.example.com/realms/main","sub":"3f0e8d47-5a8e-4b5c-9a3e-2f1d7c6b5a49",)"
    R"("aud":"hearth","exp":1893456000,"iat":1893452400,"nonce":"n-0S6_WzA2Mj","email":"alice@example.com"})";

// One key, one token and OpenSSL's own objects for the same key.
struct Fixture {
  jose::PrivateKey key;
  jose::PublicKey pub;
  jose::CompactJWS jws;
  PKey private_pkey;  // the same key as read back by OpenSSL
  PKey public_pkey;   // its public half, as SubjectPublicKeyInfo
  // DER only for ES256; for RS256 it holds the same bytes as jws.signature.
  std::string der_signature;
};

// The memory BIO reads pem in place without copying it, so pem must stay alive until BIO_free. The
// result is null if OpenSSL can't parse the text.
PKey ReadPrivate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKey pkey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return pkey;
}

// Writing only the public key to PEM and reading it back yields a separate object without the
// private part. The caller keeps ownership of pkey.
PKey PublicHalf(EVP_PKEY* pkey) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  PKey pub(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return pub;
}

// Expects r and s as equal halves, so a 64-byte P-256 signature splits into 32 and 32. OpenSSL's
// verify call takes ECDSA signatures as DER, not in this raw form.
std::string ToDER(const std::string& raw) {
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // set0 hands both numbers to sig, so ECDSA_SIG_free releases them too; freeing them separately
  // would be a double free.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, static_cast<int>(half), nullptr),
                 BN_bin2bn(bytes + half, static_cast<int>(half), nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why OPENSSL_free must
  // release it.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

Fixture Make(jose::Algorithm algorithm) {
  auto key = algorithm == jose::Algorithm::kES256 ? jose::PrivateKey::GenerateCurve("P-256")
                                                  : jose::PrivateKey::GenerateRSA(2048);
  auto pub = jose::PublicKey::FromJWK(key->PublicJWK("k1", jose::Name(algorithm)));
  auto token = jose::SignCompact(*key, algorithm, "k1", kClaims);
  auto jws = jose::ParseCompact(*token);
  // public_pkey starts null because it is derived from private_pkey, which exists only once f is
  // built.
  Fixture f{*key, *pub, *jws, ReadPrivate(*key->ToPEM()), nullptr, ""};
  f.public_pkey = PublicHalf(f.private_pkey.get());
  f.der_signature = algorithm == jose::Algorithm::kES256 ? ToDER(f.jws.signature) : f.jws.signature;
  return f;
}

// The function-local static is initialised once even when several benchmark threads arrive
// together, and only on first use, after kClaims has been constructed.
const Fixture& RS256() {
  static const Fixture f = Make(jose::Algorithm::kRS256);
  return f;
}
const Fixture& ES256() {
  static const Fixture f = Make(jose::Algorithm::kES256);
  return f;
}

void JoseVerify(benchmark::State& state, const Fixture& f, jose::Algorithm algorithm) {
  for (auto _ : state) {
    auto status = f.pub.Verify(algorithm, f.jws.signing_input, f.jws.signature);
    if (!status) {
      // SkipWithError does not leave the loop by itself, so the return is needed.
      state.SkipWithError(status.error().c_str());
      return;
    }
  }
}

void BareVerify(benchmark::State& state, const Fixture& f) {
  const auto* input = reinterpret_cast<const unsigned char*>(f.jws.signing_input.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(f.der_signature.data());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Compared with 1 because EVP_DigestVerify may return a negative value on error, which would
    // count as true.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.public_pkey.get()) == 1 &&
                    EVP_DigestVerify(ctx, sig, f.der_signature.size(), input, f.jws.signing_input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("bare verification failed");
      return;
    }
  }
}

void BM_VerifyRS256_Jose(benchmark::State& state) { JoseVerify(state, RS256(), jose::Algorithm::kRS256); }
void BM_VerifyRS256_Bare(benchmark::State& state) { BareVerify(state, RS256()); }
void BM_VerifyES256_Jose(benchmark::State& state) { JoseVerify(state, ES256(), jose::Algorithm::kES256); }
void BM_VerifyES256_Bare(benchmark::State& state) { BareVerify(state, ES256()); }

// The whole path a relying party takes for a received token.
void BM_ParseAndVerifyRS256_Jose(benchmark::State& state) {
  const Fixture& f = RS256();
  // Rebuilds the compact form: signing_input already holds header and payload joined by a dot, so
  // only the encoded signature is missing.
  const std::string token = f.jws.signing_input + "." + jose::Base64URLEncode(f.jws.signature);
  for (auto _ : state) {
    auto jws = jose::ParseCompact(token);
    if (!jws || !jose::Verify(*jws, f.pub)) {
      state.SkipWithError("verification failed");
      return;
    }
  }
}

// Each iteration also builds the token text from the claims, whereas the bare variant signs a
// ready-made input.
void BM_SignRS256_Jose(benchmark::State& state) {
  const Fixture& f = RS256();
  for (auto _ : state) {
    auto token = jose::SignCompact(f.key, jose::Algorithm::kRS256, "k1", kClaims);
    if (!token) {
      state.SkipWithError(token.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(token->data());
  }
}

void BM_SignRS256_Bare(benchmark::State& state) {
  const Fixture& f = RS256();
  const auto* input = reinterpret_cast<const unsigned char*>(f.jws.signing_input.data());
  // Room to spare: a 2048-bit RSA signature takes 256 bytes.
  std::string sig(512, '\0');
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // len is capacity on entry and signature length on return, so it is reset to 512 for each
    // call.
    std::size_t len = sig.size();
    const bool ok =
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, f.private_pkey.get()) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, input, f.jws.signing_input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("bare signing failed");
      return;
    }
    benchmark::DoNotOptimize(sig.data());
  }
}

// Runs with 1, 2, 4 and 8 threads, all verifying with the same fixture.
BENCHMARK(BM_VerifyRS256_Jose)->ThreadRange(1, 8);
BENCHMARK(BM_VerifyRS256_Bare)->ThreadRange(1, 8);
BENCHMARK(BM_VerifyES256_Jose)->ThreadRange(1, 8);
BENCHMARK(BM_VerifyES256_Bare)->ThreadRange(1, 8);
BENCHMARK(BM_ParseAndVerifyRS256_Jose);
BENCHMARK(BM_SignRS256_Jose);
BENCHMARK(BM_SignRS256_Bare);

}  // namespace

BENCHMARK_MAIN();
