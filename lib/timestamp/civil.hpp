#pragma once

// Proleptic Gregorian calendar arithmetic on counts of days and seconds
// since 1970-01-01 (H. Hinnant's algorithms, in int64 so that no input
// overflows). The one place that turns instants into calendar fields; every
// date format of the libraries is written from these. Pure and constexpr.

#include <cstdint>

namespace timestamp {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// a / b rounded towards negative infinity (b > 0).
[[nodiscard]] constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of the date y-m-d (m in 1..12, d in 1..31).
[[nodiscard]] constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

[[nodiscard]] constexpr CivilDate CivilFromDays(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

struct CivilTime {
  CivilDate date;
  unsigned hour;     // 0..23
  unsigned minute;   // 0..59
  unsigned second;   // 0..59
  unsigned weekday;  // 0 Sunday .. 6 Saturday
};

// The fields of `seconds` since 1970-01-01 00:00:00 of the zone it is read in
// (add the zone's offset to a Unix time first).
[[nodiscard]] constexpr CivilTime CivilFromSeconds(std::int64_t seconds) noexcept {
  const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const auto in_day = static_cast<unsigned>(seconds - days * kSecondsPerDay);
  // 1970-01-01 was a Thursday.
  const auto weekday = static_cast<unsigned>(days - FloorDiv(days + 4, 7) * 7 + 4);
  return CivilTime{CivilFromDays(days), in_day / 3600, in_day / 60 % 60, in_day % 60, weekday};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);
static_assert(CivilFromSeconds(0).weekday == 4 && CivilFromSeconds(-1).weekday == 3);

}  // namespace timestamp
