#include "services/sqlite_dialect.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "services/schema.hpp"

namespace services::detail {
namespace {

struct TranslationCase {
  std::string_view base;
  std::string_view sqlite;
};

constexpr TranslationCase kTranslations[] = {
    {"values ($1, $2, $10)", "values (?, ?, ?)"},
    {"where id = $1;", "where id = ?;"},
    {"$ and $x and a$1 and $1a", "$ and $x and a$1 and $1a"},
    {"true, false", "1, 0"},
    {"untrue falsehood true_ _false", "untrue falsehood true_ _false"},
    {"TRUE False", "TRUE False"},
    {"public boolean not null", "public integer not null"},
    {"booleans boolean_x", "booleans boolean_x"},
    {"config bytea", "config blob"},
    {"at timestamptz not null, t timestamp", "at timestamp not null, t timestamp"},
    {"timestamptzs", "timestamptzs"},
    {"values ($1, now());", "values (?, date('now'));"},
    {"snow() now () now()x", "snow() now () date('now')x"},
    // Each rule runs on the output of the one before: a boolean column with
    // a default of true becomes an integer column with a default of 1.
    {"flag boolean not null default true", "flag integer not null default 1"},
    {"", ""},
};

TEST(TranslateForSQLite, ReplacesWholeWordsInOrder) {
  for (const auto& c : kTranslations) {
    EXPECT_EQ(TranslateForSQLite(c.base), c.sqlite) << c.base;
  }
}

TEST(SchemaSteps, ElevenStepsThatLeaveNoBaseDialectTypes) {
  const auto& steps = PostgresSchemaSteps();
  ASSERT_EQ(steps.size(), 11u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].version, i + 1);
    ASSERT_FALSE(steps[i].up.empty()) << "step " << i + 1;
    for (const auto& statement : steps[i].up) {
      const std::string sqlite = TranslateForSQLite(statement);
      for (const std::string_view word : {"bytea", "boolean", "timestamptz", "$"}) {
        EXPECT_EQ(sqlite.find(word), std::string::npos) << word << " in " << sqlite;
      }
      // Plain creates: a table of the same name made by anything else must
      // make the step fail.
      EXPECT_EQ(sqlite.find("if not exists"), std::string::npos) << sqlite;
    }
  }
}

// The SQLite steps are the PostgreSQL ones as the former start-up
// translation made them, statement for statement and byte for byte (SQLite
// keeps a table's create text, so any difference would show in a file).
TEST(SchemaSteps, SQLiteStepsAreThePostgresStepsTranslated) {
  const auto& postgres = PostgresSchemaSteps();
  const auto& sqlite = SQLiteSchemaSteps();
  ASSERT_EQ(sqlite.size(), postgres.size());
  for (std::size_t i = 0; i < postgres.size(); ++i) {
    EXPECT_EQ(sqlite[i].version, postgres[i].version);
    ASSERT_EQ(sqlite[i].up.size(), postgres[i].up.size()) << "step " << i + 1;
    for (std::size_t k = 0; k < postgres[i].up.size(); ++k) {
      EXPECT_EQ(sqlite[i].up[k], TranslateForSQLite(postgres[i].up[k])) << "step " << i + 1 << " statement " << k + 1;
    }
    EXPECT_TRUE(sqlite[i].down.empty());
  }
}

}  // namespace
}  // namespace services::detail
