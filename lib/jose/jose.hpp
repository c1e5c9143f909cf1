#pragma once

// JSON Object Signing and Encryption, the signing half: JSON Web Keys
// (RFC 7517), JWS compact serialisation (RFC 7515) with the asymmetric
// algorithms of RFC 7518 and RFC 8037, and the key thumbprint of RFC 7638.
//
// Only asymmetric algorithms exist here: "none" and the HMAC family are not
// algorithms of this module at all, so a token that names them can never
// verify (ParseAlgorithm refuses them).
//
// Keys are parsed once into PublicKey / PrivateKey values that hold the
// OpenSSL key object; verifying or signing with them does no parsing. Every
// type is an immutable value once built and every function is thread-safe
// (OpenSSL key objects are safe for concurrent read-only use). Private key
// material never appears in an error text.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace jose {

// Malformed input: not three base64url parts, a part that does not decode,
// a header or payload that is not a JSON object, a key that does not parse.
inline constexpr errors::Sentinel ErrMalformed{"malformed token"};
// The header's "alg" names no algorithm of this module ("none", "HS256", ...).
inline constexpr errors::Sentinel ErrUnsupportedAlgorithm{"unsupported signing algorithm"};
// The key cannot be used with the token's algorithm (an EC key for RS256, a
// JWK whose own "alg" differs, ...).
inline constexpr errors::Sentinel ErrKeyMismatch{"key does not match algorithm"};
// The signature does not verify.
inline constexpr errors::Sentinel ErrSignatureInvalid{"signature invalid"};

enum class Algorithm { kRS256, kRS384, kRS512, kPS256, kPS384, kPS512, kES256, kES384, kES512, kEdDSA };

// "RS256", ..., "EdDSA".
[[nodiscard]] std::string_view Name(Algorithm algorithm);
// The algorithm named exactly `name`; nullopt for anything else ("none",
// "HS256", "rs256", "").
[[nodiscard]] std::optional<Algorithm> ParseAlgorithm(std::string_view name);

// base64url (RFC 4648 §5) without padding.
[[nodiscard]] std::string Base64URLEncode(std::string_view data);
// Unpadded base64url only; ErrMalformed on any other character or length,
// and on a non-canonical last character (spare low bits not zero), so that
// one byte string has exactly one encoding.
[[nodiscard]] errors::Result<std::string> Base64URLDecode(std::string_view text);

// A public JSON Web Key as published in a key set.
struct JWK {
  std::string kid;
  std::string kty;  // "RSA", "EC", "OKP"
  std::string alg;  // empty when the key does not name one
  std::string use;  // "sig", "enc" or empty
  // The key material members ("n", "e", "crv", "x", "y") as base64url text
  // (crv as its name).
  std::map<std::string, std::string> params;

  friend bool operator==(const JWK&, const JWK&) = default;
};

// A JWK Set document ({"keys":[...]}). Keys of an unknown kty, or that lack
// their members, are skipped (RFC 7517 §5: ignore what you do not
// understand); ErrMalformed when the text is not such a document at all.
[[nodiscard]] errors::Result<std::vector<JWK>> ParseJWKSet(std::string_view json);
// {"keys":[{"kty":..,"kid":..,"use":..,"alg":..,<params in name order>},...]}
// with empty members left out.
[[nodiscard]] std::string JWKSetJSON(const std::vector<JWK>& keys);

// RFC 7638 thumbprint: base64url of SHA-256 over the required members in
// lexicographic order without white space (kid, alg, use and any other
// members do not count). For a kty other than RSA/EC/OKP: over "kty" and
// every entry of params.
[[nodiscard]] std::string Thumbprint(const JWK& key);

// A parsed public key, ready to verify. Copies share the key object.
class PublicKey {
 public:
  // ErrMalformed when the members do not make a key of their kty, with a
  // cause that says why:
  //   RSA: a modulus under 2048 bits (or over 8192) is refused, as is an
  //        even modulus or an exponent that is even, 1, or over 64 bits;
  //   EC:  crv P-256/P-384/P-521, x and y each exactly the curve's width,
  //        the point on the curve (checked with OpenSSL's public-key check);
  //   OKP: crv Ed25519 and a 32-byte x.
  // Any other kty is ErrMalformed. The JWK's own alg and use are kept for
  // Verify; an alg this module does not know is not an error here.
  [[nodiscard]] static errors::Result<PublicKey> FromJWK(const JWK& jwk);

