#pragma once

// The SQL texts of the client-application store's SQLite variant.
//
// Statements are written once in a base dialect (`$n` parameters, boolean,
// bytea, timestamptz, true/false, now()) and translated for SQLite before
// they run, by whole-word replacements applied in this order:
//   `$` + digits -> `?`, true -> 1, false -> 0, boolean -> integer,
//   bytea -> blob, timestamptz -> timestamp, now() -> date('now').
// A word is a run of ASCII letters, digits and underscores; a replacement
// applies only where the match is not part of a longer word.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace services::detail {

// The SQLite form of a base-dialect statement. Pure; thread-safe.
[[nodiscard]] std::string TranslateForSQLite(std::string_view statement);

// One schema step: statements run in order inside one transaction.
struct SchemaStep {
  std::vector<std::string_view> statements;
};

// The schema steps in base dialect; step i (from 1) is element i - 1. Steps
// are only ever appended: a file records how many it has applied.
[[nodiscard]] std::span<const SchemaStep> SchemaSteps();

}  // namespace services::detail
