#pragma once

// Stored values (names, issuers, URIs) as they may go to a terminal or a log
// line: unchanged when they print as they are, quoted with escapes otherwise.

#include <string>
#include <string_view>

namespace helpers {

// `text` as it is when it is valid UTF-8 and holds no C0 or C1 control
// character and no DEL; otherwise `text` in double quotes with Go-style
// escapes for exactly those (\n, \x1b, \x7f, \u0085, \xff for a byte that is
// not UTF-8) and for `"` and `\`, so that a stored value can neither rewrite
// the operator's terminal nor forge log lines. Every other character, the
// line and paragraph separators U+2028 and U+2029 included, prints as
// stored, quoted or not. Thread-safe.
[[nodiscard]] std::string Printable(std::string_view text);

}  // namespace helpers
