#pragma once

// Reading integers from text. Pure functions, thread-safe.

#include <charconv>
#include <concepts>
#include <expected>
#include <string_view>
#include <system_error>

namespace strings {

enum class NumberError {
  kSyntax,  // not the form asked for
  kRange,   // the right form, but the value does not fit the type
};

// `text` read as a decimal number made of ASCII digits only: at least one,
// no sign, no blanks, no base prefix (leading zeros are fine). Meant for
// protocol fields such as Content-Length, ports and byte ranges, where "+1",
// "-0" or " 1" are malformed rather than numbers.
template <std::integral T>
[[nodiscard]] std::expected<T, NumberError> ParseDecimal(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(NumberError::kSyntax);
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(NumberError::kSyntax);
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return std::unexpected(NumberError::kRange);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::unexpected(NumberError::kSyntax);
  return value;
}

}  // namespace strings
