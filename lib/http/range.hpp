#pragma once

// Byte-range requests (RFC 9110 section 14).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace http {

inline constexpr errors::Sentinel ErrInvalidRange{"invalid range"};
inline constexpr errors::Sentinel ErrNoOverlap{"invalid range: failed to overlap"};

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes 0-99/1000".
  [[nodiscard]] std::string ContentRange(std::int64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges a Range field value asks of a representation of `size` bytes,
// clipped to it, in the order given. An empty result means "send it all":
// no header, a unit other than bytes (which must be ignored), or an empty
// representation. Fails with ErrInvalidRange on a malformed bytes range and
// ErrNoOverlap when no range overlaps the content (including a zero-length
// suffix "-0").
[[nodiscard]] errors::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size);

}  // namespace http
