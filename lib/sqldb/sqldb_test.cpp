/*
 * Runs the database handle against real SQLite databases, files in temporary directories but for
 * one kept in memory. The tests follow a statement's path: a handle is opened lazily, a connection
 * is made or borrowed from the pool, arguments are bound, rows are stepped, and the connection
 * goes back. Fixture tests share one table and a handle with default options, while the others
 * open their own because they need special limits or a path in a certain state. Exact error texts,
 * extended codes and pool counters are compared, so rewording an error or returning a connection
 * later than now makes tests fail here.
 */
#include "sqldb/sqldb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqldb/test_support.hpp"

namespace {

using context::Context;
using sqldb::testing::Bg;
using sqldb::testing::Count;
using sqldb::testing::MustExec;
using sqldb::testing::MustOpen;
using sqldb::testing::TempDir;
using namespace std::chrono_literals;

// Gives each test a fresh directory and file, with table t already created through db_, so the
// file exists and one statement has run before the test body starts.
class SqldbTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(path_);
    MustExec(*db_, "CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, n INTEGER)");
  }

  // Declaration order matters: path_ is computed from dir_, and db_ is destroyed first, so the
  // fixture lets go of the handle before the directory object ends.
  TempDir dir_;
  std::string path_ = dir_.File("test.db");
  std::shared_ptr<sqldb::DB> db_;
};

// Opening and connection set-up.

TEST(SqldbOpen, IsLazyAndReportsCantOpenOnFirstUse) {
  TempDir dir;
  const std::string path = dir.File("missing/dir/test.db");
  auto db = MustOpen(path);  // nothing touched yet
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));

  // SQLite creates a missing file but not missing parent directories, so the first statement
  // fails, and the system's reason is appended to SQLite's own text.
  auto r = db->Exec(Bg(), "CREATE TABLE x (a)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unable to open database file: No such file or directory");
  ASSERT_TRUE(sqldb::ExtendedCode(r.error()).has_value());
  // The extended code may carry a more specific variant, so it is reduced to its primary code
  // before the comparison.
  EXPECT_EQ(sqldb::PrimaryCode(*sqldb::ExtendedCode(r.error())), sqldb::kCantOpen);

  // A second use must fail the same way: the first failure may not leave behind a connection that
  // a later call takes for a working one.
  auto ping = db->Ping(Bg());
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().Text(), "unable to open database file: No such file or directory");
}

