#pragma once

// The encoding of log lines (log.format, LOG_FORMAT): console lines for
// people, the default, or one JSON object per line for log collectors.

#include <string_view>

#include "errors/errors.hpp"

namespace config {

enum class LogFormat {
  kConsole,  // "console": tab-separated, coloured level
  kJSON,     // "json": one JSON object per line
};

// Every log format other than "console" and "json" fails loading with this.
inline constexpr errors::Sentinel ErrInvalidLogFormat{"invalid log format"};

// "console" or "json".
[[nodiscard]] std::string_view LogFormatName(LogFormat format) noexcept;

// "console" or "json" in any letter case, as levels are read. Anything else: `invalid log format "<text>": want
// "console" or "json"`, carrying ErrInvalidLogFormat.
[[nodiscard]] errors::Result<LogFormat> ParseLogFormat(std::string_view text);

}  // namespace config
