#include "migrate/path_error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace migrate {

errors::Error PathError::ToError() const {
  return errors::Error::WithCause(fmt::format("{} {}: {}", op, path, cause.Text()), cause);
}

errors::Error NewPathError(std::string_view op, std::string_view path, errors::Error cause) {
  return PathError{std::string(op), std::string(path), std::move(cause)}.ToError();
}

errors::Error SystemError(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (errnum == ENOENT) return errors::Error::WithCause(std::move(text), ErrNotExist);
  return errors::Error::WithCode(std::move(text), kErrnoDomain, errnum);
}

errors::Error CombineErrors(const std::vector<errors::Error>& errs) {
  std::string text = fmt::format("{} {} occurred:\n\t", errs.size(), errs.size() == 1 ? "error" : "errors");
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += "\n\t";
    text += "* ";
    text += errs[i].Text();
  }
  text += "\n\n";
  return errors::Error::WithCause(std::move(text), errs.front());
}

}  // namespace migrate
