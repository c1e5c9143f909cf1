#include "services/sqlite_dialect.hpp"

#include <cctype>
#include <string>
#include <string_view>

namespace services::detail {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool WordBefore(std::string_view text, std::size_t pos) { return pos > 0 && IsWordChar(text[pos - 1]); }

// `$` followed by one or more digits, standing alone, becomes `?`.
std::string ReplaceParameters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && !WordBefore(text, i)) {
      std::size_t end = i + 1;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
      if (end > i + 1 && (end == text.size() || !IsWordChar(text[end]))) {
        out.push_back('?');
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Replaces `word` wherever it is not part of a longer word. A `word` that
// ends in a non-word character (now()) needs no boundary after it.
std::string ReplaceWord(std::string_view text, std::string_view word, std::string_view replacement) {
  const bool check_after = IsWordChar(word.back());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, word.size(), word) == 0 && !WordBefore(text, i) &&
        (!check_after || i + word.size() == text.size() || !IsWordChar(text[i + word.size()]))) {
      out.append(replacement);
      i += word.size();
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string TranslateForSQLite(std::string_view statement) {
  std::string out = ReplaceParameters(statement);
  out = ReplaceWord(out, "true", "1");
  out = ReplaceWord(out, "false", "0");
  out = ReplaceWord(out, "boolean", "integer");
  out = ReplaceWord(out, "bytea", "blob");
  out = ReplaceWord(out, "timestamptz", "timestamp");
  out = ReplaceWord(out, "now()", "date('now')");
  return out;
}

}  // namespace services::detail
