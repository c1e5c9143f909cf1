/*
 * Checks the text that the encoding functions append to a string for times, callers, levels, JSON
 * strings and durations. Each test is a table of inputs and wanted texts, and its loop gives every
 * row a fresh output string, so rows do not affect one another. The functions are called directly,
 * with no logger installed, and a new edge case is just one more row.
 */
#include "logger/encode.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace logger::detail {
namespace {

using namespace std::chrono;

// The offset is added to the UTC time before the date is split up, so it can change the day: 01:00
// with -03:30 prints 21:30 of October 5, and 23:59:59 with 345 minutes (+0545) prints 05:44:59 of
// October 7. A zero offset prints as Z. One millisecond before the epoch must round down to the
// previous day, not towards zero.
TEST(AppendTime, LayoutAndZone) {
  const sys_days day = year{2024} / October / 6;
  const struct {
    Time time;
    seconds offset;
    std::string_view want;
  } kCases[] = {
      {day + hours(9) + minutes(28) + seconds(26) + milliseconds(42), hours(2), "2024-10-06T11:28:26.042+0200"},
      {day + hours(9) + minutes(28) + seconds(26) + milliseconds(42), seconds(0), "2024-10-06T09:28:26.042Z"},
      {day + hours(1), -(hours(3) + minutes(30)), "2024-10-05T21:30:00.000-0330"},
      {day + hours(23) + minutes(59) + seconds(59), minutes(345), "2024-10-07T05:44:59.000+0545"},
      // Milliseconds are truncated.
      {day + nanoseconds(999'999'999), seconds(0), "2024-10-06T00:00:00.999Z"},
      {sys_days{year{2024} / February / 29} + hours(12), seconds(0), "2024-02-29T12:00:00.000Z"},
      {Time{}, seconds(0), "1970-01-01T00:00:00.000Z"},
      {Time{} - milliseconds(1), seconds(0), "1969-12-31T23:59:59.999Z"},
      {sys_days{year{1900} / March / 1}, seconds(0), "1900-03-01T00:00:00.000Z"},
  };
  for (const auto& c : kCases) {
    // The text already in the string must survive: the function appends and does not overwrite.
    std::string out = "x";
    AppendTime(out, c.time, c.offset);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

// The text kept starts after the second slash from the end. "/server.cpp" has only one slash and
// stays whole, while "//x.cpp" loses just its first one.
TEST(AppendCaller, LastDirectoryAndFile) {
  const struct {
    std::string_view file;
    std::string_view want;
  } kCases[] = {
      {"/work/main/src/server/server.cpp", "server/server.cpp:12"},
      {"server/server.cpp", "server/server.cpp:12"},
      {"a/b/c.cpp", "b/c.cpp:12"},
      {"server.cpp", "server.cpp:12"},
      {"/server.cpp", "/server.cpp:12"},
      {"//x.cpp", "/x.cpp:12"},
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendCaller(out, c.file, 12);
    EXPECT_EQ(out, c.want) << c.file;
  }
}

// Numbers outside -1 to 5 print as Level(n). The coloured form is the same name in upper case
// between a colour code and the reset code.
TEST(AppendLevel, NamesAndColours) {
  const struct {
    int level;
    std::string_view name;
    std::string_view coloured;
  } kCases[] = {
      {-1, "debug", "\x1b[35mDEBUG\x1b[0m"},
      {0, "info", "\x1b[34mINFO\x1b[0m"},
      {1, "warn", "\x1b[33mWARN\x1b[0m"},
      {2, "error", "\x1b[31mERROR\x1b[0m"},
      {3, "dpanic", "\x1b[31mDPANIC\x1b[0m"},
      {4, "panic", "\x1b[31mPANIC\x1b[0m"},
      {5, "fatal", "\x1b[31mFATAL\x1b[0m"},
      {6, "Level(6)", "\x1b[31mLEVEL(6)\x1b[0m"},
      {-2, "Level(-2)", "\x1b[31mLEVEL(-2)\x1b[0m"},
  };
  for (const auto& c : kCases) {
    const auto level = static_cast<config::Level>(c.level);
    std::string name;
    AppendLevelName(name, level);
    EXPECT_EQ(name, c.name);
    std::string coloured;
    AppendColouredLevel(coloured, level);
    EXPECT_EQ(coloured, c.coloured);
  }
}

TEST(AppendJSONString, Escapes) {
  const struct {
    std::string_view text;
    std::string_view want;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<&>/\x7f", "\"<&>/\x7f\""},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong form, a surrogate, a code point above U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendJSONString(out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

// Below one second a single unit is used, above it hours, minutes and seconds. Leading zero units
// are dropped but later ones stay: 200 s is 3m20s, 3600 s is 1h0m0s. The minimum has no positive
// counterpart in 64 bits, hence the last digit 8 where the maximum has 7.
TEST(AppendDuration, TextWithUnit) {
  const struct {
    std::int64_t nanoseconds;
    std::string_view want;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'100, "1.1\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {1'500'000'000, "1.5s"},
      {1'000'000'000, "1s"},
      {10'000'000'000, "10s"},
      {200'000'000'000, "3m20s"},
      {3'600'000'000'000, "1h0m0s"},
      {5'400'000'000'001, "1h30m0.000000001s"},
      {-1'500'000'000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendDuration(out, nanoseconds(c.nanoseconds));
    EXPECT_EQ(out, c.want) << c.nanoseconds;
  }
}

}  // namespace
}  // namespace logger::detail
