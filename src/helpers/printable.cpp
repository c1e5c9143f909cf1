#include "helpers/printable.hpp"

#include "errors/errors.hpp"

namespace helpers {

std::string Printable(std::string_view text) {
  // Quote escapes quotes and backslashes too, though they print fine: test
  // the rest of the text only.
  std::string rest;
  rest.reserve(text.size());
  for (const char c : text) {
    if (c != '"' && c != '\\') rest.push_back(c);
  }
  if (errors::Quote(rest).size() == rest.size() + 2) return std::string(text);
  return errors::Quote(text);
}

}  // namespace helpers
