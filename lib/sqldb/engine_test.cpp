// The handle's behaviour that both engines share, tested on each: the same
// table, the same calls, the engine's own texts where they differ.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqldb/engine_fixture.hpp"
#include "sqldb/test_support.hpp"

namespace {

using sqldb::testing::Bg;
using sqldb::testing::Count;
using sqldb::testing::MustExec;
using namespace std::chrono_literals;

// The same table on each engine: the tests of this suite run on SQLite and
// on PostgreSQL alike, with the engine's own texts where they differ.
class SqldbEngineTest : public sqldb::testing::EngineTest {
 protected:
  // The base SetUp opens the fresh database behind db_, so it runs first and each test starts with
  // an empty table t.
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or failed assertion in the base SetUp returns only from that function, not from this
    // one. On PostgreSQL without a server, db_ would still be null here and the CREATE TABLE would
    // dereference it.
    if (IsSkipped() || HasFatalFailure()) return;
    // Only n may be NULL. Inserts that name just id and name therefore succeed and leave n NULL.
    MustExec(*db_, "CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, n INTEGER)");
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, SqldbEngineTest, sqldb::testing::kEngines, sqldb::testing::EngineName);

// The recursion has no stopping condition, and count(*) must consume all its input before it
// yields a row. The statement can therefore end only by being interrupted, which the deadline and
// cancel tests depend on.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST_P(SqldbEngineTest, ArgumentCountMustMatch) {
  auto r = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "only one");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sql: expected 2 arguments, got 1");
  std::string s;
  // One placeholder with two values covers the opposite mismatch. QueryRow has no status of its
  // own to return, so the error arrives through Scan.
  auto q = db_->QueryRow(Bg(), "SELECT ?", 1, 2).Scan(s);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(), "sql: expected 1 arguments, got 2");
}

TEST_P(SqldbEngineTest, ExecRefusesSeveralStatementsButAllowsTrailingComments) {
  auto r = db_->Exec(Bg(), "INSERT INTO t VALUES ('a','A',1); INSERT INTO t VALUES ('b','B',2)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), Either("sqldb: more than one statement in the SQL text (use ExecBatch)",
                                     "cannot insert multiple commands into a prepared statement"));
  // Refusal covers the whole text: the first INSERT, valid by itself, must not have been stored
  // either.
  EXPECT_EQ(Count(*db_, "t"), 0);
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO t VALUES ('a','A',1); -- done\n").has_value());
  EXPECT_EQ(Count(*db_, "t"), 1);
  // Text holding nothing but a comment counts as a successful statement with zero rows affected,
  // not as an error.
  auto empty = db_->Exec(Bg(), "  -- nothing  ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rows_affected, 0);
}

TEST_P(SqldbEngineTest, QueryRowReportsTheQueryErrorAndNoRows) {
  std::string name;
  auto missing = db_->QueryRow(Bg(), "SELECT name FROM nosuch WHERE id = ?", "a");
  // Err() returns a status, so no value means it holds an error. The failed query is already
  // visible here, before Scan reports it.
  EXPECT_FALSE(missing.Err().has_value());
  auto st = missing.Scan(name);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), Either("no such table: nosuch", "relation \"nosuch\" does not exist"));
  if (Postgres()) {
    EXPECT_EQ(sqldb::SQLState(st.error()), "42P01");
  } else {
    // The code is dereferenced unchecked, so this relies on an SQLite error carrying one.
    // PrimaryCode reduces it to the general class, and a missing table has no more specific one
    // than kError.
    EXPECT_EQ(sqldb::PrimaryCode(*sqldb::ExtendedCode(st.error())), sqldb::kError);
  }

  auto none = db_->QueryRow(Bg(), "SELECT name FROM t WHERE id = ?", "a").Scan(name);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), sqldb::ErrNoRows));
  EXPECT_EQ(none.error().Text(), "sql: no rows in result set");

  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('a', 'first'), ('b', 'second')").has_value());
  // Two rows match, and QueryRow serves just the first in the ORDER BY. The second is dropped
  // without an error.
  auto row = db_->QueryRow(Bg(), "SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(row.Scan(name).has_value());
  EXPECT_EQ(name, "first");
  // Scan uses the row up, so a repeat gives ErrRowsClosed rather than ErrNoRows, which is kept for
  // an empty result.
  auto again = row.Scan(name);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), sqldb::ErrRowsClosed));
  EXPECT_EQ(db_->GetStats().in_use, 0) << "a scanned row gives its connection back";
}

