#pragma once

// Pieces shared by the key and the JWS halves of the module: OpenSSL owners,
// the per-algorithm table and the definitions of the key Impl types. Not part
// of the module's interface.

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
// The SHA-2 digests, fetched once (see jws.cpp).
[[nodiscard]] const EVP_MD* SHA256();
[[nodiscard]] const EVP_MD* SHA384();
[[nodiscard]] const EVP_MD* SHA512();

// The coordinate width in bytes of a JWK curve name, 0 when unknown.
[[nodiscard]] int CurveWidth(std::string_view crv);

// The error for a malformed key: "malformed key: <why>", ErrMalformed reachable.
[[nodiscard]] errors::Error MalformedKey(std::string_view why);
// "key does not match algorithm: <why>", ErrKeyMismatch reachable.
[[nodiscard]] errors::Error Mismatch(std::string_view why);
// Drops whatever OpenSSL queued on this thread, so that a refused input does
// not leave errors behind for unrelated code to find.
void ClearOpenSSLErrors();

// Operation contexts set up once per key and algorithm, copied for every
// signature or verification. Setting a context up in OpenSSL 3 looks the
// algorithms up in the provider's method store under its read-write lock;
// on many threads at once that lookup, not the arithmetic, is what they
// wait for. A copy reuses what the setup found and takes no such lock.
//
// With several lanes each lane sets up its context over a copy of the key
// of its own, and a thread uses the lane its ID picks: an RSA key's
// blinding is shared by every thread signing with that one key object,
// under the key's write lock, so threads spread over copies wait less for
// each other.
//
// Thread-safety: each context is set up once (std::call_once); a set-up
// context is only read afterwards (EVP_MD_CTX_copy_ex), which OpenSSL allows
// from many threads at once.
class OperationTemplates {
 public:
  static constexpr std::size_t kAlgorithms = static_cast<std::size_t>(Algorithm::kEdDSA) + 1;
  static constexpr std::size_t kMaxLanes = 16;
  explicit OperationTemplates(std::size_t lanes) : lanes_(std::clamp<std::size_t>(lanes, 1, kMaxLanes)) {}

  // The context for `algorithm` in the calling thread's lane, made by
  // `setup(key)` the first time (`key`: `pkey` or the lane's copy of it);
  // null when setup failed (the caller then sets up a context of its own).
  template <class Setup>
  const EVP_MD_CTX* Get(Algorithm algorithm, EVP_PKEY* pkey, const Setup& setup) const {
    const auto a = static_cast<std::size_t>(algorithm);
    if (a >= kAlgorithms) return nullptr;
    const std::size_t lane = lanes_ == 1 ? 0 : std::hash<std::thread::id>{}(std::this_thread::get_id()) % lanes_;
    const std::size_t i = a * kMaxLanes + lane;
    std::call_once(once_[i], [&] {
      // The context keeps its own reference to the copy.
      PKey copy(lane == 0 ? nullptr : EVP_PKEY_dup(pkey));
      if (lane != 0 && !copy) ClearOpenSSLErrors();
      ctx_[i] = setup(copy ? copy.get() : pkey);
    });
    return ctx_[i].get();
  }

 private:
  const std::size_t lanes_;
  mutable std::array<std::once_flag, kAlgorithms * kMaxLanes> once_;
  mutable std::array<MDCtx, kAlgorithms * kMaxLanes> ctx_;
};

// A copy of a set-up context, ready for one EVP_DigestSign/EVP_DigestVerify;
// null when the copy failed.
[[nodiscard]] MDCtx CopyOperation(const EVP_MD_CTX* set_up);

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
  // Verification contexts of this key (behind a pointer: Impl is moved).
  std::unique_ptr<const detail::OperationTemplates> verifiers = std::make_unique<detail::OperationTemplates>(1);
};

// A signing key; same sharing rules as PublicKey::Impl.
struct PrivateKey::Impl {
  detail::PKey pkey;
  detail::KeyType type = detail::KeyType::kRSA;
  std::string crv;
  // Signing contexts of this key (behind a pointer: Impl is moved).
  std::unique_ptr<const detail::OperationTemplates> signers =
      std::make_unique<detail::OperationTemplates>(detail::OperationTemplates::kMaxLanes);
};

}  // namespace jose
