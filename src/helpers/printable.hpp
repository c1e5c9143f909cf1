#pragma once

// Stored values (names, issuers, URIs) as they may go to a terminal or a log
// line: unchanged when they print as they are, quoted with escapes otherwise.

#include <string>
#include <string_view>

namespace helpers {

// `text` as it is when it holds no control character and is valid UTF-8;
// otherwise `text` in double quotes with Go-style escapes (errors::Quote), so
// that a stored value can neither rewrite the operator's terminal nor forge
// log lines. Thread-safe.
[[nodiscard]] std::string Printable(std::string_view text);

}  // namespace helpers
