#include "errors/errors.hpp"

#include <cstdint>

namespace errors {

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{std::string(sentinel.text), &sentinel, nullptr, 0, nullptr})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, 0, nullptr}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, 0, std::move(cause.node_)}));
}

Error Error::WithCode(std::string text, const Domain& domain, std::int64_t code) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, &domain, code, nullptr}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error::WithCause(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &target) return true;
  }
  return false;
}

std::optional<std::int64_t> CodeIn(const Error& err, const Domain& domain) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->domain == &domain) return n->code;
  }
  return std::nullopt;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsPrintable(char32_t cp) {
  // Control characters, DEL, C1 controls and a few format characters are not.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = Utf8Len(text, i, cp);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out.append("\\x").push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          out.append(cp > 0xFFFF ? "\\U" : "\\u");
          for (int shift = cp > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace errors
