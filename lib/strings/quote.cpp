#include "strings/quote.hpp"

#include <cstddef>

#include "strings/strings.hpp"

namespace strings {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of a code point without a short one: \x for ASCII, \u or \U
// with four or eight digits otherwise.
void AppendCodePointEscape(std::string& out, char32_t cp) {
  int digits = 8;
  if (cp < 0x80) {
    out.append("\\x");
    digits = 2;
  } else if (cp <= 0xFFFF) {
    out.append("\\u");
    digits = 4;
  } else {
    out.append("\\U");
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

// The short escape of `cp`, or nullptr when it has none.
const char* ShortEscape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

std::string Quote(std::string_view text, PrintablePredicate printable) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = DecodeRune(text, i);
    if (!rune.valid) {
      const auto b = static_cast<unsigned char>(text[i]);
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    const char32_t cp = rune.code_point;
    if (const char* escape = ShortEscape(cp); escape != nullptr) {
      out.append(escape);
    } else if (printable(cp)) {
      out.append(text.substr(i, rune.length));
    } else {
      AppendCodePointEscape(out, cp);
    }
    i += rune.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace strings
