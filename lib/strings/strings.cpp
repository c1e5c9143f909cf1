/*
 * Lower-cases ASCII, decodes UTF-8 and writes JSON strings, working on raw bytes. DecodeRune alone
 * decides what valid UTF-8 is: ValidUTF8 and AppendJSONString step by the length it returns, which
 * is at least 1 inside the text, so their loops always advance. Both handle ASCII bytes without
 * calling it.
 */
#include "strings/strings.hpp"

namespace strings {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes four hex digits, highest first. Only the low 16 bits of `cp` are used, so it must not
// exceed 0xFFFF.
void AppendU4(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// True for an ASCII byte that AppendJSONString copies as it is.
constexpr bool PlainJSONByte(unsigned char c, const JSONStringOptions& options) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  if (options.escape_html && (c == '<' || c == '>' || c == '&')) return false;
  if (options.escape_del && c == 0x7F) return false;
  return true;
}

}  // namespace

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

Rune DecodeRune(std::string_view s, std::size_t pos) noexcept {
  constexpr Rune kInvalid{kReplacementChar, 1, false};
  if (pos >= s.size()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // Smallest code point that needs `len` bytes; less means an overlong form. C1 BF decodes to
  // 0x7F, below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // `pos` is below s.size() here, so the subtraction cannot wrap, and the loop below stays inside
  // the text.
  if (len > s.size() - pos) return kInvalid;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, len, true};
}

bool ValidUTF8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

void AppendJSONString(std::string& out, std::string_view s, const JSONStringOptions& options) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < s.size() && PlainJSONByte(static_cast<unsigned char>(s[run]), options)) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    // The run may have ended the text, and then there is no s[i] to read.
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Rune r = DecodeRune(s, i);
      if (!r.valid) {
        // r.length is 1 here, so each bad byte gets its own replacement: a truncated E2 82 gives
        // two.
        out += "\\ufffd";
      } else if (options.escape_html && (r.code_point == 0x2028 || r.code_point == 0x2029)) {
        AppendU4(out, r.code_point);
      } else {
        out.append(s.data() + i, r.length);
      }
      i += r.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Takes the remaining control bytes, and also '<', '>', '&' and DEL when their option made
        // PlainJSONByte refuse them.
        AppendU4(out, c);
    }
    ++i;
  }
  out += '"';
}

}  // namespace strings
