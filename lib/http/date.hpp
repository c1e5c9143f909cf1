#pragma once

// HTTP dates (RFC 9110 section 5.6.7).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

using TimePoint = std::chrono::system_clock::time_point;

// IMF-fixdate, always in GMT: "Sun, 06 Nov 1994 08:49:37 GMT". Sub-second
// parts are dropped.
[[nodiscard]] std::string FormatHTTPDate(TimePoint t);

// Accepts IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994"); nullopt otherwise.
[[nodiscard]] std::optional<TimePoint> ParseHTTPDate(std::string_view text);

}  // namespace http
