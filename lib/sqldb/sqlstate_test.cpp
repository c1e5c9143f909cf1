/*
 * Checks how SQLSTATE texts are packed into integer error codes and read back, and how errors of
 * both engines are sorted into unique and foreign key violations. Postgres errors are built by
 * hand from a state, while the SQLite ones come from real failed inserts. Several errors are
 * wrapped first, because callers usually add context and the code must still be found.
 */
#include <string>

#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "sqldb/internal/sqlstate.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/test_support.hpp"

namespace {

using sqldb::testing::Bg;
using sqldb::testing::MustExec;
using sqldb::testing::MustOpen;
using sqldb::testing::TempDir;

// One state text and whether the encoder should accept it.
struct StateCase {
  std::string_view state;
  bool valid;
};

class SqlStateCodes : public testing::TestWithParam<StateCase> {};

TEST_P(SqlStateCodes, RoundTripThroughTheErrorDomain) {
  const StateCase& c = GetParam();
  const std::int64_t code = sqldb::internal::EncodeSQLState(c.state);
  if (!c.valid) {
    // -1 marks a text that is not a state, so accepted states must encode to 0 or more.
    EXPECT_EQ(code, -1);
    return;
  }
  ASSERT_GE(code, 0);
  const errors::Error err =
      errors::Wrap("save client", errors::Error::WithCode("server said no", sqldb::kPostgresDomain, code));
  EXPECT_EQ(sqldb::SQLState(err), std::string(c.state));
}

// The accepted cases include both extremes, 00000 and ZZZZZ. The rejected ones are too short, too
// long, in lower case, or contain a character that is neither digit nor letter.
INSTANTIATE_TEST_SUITE_P(States, SqlStateCodes,
                         testing::Values(StateCase{"00000", true}, StateCase{"23505", true}, StateCase{"40P01", true},
                                         StateCase{"ZZZZZ", true}, StateCase{"08006", true}, StateCase{"2350", false},
                                         StateCase{"235055", false}, StateCase{"40p01", false},
                                         StateCase{"23-05", false}));

TEST(SqlState, AbsentOnOtherErrors) {
  EXPECT_EQ(sqldb::SQLState(errors::New("plain")), std::nullopt);
  // The domain decides, not the number: a code from the SQLite domain is not read as a state.
  EXPECT_EQ(sqldb::SQLState(errors::Error::WithCode("busy", sqldb::kSQLiteDomain, sqldb::kBusy)), std::nullopt);
}

TEST(ConstraintViolations, ClassifyPostgresCodes) {
  auto pg = [](std::string_view state) {
    return errors::Wrap("insert",
                        errors::Error::WithCode("x", sqldb::kPostgresDomain, sqldb::internal::EncodeSQLState(state)));
  };
  EXPECT_TRUE(sqldb::IsUniqueViolation(pg("23505")));
  EXPECT_FALSE(sqldb::IsForeignKeyViolation(pg("23505")));
  EXPECT_TRUE(sqldb::IsForeignKeyViolation(pg("23503")));
  EXPECT_FALSE(sqldb::IsUniqueViolation(pg("23503")));
  EXPECT_FALSE(sqldb::IsUniqueViolation(pg("23502")));  // not null
  // Only codes count; a message that merely sounds like a violation is not matched.
  EXPECT_FALSE(sqldb::IsUniqueViolation(errors::New("duplicate key value violates unique constraint")));
}

// The SQLite side, with real constraint failures.
TEST(ConstraintViolations, ClassifySQLiteConstraints) {
  TempDir dir;
  auto db = MustOpen(dir.File("c.db"));
  MustExec(*db,
           "PRAGMA foreign_keys = ON;"
           "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER NOT NULL);"
           "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id));"
           "INSERT INTO p VALUES (1, 'a', 0);");
  // foreign_keys is per connection: keep the one that has it.
  db->SetMaxOpenConns(1);

  // Only the id repeats; the name b is new, so this is the primary key case.
  auto pk = db->Exec(Bg(), "INSERT INTO p VALUES (1, 'b', 0)");
  ASSERT_FALSE(pk.has_value());
  EXPECT_TRUE(sqldb::IsUniqueViolation(pk.error())) << pk.error().Text();
  EXPECT_FALSE(sqldb::IsForeignKeyViolation(pk.error()));

  // Here the id is new and the name a repeats, which gives the other SQLite code that counts as a
  // unique violation.
  auto unique = db->Exec(Bg(), "INSERT INTO p VALUES (2, 'a', 0)");
  ASSERT_FALSE(unique.has_value());
  EXPECT_TRUE(sqldb::IsUniqueViolation(errors::Wrap("save", unique.error())));

  // No row of p has the id 99.
  auto fk = db->Exec(Bg(), "INSERT INTO c VALUES (1, 99)");
  ASSERT_FALSE(fk.has_value());
  EXPECT_TRUE(sqldb::IsForeignKeyViolation(fk.error())) << fk.error().Text();
  EXPECT_FALSE(sqldb::IsUniqueViolation(fk.error()));

  // A constraint failure of a third kind must fall into neither class.
  auto not_null = db->Exec(Bg(), "INSERT INTO p VALUES (3, 'c', NULL)");
  ASSERT_FALSE(not_null.has_value());
  EXPECT_FALSE(sqldb::IsUniqueViolation(not_null.error()));
  EXPECT_FALSE(sqldb::IsForeignKeyViolation(not_null.error()));
}

}  // namespace
