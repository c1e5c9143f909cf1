#pragma once

// Pieces shared by the key and the JWS halves of the module: OpenSSL owners,
// the per-algorithm table and the definitions of the key Impl types. Not part
// of the module's interface.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "errors/errors.hpp"
#include "jose/jose.hpp"

namespace jose::detail {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ECDSASigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;
using BN = std::unique_ptr<BIGNUM, BNFree>;
using ECDSASig = std::unique_ptr<ECDSA_SIG, ECDSASigFree>;

enum class KeyType { kRSA, kEC, kOKP };

// What an algorithm needs from a key and from OpenSSL.
struct AlgorithmInfo {
  std::string_view name;
  KeyType key_type;
  bool pss;                // RSASSA-PSS rather than PKCS#1 v1.5
  int ec_width;            // bytes of r and of s for ECDSA, else 0
  std::string_view curve;  // the JWK "crv" the algorithm requires, empty for RSA
};

[[nodiscard]] const AlgorithmInfo& Info(Algorithm algorithm);
// The message digest; nullptr for EdDSA, which hashes internally.
[[nodiscard]] const EVP_MD* Digest(Algorithm algorithm);

// The coordinate width in bytes of a JWK curve name, 0 when unknown.
[[nodiscard]] int CurveWidth(std::string_view crv);

// The error for a malformed key: "malformed key: <why>", ErrMalformed reachable.
[[nodiscard]] errors::Error MalformedKey(std::string_view why);
// "key does not match algorithm: <why>", ErrKeyMismatch reachable.
[[nodiscard]] errors::Error Mismatch(std::string_view why);
// Drops whatever OpenSSL queued on this thread, so that a refused input does
// not leave errors behind for unrelated code to find.
void ClearOpenSSLErrors();

// JWS r||s (two big-endian integers of `width` bytes) to DER and back. Empty
// on failure (wrong length, not a signature).
[[nodiscard]] std::string RawToDER(std::string_view raw, int width);
[[nodiscard]] std::string DERToRaw(std::string_view der, int width);

}  // namespace jose::detail

namespace jose {

// A verifying key. Immutable after FromJWK; EVP_PKEY objects are safe for
// concurrent use by separate operation contexts, which is how Verify uses it.
struct PublicKey::Impl {
  detail::PKey pkey;
  detail::KeyType type = detail::KeyType::kRSA;
  std::string crv;  // "P-256", ..., "Ed25519"; empty for RSA
  std::string alg;  // the JWK's own "alg", empty when it names none
};

// A signing key; same sharing rules as PublicKey::Impl.
struct PrivateKey::Impl {
  detail::PKey pkey;
  detail::KeyType type = detail::KeyType::kRSA;
  std::string crv;
};

}  // namespace jose
