#pragma once

// RFC 4122 UUIDs: random (version 4) generation, canonical text, parsing.
//
// A UUID is a 16-byte value type: cheap to copy, totally ordered by its bytes,
// hashable. The default value is the nil UUID (all zero bytes).
//
// Text forms accepted by Parse (hexadecimal digits in any letter case):
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx            36 characters, canonical
//   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                32 bare digits
//   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}          38: one character on each side
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   45: prefix in any letter case
// String() always writes the canonical lower-case 36-character form.
//
// All functions are thread-safe.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/errors.hpp"

namespace uuid {

// The error of a text with a bad digit or hyphen.
inline constexpr errors::Sentinel ErrInvalidFormat{"invalid UUID format"};

class UUID {
 public:
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kTextSize = 36;

  // The nil UUID.
  constexpr UUID() = default;
  constexpr explicit UUID(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  [[nodiscard]] constexpr const std::array<std::uint8_t, kSize>& Bytes() const { return bytes_; }
  [[nodiscard]] constexpr bool IsNil() const { return bytes_ == std::array<std::uint8_t, kSize>{}; }
  // The version number (bits 4-7 of byte 6): 4 for NewRandom's UUIDs.
  [[nodiscard]] constexpr int Version() const { return bytes_[6] >> 4; }

  // Canonical lower-case 36-character text.
  [[nodiscard]] std::string String() const;
  // The same text without allocating.
  [[nodiscard]] std::array<char, kTextSize> Chars() const;

  friend constexpr bool operator==(const UUID&, const UUID&) = default;
  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// A fresh version-4 UUID from the cryptographic random source. Fails only
// when the random source does ("uuid: random source failed: ...").
[[nodiscard]] errors::Result<UUID> NewRandom();

// Parses one of the four text forms above. Errors: "invalid UUID length: {}"
// (byte length of `text`), "invalid UUID format" (bad digit or hyphen),
// "invalid urn prefix: {}" (the first nine characters of a 45-character text,
// quoted).
[[nodiscard]] errors::Result<UUID> Parse(std::string_view text);

// The UUID whose raw bytes are `bytes`; "invalid UUID length: {}" unless
// exactly 16 bytes are given.
[[nodiscard]] errors::Result<UUID> FromBytes(std::span<const std::uint8_t> bytes);

}  // namespace uuid

template <>
struct std::hash<uuid::UUID> {
  std::size_t operator()(const uuid::UUID& id) const noexcept;
};

template <>
struct fmt::formatter<uuid::UUID> : fmt::formatter<std::string_view> {
  auto format(const uuid::UUID& id, format_context& ctx) const {
    const auto chars = id.Chars();
    return fmt::formatter<std::string_view>::format(std::string_view(chars.data(), chars.size()), ctx);
  }
};
