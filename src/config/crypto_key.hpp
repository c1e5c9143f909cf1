#pragma once

// The provider's 32-byte symmetric key and its text forms.
//
// Accepted texts: 64 hexadecimal digits (either case), or the base64 form of
// exactly 32 bytes in the standard (+/) or the URL-safe (-_) alphabet, with or
// without its one "=" of padding. Nothing else: no surrounding blanks, no mixed
// alphabets, no non-zero trailing bits.
//
// The key is a secret: nothing here prints it, and the error never repeats the
// text it was given.

#include <array>
#include <cstdint>
#include <string_view>

#include "errors/errors.hpp"

namespace config {

using SymmetricKey = std::array<std::uint8_t, 32>;

inline constexpr errors::Sentinel ErrInvalidCryptoKey{
    "invalid crypto key: expected 64 hexadecimal digits or the base64 form of 32 bytes"};

// Decodes one of the accepted texts; anything else fails with ErrInvalidCryptoKey.
[[nodiscard]] errors::Result<SymmetricKey> ParseCryptoKey(std::string_view text);

}  // namespace config
