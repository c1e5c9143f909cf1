#pragma once

// An instant with nanosecond precision together with the zone offset it was
// written in, and its SQL text form.
//
// The text form is "2025-03-01 09:30:12.25+00:00": date, one space, time, a
// fraction only when the nanoseconds are not zero (nine digits with trailing
// zeros removed), and the offset as a sign with hh:mm (UTC is "+00:00").
//
// The instant is kept as whole seconds since 1970-01-01 UTC (int64) plus a
// nanosecond field, so every year from 1 to 9999 (and far beyond) is
// representable; the zero value is 0001-01-01 00:00:00 UTC.
//
// Time is a plain value type; every function is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timestamp {

class Time {
 public:
  // Upper bound of the text length FormatTo writes (any representable value).
  static constexpr std::size_t kMaxTextSize = 64;

  // The zero time: 0001-01-01 00:00:00 UTC.
  constexpr Time() = default;

  // `seconds` and `nanos` since 1970-01-01 UTC (nanos may be out of
  // [0, 1e9): it is carried into the seconds), shown in the zone `offset`.
  [[nodiscard]] static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0,
                                     std::chrono::seconds offset = std::chrono::seconds(0));
  // Milliseconds since 1970-01-01 UTC, in UTC.
  [[nodiscard]] static Time FromUnixMillis(std::int64_t millis);
  [[nodiscard]] static Time FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t,
                                        std::chrono::seconds offset = std::chrono::seconds(0));
  // The current time of the system clock, in UTC.
  [[nodiscard]] static Time Now();

  [[nodiscard]] constexpr std::int64_t UnixSeconds() const { return unix_seconds_; }
  // Nanoseconds within the second, in [0, 999999999].
  [[nodiscard]] constexpr std::int32_t Nanos() const { return nanos_; }
  // Zone offset east of UTC.
  [[nodiscard]] constexpr std::chrono::seconds Offset() const { return std::chrono::seconds(offset_seconds_); }
  // The same instant shown in another zone.
  [[nodiscard]] Time WithOffset(std::chrono::seconds offset) const;
  // The same instant in UTC.
  [[nodiscard]] Time UTC() const { return WithOffset(std::chrono::seconds(0)); }

  // True for the zero instant (whatever the offset).
  [[nodiscard]] constexpr bool IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  // Comparisons of the instants alone (the offset does not count).
  [[nodiscard]] constexpr bool Before(const Time& o) const {
    return unix_seconds_ < o.unix_seconds_ || (unix_seconds_ == o.unix_seconds_ && nanos_ < o.nanos_);
  }
  [[nodiscard]] constexpr bool SameInstant(const Time& o) const {
    return unix_seconds_ == o.unix_seconds_ && nanos_ == o.nanos_;
  }
  // The instant as a system-clock time point. Saturates outside the years
  // 1678 to 2261, the range of int64 nanoseconds (the zero time included).
  [[nodiscard]] std::chrono::sys_time<std::chrono::nanoseconds> ToSysTime() const;

  // The text form (see above).
  [[nodiscard]] std::string Format() const;
  // Writes the text form to `out` (at least kMaxTextSize bytes, not
  // NUL-terminated) and returns its length.
  std::size_t FormatTo(char* out) const;

  // Equal when both the instant and the offset are equal.
  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  // 0001-01-01 00:00:00 UTC in seconds since 1970.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unix_seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_seconds_ = 0;
};

// Reads a text written in one of these forms, tried in this order after one
// trailing "Z" has been removed; the first that fits wins:
//   1. YYYY-MM-DD hh:mm:ss[.f]±hh:mm     2. the same with "T" for the space
//   3. YYYY-MM-DD hh:mm:ss[.f]           4. the same with "T"
//   5. YYYY-MM-DD hh:mm:ss               6. the same with "T"
//   7. YYYY-MM-DD hh:mm                  8. the same with "T"
//   9. YYYY-MM-DD
// The fraction [.f] is optional, "." or "," and one or more digits (beyond
// nine they are dropped); the hour may have one digit. Without an offset the
// time is UTC; with one it is kept. nullopt when no form fits (including
// impossible dates such as 02-30).
[[nodiscard]] std::optional<Time> ParseText(std::string_view text);

// RFC 3339 to the second: "2025-03-01T09:30:12Z" in UTC, else with the
// offset ("2025-03-01T10:30:12+01:00"); the fraction is dropped. The year is
// zero-padded to four characters, a sign included ("0999", "-005", "12345").
[[nodiscard]] std::string FormatRFC3339(const Time& t);

// ParseText, with the zero time for a text that fits no form.
[[nodiscard]] Time Decode(std::string_view text);

}  // namespace timestamp
