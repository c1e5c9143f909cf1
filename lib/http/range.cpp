#include "http/range.hpp"

#include <charconv>

#include <fmt/format.h>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only: no sign, no blanks, no overflow.
bool ParseNumber(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool EqualFoldPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

errors::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> ranges;
  header = Trim(header);
  if (header.empty()) return ranges;
  // The unit is case-insensitive; a unit we do not know means "no ranges".
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return errors::Fail(ErrInvalidRange);
  if (Trim(header.substr(0, eq)).size() != 5 || !EqualFoldPrefix(Trim(header.substr(0, eq)), "bytes")) {
    return ranges;
  }
  std::string_view set = header.substr(eq + 1);
  bool no_overlap = false;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view item = Trim(set.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return errors::Fail(ErrInvalidRange);
      std::string_view first = Trim(item.substr(0, dash));
      std::string_view last = Trim(item.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last N bytes.
        std::int64_t n = 0;
        if (!ParseNumber(last, n)) return errors::Fail(ErrInvalidRange);
        if (n == 0 || size == 0) {
          no_overlap = true;
        } else {
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          ranges.push_back(r);
        }
      } else {
        std::int64_t start = 0;
        if (!ParseNumber(first, start)) return errors::Fail(ErrInvalidRange);
        std::int64_t end = 0;
        const bool has_end = !last.empty();
        if (has_end && (!ParseNumber(last, end) || end < start)) return errors::Fail(ErrInvalidRange);
        if (start >= size) {
          no_overlap = true;
        } else {
          r.start = start;
          if (!has_end || end >= size) end = size - 1;
          r.length = end - start + 1;
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (ranges.empty()) {
    // "bytes=" with nothing in it asks for nothing in particular.
    if (!no_overlap) return ranges;
    if (size == 0) return ranges;  // an empty body is sent whole
    return errors::Fail(ErrNoOverlap);
  }
  return ranges;
}

}  // namespace http
