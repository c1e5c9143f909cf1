/*
 * Checks the timestamp library from outside: building a Time, printing it, parsing it back and
 * splitting seconds into calendar fields. Most tests walk a table of literal cases whose expected
 * values are written by hand; the round-trip and gmtime_r tests compare two computations instead.
 * Several tables share one instant, kMarch1, so that a different fraction or offset is the only
 * thing that changes between neighbouring rows. Equality of Time covers the offset as well as the
 * instant, so each EXPECT_EQ on a Time also checks its offset.
 */
#include "timestamp/timestamp.hpp"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "timestamp/civil.hpp"

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using timestamp::Time;

// 2025-03-01 09:30:12 UTC.
constexpr std::int64_t kMarch1 = 1740821412;

// A default Time is 0001-01-01 00:00:00 UTC, not the Unix epoch: 719162 days lie between them, and
// 719162 * 86400 = 62135596800 seconds. IsZero looks at the instant alone, so an offset of two
// hours leaves it true.
TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_TRUE(zero.WithOffset(hours(2)).IsZero());
}

struct FormatCase {
  Time time;
  std::string_view want;
};

// Trailing zeros of the fraction are dropped, and with no nanoseconds the point goes too:
// 250000000 prints as ".25", 1 as ".000000001". The offset moves the printed clock, not the
// instant: 09:30:12 at -10:00 becomes 23:30:12 on the day before, here the last of February.
TEST(Time, Format) {
  const FormatCase cases[] = {
      {Time::FromUnix(kMarch1, 250000000), "2025-03-01 09:30:12.25+00:00"},
      {Time::FromUnix(kMarch1), "2025-03-01 09:30:12+00:00"},
      {Time::FromUnix(kMarch1, 1), "2025-03-01 09:30:12.000000001+00:00"},
      {Time::FromUnix(kMarch1, 999999999), "2025-03-01 09:30:12.999999999+00:00"},
      {Time::FromUnix(kMarch1, 120000000, hours(2)), "2025-03-01 11:30:12.12+02:00"},
      {Time::FromUnix(kMarch1, 0, -(hours(9) + minutes(30))), "2025-03-01 00:00:12-09:30"},
      {Time::FromUnix(kMarch1, 0, -hours(10)), "2025-02-28 23:30:12-10:00"},
      {Time::FromUnix(0), "1970-01-01 00:00:00+00:00"},
      {Time::FromUnix(-1, 500000000), "1969-12-31 23:59:59.5+00:00"},
      {Time::FromUnix(253402300799), "9999-12-31 23:59:59+00:00"},
      {Time::FromUnix(951782400), "2000-02-29 00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.time.Format(), c.want);
}

// Nanoseconds outside 0..999999999 are carried into the seconds, rounding down: -1 ns after second
// 10 is second 9 plus 999999999 ns. Milliseconds follow the same rule, so -1 ms is second -1 plus
// 999000000 ns.
TEST(Time, NanosCarryIntoSeconds) {
  EXPECT_EQ(Time::FromUnix(10, 1500000000), Time::FromUnix(11, 500000000));
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999999999));
  EXPECT_EQ(Time::FromUnixMillis(-1), Time::FromUnix(-1, 999000000));
  EXPECT_EQ(Time::FromUnixMillis(1740821412250), Time::FromUnix(kMarch1, 250000000));
}

// Two times can be the same instant and still differ under ==, because their offsets differ.
// SameInstant and Before ignore the offset, so neither utc nor plus2 comes before the other.
TEST(Time, EqualityComparesInstantAndOffset) {
  const Time utc = Time::FromUnix(kMarch1);
  const Time plus2 = utc.WithOffset(hours(2));
  EXPECT_NE(utc, plus2);
  EXPECT_TRUE(utc.SameInstant(plus2));
  EXPECT_EQ(plus2.UTC(), utc);
  EXPECT_TRUE(utc.Before(Time::FromUnix(kMarch1, 1)));
  EXPECT_FALSE(utc.Before(plus2));
}

struct ParseCase {
  std::string_view text;
  std::optional<Time> want;  // nullopt: fits no form
};

