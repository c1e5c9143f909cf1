#include "http/range.hpp"

#include <fmt/format.h>

#include "http/header.hpp"
#include "strings/number.hpp"

namespace http {
namespace {

// Digits only: no sign, no blanks; a value past int64 is as malformed as a
// letter.
bool ParseNumber(std::string_view s, std::int64_t& out) {
  const auto value = strings::ParseDecimal<std::int64_t>(s);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

errors::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> ranges;
  header = TrimOWS(header);
  if (header.empty()) return ranges;
  // The unit is case-insensitive; a unit we do not know means "no ranges".
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return errors::Fail(ErrInvalidRange);
  if (!EqualFold(TrimOWS(header.substr(0, eq)), "bytes")) return ranges;
  std::string_view set = header.substr(eq + 1);
  bool no_overlap = false;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view item = TrimOWS(set.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return errors::Fail(ErrInvalidRange);
      std::string_view first = TrimOWS(item.substr(0, dash));
      std::string_view last = TrimOWS(item.substr(dash + 1));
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