TEST_P(SqldbEngineTest, RowsIterateAndDescribeTheirColumns) {
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO t VALUES ('a','A',1), ('b','B',2), ('c','C',NULL)").has_value());
  auto rows = db_->Query(Bg(), "SELECT id, n, n + 1 AS m FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "n", "m"}));
  // SQLite reports the type declared for a column, and the expression n + 1 has none, hence the
  // empty string. PostgreSQL works out a type for expressions too.
  EXPECT_EQ(rows->ColumnTypes(), Postgres() ? (std::vector<std::string>{"text", "integer", "integer"})
                                            : (std::vector<std::string>{"TEXT", "INTEGER", ""}));
  std::string id;
  // Optionals are needed for row c, where n is NULL and so n + 1 is NULL as well.
  std::optional<std::int64_t> n, m;
  auto early = rows->Scan(id, n, m);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "sql: Scan called without calling Next");

  std::vector<std::string> ids;
  std::vector<std::optional<std::int64_t>> ns;
  while (rows->Next()) {
    ASSERT_TRUE(rows->Scan(id, n, m).has_value());
    // A wrong destination count is an error of that call alone: the rows stay open and the loop
    // still collects all three.
    auto wrong = rows->Scan(id, n);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Text(), "sql: expected 3 destination arguments in Scan, not 2");
    ids.push_back(id);
    ns.push_back(n);
  }
  // Next returns false both at the end and on a failure, so Err() must be checked after the loop.
  // A value here means the rows ran out normally.
  EXPECT_TRUE(rows->Err().has_value());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ns, (std::vector<std::optional<std::int64_t>>{1, 2, std::nullopt}));
  // Reaching the end closes the rows, so Scan now says closed instead of asking for Next. The
  // connection is back too, although rows is still in scope.
  auto after = rows->Scan(id, n, m);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errors::Is(after.error(), sqldb::ErrRowsClosed));
  EXPECT_EQ(db_->GetStats().in_use, 0);
}

TEST_P(SqldbEngineTest, OneDecoderServesRowAndRows) {
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO t VALUES ('a','A',1), ('b','B',2)").has_value());
  // Taking the Scannable base by reference lets one function decode a single row and the current
  // row of an iteration. A failed Scan leaves the lambda early through ERR_TRY.
  auto decode = [](sqldb::Scannable& s) -> errors::Result<std::string> {
    std::string id, name;
    ERR_TRY(s.Scan(id, name));
    return id + "=" + name;
  };
  auto row = db_->QueryRow(Bg(), "SELECT id, name FROM t WHERE id = ?", "b");
  EXPECT_EQ(decode(row).value(), "b=B");
  auto rows = db_->Query(Bg(), "SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  while (rows->Next()) got.push_back(decode(*rows).value());
  EXPECT_EQ(got, (std::vector<std::string>{"a=A", "b=B"}));
}

TEST_P(SqldbEngineTest, TransactionsCommitRollBackAndEndOnce) {
  {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "a", "A").has_value());
    std::int64_t inside = 0;
    // The count runs on the same transaction, so it sees the row that has not been committed yet.
    ASSERT_TRUE(tx->QueryRow(Bg(), "SELECT count(*) FROM t").Scan(inside).has_value());
    EXPECT_EQ(inside, 1);
    ASSERT_TRUE(tx->Commit().has_value());
    EXPECT_TRUE(tx->Rollback().has_value()) << "rollback after commit does nothing";
    // Unlike Rollback, a second Commit is an error, so a caller cannot take it for a new success.
    auto twice = tx->Commit();
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(errors::Is(twice.error(), sqldb::ErrTxDone));
    auto late = tx->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('z', 'Z')");
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(errors::Is(late.error(), sqldb::ErrTxDone));
  }
  EXPECT_EQ(Count(*db_, "t"), 1);
  {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('b', 'B')").has_value());
    ASSERT_TRUE(tx->Rollback().has_value());
  }
  EXPECT_EQ(Count(*db_, "t"), 1);
  {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('c', 'C')").has_value());
    // Destroyed while open: rolled back.
  }
  EXPECT_EQ(Count(*db_, "t"), 1);
  // Commit, rollback and destruction must each have given back their connection.
  EXPECT_EQ(db_->GetStats().in_use, 0);
}

