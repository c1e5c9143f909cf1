/*
 * Runs the migration runner against real SQLite files and checks the error texts, the error
 * identities and the version table left behind. The fixture gives each test a fresh directory with
 * migration files and a database. Tests write their files first and build the runner afterwards,
 * because the source is indexed when the runner is built. A second group reuses the fixture to
 * drive the SQLite side directly, and a recording fake stands in for the database where the order
 * of calls or a failing unlock matters.
 */
#include "migrate/migrate.hpp"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "migrate/sqlite.hpp"
#include "sqldb/sqldb.hpp"

namespace {

namespace fs = std::filesystem;
using context::Context;
using errors::testing::IsErr;
using errors::testing::IsOk;

using Row = std::pair<std::int64_t, std::int64_t>;  // (version, dirty)
using Rows = std::vector<Row>;

// A function-local static is built on first use and lives until the program ends, so the returned
// reference stays valid in every test.
const Context& Bg() {
  static const Context bg = Context::Background();
  return bg;
}

// A temporary directory holding a migration directory and a database file.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string, and
    // afterwards `tmpl` holds the path that was really created.
    std::string tmpl = (fs::temp_directory_path() / "migrate_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(Migrations());
    auto db = sqldb::DB::Open((root_ / "test.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  void TearDown() override {
    // The fixture lets go of its database handle before the directory holding the file is removed.
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    db_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path Migrations() const { return root_ / "migrations"; }
  // The temporary stream is closed at the end of the statement, so the file is complete when Write
  // returns.
  void Write(const std::string& name, const std::string& text) { std::ofstream(Migrations() / name) << text; }

  // A runner on the current files, as a command would build it.
  std::unique_ptr<migrate::Migrate> Runner() {
    // The database side is built first, so schema_migrations already exists when the source is
    // opened. Tests that insert rows by hand depend on this.
    auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_);
    if (!database) {
      ADD_FAILURE() << database.error().Text();
      return nullptr;
    }
    auto m = migrate::Migrate::New("file://" + Migrations().string(), std::move(*database));
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      return nullptr;
    }
    return std::move(*m);
  }

  // Reads the whole table instead of one row, so a leftover second row would show up as a
  // mismatch. The dirty flag comes back as the integer 0 or 1.
  Rows VersionRows() {
    Rows rows;
    auto cursor = db_->Query(Bg(), "SELECT version, dirty FROM schema_migrations");
    EXPECT_TRUE(cursor) << cursor.error().Text();
    while (cursor && cursor->Next()) {
      Row row;
      EXPECT_TRUE(cursor->Scan(row.first, row.second));
      rows.push_back(row);
    }
    return rows;
  }

  // Replaces the recorded state behind the runner's back. The table must exist, so a runner has to
  // be built first. A failed ASSERT leaves just this helper, not the test that called it.
  void SetRow(std::int64_t version, bool dirty) {
    ASSERT_TRUE(db_->Exec(Bg(), "DELETE FROM schema_migrations"));
    ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)", version, dirty));
  }

  bool TableExists(const std::string& name) {
    std::int64_t n = 0;
    EXPECT_TRUE(
        db_->QueryRow(Bg(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name).Scan(n));
    // sqlite_master has one row for an existing table of that name and none otherwise, so the
    // count is 1 or 0.
    return n == 1;
  }

  // Two versions that create and drop a table each.
  void WriteTwoVersions() {
    Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
    Write("1_a.down.sql", "DROP TABLE a;");
    Write("2_b.up.sql", "CREATE TABLE b (x INTEGER);");
    Write("2_b.down.sql", "DROP TABLE b;");
  }

  // Turns a status into a string, so a failed comparison prints the actual error text.
  static std::string Text(const errors::Status& st) { return st ? std::string("ok") : st.error().Text(); }

  fs::path root_;
  std::shared_ptr<sqldb::DB> db_;
};

TEST_F(MigrateTest, AllUpThenNoChange) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  Write("2_b.up.sql", "CREATE TABLE b (x INTEGER);");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Up(Bg())), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{2, 0}}));
  EXPECT_TRUE(TableExists("a") && TableExists("b"));

  // The second run starts at version 2, finds no next version with a count of 0, and must leave
  // the row as it was.
  const errors::Status again = m->Up(Bg());
  EXPECT_EQ(Text(again), "no change");
  EXPECT_THAT(again, IsErr(migrate::ErrNoChange));
  EXPECT_EQ(VersionRows(), (Rows{{2, 0}}));
}

