#pragma once

// Media types by file-name extension.

#include <string>
#include <string_view>

namespace http {

// The media type for a file-name extension with its leading dot (".css"),
// ASCII case ignored, or "" when unknown. A built-in table of web types wins;
// other extensions come from the first of the system's mime.types files that
// exists (read once, on first use). Text types get "; charset=utf-8" when
// they name no charset. Thread-safe.
[[nodiscard]] std::string TypeByExtension(std::string_view ext);

// The extension of the last element of `path`, with its dot ("" when none).
[[nodiscard]] std::string_view Ext(std::string_view path);

}  // namespace http
