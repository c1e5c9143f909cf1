#include "sqldb/internal/postgres_sql.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sqldb::internal {
namespace {

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parameter numbers stop growing here (the server takes at most 65535), so
// that no count overflows.
constexpr std::size_t kMaxParam = 1000000;

// The end of the quoted run that starts at `i` (on the opening quote) and
// whose quote character doubles to escape itself; `backslash` for E''.
std::size_t SkipQuoted(std::string_view s, std::size_t i, char quote, bool backslash) {
  for (++i; i < s.size(); ++i) {
    if (backslash && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return s.size();
}

// The length of a dollar-quote tag ("$tag$" or "$$") starting at `i`, or 0.
std::size_t DollarTag(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '$') return 2;
  if (j >= s.size() || !IsIdentStart(s[j])) return 0;
  while (j < s.size() && IsIdentChar(s[j]) && s[j] != '$') ++j;
  if (j < s.size() && s[j] == '$') return j + 1 - i;
  return 0;
}

std::size_t SkipBlockComment(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (s.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

}  // namespace

PostgresStatement NumberPlaceholders(std::string_view sql) {
  PostgresStatement out;
  out.text.reserve(sql.size() + 8);
  std::size_t questions = 0;
  std::size_t highest = 0;
  std::size_t i = 0;
  auto copy_to = [&](std::size_t end) {
    out.text.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    // Looking back at the output, not the input: the output is what the
    // server reads, and it differs only where a `?` was numbered.
    const std::string& done = out.text;
    const bool after_ident = !done.empty() && IsIdentChar(done.back());
    if (c == '\'') {
      const std::size_t n = done.size();
      const bool escaped = n > 0 && (done[n - 1] == 'E' || done[n - 1] == 'e') && !(n > 1 && IsIdentChar(done[n - 2]));
      copy_to(SkipQuoted(sql, i, '\'', escaped));
    } else if (c == '"') {
      copy_to(SkipQuoted(sql, i, '"', false));
    } else if (c == '-' && sql.compare(i, 2, "--") == 0) {
      const std::size_t eol = sql.find('\n', i);
      copy_to(eol == std::string_view::npos ? sql.size() : eol);
    } else if (c == '/' && sql.compare(i, 2, "/*") == 0) {
      copy_to(SkipBlockComment(sql, i));
    } else if (c == '$' && !after_ident && i + 1 < sql.size() && IsDigit(sql[i + 1])) {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < sql.size() && IsDigit(sql[j])) {
        n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(sql[j] - '0'), kMaxParam);
        ++j;
      }
      highest = std::max(highest, n);
      copy_to(j);
    } else if (c == '$' && !after_ident && DollarTag(sql, i) > 0) {
      const std::size_t tag_len = DollarTag(sql, i);
      const std::string_view tag = sql.substr(i, tag_len);
      const std::size_t close = sql.find(tag, i + tag_len);
      copy_to(close == std::string_view::npos ? sql.size() : close + tag_len);
    } else if (c == '?') {
      // ?NNN names its parameter, as in SQLite; a plain ? takes the number
      // after the highest one so far.
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < sql.size() && IsDigit(sql[j])) {
        n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(sql[j] - '0'), kMaxParam);
        ++j;
      }
      if (j == i + 1) {
        questions = std::min(questions + 1, kMaxParam);
        n = questions;
      } else {
        questions = std::max(questions, n);
      }
      // "a?" must not become the identifier "a$1", nor "?E'x'" the
      // parameter "$1E" and a plain string: the number stands alone.
      if (!out.text.empty() && IsIdentChar(out.text.back())) out.text.push_back(' ');
      if (j == i + 1) {
        fmt::format_to(std::back_inserter(out.text), "${}", n);
      } else {
        out.text.push_back('$');
        out.text.append(sql.substr(i + 1, j - i - 1));  // the digits as written ("?01" is $01)
      }
      if (j < sql.size() && IsIdentChar(sql[j])) out.text.push_back(' ');
      i = j;
    } else {
      out.text.push_back(c);
      ++i;
    }
  }
  out.params = std::max(questions, highest);
  return out;
}

}  // namespace sqldb::internal
