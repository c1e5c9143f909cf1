#pragma once

// What this build of the program is: the release version from the VERSION
// file at the repository root and the git commit it was built from.

#include <string_view>

namespace version {

// The release version, e.g. "0.4.0".
[[nodiscard]] std::string_view Version() noexcept;

// The short hash of the commit the program was built from, with "-dirty"
// when the work tree had uncommitted changes to tracked files, or "unknown"
// when it was built outside a git work tree.
[[nodiscard]] std::string_view Commit() noexcept;

}  // namespace version
