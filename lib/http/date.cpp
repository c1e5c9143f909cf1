/*
 * Formats time points as HTTP dates and parses three date layouts back. The parser tries the
 * layouts in turn, each with a fresh Scanner over the whole text. A scanner remembers its first
 * failure and turns later steps into no-ops, so a layout needs just one check at its end. The
 * fields of the layout that fits go to Make, which checks their ranges and builds the time point.
 */
#include "http/date.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "timestamp/civil.hpp"

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
// Positions are zero-based, so Nov is 10: the formatter subtracts 1 from the civil month and Make
// adds 1 back.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  bool ok = true;

  void Literal(std::string_view lit) {
    if (!ok || !s.starts_with(lit)) {
      ok = false;
      return;
    }
    s.remove_prefix(lit.size());
  }
  // Digits beyond max_digits stay in the text for the next step to reject: Number(2, 2) on "123:"
  // takes 12, and the Literal(":") after it fails on the 3.
  int Number(std::size_t min_digits, std::size_t max_digits) {
    if (!ok) return 0;
    std::size_t n = 0;
    while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') ++n;
    if (n < min_digits) {
      ok = false;
      return 0;
    }
    int v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    s.remove_prefix(n);
    return v;
  }
  // Returns the index of the matching name. A failure also gives 0, a valid index, so callers must
  // look at ok before using the result.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (!ok) return 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void Spaces() {
    if (!ok || s.empty() || s.front() != ' ') {
      ok = false;
      return;
    }
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  }
};

std::optional<TimePoint> Make(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  // Second 60 is let through for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the calendar lacks, such as 31 Feb or day 0.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}

void ParseTime(Scanner& sc, int& hour, int& minute, int& second) {
  hour = sc.Number(2, 2);
  sc.Literal(":");
  minute = sc.Number(2, 2);
  sc.Literal(":");
  second = sc.Number(2, 2);
}

}  // namespace

std::string FormatHTTPDate(TimePoint t) {
  // Floor rounds towards the past, so half a second before the epoch gives -1 (23:59:59), where
  // truncation would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const timestamp::CivilTime c = timestamp::CivilFromSeconds(seconds);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.date.day,
                     kMonths[c.date.month - 1], c.date.year, c.hour, c.minute, c.second);
}

std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  // Shared by the attempts below; ParseTime overwrites all three, with 0 after a failure, so no
  // attempt sees values left by an earlier one.
  int hour = 0;
  int minute = 0;
  int second = 0;
  {
    // Sun, 06 Nov 1994 08:49:37 GMT
    Scanner sc{text};
    // The weekday must be a known name, but its index is dropped: the result depends on the date
    // alone.
    sc.Name(kDays);
    sc.Literal(", ");
    int day = sc.Number(2, 2);
    sc.Literal(" ");
    int month = sc.Name(kMonths);
    sc.Literal(" ");
    int year = sc.Number(4, 4);
    sc.Literal(" ");
    ParseTime(sc, hour, minute, second);
    sc.Literal(" GMT");
    if (sc.ok && sc.s.empty()) return Make(year, month, day, hour, minute, second);
  }
  {
    // Sunday, 06-Nov-94 08:49:37 GMT
    Scanner sc{text};
    sc.Name(kLongDays);
    sc.Literal(", ");
    int day = sc.Number(2, 2);
    sc.Literal("-");
    int month = sc.Name(kMonths);
    sc.Literal("-");
    int year = sc.Number(2, 2);
    sc.Literal(" ");
    ParseTime(sc, hour, minute, second);
    sc.Literal(" GMT");
    // Two-digit years: 69-99 are 19xx, 00-68 are 20xx.
    year += year >= 69 ? 1900 : 2000;
    if (sc.ok && sc.s.empty()) return Make(year, month, day, hour, minute, second);
  }
  {
    // Sun Nov  6 08:49:37 1994
    Scanner sc{text};
    sc.Name(kDays);
    sc.Literal(" ");
    int month = sc.Name(kMonths);
    // Takes one or more spaces, since this layout pads a one-digit day: "Nov  6" but "Nov 16".
    sc.Spaces();
    int day = sc.Number(1, 2);
    sc.Literal(" ");
    ParseTime(sc, hour, minute, second);
    sc.Literal(" ");
    int year = sc.Number(4, 4);
    if (sc.ok && sc.s.empty()) return Make(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace http