TEST_F(MigrateTest, SingleStepsUpThenNothingLeft) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  Write("2_b.up.sql", "CREATE TABLE b (x INTEGER);");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Steps(Bg(), 1)), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{1, 0}}));
  EXPECT_FALSE(TableExists("b"));
  EXPECT_EQ(Text(m->Steps(Bg(), 1)), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{2, 0}}));
  // The same position that gives "no change" for Up gives "file does not exist" in step mode, so
  // callers can tell the two apart.
  const errors::Status third = m->Steps(Bg(), 1);
  EXPECT_EQ(Text(third), "file does not exist");
  EXPECT_THAT(third, IsErr(migrate::ErrNotExist));
  EXPECT_EQ(VersionRows(), (Rows{{2, 0}}));
}

TEST_F(MigrateTest, AllDownEmptiesTheTableThenNoChange) {
  WriteTwoVersions();
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Text(m->Up(Bg())), "ok");
  EXPECT_EQ(Text(m->Down(Bg())), "ok");
  // No version and clean is stored as an empty table, not as a row with -1.
  EXPECT_EQ(VersionRows(), Rows{});
  EXPECT_FALSE(TableExists("a") || TableExists("b"));
  // With no version recorded, the two downward calls differ in the same way as the upward ones: no
  // change for all, a missing file for a counted step.
  EXPECT_EQ(Text(m->Down(Bg())), "no change");
  EXPECT_EQ(Text(m->Steps(Bg(), -1)), "file does not exist");
}

TEST_F(MigrateTest, StepsDown) {
  WriteTwoVersions();
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Text(m->Up(Bg())), "ok");
  EXPECT_EQ(Text(m->Steps(Bg(), -1)), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{1, 0}}));
  EXPECT_TRUE(TableExists("a"));
  EXPECT_FALSE(TableExists("b"));

  // More steps than there are versions: the first version is left, then the
  // run reports how many steps were missing.
  ASSERT_EQ(Text(m->Up(Bg())), "ok");
  // Starting at version 2, the walk leaves 2 and then 1, which makes 2 of the 3 steps asked for.
  const errors::Status short_run = m->Steps(Bg(), -3);
  EXPECT_EQ(Text(short_run), "limit 1 short");
  EXPECT_THAT(short_run, IsErr(migrate::ErrShortLimit));
  EXPECT_EQ(VersionRows(), Rows{});
  EXPECT_FALSE(TableExists("a"));
}

TEST_F(MigrateTest, StepsUpBeyondTheLastVersionApplyWhatThereIs) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  Write("2_b.up.sql", "CREATE TABLE b (x INTEGER);");
  Write("3_c.up.sql", "CREATE TABLE c (x INTEGER);");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Text(m->Steps(Bg(), 1)), "ok");
  // From version 1 the walk applies 2 and 3 and then finds nothing: 2 of 3 steps. The error does
  // not undo them, as the row and the tables show.
  EXPECT_EQ(Text(m->Steps(Bg(), 3)), "limit 1 short");
  EXPECT_EQ(VersionRows(), (Rows{{3, 0}}));
  EXPECT_TRUE(TableExists("b") && TableExists("c"));
}

// The next version is the next one present in the source, not the current number plus one: a
// single step goes from 10 straight to 200, and back again.
TEST_F(MigrateTest, GapsInTheSequence) {
  Write("10_a.up.sql", "CREATE TABLE a (x INTEGER);");
  Write("200_b.up.sql", "CREATE TABLE b (x INTEGER);");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Text(m->Steps(Bg(), 1)), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{10, 0}}));
  ASSERT_EQ(Text(m->Steps(Bg(), 1)), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{200, 0}}));
  // Neither version has a down file: the steps still move the version.
  ASSERT_EQ(Text(m->Steps(Bg(), -1)), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{10, 0}}));
  EXPECT_TRUE(TableExists("b"));
}

// Version 3 is known from its down file alone, yet it takes its place in the sequence. That file
// creates a table instead of dropping one, so the test can see whether it ran.
TEST_F(MigrateTest, MissingFileInTheDirectionRunsNothing) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  Write("2_b.up.sql", "CREATE TABLE b (x INTEGER);");
  Write("3_c.down.sql", "CREATE TABLE from_down (x INTEGER);");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Text(m->Up(Bg())), "ok");  // version 3 has no up file: nothing runs for it
  EXPECT_EQ(VersionRows(), (Rows{{3, 0}}));
  EXPECT_FALSE(TableExists("from_down"));
  ASSERT_EQ(Text(m->Steps(Bg(), -2)), "ok");  // 3's down runs, 2 has none
  EXPECT_EQ(VersionRows(), (Rows{{1, 0}}));
  EXPECT_TRUE(TableExists("from_down"));
  EXPECT_TRUE(TableExists("b"));
}

