#include "helpers/printable.hpp"

#include <cstddef>

#include "strings/strings.hpp"

namespace helpers {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsControl(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// True when `text` is valid UTF-8 without a control character.
bool PrintsAsIs(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const strings::Rune rune = strings::DecodeRune(text, i);
    if (!rune.valid || IsControl(rune.code_point)) return false;
    i += rune.length;
  }
  return true;
}

void AppendHex(std::string& out, std::string_view prefix, unsigned value) {
  out.append(prefix);
  out.push_back(kHex[(value >> 4) & 0xF]);
  out.push_back(kHex[value & 0xF]);
}

// The quoted form: only what made the text unprintable is escaped, besides
// the quote and the backslash that the quoting itself needs.
std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const strings::Rune rune = strings::DecodeRune(text, i);
    if (!rune.valid) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t cp = rune.code_point;
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (!IsControl(cp)) {
          out.append(text.substr(i, rune.length));
        } else if (cp < 0x80) {
          AppendHex(out, "\\x", static_cast<unsigned>(cp));
        } else {
          AppendHex(out, "\\u00", static_cast<unsigned>(cp));
        }
    }
    i += rune.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Printable(std::string_view text) { return PrintsAsIs(text) ? std::string(text) : Quoted(text); }

}  // namespace helpers
