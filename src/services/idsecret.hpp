#pragma once

// Random identifiers and secrets.

#include <cstddef>
#include <string>

#include "errors/errors.hpp"

namespace services {

// Reads `n` bytes from the operating system's cryptographic random source
// and answers them as 2n lower-case hexadecimal digits, each byte high half
// first. Errors: "failed to read from random generator: %w" when the read
// fails, "failed to read from random generator (%d/%d)" (count read, n) when
// fewer than n bytes arrive. Thread-safe.
[[nodiscard]] errors::Result<std::string> GenerateRandomHex(std::size_t n);

namespace detail {

// Fills a buffer with random bytes: the number written, or the failure.
// Replaceable in tests through GenerateRandomHexFrom.
using RandomSource = errors::Result<std::size_t> (*)(unsigned char* buffer, std::size_t n);

// GenerateRandomHex over `source` instead of the operating system's.
[[nodiscard]] errors::Result<std::string> GenerateRandomHexFrom(RandomSource source, std::size_t n);

}  // namespace detail

}  // namespace services
