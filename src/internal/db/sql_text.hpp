#pragma once

// Compile-time joining of SQL texts, so that each table's column list is one
// constant spliced into every statement of that table, with no start-up work.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace internal::db::detail {

// A NUL-terminated text built at compile time.
template <std::size_t N>
struct SQLText {
  std::array<char, N> chars{};

  [[nodiscard]] constexpr std::string_view View() const { return std::string_view(chars.data(), N - 1); }
  constexpr operator std::string_view() const { return View(); }  // NOLINT(google-explicit-constructor)
};

// The parts one after the other (each a string literal or a char array
// holding one).
template <std::size_t... N>
[[nodiscard]] consteval auto Join(const char (&... parts)[N]) {
  SQLText<(N + ...) - sizeof...(N) + 1> out;
  std::size_t pos = 0;
  ((std::copy_n(parts, N - 1, out.chars.begin() + pos), pos += N - 1), ...);
  out.chars[pos] = '\0';
  return out;
}

}  // namespace internal::db::detail