// Expected values are derived from kMarch1, which is 09:30:12: subtracting 12 gives 09:30:00, and
// subtracting 9 * 3600 + 30 * 60 + 12 gives midnight. A text has to fit a form as a whole, so a
// single space before or after it is enough for a refusal.
TEST(Time, ParseForms) {
  const Time base = Time::FromUnix(kMarch1);
  const Time frac = Time::FromUnix(kMarch1, 250000000);
  const ParseCase cases[] = {
      // 1, 2: with fraction and offset.
      {"2025-03-01 09:30:12.25+00:00", frac},
      {"2025-03-01T09:30:12.25+00:00", frac},
      {"2025-03-01 11:30:12.25+02:00", frac.WithOffset(hours(2))},
      {"2025-03-01 04:00:12-05:30", base.WithOffset(-(hours(5) + minutes(30)))},
      {"2025-03-01 09:30:12-00:00", base},
      // 3, 4: fraction without offset.
      {"2025-03-01 09:30:12.25", frac},
      {"2025-03-01T09:30:12.250000000", frac},
      {"2025-03-01 09:30:12.2500000009", frac},  // digits beyond nine dropped
      {"2025-03-01 09:30:12,25", frac},
      // 5, 6: seconds.
      {"2025-03-01 09:30:12", base},
      {"2025-03-01T09:30:12", base},
      {"2025-03-01 9:30:12", base},
      // 7, 8: minutes.
      {"2025-03-01 09:30", Time::FromUnix(kMarch1 - 12)},
      {"2025-03-01T09:30", Time::FromUnix(kMarch1 - 12)},
      // 9: date.
      {"2025-03-01", Time::FromUnix(kMarch1 - 9 * 3600 - 30 * 60 - 12)},
      // One trailing Z is removed first.
      {"2025-03-01T09:30:12Z", base},
      {"2025-03-01 09:30:12.25Z", frac},
      {"2025-03-01Z", Time::FromUnix(kMarch1 - 9 * 3600 - 30 * 60 - 12)},
      {"2025-03-01T09:30:12ZZ", std::nullopt},
      {"2025-03-01T09:30:12+00:00Z", Time::FromUnix(kMarch1)},
      // Years at both ends of the four-digit range.
      {"0001-01-01 00:00:00+00:00", Time()},
      {"9999-12-31 23:59:59.999999999+00:00", Time::FromUnix(253402300799, 999999999)},
      // Nothing fits.
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"2025-3-01", std::nullopt},
      {"2025-03-01 ", std::nullopt},
      {"2025-03-01 09", std::nullopt},
      {"2025-03-01 09:3", std::nullopt},
      {"2025-03-01 09:30+01:00", std::nullopt},
      {"2025-03-01 09:30:12.", std::nullopt},
      {"2025-03-01 09:30:12.+01:00", std::nullopt},
      {"2025-03-01 09:30:12 +01:00", std::nullopt},
      {"2025-03-01 09:30:12+0100", std::nullopt},
      {"2025-03-01 09:30:12+01", std::nullopt},
      {"2025-03-01t09:30:12", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2024-02-29", Time::FromUnix(1709164800)},
      {"2025-04-31", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-01", std::nullopt},
      {"2025-03-01 24:00:00", std::nullopt},
      {"2025-03-01 23:60:00", std::nullopt},
      {"2025-03-01 23:59:60", std::nullopt},
      {"2025-03-01 09:30:12+25:00", std::nullopt},
      {"2025-03-01 09:30:12.25+00:00 ", std::nullopt},
      {" 2025-03-01", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = timestamp::ParseText(c.text);
    if (!c.want) {
      // The streamed message is evaluated only when the check fails, that is when got holds a
      // value, so the dereference here never meets an empty optional.
      EXPECT_FALSE(got.has_value()) << c.text << " -> " << got->Format();
      // Decode has no way to report a refusal; it returns the zero Time for the same texts that
      // ParseText turns down.
      EXPECT_TRUE(timestamp::Decode(c.text).IsZero()) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, since the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, *c.want) << c.text << " -> " << got->Format() << " want " << c.want->Format();
  }
}

// The text is already in the form Format writes, with nine fraction digits ending in 3, so it must
// come back byte for byte. Steps of 7 from year 1 reach 9997 and land on leap and common years
// alike.
TEST(Time, TextRoundTripsAcrossYears) {
  for (std::int64_t year = 1; year <= 9999; year += 7) {
    const std::string text = fmt::format("{:04d}-06-15 13:14:15.000000123-03:30", year);
    auto t = timestamp::ParseText(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->Format(), text);
    EXPECT_EQ(timestamp::ParseText(t->Format()), t);
  }
  // The current time checks arbitrary nanoseconds. Because == includes the offset, Now and
  // FromSysTime must also agree on that.
  const Time now = Time::Now();
  EXPECT_EQ(timestamp::ParseText(now.Format()), now);
  EXPECT_EQ(Time::FromSysTime(now.ToSysTime()), now);
  // Year 1 lies far outside what 64-bit nanoseconds around 1970 can hold, about 292 years each
  // way, so the conversion clamps to the minimum instead of wrapping.
  EXPECT_EQ(Time().ToSysTime(), std::chrono::sys_time<std::chrono::nanoseconds>::min());
}

// These instants have years of many more than four digits, and the second adds a nine-digit
// fraction and a negative offset to lengthen the text further. The bounds are halved because
// INT64_MIN seconds shifted by -24 hours would not fit in 64 bits.
TEST(Time, FormatNeverOverflowsItsBuffer) {
  const Time extremes[] = {Time::FromUnix(INT64_MAX / 2), Time::FromUnix(INT64_MIN / 2, 1, -hours(24)),
                           Time::FromUnixMillis(INT64_MAX), Time::FromUnixMillis(INT64_MIN)};
  for (const Time& t : extremes) {
    char buf[Time::kMaxTextSize];
    EXPECT_LE(t.FormatTo(buf), Time::kMaxTextSize);
  }
}

// This form cuts the fraction off and writes a zero offset as Z. Years are padded to four places
// but may outgrow them: 253402300800 is one second past the end of 9999. A minus sign uses one of
// the places, giving "-001", 731 days before year 1.
TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1740821412, 250000000), "2025-03-01T09:30:12Z"},
      {Time::FromUnix(1740821412, 0, hours(1)), "2025-03-01T10:30:12+01:00"},
      {Time::FromUnix(1740821412, 0, -(hours(9) + minutes(30))), "2025-03-01T00:00:12-09:30"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(253402300800), "10000-01-01T00:00:00Z"},
      {Time::FromUnix(-62198755200), "-001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp::FormatRFC3339(c.t), c.want) << c.want;
}

