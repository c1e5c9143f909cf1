#pragma once

// HTTP header fields: an ordered, case-insensitive multimap.
//
// Keys are stored in canonical form ("content-type" becomes "Content-Type")
// unless they contain bytes that are not valid in a field name, in which case
// they are kept as given. Lookups ignore ASCII case. Fields keep the order in
// which they were added, and that is the order in which they are sent.
//
// Not thread-safe: a Header belongs to one request or one response.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strings/strings.hpp"

namespace http {

// ASCII case-insensitive equality (header names, tokens, media types).
using strings::EqualFold;

// `s` without the optional whitespace (spaces and tabs) that may surround
// list items and field values.
[[nodiscard]] constexpr std::string_view TrimOWS(std::string_view s) noexcept { return strings::Trim(s, " \t"); }

// "content-type" -> "Content-Type". A key holding a space or any other byte
// that is not a token character is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view key);

// True when `name` is a non-empty RFC 9110 token.
[[nodiscard]] bool ValidHeaderFieldName(std::string_view name);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value stored under `key`, or "" when there is none.
  [[nodiscard]] std::string Get(std::string_view key) const;
  // Every value stored under `key`, in insertion order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;

  // Replaces every value of `key` with `value`; the field keeps the place of
  // the first existing one, or goes last.
  void Set(std::string_view key, std::string_view value);
  // Set, taking `value` over (a long value is not copied).
  void SetValue(std::string_view key, std::string value);
  // Appends one more value for `key`.
  void Add(std::string_view key, std::string_view value);
  // Removes every value of `key`; a no-op when there is none.
  void Del(std::string_view key);

  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  [[nodiscard]] const_iterator begin() const { return fields_.begin(); }
  [[nodiscard]] const_iterator end() const { return fields_.end(); }
  void clear() { fields_.clear(); }
  // Hands the fields over in order, leaving the header empty.
  [[nodiscard]] std::vector<Field> TakeFields() { return std::exchange(fields_, {}); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  std::vector<Field> fields_;
};

// True when the comma-separated list in `value` holds `token` (ASCII case
// ignored), as in "Connection: keep-alive, Upgrade".
[[nodiscard]] bool HasToken(std::string_view value, std::string_view token);

}  // namespace http