TEST(SqldbOpen, CreatesTheFileOwnerOnlyWhenFirstNeeded) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  auto db = MustOpen(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Ping counts as a use, so it creates the file although no statement has been run.
  ASSERT_TRUE(db->Ping(Bg()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The journal SQLite writes next to it follows the file's mode; data
  // written later stays in the owner-only file.
  MustExec(*db, "CREATE TABLE x (a); INSERT INTO x VALUES (1)");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SqldbOpen, LeavesAnExistingFileModeAlone) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  { std::ofstream(path).flush(); }
  // chmod sets the mode exactly, whatever the umask is. 0640 differs from the 0600 given to new
  // files, so a handle that reset the mode on opening would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto db = MustOpen(path);
  MustExec(*db, "CREATE TABLE x (a)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SqldbOpen, DirectoryAtThePathFailsWithSQLitesText) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("adir/child"));
  auto db = MustOpen(dir.File("adir"));
  // MustOpen succeeds on a directory because opening is lazy; the first statement is what meets
  // the error.
  auto r = db->Exec(Bg(), "CREATE TABLE x (a)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unable to open database file: Is a directory");
}

TEST(SqldbOpen, EveryConnectionGetsTheSettings) {
  TempDir dir;
  auto db = MustOpen(dir.File("p.db"));
  // Two connections at once: both are set up.
  auto held = db->Query(Bg(), "SELECT 1");
  ASSERT_TRUE(held.has_value());
  // 0 is a valid answer for the last two settings and the expected one for foreign_keys, so they
  // start at -1 to show that Scan really stored a value.
  std::int64_t busy = 0, sync = -1, fk = -1;
  std::string journal;
  ASSERT_TRUE(db->QueryRow(Bg(), "PRAGMA busy_timeout").Scan(busy).has_value());
  ASSERT_TRUE(db->QueryRow(Bg(), "PRAGMA synchronous").Scan(sync).has_value());
  ASSERT_TRUE(db->QueryRow(Bg(), "PRAGMA foreign_keys").Scan(fk).has_value());
  ASSERT_TRUE(db->QueryRow(Bg(), "PRAGMA journal_mode").Scan(journal).has_value());
  // SQLite reports the timeout in milliseconds, so this is the default of 5 s.
  EXPECT_EQ(busy, 5000);
  EXPECT_EQ(sync, 1) << "NORMAL";
  EXPECT_EQ(fk, 0);
  EXPECT_EQ(journal, "delete");
  EXPECT_EQ(db->GetStats().open_connections, 2);
}

TEST(SqldbOpen, MemoryDatabaseWithOneConnection) {
  // A plain :memory: database belongs to a single connection, and a second connection would see an
  // empty one without x. The open limit of 1 prevents a second, and the idle limit of 1 keeps the
  // first alive between calls.
  auto db = MustOpen(":memory:", sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1});
  MustExec(*db, "CREATE TABLE x (a); INSERT INTO x VALUES (7)");
  EXPECT_EQ(Count(*db, "x"), 1);
}

TEST(SqldbOpen, FileUri) {
  TempDir dir;
  auto db = MustOpen("file:" + dir.File("uri.db") + "?cache=private");
  MustExec(*db, "CREATE TABLE x (a)");
  // The file must bear the bare name: the scheme and the query part are read as URI syntax and do
  // not end up in the path.
  EXPECT_TRUE(std::filesystem::exists(dir.File("uri.db")));
}

// Statements and parameters.

TEST_F(SqldbTest, ExecReportsRowsAffectedAndInsertID) {
  auto r = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "a", "A");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->rows_affected, 1);
  // The key of t is TEXT, so this is not the key but the rowid SQLite assigns by itself, which is
  // 1 for the first row of an empty table.
  EXPECT_EQ(r->last_insert_id, 1);
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('b', 'B')").has_value());
  auto upd = db_->Exec(Bg(), "UPDATE t SET n = 5");
  ASSERT_TRUE(upd.has_value());
  EXPECT_EQ(upd->rows_affected, 2);
  // A statement that changes nothing does not repeat the previous count.
  auto ddl = db_->Exec(Bg(), "CREATE TABLE other (x)");
  ASSERT_TRUE(ddl.has_value());
  EXPECT_EQ(ddl->rows_affected, 0);
  // A condition that matches no row is a success with a count of 0, not an error, so callers who
  // need a row to exist must look at the count.
  auto none = db_->Exec(Bg(), "DELETE FROM t WHERE id = $1", "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->rows_affected, 0);
}

TEST_F(SqldbTest, DollarParametersBindByPosition) {
  // To SQLite $1 is a parameter name, and names are numbered in the order they first appear. Here
  // they first appear as $1, $2, $3, so name and position agree.
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO t (id, name, n) VALUES ($1, $2, $3)", "x", "X", 3).has_value());
  std::string name;
  std::int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow(Bg(), "SELECT name, n FROM t WHERE id = $1 AND n = $2", "x", 3).Scan(name, n).has_value());
  EXPECT_EQ(name, "X");
  EXPECT_EQ(n, 3);
  // A repeated $1 is one parameter.
  std::int64_t same = 0;
  // One argument fills both places: 21 + 21 gives 42.
  ASSERT_TRUE(db_->QueryRow(Bg(), "SELECT $1 + $1", 21).Scan(same).has_value());
  EXPECT_EQ(same, 42);
}

