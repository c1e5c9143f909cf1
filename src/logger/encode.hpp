#pragma once

// Pieces of the console line and of the JSON line, shared by the process
// logger and the log bridge. Every function appends to `out` and never fails
// (short of memory).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/level.hpp"

namespace logger::detail {

using Time = std::chrono::system_clock::time_point;

// "debug" … "fatal"; "Level({})" (the number) for a level outside the table.
void AppendLevelName(std::string& out, config::Level level);

// The capital form wrapped in its ANSI colour, e.g. "\x1b[34mINFO\x1b[0m";
// a number outside the table is "LEVEL({})" (with the number) in red.
void AppendColouredLevel(std::string& out, config::Level level);

// Local time with millisecond precision and the numeric zone, for example
// 2024-10-06T11:28:26.042+0200; an offset of zero is written "Z".
// Milliseconds are truncated, not rounded.
void AppendTime(std::string& out, Time time, std::chrono::seconds utc_offset);

// The caller as "dir/file:line": the part of `file` after its second-to-last
// slash, or the whole path when it has fewer than two slashes.
void AppendCaller(std::string& out, std::string_view file, std::uint_least32_t line);

// `text` as a quoted JSON string. Quotes, backslashes and control characters
// are escaped; bytes that are not valid UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view text);

// Makes the raw text out[start:] the body of a JSON string literal whose
// opening quote is out[start - 1], and closes it: escapes as AppendJSONString
// does (invalid UTF-8 bytes become U+FFFD) and appends the closing quote.
// Text that needs no escaping, the common case, is not copied.
void QuoteTail(std::string& out, std::size_t start);

// The opening members of a JSON line: {"ts":"<UTC time>","level":"<name>"
// with the time as AppendTime writes it for UTC (2024-10-06T09:28:26.042Z).
void AppendJSONLineStart(std::string& out, Time time, config::Level level);

// A duration as text with unit, the shortest exact form: "0s", "250ns",
// "1.1µs", "2.2ms", "1.5s", "3m20s", "1h0m0s", "-1.5s".
void AppendDuration(std::string& out, std::chrono::nanoseconds duration);

}  // namespace logger::detail
