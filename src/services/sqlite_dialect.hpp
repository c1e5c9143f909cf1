#pragma once

// The whole-word translation from the PostgreSQL dialect to SQLite's that
// the client-application store's schema steps were once run through at
// every start. The store no longer translates anything (its steps are
// written in each dialect, services/schema.cpp); the translation stays as
// the tests' oracle: the SQLite steps must be exactly the PostgreSQL ones
// translated, so that databases created before and after are the same.
//
// Replacements, applied in this order:
//   `$` + digits -> `?`, true -> 1, false -> 0, boolean -> integer,
//   bytea -> blob, timestamptz -> timestamp, now() -> date('now').
// A word is a run of ASCII letters, digits and underscores; a replacement
// applies only where the match is not part of a longer word. String
// literals are not told apart (`'true'` becomes `'1'`), which is why it is
// no longer used on anything that runs.

#include <string>
#include <string_view>

namespace services::detail {

// The SQLite form of a PostgreSQL-dialect statement. Pure; thread-safe.
[[nodiscard]] std::string TranslateForSQLite(std::string_view statement);

}  // namespace services::detail
