#include "helpers/printable.hpp"

#include <cstddef>

#include "strings/quote.hpp"
#include "strings/strings.hpp"

namespace helpers {
namespace {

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

bool IsPrintable(char32_t cp) { return !IsControl(cp); }

}  // namespace

// The quoted form escapes only what made the text unprintable, besides the
// quote and the backslash that the quoting itself needs.
std::string Printable(std::string_view text) {
  return PrintsAsIs(text) ? std::string(text) : strings::Quote(text, IsPrintable);
}

}  // namespace helpers
