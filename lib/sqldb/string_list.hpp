#pragma once

// Lists of strings stored as compact JSON arrays in BLOB columns.
//
// The writer emits `["a","b"]` with no spaces, escapes `"` and `\`, writes
// \n \r \t and other control characters as escapes, and writes <, >, & and
// the separators U+2028 and U+2029 as six-character \u escapes with
// lower-case hexadecimal digits (\u003c \u003e \u0026 \u2028 \u2029), so a
// value can be embedded in HTML and script text as is. Bytes that are not
// valid UTF-8 are written as \ufffd.
//
// The reader accepts any JSON array of strings (escaped or not, with or
// without white space) and takes JSON `null` as an empty list.
//
// All functions are pure and thread-safe.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "sqldb/value.hpp"

namespace sqldb {

[[nodiscard]] Bytes EncodeStringList(const std::vector<std::string>& list);
// `null` for a list that was never set (nullopt), else as EncodeStringList.
[[nodiscard]] Bytes EncodeNullableStringList(const std::optional<std::vector<std::string>>& list);

// Errors: "invalid string list: {} at offset {}" (what is wrong, for instance
// "expected string" or "unexpected end of input", and the byte offset).
[[nodiscard]] errors::Result<std::vector<std::string>> DecodeStringList(std::string_view json);
[[nodiscard]] errors::Result<std::vector<std::string>> DecodeStringList(std::span<const std::uint8_t> json);

}  // namespace sqldb