  [[nodiscard]] const JWK& Jwk() const { return jwk_; }
  // Verifies `signature` (raw JWS form: r||s for ECDSA) over `signing_input`.
  // ErrKeyMismatch when this key's type, curve or declared alg does not fit
  // `algorithm`, when its use is "enc", or for a default-constructed key;
  // ErrSignatureInvalid otherwise when it does not verify (an ECDSA signature
  // that is not exactly twice the curve's width included). PSS signatures
  // must use a salt as long as the digest.
  [[nodiscard]] errors::Status Verify(Algorithm algorithm, std::string_view signing_input,
                                      std::string_view signature) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
  JWK jwk_;
};

// A private signing key. Holds secret material: never log it.
class PrivateKey {
 public:
  // A fresh RSA key of `bits` bits (e = 65537); ErrMalformed for fewer than
  // 2048 or more than 8192 bits, the sizes PublicKey::FromJWK accepts.
  [[nodiscard]] static errors::Result<PrivateKey> GenerateRSA(int bits = 2048);
  // A fresh EC key on "P-256", "P-384" or "P-521", or an Ed25519 key for
  // "Ed25519" (tests sign with these); ErrMalformed for any other name.
  [[nodiscard]] static errors::Result<PrivateKey> GenerateCurve(std::string_view curve);
  // Unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----") of an RSA key of
  // 2048 to 8192 bits, an EC key on P-256/P-384/P-521 or an Ed25519 key.
  // ErrMalformed otherwise (traditional or encrypted PEM included; it never
  // asks for a passphrase).
  [[nodiscard]] static errors::Result<PrivateKey> FromPEM(std::string_view pem);
  [[nodiscard]] errors::Result<std::string> ToPEM() const;

  // The public half as a JWK with `kid`, use "sig" and `alg` (empty: none).
  [[nodiscard]] JWK PublicJWK(std::string_view kid, std::string_view alg) const;
  // The raw JWS signature (r||s for ECDSA) over `signing_input`.
  // ErrKeyMismatch when the key cannot make `algorithm` (type or curve) or is
  // default-constructed.
  [[nodiscard]] errors::Result<std::string> Sign(Algorithm algorithm, std::string_view signing_input) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// A JWS in compact serialisation, split and decoded but not verified.
struct CompactJWS {
  std::string signing_input;  // header "." payload, exactly as received
  std::string header_json;    // the decoded protected header
  std::string payload;        // the decoded payload bytes
  std::string signature;      // the decoded signature bytes
  std::string alg;            // the header's "alg" as written
  std::string kid;            // the header's "kid", empty when absent
  std::string typ;            // the header's "typ", empty when absent
};

// Splits and decodes a compact JWS; the header must be a JSON object with a
// string "alg" (ErrMalformed otherwise). Does not look at the payload's form.
// Tokens longer than kMaxTokenBytes are ErrMalformed, and so are a "kid" or
// "typ" that is not a string and a header with "crit" (no extension is
// understood here, RFC 7515 §4.1.11). Of duplicate header members the last
// one counts.
inline constexpr std::size_t kMaxTokenBytes = std::size_t{64} << 10;
[[nodiscard]] errors::Result<CompactJWS> ParseCompact(std::string_view token);

// Verifies a parsed JWS with `key`: ErrUnsupportedAlgorithm for an alg this
// module does not have, else as PublicKey::Verify.
[[nodiscard]] errors::Status Verify(const CompactJWS& jws, const PublicKey& key);

// Signs `payload` (the JSON text of the claims) into a compact JWS whose
// header is {"alg":<alg>,"kid":<kid>,"typ":"JWT"} (kid left out when empty).
[[nodiscard]] errors::Result<std::string> SignCompact(const PrivateKey& key, Algorithm algorithm, std::string_view kid,
                                                      std::string_view payload);

// The at_hash / c_hash value of OpenID Connect Core §3.1.3.6: base64url of
// the left half of the hash of `value` with the algorithm's hash (SHA-256 for
// *256, SHA-384 for *384, SHA-512 for *512 and for EdDSA with Ed25519).
[[nodiscard]] std::string HalfHash(Algorithm algorithm, std::string_view value);

}  // namespace jose
