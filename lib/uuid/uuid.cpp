#include "uuid/uuid.hpp"

#include <cstring>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace uuid {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Offsets of the 16 digit pairs inside the 36-character form.
constexpr std::array<std::size_t, UUID::kSize> kPairOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                                               19, 21, 24, 26, 28, 30, 32, 34};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexByte(char hi, char lo, std::uint8_t& out) {
  const int h = HexValue(hi);
  const int l = HexValue(lo);
  if (h < 0 || l < 0) return false;
  out = static_cast<std::uint8_t>((h << 4) | l);
  return true;
}

errors::Error InvalidLength(std::size_t n) { return errors::Errorf("invalid UUID length: {}", n); }

// `s` is exactly the 36-character hyphenated form.
errors::Result<UUID> ParseCanonical(std::string_view s) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return errors::Fail(ErrInvalidFormat);
  std::array<std::uint8_t, UUID::kSize> bytes{};
  for (std::size_t i = 0; i < UUID::kSize; ++i) {
    if (!HexByte(s[kPairOffsets[i]], s[kPairOffsets[i] + 1], bytes[i])) return errors::Fail(ErrInvalidFormat);
  }
  return UUID(bytes);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::array<char, UUID::kTextSize> UUID::Chars() const {
  std::array<char, kTextSize> out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHexDigits[bytes_[i] >> 4];
    out[pos++] = kHexDigits[bytes_[i] & 0xF];
  }
  return out;
}

std::string UUID::String() const {
  const auto chars = Chars();
  return std::string(chars.data(), chars.size());
}

errors::Result<UUID> NewRandom() {
  std::array<std::uint8_t, UUID::kSize> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return errors::Fail(errors::Errorf("uuid: random source failed: {}", buf));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

errors::Result<UUID> Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseCanonical(text);
    case 36 + 9:
      if (!EqualFoldAscii(text.substr(0, 9), "urn:uuid:")) {
        return errors::Fail(errors::Errorf("invalid urn prefix: {}", errors::Quote(text.substr(0, 9))));
      }
      return ParseCanonical(text.substr(9));
    case 36 + 2:
      // Any one character on each side (normally braces).
      return ParseCanonical(text.substr(1, 36));
    case 32: {
      std::array<std::uint8_t, UUID::kSize> bytes{};
      for (std::size_t i = 0; i < UUID::kSize; ++i) {
        if (!HexByte(text[2 * i], text[2 * i + 1], bytes[i])) return errors::Fail(ErrInvalidFormat);
      }
      return UUID(bytes);
    }
    default:
      return errors::Fail(InvalidLength(text.size()));
  }
}

errors::Result<UUID> FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != UUID::kSize) return errors::Fail(InvalidLength(bytes.size()));
  std::array<std::uint8_t, UUID::kSize> out{};
  std::memcpy(out.data(), bytes.data(), out.size());
  return UUID(out);
}

}  // namespace uuid

std::size_t std::hash<uuid::UUID>::operator()(const uuid::UUID& id) const noexcept {
  // The bytes are random for generated UUIDs; fold them FNV-1a style so that
  // hand-written ones (sequential, mostly zero) spread too.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : id.Bytes()) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}
