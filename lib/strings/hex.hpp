#pragma once

// Hexadecimal digits and byte strings. Pure functions, thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace strings {

// The value of one hexadecimal digit of either case, or -1 for any other byte.
[[nodiscard]] constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte two hexadecimal digits spell ("7f" and "7F" are 0x7F), or -1 when
// either is not a digit.
[[nodiscard]] constexpr int HexByteValue(char hi, char lo) noexcept {
  const int h = HexDigitValue(hi);
  const int l = HexDigitValue(lo);
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

// The bytes that `text` spells two digits each (either case), or nullopt for
// an odd length or a byte that is not a digit.
[[nodiscard]] std::optional<std::string> DecodeHex(std::string_view text);

}  // namespace strings