TEST_F(MigrateTest, FailingFileIsRolledBackAndLeavesTheTableDirty) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  // The first statement is valid and the second is not, so the rollback has something to undo.
  const std::string script = "CREATE TABLE b (x INTEGER);\nCREAT TABLE c (x INTEGER);\n";
  Write("2_b.up.sql", script);
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  const errors::Status failed = m->Up(Bg());
  // The error text carries the whole script, because the file is run as one batch.
  EXPECT_EQ(Text(failed), "near \"CREAT\": syntax error in line 0: " + script);
  ASSERT_THAT(failed, ::testing::Not(IsOk()));
  EXPECT_EQ(sqldb::ExtendedCode(failed.error()), sqldb::kError);
  // The dirty row is written apart from the script's transaction and so survives the rollback. It
  // names version 2, the target of the failed step.
  EXPECT_EQ(VersionRows(), (Rows{{2, 1}}));
  EXPECT_TRUE(TableExists("a"));   // the earlier step stays applied
  EXPECT_FALSE(TableExists("b"));  // the failed file's first statement is undone

  // A dirty version blocks both directions before any file is read, and the refusal must not alter
  // the row.
  for (const bool up : {true, false}) {
    const errors::Status refused = up ? m->Up(Bg()) : m->Steps(Bg(), -1);
    EXPECT_EQ(Text(refused), "Dirty database version 2. Fix and force version.");
    EXPECT_THAT(refused, IsErr(migrate::ErrDirty));
  }
  EXPECT_EQ(VersionRows(), (Rows{{2, 1}}));
}

TEST_F(MigrateTest, FailingFirstDownLeavesNoVersionDirty) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  Write("1_a.down.sql", "DROP TABLE nosuch;");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Text(m->Up(Bg())), "ok");
  EXPECT_EQ(Text(m->Down(Bg())), "no such table: nosuch in line 0: DROP TABLE nosuch;");
  // Leaving the first version has -1 as its target. Clean, that would be an empty table; dirty, it
  // needs a row, or the failure would be forgotten.
  EXPECT_EQ(VersionRows(), (Rows{{-1, 1}}));
  EXPECT_EQ(Text(m->Up(Bg())), "Dirty database version -1. Fix and force version.");
}

// The script already runs inside a transaction, and SQLite refuses a nested BEGIN. The batch stops
// at its first statement, so table a is never created.
TEST_F(MigrateTest, FileMayNotOpenItsOwnTransaction) {
  const std::string script = "BEGIN;\nCREATE TABLE a (x INTEGER);\nCOMMIT;\n";
  Write("1_a.up.sql", script);
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Up(Bg())), "cannot start a transaction within a transaction in line 0: " + script);
  EXPECT_EQ(VersionRows(), (Rows{{1, 1}}));
  EXPECT_FALSE(TableExists("a"));
}

// The file's COMMIT ends the transaction opened around it, so the commit that follows has nothing
// to act on and fails. The version stays dirty although the statements themselves succeeded.
TEST_F(MigrateTest, FileThatCommitsBreaksTheCommit) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER); COMMIT;");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Up(Bg())),
            "transaction commit failed in line 0:  (details: cannot commit - no transaction is active)");
  EXPECT_EQ(VersionRows(), (Rows{{1, 1}}));
}

// A script with no statements, or with nothing but a comment, must still move the version.
TEST_F(MigrateTest, EmptyFileIsAStep) {
  Write("1_a.up.sql", "");
  Write("2_b.up.sql", "-- only a comment\n");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Up(Bg())), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{2, 0}}));
}

// Upward runs fail on asking the source for its first version, whether or not a limit is given.
// Down looks at the recorded version first and finds nothing to leave, so the empty source does
// not matter.
TEST_F(MigrateTest, EmptyDirectory) {
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Up(Bg())), "first .: file does not exist");
  EXPECT_EQ(Text(m->Steps(Bg(), 2)), "first .: file does not exist");
  EXPECT_EQ(Text(m->Down(Bg())), "no change");
  EXPECT_EQ(VersionRows(), Rows{});
}

