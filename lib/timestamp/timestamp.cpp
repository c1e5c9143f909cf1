/*
 * Converts instants to and from text and system-clock time. An instant is UTC seconds plus
 * nanoseconds, with the zone offset stored beside it. FromUnix brings the nanoseconds into range,
 * and the other factories and ParseText all build their result through it. Formatting adds the
 * offset before splitting the seconds into calendar fields; parsing goes the other way and
 * subtracts it from the local time.
 */
#include "timestamp/timestamp.hpp"

#include <array>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "timestamp/civil.hpp"

namespace timestamp {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be in 1..12 because it indexes the table; ParseText checks the month first and relies
// on || to stop before this call. February has 29 days in 2000 but 28 in 1900.
constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool PeekDigitAt(std::size_t ahead) const {
    return pos_ + ahead < s_.size() && s_[pos_ + ahead] >= '0' && s_[pos_ + ahead] <= '9';
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` digits.
  bool Digits(std::size_t n, int& out) {
    // A failed call leaves the cursor and `out` as they were, since both are set only after the
    // last digit has passed.
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // One or two digits.
  bool ShortNumber(int& out) {
    if (!PeekDigitAt(0)) return false;
    out = s_[pos_++] - '0';
    // "9:05" gives 9. Of "123:" only 12 is taken, and the 3 then makes the caller's Take(':')
    // fail.
    if (PeekDigitAt(0)) out = out * 10 + (s_[pos_++] - '0');
    return true;
  }
  // A run of digits as nanoseconds: the first nine count, the rest is dropped.
  std::int32_t Fraction() {
    std::int32_t nanos = 0;
    int used = 0;
    while (PeekDigitAt(0)) {
      // Stopping at nine digits keeps the value below 1e9, which fits int32; later digits are
      // still stepped over.
      if (used < 9) {
        nanos = nanos * 10 + (s_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    // Scales a short fraction up to nine digits: "25" becomes 250000000.
    for (; used < 9; ++used) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// `v` must be in 0..99, or the first character is not a digit. Returns 2 so that callers can
// advance their pointer by it.
std::size_t Put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return 2;
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos, std::chrono::seconds offset) {
  Time t;
  // % takes the sign of the dividend, so a negative remainder is lifted by one second and FloorDiv
  // takes that second off. With nanos = -1 the remainder becomes 999999999 and the seconds drop by
  // 1.
  std::int64_t rem = nanos % kNanosPerSecond;
  if (rem < 0) rem += kNanosPerSecond;
  t.unix_seconds_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<std::int32_t>(rem);
  t.offset_seconds_ = static_cast<std::int32_t>(offset.count());
  return t;
}

Time Time::FromUnixMillis(std::int64_t millis) {
  std::int64_t rem = millis % 1000;
  if (rem < 0) rem += 1000;
  return FromUnix(FloorDiv(millis, 1000), rem * 1000000);
}

Time Time::FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t, std::chrono::seconds offset) {
  return FromUnix(0, t.time_since_epoch().count(), offset);
}

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::WithOffset(std::chrono::seconds offset) const {
  Time t = *this;
  t.offset_seconds_ = static_cast<std::int32_t>(offset.count());
  return t;
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::ToSysTime() const {
  using Ns = std::chrono::nanoseconds;
  // Saturate instead of overflowing outside int64 nanoseconds.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  // kLimit is one less than the whole seconds that fit in int64 nanoseconds, which leaves room to
  // add nanos_ to the product below.
  if (unix_seconds_ > kLimit) return std::chrono::sys_time<Ns>(Ns::max());
  if (unix_seconds_ < -kLimit) return std::chrono::sys_time<Ns>(Ns::min());
  return std::chrono::sys_time<Ns>(Ns(unix_seconds_ * kNanosPerSecond + nanos_));
}

std::size_t Time::FormatTo(char* out) const {
  const CivilTime civil = CivilFromSeconds(unix_seconds_ + offset_seconds_);
  const CivilDate& date = civil.date;

  char* p = out;
  // Put2 can write such a year as two pairs, 2025 as 20 and 25. Other years go through fmt, with
  // their sign and without padding.
  if (date.year >= 0 && date.year <= 9999) {
    const auto y = static_cast<unsigned>(date.year);
    p += Put2(p, y / 100);
    p += Put2(p, y % 100);
  } else {
    p = fmt::format_to(p, "{}", date.year);
  }
  *p++ = '-';
  p += Put2(p, date.month);
  *p++ = '-';
  p += Put2(p, date.day);
  *p++ = ' ';
  p += Put2(p, civil.hour);
  *p++ = ':';
  p += Put2(p, civil.minute);
  *p++ = ':';
  p += Put2(p, civil.second);
  if (nanos_ != 0) {
    char digits[9];
    std::int32_t n = nanos_;
    // Filling from the last digit backwards keeps the leading zeros: 5000000 becomes "005000000",
    // which is then trimmed to "005".
    for (int i = 8; i >= 0; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
    // The trimming below needs no lower bound, because nanos_ is not zero and so some digit stops
    // it.
    int len = 9;
    while (digits[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = digits[i];
  }
  std::int32_t off = offset_seconds_;
  *p++ = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The remainder by 100 keeps the hours within the two digits Put2 can write.
  p += Put2(p, static_cast<unsigned>(off / 3600 % 100));
  *p++ = ':';
  p += Put2(p, static_cast<unsigned>(off / 60 % 60));
  return static_cast<std::size_t>(p - out);
}

std::string Time::Format() const {
  char buf[kMaxTextSize];
  // FormatTo fills `buf` while the arguments are evaluated, before the string constructor reads
  // it.
  return std::string(buf, FormatTo(buf));
}

std::optional<Time> ParseText(std::string_view text) {
  // A removed "Z" leaves the offset at 0 unless the text also carries one.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Scanner in(text);

  int year = 0, month = 0, day = 0;
  if (!in.Digits(4, year) || !in.Take('-') || !in.Digits(2, month) || !in.Take('-') || !in.Digits(2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month)) {
    return std::nullopt;
  }

  int hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::int64_t offset = 0;
  if (!in.AtEnd()) {
    if (!in.Take(' ') && !in.Take('T')) return std::nullopt;
    if (!in.ShortNumber(hour) || !in.Take(':') || !in.Digits(2, minute)) return std::nullopt;
    // A fraction or an offset can follow only after seconds: "09:30+01:00" fails at the ':'
    // expected here.
    if (!in.AtEnd()) {
      if (!in.Take(':') || !in.Digits(2, second)) return std::nullopt;
      // A separator without a digit after it is not consumed, so the offset step below refuses it.
      if ((in.Peek('.') || in.Peek(',')) && in.PeekDigitAt(1)) {
        in.Take(in.Peek('.') ? '.' : ',');
        nanos = in.Fraction();
      }
      if (!in.AtEnd()) {
        // The sign must be looked at before Take moves past it.
        const bool negative = in.Peek('-');
        if (!in.Take('+') && !in.Take('-')) return std::nullopt;
        int oh = 0, om = 0;
        if (!in.Digits(2, oh) || !in.Take(':') || !in.Digits(2, om) || !in.AtEnd()) return std::nullopt;
        if (oh > 24 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
      }
    }
  }
  // Digits accepts up to 99, so the ranges are checked here; a bare date passes with all three at
  // zero. "23:59:60" is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  const std::int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay + hour * 3600 +
      minute * 60 + second;
  // The fields are local time: 10:30:12+01:00 is stored as 09:30:12 UTC with an offset of 3600.
  return Time::FromUnix(local - offset, nanos, std::chrono::seconds(offset));
}

std::string FormatRFC3339(const Time& t) {
  const CivilTime c = CivilFromSeconds(t.UnixSeconds() + t.Offset().count());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.date.year, c.date.month, c.date.day, c.hour,
                                c.minute, c.second);
  const std::int64_t offset = t.Offset().count();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is written once, apart from the numbers; dividing a negative offset would put a
    // minus in both fields. -5400 gives "-01:30".
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                   magnitude / 60 % 60);
  }
  return out;
}

// A valid text for the zero time gives the same result as an unreadable one, so callers that must
// tell them apart need ParseText.
Time Decode(std::string_view text) { return ParseText(text).value_or(Time()); }

}  // namespace timestamp
