#pragma once

// A small writer of compact JSON (no blanks between tokens) whose members
// keep the order in which they are added, as the provider's documents need.
//
// Strings are escaped the way a standard encoder does it for output that may
// end up inside HTML: quote, backslash and control characters, '<', '>',
// '&', U+2028 and U+2029 are escaped, and bytes that are not valid UTF-8
// become U+FFFD. Plain values; thread-safe for distinct objects.

#include <string>
#include <string_view>
#include <vector>

namespace oidc::op::detail {

// Appends `s` as a JSON string literal (quotes included).
void AppendJSONString(std::string& out, std::string_view s);
[[nodiscard]] std::string JSONString(std::string_view s);
// ["a","b"]
[[nodiscard]] std::string JSONStringArray(const std::vector<std::string>& list);

// Builds one JSON object member by member.
class JSONObject {
 public:
  JSONObject& String(std::string_view key, std::string_view value);
  JSONObject& Bool(std::string_view key, bool value);
  JSONObject& Int(std::string_view key, long long value);
  JSONObject& StringArray(std::string_view key, const std::vector<std::string>& values);
  // `json` must already be valid JSON text.
  JSONObject& Raw(std::string_view key, std::string_view json);
  // The object's text: "{" members "}".
  [[nodiscard]] std::string Finish() const;

 private:
  void Key(std::string_view key);
  std::string members_;
};

}  // namespace oidc::op::detail
