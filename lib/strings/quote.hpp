#pragma once

// Double-quoted forms of text for messages and listings: the quote, the
// backslash, the usual C escapes and every character the caller does not call
// printable are escaped, so the result is one line of valid UTF-8 whatever the
// input was. Pure and thread-safe.

#include <string>
#include <string_view>

namespace strings {

// Says whether a decoded code point may stand in quoted text as it is.
using PrintablePredicate = bool (*)(char32_t code_point);

// `text` in double quotes. Invalid UTF-8 bytes become \xNN; a code point
// `printable` refuses becomes \a \b \f \n \r \t \v where it has one, else
// \xNN below U+0080, \uNNNN up to U+FFFF and \UNNNNNNNN above.
[[nodiscard]] std::string Quote(std::string_view text, PrintablePredicate printable);

}  // namespace strings