TEST_F(MigrateTest, RecordedVersionWithoutFile) {
  WriteTwoVersions();
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  // 7 lies beyond the known versions. -5 is negative but is not the -1 that stands for no version,
  // so it must be rejected as well and not treated as an empty table.
  for (const std::int64_t version : {7, -5}) {
    SetRow(version, false);
    const std::string expected = "no migration found for version " + std::to_string(version) +
                                 ": read down for version " + std::to_string(version) + " .: file does not exist";
    EXPECT_EQ(Text(m->Up(Bg())), expected);
    EXPECT_EQ(Text(m->Steps(Bg(), -1)), expected);
    // The identity survives the wrapped text, so callers can match on ErrNotExist.
    EXPECT_THAT(m->Down(Bg()), IsErr(migrate::ErrNotExist));
    EXPECT_EQ(VersionRows(), (Rows{{version, 0}}));
  }
}

TEST_F(MigrateTest, UnreadableVersionTableMeansNoVersion) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  // A row whose values do not convert reads as no version: the run starts
  // from the first version and replaces the row.
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO schema_migrations (version, dirty) VALUES ('x', 'y')"));
  EXPECT_EQ(Text(m->Up(Bg())), "ok");
  EXPECT_EQ(VersionRows(), (Rows{{1, 0}}));
}

TEST_F(MigrateTest, UnreadableFileLeavesTheSchemaWhereItWas) {
  Write("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  // A dangling link appears in the directory listing, so version 2 is indexed, but opening it
  // fails.
  fs::create_symlink(root_ / "gone", Migrations() / "2_b.up.sql");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Up(Bg())), "open 2_b.up.sql: no such file or directory");
  // Version 1 is still recorded clean because the script is read before the database side is asked
  // to step; the other order would leave 2 dirty.
  EXPECT_EQ(VersionRows(), (Rows{{1, 0}}));
}

TEST_F(MigrateTest, VersionBeyondTheTableRange) {
  // One above the largest signed 64-bit value. It still fits an unsigned version, so the file is
  // indexed and the run fails only when the number is to be recorded.
  Write("9223372036854775808_big.up.sql", "CREATE TABLE a (x INTEGER);");
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m->Up(Bg())), "version 9223372036854775808 is too large to be recorded");
  EXPECT_EQ(VersionRows(), Rows{});
  EXPECT_FALSE(TableExists("a"));
}

TEST_F(MigrateTest, MissingDirectoryAtBuild) {
  // remove works here because the directory is still empty. The runner is built by hand below,
  // since Runner() would report the expected error as a test failure.
  fs::remove(Migrations());
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_);
  ASSERT_TRUE(database) << database.error().Text();
  auto m = migrate::Migrate::New("file://" + Migrations().string(), std::move(*database));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "open .: no such file or directory");
  EXPECT_TRUE(TableExists("schema_migrations"));  // the database side came first
}

TEST_F(MigrateTest, CancelledContextStopsBeforeTheNextStep) {
  WriteTwoVersions();
  auto m = Runner();
  ASSERT_NE(m, nullptr);
  auto [ctx, cancel] = context::WithCancel(Bg());
  // Cancelled before Up begins, so not even the first version may be recorded.
  cancel();
  const errors::Status st = m->Up(ctx);
  EXPECT_THAT(st, IsErr(context::ErrCanceled));
  EXPECT_EQ(VersionRows(), Rows{});
}

// The database side on its own.
class SQLiteDatabaseTest : public MigrateTest {};

TEST_F(SQLiteDatabaseTest, CreatesTheVersionTableOnce) {
  // The second pass finds the table and the index in place and must succeed without changing them.
  for (int i = 0; i < 2; ++i) {
    auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_);
    ASSERT_TRUE(database) << database.error().Text();
  }
  std::string sql;
  ASSERT_TRUE(db_->QueryRow(Bg(), "SELECT sql FROM sqlite_master WHERE name = 'schema_migrations'").Scan(sql));
  // SQLite stores the create statement without IF NOT EXISTS, so the expected text differs from
  // the one that is executed.
  EXPECT_EQ(sql, "CREATE TABLE schema_migrations (version uint64,dirty bool)");
  ASSERT_TRUE(db_->QueryRow(Bg(), "SELECT sql FROM sqlite_master WHERE name = 'version_unique'").Scan(sql));
  EXPECT_EQ(sql, "CREATE UNIQUE INDEX version_unique ON schema_migrations (version)");
}

