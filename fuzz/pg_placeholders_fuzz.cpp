// The numbering of `?` parameters for PostgreSQL on arbitrary text.
//
// Properties: numbering its own output changes nothing (every `?` it left
// is inside a literal, a quoted name or a comment, where it stays), and the
// parameter count is the same; the output has no `?` more than the input,
// and every byte of the input that is not a `?` (or the digits of `?NNN`)
// is kept in order.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "sqldb/internal/postgres_sql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const sqldb::internal::PostgresStatement once = sqldb::internal::NumberPlaceholders(input);
  const sqldb::internal::PostgresStatement twice = sqldb::internal::NumberPlaceholders(once.text);
  fuzz::Check(twice.text == once.text, "numbering the numbered text changes nothing");
  fuzz::Check(twice.params == once.params, "the numbered text takes as many parameters");

  std::size_t in_questions = 0, out_questions = 0;
  for (char c : input) in_questions += c == '?' ? 1 : 0;
  for (char c : once.text) out_questions += c == '?' ? 1 : 0;
  fuzz::Check(out_questions <= in_questions, "no question mark appears");

  // The input's other bytes are a subsequence of the output.
  std::size_t j = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '?') continue;
    while (j < once.text.size() && once.text[j] != input[i]) ++j;
    fuzz::Check(j < once.text.size(), "every other byte is kept, in order");
    ++j;
  }
  return 0;
}
