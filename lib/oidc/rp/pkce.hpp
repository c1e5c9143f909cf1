#pragma once

// Proof Key for Code Exchange (RFC 7636) and the other random values of an
// authorisation request (state, nonce). Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace oidc::rp {

inline constexpr std::string_view kCodeChallengeMethodS256 = "S256";
// Random bytes behind a code verifier, a state or a nonce.
inline constexpr std::size_t kRandomValueBytes = 32;

// `bytes` bytes from the CSPRNG, base64url without padding (32 bytes give 43
// characters). Error: "failed to draw random bytes: <OpenSSL's reason>".
[[nodiscard]] errors::Result<std::string> NewRandomValue(std::size_t bytes = kRandomValueBytes);

// A fresh code verifier: NewRandomValue(32), 43 characters of the verifier
// alphabet (RFC 7636 §4.1).
[[nodiscard]] errors::Result<std::string> NewCodeVerifier();

// The S256 challenge of `verifier`: base64url(SHA-256(verifier)) without
// padding (RFC 7636 §4.2).
[[nodiscard]] std::string CodeChallengeS256(std::string_view verifier);

}  // namespace oidc::rp
