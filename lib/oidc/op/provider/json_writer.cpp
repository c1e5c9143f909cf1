/*
 * Writes JSON text straight into strings, with no tree in between. JSONObject gathers its members
 * in members_ without braces: Key adds the comma, name and colon, the calling method appends the
 * value, and Finish wraps a copy. Names are not checked for duplicates, so callers must not add
 * one twice.
 */
#include "oidc/op/provider/json_writer.hpp"

#include "strings/strings.hpp"

namespace oidc::op::detail {

void AppendJSONString(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes can still make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  strings::AppendJSONString(out, s, {.escape_html = true, .escape_del = true});
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string JSONStringArray(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJSONString(out, list[i]);
  }
  out.push_back(']');
  return out;
}

void JSONObject::Key(std::string_view key) {
  // An empty members_ means this is the first member, which takes no comma before it.
  if (!members_.empty()) members_.push_back(',');
  AppendJSONString(members_, key);
  members_.push_back(':');
}

JSONObject& JSONObject::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendJSONString(members_, value);
  return *this;
}

JSONObject& JSONObject::Bool(std::string_view key, bool value) {
  Key(key);
  members_ += value ? "true" : "false";
  return *this;
}

JSONObject& JSONObject::Int(std::string_view key, long long value) {
  Key(key);
  members_ += std::to_string(value);
  return *this;
}

JSONObject& JSONObject::StringArray(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  members_ += JSONStringArray(values);
  return *this;
}

JSONObject& JSONObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  members_.append(json);
  return *this;
}

std::string JSONObject::Finish() const { return "{" + members_ + "}"; }

}  // namespace oidc::op::detail
