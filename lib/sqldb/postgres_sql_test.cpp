/*
 * Checks how NumberPlaceholders rewrites question marks into PostgreSQL's $n form and how many
 * parameters it reports. A table of cases gives an input, the exact text wanted back and the
 * count, and one parameterised body compares both. The cases cover plain numbering and the places
 * where a mark or a dollar must stay as written: strings, quoted identifiers, dollar quotes and
 * comments.
 */
#include "sqldb/internal/postgres_sql.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct NumberingCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string sql;
  std::string want;
  // The highest number used, not a count of placeholders: $3 alone wants 3, while $2, $1, $2 wants
  // 2.
  std::size_t params;
};

class PostgresPlaceholders : public testing::TestWithParam<NumberingCase> {};

TEST_P(PostgresPlaceholders, AreNumberedOutsideLiteralsAndComments) {
  const NumberingCase& c = GetParam();
  const sqldb::internal::PostgresStatement got = sqldb::internal::NumberPlaceholders(c.sql);
  EXPECT_EQ(got.text, c.want);
  EXPECT_EQ(got.params, c.params);
}

// A bare mark after ?2 and ?1 becomes $3, so it does not share a value with them. A space goes in
// where a placeholder would touch a word: a? becomes a $1, since PostgreSQL reads a$1 as one
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Texts, PostgresPlaceholders,
    testing::Values(
        NumberingCase{"None", "SELECT 1", "SELECT 1", 0},
        NumberingCase{"Questions", "INSERT INTO t VALUES (?, ?, ?)", "INSERT INTO t VALUES ($1, $2, $3)", 3},
        NumberingCase{"Dollars", "SELECT $2, $1, $2", "SELECT $2, $1, $2", 2},
        NumberingCase{"InString", "SELECT '?', ? FROM t WHERE a = 'it''s ?'",
                      "SELECT '?', $1 FROM t WHERE a = 'it''s ?'", 1},
        NumberingCase{"EscapeString", R"(SELECT E'\'?', ?)", R"(SELECT E'\'?', $1)", 1},
        NumberingCase{"PlainStringBackslash", R"(SELECT '\', ?)", R"(SELECT '\', $1)", 1},
        NumberingCase{"QuotedIdentifier", R"(SELECT "a?""b", ? FROM "t$1")", R"(SELECT "a?""b", $1 FROM "t$1")", 1},
        NumberingCase{"DollarQuote", "SELECT $$ ? $1 $$, ?", "SELECT $$ ? $1 $$, $1", 1},
        NumberingCase{"TaggedDollarQuote", "SELECT $fn$ a $$ ? $fn$, ?", "SELECT $fn$ a $$ ? $fn$, $1", 1},
        NumberingCase{"LineComment", "SELECT ? -- what ?\n, ?", "SELECT $1 -- what ?\n, $2", 2},
        NumberingCase{"BlockCommentNested", "SELECT /* a /* ? */ ? */ ?", "SELECT /* a /* ? */ ? */ $1", 1},
        NumberingCase{"DollarInIdentifier", "SELECT a$1, ? FROM t", "SELECT a$1, $1 FROM t", 1},
        NumberingCase{"UnterminatedString", "SELECT ?, 'abc ?", "SELECT $1, 'abc ?", 1},
        NumberingCase{"Cast", "SELECT ?::uuid", "SELECT $1::uuid", 1},
        NumberingCase{"HighestDollarCounts", "SELECT $3", "SELECT $3", 3},
        NumberingCase{"NumberedQuestions", "SELECT ?2, ?1, ?", "SELECT $2, $1, $3", 3},
        NumberingCase{"QuestionAfterAnIdentifier", "SELECT a?", "SELECT a $1", 1},
        NumberingCase{"QuestionBeforeAnEscapeString", R"(SELECT ?E'\'?')", R"(SELECT $1 E'\'?')", 1}),
    [](const testing::TestParamInfo<NumberingCase>& info) { return info.param.name; });

}  // namespace
