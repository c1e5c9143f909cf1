#pragma once

// The integer form of a SQLSTATE in kPostgresDomain: its five characters
// (0-9, A-Z) read as one base-36 number, the first the most significant.
// Every valid SQLSTATE maps to a distinct value below 36^5.

#include <cstdint>
#include <string>
#include <string_view>

namespace sqldb::internal {

inline constexpr int kSQLStateLength = 5;

// -1 for a text that is not five digits or upper-case letters.
[[nodiscard]] constexpr std::int64_t EncodeSQLState(std::string_view state) {
  if (state.size() != kSQLStateLength) return -1;
  std::int64_t code = 0;
  for (char c : state) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    code = code * 36 + digit;
  }
  return code;
}

[[nodiscard]] inline std::string DecodeSQLState(std::int64_t code) {
  std::string state(kSQLStateLength, '0');
  for (int i = kSQLStateLength - 1; i >= 0; --i) {
    const auto digit = static_cast<int>(code % 36);
    state[static_cast<std::size_t>(i)] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    code /= 36;
  }
  return state;
}

// The server could not be reached or is going away (sqldb::ErrUnavailable):
// class 08 (connection exception), 57P01 (admin shutdown), 57P02 (crash
// shutdown), 57P03 (cannot connect now).
[[nodiscard]] constexpr bool UnreachableState(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

static_assert(EncodeSQLState("00000") == 0);
static_assert(EncodeSQLState("23505") == 3505685);

}  // namespace sqldb::internal