TEST_F(SQLiteDatabaseTest, SetVersionKeepsOneRow) {
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_);
  ASSERT_TRUE(database);
  auto& d = **database;
  struct Case {
    std::int64_t version;
    bool dirty;
    Rows rows;
  };
  // The cases run in order on one table, each starting from the row the former left. The last two
  // show that -1 keeps a row while dirty and none once clean.
  const Case kCases[] = {
      {3, true, {{3, 1}}},
      {3, false, {{3, 0}}},
      {migrate::kNilVersion, true, {{-1, 1}}},
      {migrate::kNilVersion, false, {}},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(d.SetVersion(Bg(), c.version, c.dirty));
    EXPECT_EQ(VersionRows(), c.rows) << c.version << " " << c.dirty;
    const auto state = d.Version(Bg());
    ASSERT_TRUE(state);
    // An empty table reads back as kNilVersion and clean, so the expectation follows the stored
    // rows and not just the arguments.
    EXPECT_EQ(state->version, c.rows.empty() ? migrate::kNilVersion : c.version);
    EXPECT_EQ(state->dirty, !c.rows.empty() && c.dirty);
  }
}

TEST_F(SQLiteDatabaseTest, TransactionStartFailure) {
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_);
  ASSERT_TRUE(database);
  auto [ctx, cancel] = context::WithCancel(Bg());
  cancel();
  EXPECT_EQ(Text((*database)->SetVersion(ctx, 1, true)),
            "transaction start failed in line 0:  (details: context canceled)");
  EXPECT_EQ(Text((*database)->Run(ctx, "SELECT 1")),
            "transaction start failed in line 0:  (details: context canceled)");
}

TEST_F(SQLiteDatabaseTest, VersionTableStatementFailure) {
  // A table of that name without the expected columns: the index cannot be made.
  ASSERT_TRUE(db_->Exec(Bg(), "CREATE TABLE schema_migrations (other TEXT)"));
  // IF NOT EXISTS accepts the existing table by its name alone, so the missing column comes to
  // light in the second statement. The message quotes both, as they are sent together.
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_);
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().Text(),
            "no such column: version in line 0: "
            "CREATE TABLE IF NOT EXISTS schema_migrations (version uint64,dirty bool);\n"
            "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_migrations (version);");
}

TEST_F(SQLiteDatabaseTest, NotADatabase) {
  // The bytes lack the header of a SQLite file. Open succeeds all the same, since the file's
  // content is first read when a statement runs; the error therefore comes from WithInstance.
  std::ofstream(root_ / "garbage.db") << std::string(4096, 'x');
  auto db = sqldb::DB::Open((root_ / "garbage.db").string());
  ASSERT_TRUE(db);
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), *db);
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().Text(), "file is not a database");
}

TEST_F(SQLiteDatabaseTest, UnopenableFile) {
  // The parent directory does not exist, yet Open still succeeds and the failure again appears at
  // first use.
  auto db = sqldb::DB::Open((root_ / "missing" / "x.db").string());
  ASSERT_TRUE(db);
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), *db);
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().Text(), "unable to open database file: No such file or directory");
  // The low byte of an extended SQLite code is its primary code, so the check holds for any
  // variant of "cannot open". A missing code becomes 0 and fails the comparison.
  EXPECT_EQ(sqldb::ExtendedCode(database.error()).value_or(0) & 0xFF, sqldb::kCantOpen);
}

TEST_F(SQLiteDatabaseTest, BadTableName) {
  // The name would become part of the SQL text, so one with a semicolon and spaces has to be
  // refused before a statement is built from it.
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_, {.migrations_table = "x; DROP TABLE y"});
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().Text(), "invalid migrations table name \"x; DROP TABLE y\"");
}

TEST_F(SQLiteDatabaseTest, LockIsExclusive) {
  auto database = migrate::SQLiteDatabase::WithInstance(Bg(), db_);
  ASSERT_TRUE(database);
  auto& d = **database;
  EXPECT_TRUE(d.Lock());
  // A second Lock must fail at once; if it waited, this single-threaded test would hang.
  const errors::Status second = d.Lock();
  EXPECT_THAT(second, IsErr(migrate::ErrLocked));
  EXPECT_TRUE(d.Unlock());
  const errors::Status again = d.Unlock();
  EXPECT_THAT(again, IsErr(migrate::ErrNotLocked));
}

// A database side that records what the runner asks of it.
class RecordingDatabase final : public migrate::Database {
 public:
  // Holds a reference to the log, because the test hands the object over to the runner and reads
  // the log afterwards. The log must outlive the object. Step is not overridden, so the entries
  // show how the base class turns a step into SetVersion and Run calls.
  explicit RecordingDatabase(std::vector<std::string>& log) : log_(log) {}

