#pragma once

// Statement text for PostgreSQL: `?` parameters numbered the server's way.

#include <cstddef>
#include <string>
#include <string_view>

namespace sqldb::internal {

struct PostgresStatement {
  // The text with every `?` replaced by $1, $2... in order, and every `?NNN`
  // by $NNN (a plain `?` after `?NNN` is number NNN+1, as in SQLite).
  std::string text;
  // Parameters the statement takes: the highest number given to a `?`, or
  // the highest $n, whichever is larger.
  std::size_t params = 0;
};

// Numbers the `?` placeholders of `sql` and counts its parameters. Question
// marks and dollar signs inside string literals ('...', E'...' with
// backslash escapes), quoted identifiers ("..."), dollar-quoted strings
// ($tag$...$tag$), line comments (--) and block comments (/* */, nested)
// are left alone, as is a `$` inside an identifier (a$b). Pure.
[[nodiscard]] PostgresStatement NumberPlaceholders(std::string_view sql);

}  // namespace sqldb::internal
