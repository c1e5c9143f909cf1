/*
 * Draws random values from OpenSSL and derives S256 challenges, encoding both as base64url; the
 * challenge hashes the verifier's text as given, not the bytes it was encoded from.
 */
#include "oidc/rp/pkce.hpp"

#include <array>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "jose/jose.hpp"

namespace oidc::rp {

errors::Result<std::string> NewRandomValue(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // Zero bytes skip the draw and give an empty text.
  if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    char reason[256] = "unknown error";
    // OpenSSL's error queue may be empty; the preset text then serves as the reason.
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return errors::Fail(errors::Errorf("failed to draw random bytes: {}", reason));
  }
  return jose::Base64URLEncode(raw);
}

errors::Result<std::string> NewCodeVerifier() { return NewRandomValue(kRandomValueBytes); }

std::string CodeChallengeS256(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace oidc::rp