  errors::Status Lock() override {
    log_.push_back("lock");
    // The attempt is logged even when it is refused.
    if (locked_) return errors::Fail(migrate::ErrLocked);
    locked_ = true;
    return errors::Ok();
  }
  errors::Status Unlock() override {
    log_.push_back("unlock");
    // The flag is cleared before the failure is reported, so a run after a failed unlock can take
    // the lock again.
    locked_ = false;
    if (fail_unlock_) return errors::Fail(errors::New("unlock broke"));
    return errors::Ok();
  }
  errors::Result<migrate::VersionState> Version(const Context&) override { return state_; }
  errors::Status SetVersion(const Context&, std::int64_t version, bool dirty) override {
    log_.push_back("set " + std::to_string(version) + (dirty ? " dirty" : " clean"));
    // Keeps the state as well as logging it, so that a later run starts where the previous one
    // ended.
    state_ = {version, dirty};
    return errors::Ok();
  }
  errors::Status Run(const Context&, std::string_view script) override {
    log_.push_back("run " + std::string(script));
    // A migration file whose whole text is "fail" makes its step fail.
    if (script == "fail") return errors::Fail(errors::New("run broke"));
    return errors::Ok();
  }

  // Public so that a test can change the behaviour between runs through a raw pointer.
  bool fail_unlock_ = false;
  bool locked_ = false;
  migrate::VersionState state_;

 private:
  std::vector<std::string>& log_;
};

// Version 5 has just a down file and therefore appears in both walks: upwards it is set dirty and
// clean with no run between, downwards its d5 runs on the way to 1.
TEST_F(MigrateTest, StepsRunStrictlyInOrder) {
  Write("1_a.up.sql", "u1");
  Write("1_a.down.sql", "d1");
  Write("5_b.down.sql", "d5");
  Write("7_c.up.sql", "u7");
  Write("7_c.down.sql", "d7");
  std::vector<std::string> log;
  auto m = migrate::Migrate::New("file://" + Migrations().string(), std::make_unique<RecordingDatabase>(log));
  ASSERT_TRUE(m);
  ASSERT_EQ(Text((*m)->Up(Bg())), "ok");
  ASSERT_EQ(Text((*m)->Down(Bg())), "ok");
  const std::vector<std::string> expected = {
      // all up: version 5 has no up file, so nothing runs for it
      "lock", "set 1 dirty", "run u1", "set 1 clean", "set 5 dirty", "set 5 clean",  //
      "set 7 dirty", "run u7", "set 7 clean", "unlock",                              //
      // all down
      "lock", "set 5 dirty", "run d7", "set 5 clean", "set 1 dirty", "run d5", "set 1 clean",  //
      "set -1 dirty", "run d1", "set -1 clean", "unlock",                                      //
  };
  EXPECT_EQ(log, expected);
}

TEST_F(MigrateTest, UnlockFailureIsReported) {
  Write("1_a.up.sql", "fail");
  Write("2_b.up.sql", "fine");
  std::vector<std::string> log;
  auto owned = std::make_unique<RecordingDatabase>(log);
  // Stays valid after the move below, because the runner keeps the object alive until the end of
  // the test.
  RecordingDatabase* database = owned.get();
  auto m = migrate::Migrate::New("file://" + Migrations().string(), std::move(owned));
  ASSERT_TRUE(m);
  database->fail_unlock_ = true;
  // Both errors must be reported, the run's first, since that is the one that explains the state
  // of the schema.
  EXPECT_EQ(Text((*m)->Up(Bg())), "2 errors occurred:\n\t* run broke\n\t* unlock broke\n\n");
  // The failed run left version 1 dirty. Resetting it to clean lets the next run start at version
  // 2, whose script succeeds, so the unlock error stands alone.
  database->state_ = {1, false};
  EXPECT_EQ(Text((*m)->Up(Bg())), "unlock broke");  // the run itself succeeded

  database->fail_unlock_ = false;
  database->locked_ = true;  // a run already under way
  const errors::Status busy = (*m)->Up(Bg());
  EXPECT_THAT(busy, IsErr(migrate::ErrLocked));
  // The lock is still held here, so this also shows that zero steps are answered without trying to
  // take it.
  EXPECT_EQ(Text((*m)->Steps(Bg(), 0)), "no change");
}

}  // namespace
