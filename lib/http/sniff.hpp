#pragma once

// Content-type detection from the first bytes of a body, following the
// WHATWG MIME Sniffing Standard as standard HTTP servers apply it.

#include <cstddef>
#include <string_view>

namespace http {

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

// A MIME type for `data`, considering at most its first kSniffLen bytes:
// "text/html; charset=utf-8" for HTML, "text/plain; charset=utf-8" for text
// without binary bytes, "application/octet-stream" when nothing matches.
// Always returns a valid type; thread-safe.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace http
