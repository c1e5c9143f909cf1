#pragma once

// Errors of file-system operations, written the way the migration runner
// reports them: "<op> <path>: <cause>".
//
// A missing file is the sentinel ErrNotExist (also reachable, through Is, from
// the system error for ENOENT), so callers test "not there" by identity.

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace migrate {

// Something looked up is not there (no such file, no such version).
inline constexpr errors::Sentinel ErrNotExist{"file does not exist"};

// Codes of system errors (errno values) attached by SystemError: the one
// errno domain of errors::FromErrno, so CodeIn matches either's errors.
inline constexpr const errors::Domain& kErrnoDomain = errors::kErrnoDomain;

// A failed operation on a path. The cause stays reachable from the error.
struct PathError {
  std::string op;
  std::string path;
  errors::Error cause;

  // "op path: cause".
  [[nodiscard]] errors::Error ToError() const;
};

[[nodiscard]] errors::Error NewPathError(std::string_view op, std::string_view path, errors::Error cause);

// The system error `errnum` as an error value: the system's text with its
// first letter in lower case ("no such file or directory"), its code in
// kErrnoDomain; ENOENT is also ErrNotExist.
[[nodiscard]] errors::Error SystemError(int errnum);

// Several errors reported as one:
//   "2 errors occurred:\n\t* first\n\t* second\n\n"
//   "1 error occurred:\n\t* only\n\n"
// The first error stays reachable as the cause. `errs` must not be empty.
[[nodiscard]] errors::Error CombineErrors(const std::vector<errors::Error>& errs);

}  // namespace migrate
