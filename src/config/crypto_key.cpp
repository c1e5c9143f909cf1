#include "config/crypto_key.hpp"

#include <cstddef>

namespace config {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Alphabet { kUnknown, kStandard, kUrl };

// The 6-bit value of a base64 character; pins the alphabet on the first
// alphabet-specific character and rejects the other alphabet's afterwards.
int Base64Value(char c, Alphabet& alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool standard = c == '+' || c == '/';
  const bool url = c == '-' || c == '_';
  if (!standard && !url) return -1;
  const Alphabet mine = standard ? Alphabet::kStandard : Alphabet::kUrl;
  if (alphabet != Alphabet::kUnknown && alphabet != mine) return -1;
  alphabet = mine;
  return (c == '+' || c == '-') ? 62 : 63;
}

}  // namespace

errors::Result<SymmetricKey> ParseCryptoKey(std::string_view text) {
  SymmetricKey key{};
  if (text.size() == 2 * key.size()) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const int hi = HexValue(text[2 * i]);
      const int lo = HexValue(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return errors::Fail(ErrInvalidCryptoKey);
      key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
  }
  // 32 bytes are 43 base64 characters (256 bits in 258, the last two zero)
  // plus one "=" when padded.
  if (text.size() == 44 && text.back() == '=') text.remove_suffix(1);
  if (text.size() != 43) return errors::Fail(ErrInvalidCryptoKey);
  Alphabet alphabet = Alphabet::kUnknown;
  std::uint32_t bits = 0;
  int pending = 0;
  std::size_t out = 0;
  for (const char c : text) {
    const int value = Base64Value(c, alphabet);
    if (value < 0) return errors::Fail(ErrInvalidCryptoKey);
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      key[out++] = static_cast<std::uint8_t>(bits >> pending);
      bits &= (1u << pending) - 1;
    }
  }
  if (out != key.size() || bits != 0) return errors::Fail(ErrInvalidCryptoKey);
  return key;
}

}  // namespace config