TEST_P(SqldbEngineTest, ConnectionLeftInATransactionIsCleanedOnRelease) {
  // A plain Exec opens a transaction that no Tx object owns. If the connection were reused in that
  // state, SQLite would refuse the BEGIN of the next transaction as nested.
  ASSERT_TRUE(db_->Exec(Bg(), "BEGIN").has_value());
  // Whatever connection serves next, it is not inside that transaction.
  auto tx = db_->Begin(Bg());
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_TRUE(tx->Commit().has_value());
}

TEST_P(SqldbEngineTest, DeadlineInterruptsALongQuery) {
  auto [ctx, cancel] = context::WithTimeout(Bg(), 50ms);
  std::int64_t n = 0;
  auto st = db_->QueryRow(ctx, kEndless).Scan(n);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), context::ErrDeadlineExceeded)) << st.error().Text();
  cancel();
  // The connection is usable afterwards.
  EXPECT_EQ(Count(*db_, "t"), 0);
}

TEST_P(SqldbEngineTest, CancelInterruptsARunningStatement) {
  // The delay before cancelling grows from 0 to 1900 yields over the attempts, so the cancel lands
  // at different moments of the statement's start and run.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto [ctx, cancel] = context::WithCancel(Bg());
    std::thread canceller([&, cancel = cancel] {
      // Cancel at some point after the statement has its connection; the
      // statement may or may not have started stepping.
      while (db_->GetStats().in_use == 0) std::this_thread::yield();
      for (int i = 0; i < attempt * 100; ++i) std::this_thread::yield();
      cancel();
    });
    // Because this statement cannot finish by itself, in_use stays above zero until the thread has
    // seen it. With a short statement the thread could miss that moment and spin for ever, and
    // join would hang.
    auto r = db_->Exec(ctx, std::string(kEndless));
    // Joining comes before the assertions because a failed ASSERT returns, and destroying a thread
    // that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled)) << r.error().Text();
  }
  EXPECT_EQ(Count(*db_, "t"), 0);
}

TEST_P(SqldbEngineTest, DoneContextFailsBeforeRunning) {
  auto [ctx, cancel] = context::WithCancel(Bg());
  cancel();
  auto r = db_->Exec(ctx, "INSERT INTO t (id, name) VALUES ('a', 'A')");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled));
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_FALSE(db_->Begin(ctx).has_value());
  EXPECT_FALSE(db_->Query(ctx, "SELECT 1").has_value());
  EXPECT_FALSE(db_->ExecBatch(ctx, "INSERT INTO t (id, name) VALUES ('a', 'A')").has_value());
  EXPECT_EQ(Count(*db_, "t"), 0);

  // This transaction begins on a live context, and only one statement inside it gets the cancelled
  // one. That statement fails without spoiling the transaction, which can still commit, with
  // nothing stored.
  auto tx = db_->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  auto in_tx = tx->Exec(ctx, "INSERT INTO t (id, name) VALUES ('a', 'A')");
  ASSERT_FALSE(in_tx.has_value());
  EXPECT_TRUE(errors::Is(in_tx.error(), context::ErrCanceled));
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(Count(*db_, "t"), 0);
}

}  // namespace