TEST_F(SqldbTest, ArgumentsBindWithTheirStorageClass) {
  // Column x has no declared type and so converts nothing. With a TEXT column the integers would
  // be stored as text and typeof could not show how they were bound.
  MustExec(*db_, "CREATE TABLE v (k INTEGER PRIMARY KEY, x)");
  // Parsed from upper case but expected in lower case below, so the stored form does not depend on
  // how the id was written.
  const auto id = uuid::Parse("F47AC10B-58CC-4372-A567-0E02B2C3D479").value();
  // The second argument is in nanoseconds: 250000000 is a quarter of a second, expected as .25
  // without trailing zeros.
  const auto when = timestamp::Time::FromUnix(1740821412, 250000000);
  const std::optional<std::string> absent;
  const std::optional<std::int64_t> present = 9;
  const sqldb::Bytes blob = {0, 1, 2};
  // An empty vector may have a null data pointer, and sqlite3_bind_blob turns a null pointer into
  // NULL. The case below expects an empty blob instead.
  const sqldb::Bytes no_bytes;
  const std::string text = "text";
  const sqldb::Value value = std::string("val");
  // What SQLite should report for a stored value: its typeof name and its bytes after a cast to
  // BLOB. NULL, empty text and empty blob all give no bytes, so only the type separates them.
  struct Want {
    std::string_view type;
    std::string_view text;
  };
  const std::vector<std::pair<sqldb::Arg, Want>> cases = {
      {sqldb::Arg(nullptr), {"null", ""}},
      {sqldb::Arg(sqldb::Null{}), {"null", ""}},
      {sqldb::Arg(true), {"integer", "1"}},
      {sqldb::Arg(false), {"integer", "0"}},
      {sqldb::Arg(-7), {"integer", "-7"}},
      {sqldb::Arg(std::int64_t{1} << 40), {"integer", "1099511627776"}},
      {sqldb::Arg(2.5), {"real", "2.5"}},
      {sqldb::Arg(""), {"text", ""}},
      {sqldb::Arg(text), {"text", "text"}},
      {sqldb::Arg(std::string_view("view")), {"text", "view"}},
      {sqldb::Arg(blob), {"blob", std::string_view("\0\1\2", 3)}},
      {sqldb::Arg(no_bytes), {"blob", ""}},
      {sqldb::Arg(id), {"text", "f47ac10b-58cc-4372-a567-0e02b2c3d479"}},
      {sqldb::Arg(when), {"text", "2025-03-01 09:30:12.25+00:00"}},
      {sqldb::Arg(absent), {"null", ""}},
      {sqldb::Arg(present), {"integer", "9"}},
      {sqldb::Arg(value), {"text", "val"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case index serves as the key, so the index printed by a failed expectation also finds
    // the row.
    const sqldb::Arg args[] = {sqldb::Arg(static_cast<std::int64_t>(i)), cases[i].first};
    ASSERT_TRUE(db_->ExecArgs(Bg(), "INSERT INTO v (k, x) VALUES (?, ?)", args).has_value());
    std::string type;
    sqldb::Bytes text;
    ASSERT_TRUE(db_->QueryRow(Bg(), "SELECT typeof(x), CAST(x AS BLOB) FROM v WHERE k = ?", static_cast<int>(i))
                    .Scan(type, text)
                    .has_value());
    EXPECT_EQ(type, cases[i].second.type) << i;
    EXPECT_EQ(std::string(text.begin(), text.end()), cases[i].second.text) << i;
  }
}

TEST_F(SqldbTest, ExecBatchRunsStatementsInOrderAndStopsAtTheFirstFailure) {
  auto ok = db_->ExecBatch(Bg(),
                           "CREATE TABLE IF NOT EXISTS schema_v (version uint64,dirty bool);"
                           "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_v (version);"
                           "INSERT INTO schema_v VALUES (1, 0); INSERT INTO schema_v VALUES (2, 0);");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // The count is the sum over the batch: two inserts of one row each. The CREATE statements add
  // nothing.
  EXPECT_EQ(ok->rows_affected, 2);
  EXPECT_EQ(Count(*db_, "schema_v"), 2);

  auto bad = db_->ExecBatch(Bg(),
                            "INSERT INTO schema_v VALUES (3, 0); INSERT INTO schema_v VALUES (1, 0); "
                            "INSERT INTO schema_v VALUES (4, 0);");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "UNIQUE constraint failed: schema_v.version");
  // Two rows from the first batch plus version 3 make three. The duplicate 1 ended the batch, so
  // version 4 was not inserted.
  EXPECT_EQ(Count(*db_, "schema_v"), 3) << "statements before the failure stay applied outside a Tx";

  auto syntax = db_->ExecBatch(Bg(), "SELECT 1; SELEC 2;");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().Text(), "near \"SELEC\": syntax error");
}

