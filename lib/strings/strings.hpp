#pragma once

// Small text helpers shared by the libraries: ASCII case folding and
// trimming, membership in a list of strings, UTF-8 decoding with one
// definition of validity, and JSON string literals.
//
// Everything here works on bytes; "ASCII" functions leave every byte outside
// 'A'..'Z' (including all non-ASCII bytes) as it is. All functions are pure
// and thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace strings {

// 'A'..'Z' to 'a'..'z'; any other byte unchanged.
[[nodiscard]] constexpr char ToLowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ToLowerAscii(std::string_view s);

// ASCII case-insensitive equality: "Content-Type" equals "content-TYPE",
// but "É" and "é" differ.
[[nodiscard]] constexpr bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// `s` without the leading (TrimLeft), trailing (TrimRight) or both (Trim)
// bytes that occur in `cutset`: Trim(" a b\t", " \t") is "a b".
[[nodiscard]] constexpr std::string_view TrimLeft(std::string_view s, std::string_view cutset) noexcept {
  const std::size_t first = s.find_first_not_of(cutset);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}
[[nodiscard]] constexpr std::string_view TrimRight(std::string_view s, std::string_view cutset) noexcept {
  const std::size_t last = s.find_last_not_of(cutset);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}
[[nodiscard]] constexpr std::string_view Trim(std::string_view s, std::string_view cutset) noexcept {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// Whether `list` holds `item`, compared byte for byte (no case folding):
// Contains(scopes, "openid").
[[nodiscard]] inline bool Contains(std::span<const std::string> list, std::string_view item) noexcept {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point.
struct Rune {
  char32_t code_point;  // kReplacementChar when !valid
  std::size_t length;   // bytes consumed: 1 for an invalid byte, 0 at the end
  bool valid;
};

// Decodes the UTF-8 sequence starting at s[pos]. A sequence is valid when it
// is the shortest form of a code point up to U+10FFFF that is not a
// surrogate (U+D800..U+DFFF). An invalid or truncated sequence gives
// {kReplacementChar, 1, false}, so a caller that steps by `length` looks at
// every following byte again; pos >= s.size() gives {kReplacementChar, 0,
// false}.
[[nodiscard]] Rune DecodeRune(std::string_view s, std::size_t pos) noexcept;

// True when the whole of `s` is valid UTF-8 in the sense of DecodeRune.
[[nodiscard]] bool ValidUTF8(std::string_view s) noexcept;

struct JSONStringOptions {
  // Also escape '<', '>', '&', U+2028 and U+2029 as \u003c \u003e \u0026
  // \u2028 \u2029, so the text can sit inside HTML and script as is.
  bool escape_html = false;
  // Also escape DEL (0x7F) as \u007f.
  bool escape_del = false;
};

// Appends `s` to `out` as a JSON string literal, quotes included: '"' and
// '\' are backslash-escaped, \n \r \t use their short forms, every other
// byte below 0x20 is written \u00XX (lower-case hex), each byte that is not
// part of valid UTF-8 is written \ufffd, and everything else is copied.
void AppendJSONString(std::string& out, std::string_view s, const JSONStringOptions& options = {});

}  // namespace strings
