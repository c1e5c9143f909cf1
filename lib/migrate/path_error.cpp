/*
 * Builds error values whose text is put together once, up front, while the cause travels along, so
 * errors::Is still finds the original failure beneath the added words.
 */
#include "migrate/path_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace migrate {

errors::Error PathError::ToError() const {
  return errors::Error::WithCause(fmt::format("{} {}: {}", op, path, cause.Text()), cause);
}

errors::Error NewPathError(std::string_view op, std::string_view path, errors::Error cause) {
  return PathError{std::string(op), std::string(path), std::move(cause)}.ToError();
}

errors::Error SystemError(int errnum) {
  if (errnum == ENOENT) return errors::Error::WithCause(errors::ErrnoText(errnum), ErrNotExist);
  return errors::FromErrno("", errnum);
}

errors::Error CombineErrors(const std::vector<errors::Error>& errs) {
  std::string text = fmt::format("{} {} occurred:\n\t", errs.size(), errs.size() == 1 ? "error" : "errors");
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += "\n\t";
    text += "* ";
    text += errs[i].Text();
  }
  text += "\n\n";
  // Errors after the first survive only as lines of text, so errors::Is cannot find them in the
  // result.
  return errors::Error::WithCause(std::move(text), errs.front());
}

}  // namespace migrate