TEST_F(SqldbTest, BatchInATransactionIsAllOrNothing) {
  auto tx = db_->Begin(Bg());
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  auto r = tx->ExecBatch(Bg(), "INSERT INTO t VALUES ('a','A',1);\nINSERT INTO nosuch VALUES (1);");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no such table: nosuch");
  // The failed batch does not end the transaction; its first insert is still pending until this
  // rollback removes it.
  ASSERT_TRUE(tx->Rollback().has_value());
  EXPECT_EQ(Count(*db_, "t"), 0);

  // A batch that opens its own transaction fails inside ours.
  auto tx2 = db_->Begin(Bg());
  ASSERT_TRUE(tx2.has_value());
  // The batch stops at the refused BEGIN. If it went on, its COMMIT would end the transaction that
  // tx2 still believes it owns.
  auto nested = tx2->ExecBatch(Bg(), "BEGIN; CREATE TABLE y (a); COMMIT;");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Text(), "cannot start a transaction within a transaction");
}

TEST_F(SqldbTest, DuplicatePrimaryKeyHasItsExtendedCode) {
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "a", "A").has_value());
  auto dup = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "a", "again");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: t.id");
  // SQLite words primary key and unique index failures alike, so only the extended code tells them
  // apart.
  EXPECT_EQ(sqldb::ExtendedCode(dup.error()), sqldb::kConstraintPrimaryKey);
  // The code survives wrapping.
  auto wrapped = errors::Wrap("insert client", dup.error());
  EXPECT_EQ(sqldb::ExtendedCode(wrapped), sqldb::kConstraintPrimaryKey);

  MustExec(*db_, "CREATE UNIQUE INDEX t_name ON t (name)");
  // The id b is new and only the name A is taken, so the index fails and not the primary key.
  auto uniq = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "b", "A");
  ASSERT_FALSE(uniq.has_value());
  EXPECT_EQ(sqldb::ExtendedCode(uniq.error()), sqldb::kConstraintUnique);
  auto notnull = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "c", nullptr);
  ASSERT_FALSE(notnull.has_value());
  EXPECT_EQ(notnull.error().Text(), "NOT NULL constraint failed: t.name");
  EXPECT_EQ(sqldb::ExtendedCode(notnull.error()), sqldb::kConstraintNotNull);
  // An error without an SQLite code gives an empty optional, not a code of 0.
  EXPECT_FALSE(sqldb::ExtendedCode(errors::New("other")).has_value());
}

// Rows and Row.

TEST_F(SqldbTest, RowsReportAnErrorMetWhileStepping) {
  auto rows = db_->Query(Bg(), "SELECT json_extract('{', '$')");
  // The query text itself is valid, so Query succeeds; the broken JSON is met only when Next
  // computes the first row.
  ASSERT_TRUE(rows.has_value());
  // Next returns false both at the end of the rows and on failure, so a caller must ask Err
  // afterwards to tell which it was.
  EXPECT_FALSE(rows->Next());
  auto err = rows->Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "malformed JSON");
}

