#pragma once

// The fuzz targets' assertion: a property that does not hold is a finding
// like a crash, so it prints what failed and aborts, and libFuzzer keeps the
// input that caused it.

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace fuzz {

inline void Check(bool ok, std::string_view what, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property broken: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

// The fuzzer's bytes as text.
[[nodiscard]] inline std::string_view Text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