// The calendar fields agree with the C library's UTC breakdown over a wide
// range of instants, leap days and negative times included.
TEST(Civil, AgreesWithGmtime) {
  // Runs from January 1900 to 2169, which takes in 1900 and 2100, no leap years, and 2000, which
  // is one. Each step adds 37 days plus 1 hour and 7 seconds, so the weekday, hour and second
  // change along with the date.
  for (std::int64_t t = -70LL * 365 * 86400; t < 200LL * 365 * 86400; t += 86400 * 37 + 3607) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr);
    const timestamp::CivilTime c = timestamp::CivilFromSeconds(t);
    // tm counts years from 1900 and months from 0, hence the two corrections; weekdays count from
    // Sunday as 0 on both sides. ASSERT stops at the first bad instant and prints it, instead of
    // repeating the failure for thousands.
    ASSERT_EQ(c.date.year, tm.tm_year + 1900) << t;
    ASSERT_EQ(c.date.month, static_cast<unsigned>(tm.tm_mon + 1)) << t;
    ASSERT_EQ(c.date.day, static_cast<unsigned>(tm.tm_mday)) << t;
    ASSERT_EQ(c.hour, static_cast<unsigned>(tm.tm_hour)) << t;
    ASSERT_EQ(c.minute, static_cast<unsigned>(tm.tm_min)) << t;
    ASSERT_EQ(c.second, static_cast<unsigned>(tm.tm_sec)) << t;
    ASSERT_EQ(c.weekday, static_cast<unsigned>(tm.tm_wday)) << t;
    // The way back has to give the day number rounded down: t = -1 belongs to day -1, whereas
    // plain integer division would give 0.
    ASSERT_EQ(timestamp::DaysFromCivil(c.date.year, c.date.month, c.date.day), timestamp::FloorDiv(t, 86400)) << t;
  }
}

}  // namespace