TEST(SqldbCache, StatementsAreReusedEvictedAndNeverShared) {
  TempDir dir;
  auto db =
      MustOpen(dir.File("c.db"), sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1, .statement_cache_size = 2});
  MustExec(*db, "CREATE TABLE t (a INTEGER)");
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 5; ++k) {
      // The number is formatted into the text, which makes five different statements for a cache
      // of two, so they cannot all stay cached between rounds. The stored values are round * 10 +
      // k: 0 to 4, 10 to 14 and 20 to 24.
      ASSERT_TRUE(db->Exec(Bg(), fmt::format("INSERT INTO t VALUES (? + {})", k), round * 10).has_value());
    }
  }
  EXPECT_EQ(Count(*db, "t"), 15);

  // Inside a transaction, the same text while its cursor is open.
  auto tx = db->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  auto outer = tx->Query(Bg(), "SELECT a FROM t WHERE a < ? ORDER BY a", 100);
  ASSERT_TRUE(outer.has_value());
  int seen = 0;
  while (outer->Next()) {
    std::int64_t a = 0, inner = 0;
    ASSERT_TRUE(outer->Scan(a).has_value());
    // The inner query has the same text as the open cursor and needs a statement of its own.
    // Sharing one would reset the outer cursor, which would then lose its place and not count 15
    // rows. The inner query starts afresh and gets the smallest value, 0.
    ASSERT_TRUE(tx->QueryRow(Bg(), "SELECT a FROM t WHERE a < ? ORDER BY a", 100).Scan(inner).has_value());
    EXPECT_EQ(inner, 0);
    ++seen;
  }
  EXPECT_EQ(seen, 15);
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(db->GetStats().in_use, 0);
}

// Transactions.

TEST(SqldbTx, FailedCommitIsFollowedByRollback) {
  TempDir dir;
  // One connection, so the transaction's state is visible to the next user.
  auto db = MustOpen(dir.File("fk.db"), sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1});
  MustExec(*db,
           "PRAGMA foreign_keys = ON;"
           "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
           "CREATE TABLE child (pid INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  auto tx = db->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO child VALUES (42)").has_value()) << "checked at commit only";
  // When a deferred check fails, SQLite refuses the COMMIT but leaves the transaction open.
  // Without a rollback the connection would return to the pool with it: Count would see the row,
  // and the next Begin would fail as nested.
  auto commit = tx->Commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().Text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(sqldb::ExtendedCode(commit.error()), sqldb::kConstraintForeignKey);
  EXPECT_EQ(Count(*db, "child"), 0) << "the failed transaction was rolled back";
  auto next = db->Begin(Bg());
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  ASSERT_TRUE(next->Commit().has_value());
}

// Pool limits.

TEST(SqldbPool, LimitOfOneMakesCallersWait) {
  TempDir dir;
  auto db = MustOpen(dir.File("pool.db"));
  db->SetMaxOpenConns(1);
  MustExec(*db, "CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)");

  auto held = db->Query(Bg(), "SELECT a FROM t");
  ASSERT_TRUE(held.has_value());
  // Only one of the two rows is read, so the cursor is not finished and keeps the only connection.
  ASSERT_TRUE(held->Next());
  EXPECT_EQ(db->GetStats().in_use, 1);

  // done is atomic because it is read while the waiter runs; got is plain and is read only after
  // the join.
  std::atomic<bool> done{false};
  std::int64_t got = 0;
  std::thread waiter([&] {
    auto st = db->QueryRow(Bg(), "SELECT count(*) FROM t").Scan(got);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    done = true;
  });
  while (db->GetStats().wait_count < 1) std::this_thread::yield();
  // The wait counter shows that the waiter has queued, and held still owns the connection, so the
  // query cannot have finished.
  EXPECT_FALSE(done.load());

  // A waiter whose context ends gives up with the context's error.
  auto [ctx, cancel] = context::WithCancel(Bg());
  std::thread quitter([&, ctx = ctx] {
    std::int64_t n = 0;
    auto st = db->QueryRow(ctx, "SELECT 1").Scan(n);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), context::ErrCanceled));
  });
  while (db->GetStats().wait_count < 2) std::this_thread::yield();
  // wait_count is a running total, so 2 means that the quitter has queued as well. Cancelling only
  // now tests a caller already waiting, not one that arrives with an ended context.
  cancel();
  quitter.join();

  EXPECT_EQ(db->GetStats().open_connections, 1);
  // The connection must be released before the join, or the waiter would wait for it forever.
  held->Close();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got, 2);
  EXPECT_EQ(db->GetStats().open_connections, 1);
}

