/*
 * Hands out the detail constants as views, so callers get no copy.
 */
#include "version/version.hpp"

#include "version/version_info.hpp"

namespace version {

std::string_view Version() noexcept { return detail::kVersion; }

std::string_view Commit() noexcept { return detail::kCommit; }

}  // namespace version
