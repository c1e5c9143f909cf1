/*
 * Keeps the fields in one flat vector that is scanned from the front, so insertion order survives
 * and a lookup takes time in proportion to the number of fields. Names are put into canonical form
 * when a field is stored, while lookups compare with EqualFold and so do not depend on that form.
 * The Header methods share only this vector; the free functions hold no state.
 */
#include "http/header.hpp"

#include <algorithm>
#include <utility>

namespace http {
namespace {

// Colons, blanks, control bytes and bytes from 0x80 up all end in the default case.
constexpr bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!ValidHeaderFieldName(key)) return out;
  // True at the start and after each '-': x-forwarded-for becomes X-Forwarded-For, and ETag
  // becomes Etag.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, key)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); });
}

void Header::Set(std::string_view key, std::string_view value) { SetValue(key, std::string(value)); }

void Header::SetValue(std::string_view key, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); });
  if (first == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Starts after the field just written, so that one stays: A:1, B:2, A:3 with A set to 9 becomes
  // A:9, B:2.
  auto rest = std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, key); });
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    if (EqualFold(TrimOWS(item), token)) return true;
    // Without this exit the last item would repeat for ever, since npos + 1 wraps to 0 and removes
    // nothing.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace http
