#pragma once

// The provider's opaque tokens and the encodings around them.
//
// An opaque token is AES-256-GCM over its plaintext with the provider's
// 32-byte symmetric key and a fresh random 12-byte nonce, written as
// base64url without padding of nonce || ciphertext || 16-byte tag. The tag
// authenticates the token: a token that was not made with the key, or was
// changed in any byte, does not decrypt. An access token's plaintext is
// "<token ID>:<subject>".
//
// Every function is thread-safe. Keys are secret: they never appear in an
// error text.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.hpp"

namespace oidc::op {

inline constexpr std::size_t kSymmetricKeySize = 32;

// In the chain of every failure to decrypt a token (not ours, changed,
// malformed); the cause says which.
inline constexpr errors::Sentinel ErrInvalidToken{"invalid token"};

// Fails when `key` is not kSymmetricKeySize bytes or the random source or
// the cipher fails.
[[nodiscard]] errors::Result<std::string> EncryptToken(std::string_view plaintext, std::string_view key);
// The plaintext of a token made by EncryptToken with `key`; ErrInvalidToken
// for anything else.
[[nodiscard]] errors::Result<std::string> DecryptToken(std::string_view token, std::string_view key);

// EncryptToken("<token_id>:<subject>").
[[nodiscard]] errors::Result<std::string> EncryptAccessToken(std::string_view token_id, std::string_view subject,
                                                             std::string_view key);
// {token ID, subject} of a token made by EncryptAccessToken; the split is at
// the first ':' (a token ID holds none). ErrInvalidToken when the token does
// not decrypt or its plaintext holds no ':'.
[[nodiscard]] errors::Result<std::pair<std::string, std::string>> DecryptAccessToken(std::string_view token,
                                                                                     std::string_view key);

// base64url (RFC 4648 §5) without padding.
[[nodiscard]] std::string Base64URLEncode(std::string_view data);
// Accepts unpadded, canonical base64url only (the unused bits of the last
// character zero); fails on anything else ("illegal base64 data").
[[nodiscard]] errors::Result<std::string> Base64URLDecode(std::string_view text);
// Standard base64 with padding, as in HTTP basic credentials.
[[nodiscard]] errors::Result<std::string> Base64StdDecode(std::string_view text);

// `size` bytes from the system's cryptographic random source.
[[nodiscard]] errors::Result<std::string> RandomBytes(std::size_t size);

}  // namespace oidc::op