TEST(SqldbPool, KeepsAFewIdleConnections) {
  TempDir dir;
  auto db = MustOpen(dir.File("idle.db"), sqldb::Options{.max_idle_conns = 2});
  std::vector<sqldb::Rows> open;
  for (int i = 0; i < 5; ++i) {
    auto rows = db->Query(Bg(), "SELECT 1");
    ASSERT_TRUE(rows.has_value());
    // Each stored cursor keeps its connection, so every further Query has to open a new one, up to
    // five.
    open.push_back(std::move(*rows));
  }
  EXPECT_EQ(db->GetStats().open_connections, 5);
  // Destroying the cursors returns five connections; the pool keeps two of them idle and closes
  // the other three.
  open.clear();
  const sqldb::Stats s = db->GetStats();
  EXPECT_EQ(s.open_connections, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.in_use, 0);
}

// Cancellation.

TEST_F(SqldbTest, CancelEndsACursor) {
  auto [ctx, cancel] = context::WithCancel(Bg());
  // The recursion has no end condition, so the loop below can finish only if cancelling really
  // stops the query.
  auto rows = db_->Query(ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c");
  ASSERT_TRUE(rows.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rows->Next());
  cancel();
  // Some rows may still arrive after the cancel, so the cursor is drained until Next returns
  // false.
  while (rows->Next()) {
  }
  auto err = rows->Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(errors::Is(err.error(), context::ErrCanceled));
  // rows is still in scope, yet its connection is back: a cursor that has ended gives it up
  // without Close.
  EXPECT_EQ(db_->GetStats().in_use, 0);
  EXPECT_EQ(Count(*db_, "t"), 0) << "the next user is not interrupted";
}

TEST_F(SqldbTest, WaitForTheWriteLockEndsWithTheContext) {
  // Begin alone holds the write lock; tx has not written anything when the insert below has to
  // wait.
  auto tx = db_->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  // 20 ms is far below the default busy timeout of 5 s, so the context ends the wait and its error
  // is the one reported.
  auto [ctx, cancel] = context::WithTimeout(Bg(), 20ms);
  auto r = db_->Exec(ctx, "INSERT INTO t (id, name) VALUES ('a', 'A')");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), context::ErrDeadlineExceeded));
  cancel();
  ASSERT_TRUE(tx->Commit().has_value());
}

TEST_F(SqldbTest, QueuedWriterGivesUpAfterTheBusyTimeout) {
  // A writer queued behind another in this process waits no longer than
  // SQLite's own busy timeout would, then fails the way SQLite does.
  sqldb::Options quick;
  quick.busy_timeout = 50ms;
  // A second handle on the same file must queue for the same lock. The short timeout belongs to
  // this handle only; db_ keeps its default.
  auto other = MustOpen(path_, quick);
  auto tx = db_->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  auto r = other->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('a', 'A')");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "database is locked");
  EXPECT_EQ(sqldb::ExtendedCode(r.error()), sqldb::kBusy);
  ASSERT_TRUE(tx->Commit().has_value());
  // The same insert now succeeds, so the attempt that timed out left neither a row with this key
  // nor a hold on the lock.
  EXPECT_TRUE(other->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('a', 'A')").has_value());
}

}  // namespace
