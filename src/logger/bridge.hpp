#pragma once

// The log bridge: a structlog::Handler that writes records through the same
// output core as L, so structured records appear as console lines filtered by
// the same configured level:
//
//   <time>\t<coloured level>\t<message>\t{"key": "value", "group": {"n": 3}}
//
// Record levels map to error (8 and above), warn (4 to 7), info (0 to 3) and
// debug (below 0); records below the configured level are dropped. Lines
// carry the record's time, no caller and no stack trace. Attribute values keep
// their type: booleans and numbers unquoted, texts as JSON strings, times as
// quoted entry times, durations as quoted text with unit ("1.5s"), RawJSON as
// is, groups as nested objects. Attributes added with WithAttrs come first; a
// WithGroup opens a nested object holding every later attribute. A group that
// ends up empty is left out, a group attribute with an empty key is inlined
// into its parent, and an attribute with an empty key and a null value is
// ignored; without any attribute the line has no attribute element.
//
// When the logger writes JSON lines the record is one JSON object instead,
// {"ts":"<UTC time>","level":"info","msg":"auth request","key":"value",...}:
// the attributes follow the message as members, by the same rules, with
// times in UTC; there is no caller member.

#include <memory>

#include "structlog/structlog.hpp"

namespace logger {

// A bridge over the logger L uses now: build it after Init. Thread-safe.
[[nodiscard]] std::shared_ptr<structlog::Handler> NewBridge();

}  // namespace logger
