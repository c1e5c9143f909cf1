#include "logger/encode.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "strings/strings.hpp"
#include "timestamp/civil.hpp"

namespace logger::detail {

namespace {

struct LevelStyle {
  std::string_view lower;
  // Colour sequence, capital form and reset, ready to append.
  std::string_view coloured;
};

// Indexed by level + 1 (debug is -1).
constexpr std::array<LevelStyle, 7> kLevels = {{
    {"debug", "\x1b[35mDEBUG\x1b[0m"},
    {"info", "\x1b[34mINFO\x1b[0m"},
    {"warn", "\x1b[33mWARN\x1b[0m"},
    {"error", "\x1b[31mERROR\x1b[0m"},
    {"dpanic", "\x1b[31mDPANIC\x1b[0m"},
    {"panic", "\x1b[31mPANIC\x1b[0m"},
    {"fatal", "\x1b[31mFATAL\x1b[0m"},
}};

const LevelStyle* Find(config::Level level) {
  const int index = static_cast<int>(level) + 1;
  if (index < 0 || index >= static_cast<int>(kLevels.size())) return nullptr;
  return &kLevels[static_cast<std::size_t>(index)];
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;  // callers never pass the most negative value
  }
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<int>(end - digits);
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits, end);
}

// Writes the fraction v / 10^precision into the tail of `buf` ending at `w`,
// without trailing zeros and without the point when the fraction is zero.
// Returns the new start and v / 10^precision.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t& v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInteger(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Bytes that a JSON string holds as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlainJSON = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool Plain(std::string_view text) {
  for (const char c : text) {
    if (!kPlainJSON[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

void AppendLevelName(std::string& out, config::Level level) {
  if (const auto* style = Find(level)) {
    out += style->lower;
    return;
  }
  fmt::format_to(std::back_inserter(out), "Level({})", static_cast<int>(level));
}

void AppendColouredLevel(std::string& out, config::Level level) {
  if (const auto* style = Find(level)) {
    out += style->coloured;
    return;
  }
  fmt::format_to(std::back_inserter(out), "\x1b[31mLEVEL({})\x1b[0m", static_cast<int>(level));
}

void AppendTime(std::string& out, Time time, std::chrono::seconds utc_offset) {
  using std::chrono::duration_cast;
  using std::chrono::floor;
  const auto local = time + utc_offset;
  const auto whole = floor<std::chrono::seconds>(local);
  const auto civil = timestamp::CivilFromSeconds(whole.time_since_epoch().count());
  const std::int64_t ms = duration_cast<std::chrono::milliseconds>(local - whole).count();

  AppendDigits(out, civil.date.year, 4);
  out += '-';
  AppendDigits(out, civil.date.month, 2);
  out += '-';
  AppendDigits(out, civil.date.day, 2);
  out += 'T';
  AppendDigits(out, civil.hour, 2);
  out += ':';
  AppendDigits(out, civil.minute, 2);
  out += ':';
  AppendDigits(out, civil.second, 2);
  out += '.';
  AppendDigits(out, ms, 3);

  const std::int64_t offset = utc_offset.count();
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  AppendDigits(out, magnitude / 3600, 2);
  AppendDigits(out, magnitude / 60 % 60, 2);
}

void AppendCaller(std::string& out, std::string_view file, std::uint_least32_t line) {
  const std::size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const std::size_t second_last = file.rfind('/', last - 1);
    if (second_last != std::string_view::npos) file.remove_prefix(second_last + 1);
  }
  out += file;
  out += ':';
  AppendDigits(out, line, 0);
}

void AppendJSONString(std::string& out, std::string_view text) {
  // Keys and most values need no escaping: copy them in one piece.
  if (Plain(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  strings::AppendJSONString(out, text);
}

void QuoteTail(std::string& out, std::size_t start) {
  if (Plain(std::string_view(out).substr(start))) {
    out += '"';
    return;
  }
  const std::string raw = out.substr(start);
  out.resize(start - 1);
  strings::AppendJSONString(out, raw);
}

void AppendJSONLineStart(std::string& out, Time time, config::Level level) {
  out += R"({"ts":")";
  AppendTime(out, time, std::chrono::seconds(0));
  out += R"(","level":")";
  // Level names are plain ASCII; "Level(%d)" too.
  AppendLevelName(out, level);
  out += '"';
}

void AppendDuration(std::string& out, std::chrono::nanoseconds duration) {
  // Largest value: "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t d = duration.count();
  const bool negative = d < 0;
  // Unsigned negation is exact even for the most negative value.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);

  constexpr std::uint64_t kMicrosecond = 1000;
  constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr std::uint64_t kSecond = 1000 * kMillisecond;
  if (u < kSecond) {
    if (u == 0) {
      out += "0s";
      return;
    }
    // Below one second the unit shrinks so the number keeps its digits: 1.2ms.
    buf[--w] = 's';
    int precision;
    if (u < kMicrosecond) {
      precision = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, precision);
    w = FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

}  // namespace logger::detail
