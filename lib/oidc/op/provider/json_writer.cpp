#include "oidc/op/provider/json_writer.hpp"

#include <cstdint>

namespace oidc::op::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, std::uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid.
std::size_t ValidUTF8Length(std::string_view s, std::uint32_t& code) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  std::size_t len;
  std::uint32_t min;
  if (c0 < 0x80) {
    code = c0;
    return 1;
  } else if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    code = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    code = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    code = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c >= 0x80) {
      std::uint32_t code = 0;
      std::size_t len = ValidUTF8Length(s, code);
      if (len == 0) {
        out += "\\ufffd";
        s.remove_prefix(1);
        continue;
      }
      if (code == 0x2028 || code == 0x2029) {
        AppendU(out, code);
      } else {
        out.append(s.substr(0, len));
      }
      s.remove_prefix(len);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendU(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendU(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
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
