/*
 * Decodes hexadecimal text pair by pair into a buffer sized up front, giving up at the first pair
 * HexByteValue rejects; empty text gives an empty string.
 */
#include "strings/hex.hpp"

namespace strings {

std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int byte = HexByteValue(text[2 * i], text[2 * i + 1]);
    if (byte < 0) return std::nullopt;
    out[i] = static_cast<char>(byte);
  }
  return out;
}

}  // namespace strings
