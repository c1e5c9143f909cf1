// PostgreSQL connections: authentication and connection failures, a server
// that goes away and comes back, cancellation, retried writes and the pool
// bound under load.

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/test_support.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace {

using errors::testing::HasErrText;
using errors::testing::IsErr;
using errors::testing::IsOk;
using sqldb::testing::Bg;
using sqldb::testing::Count;
using sqldb::testing::MustExec;
using sqldb::testing::PostgresServer;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

// Drives the PostgreSQL handle through failures and contention, mostly against a live test server.
// A test that needs the server takes a new database and a handle on it from MakeFresh, so tables
// with the same name in different tests stay apart. It then provokes a failure (a bad login, an
// ended backend, a stopped server, a conflict) and checks the error's text, SQLSTATE or kind. Most
// go on to use the same handle again or read its pool counters, because a failure must neither
// keep a connection nor spoil a later statement.
struct Fresh {
  PostgresServer* server = nullptr;
  sqldb::PostgresConfig config;
  std::shared_ptr<sqldb::DB> db;
};

// A fresh database and a handle on it; `server` null when skipped.
Fresh MakeFresh(PostgresServer* server, sqldb::Options options = {}) {
  Fresh f;
  f.server = server;
  auto config = server->CreateDatabase();
  // The ASSERT macros return without a value, which a function returning Fresh cannot do. The
  // failure is recorded and the process aborted instead, so no test runs on with a null handle.
  if (!config) {
    ADD_FAILURE() << config.error().Text();
    std::abort();
  }
  f.config = *config;
  auto db = sqldb::OpenPostgres(f.config, options);
  if (!db) {
    ADD_FAILURE() << db.error().Text();
    std::abort();
  }
  f.db = *db;
  return f;
}

TEST(PostgresConn, WrongPasswordIsRefusedWithoutShowingIt) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server);
  // The password is refused on both routes: over TCP, and with the settings exactly as
  // CreateDatabase returned them.
  for (const bool tcp : {true, false}) {
    sqldb::PostgresConfig config = tcp ? server->TcpConfig(f.config) : f.config;
    // Single quotes delimit values in a libpq connection string. A password holding them must
    // still reach the server whole, or the error would be about parsing and not about
    // authentication.
    config.password = "not-the-'password'";
    auto db = sqldb::OpenPostgres(config);
    // Opening succeeds even with a wrong password, since no connection is made before Ping.
    ASSERT_THAT(db, IsOk());
    auto ping = (*db)->Ping(Bg());
    ASSERT_FALSE(ping.has_value());
    EXPECT_THAT(ping.error().Text(), HasSubstr("password authentication failed for user \"hbg_test\""));
    EXPECT_THAT(ping.error().Text(), Not(HasSubstr(config.password)));
    EXPECT_THAT(ping.error().Text(), Not(HasSubstr(server->Password())));
    // libpq ends its messages with a newline, which must not reach the error text.
    EXPECT_FALSE(ping.error().Text().ends_with("\n"));
    // The refusal is reported as a connection failure, not with 28P01, PostgreSQL's own code for
    // an invalid password.
    EXPECT_EQ(sqldb::SQLState(ping.error()), "08006");
    // A failed attempt must give up its place in the pool, or repeated bad logins would use up the
    // connection bound.
    EXPECT_EQ((*db)->GetStats().open_connections, 0);
  }
  // The right password over TCP.
  auto good = sqldb::OpenPostgres(server->TcpConfig(f.config));
  // This is the control: the same TCP route accepts the right password, so the refusals above came
  // from the password and not from the route.
  ASSERT_THAT(good, IsOk());
  EXPECT_THAT((*good)->Ping(Bg()), IsOk());
}

TEST(PostgresConn, UnreachableHostFailsWithinTheConnectTimeout) {
  sqldb::PostgresConfig config;
  config.host = "192.0.2.1";  // TEST-NET-1: never routed
  config.dbname = "x";
  config.user = "x";
  config.password = "pw";
  config.connect_timeout = 1s;
  auto db = sqldb::OpenPostgres(config);
  ASSERT_THAT(db, IsOk());
  const auto start = std::chrono::steady_clock::now();
  auto ping = (*db)->Ping(Bg());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(sqldb::SQLState(ping.error()), "08006") << ping.error().Text();
  EXPECT_THAT(ping.error().Text(), Not(HasSubstr("pw")));
  EXPECT_THAT(ping, IsErr(sqldb::ErrUnavailable));
  // Far more than the timeout; only a hang would take this long.
  EXPECT_LT(took, 30s);

  // A context that ends first ends the attempt too.
  config.connect_timeout = 60s;
  auto slow = sqldb::OpenPostgres(config);
  ASSERT_THAT(slow, IsOk());
  // The connect timeout is now 60 s, so a wait that ends after about 100 ms was ended by the
  // context.
  auto [ctx, cancel] = context::WithTimeout(Bg(), 100ms);
  auto cut = (*slow)->Ping(ctx);
  ASSERT_FALSE(cut.has_value());
  // Either the network said no at once, or the deadline ended the wait.
  if (!sqldb::SQLState(cut.error())) {
    EXPECT_THAT(cut, IsErr(context::ErrDeadlineExceeded));
  }
  cancel();
}

TEST(PostgresConn, RequiredTlsAgainstAPlainServerIsAClearError) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server);
  // TCP matters here: libpq ignores sslmode on a Unix socket, where "require" would have no
  // effect.
  sqldb::PostgresConfig config = server->TcpConfig(f.config);
  config.sslmode = "require";
  auto db = sqldb::OpenPostgres(config);
  ASSERT_THAT(db, IsOk());
  auto ping = (*db)->Ping(Bg());
  ASSERT_FALSE(ping.has_value());
  EXPECT_THAT(ping.error().Text(), HasSubstr("server does not support SSL, but SSL was required"));
}

TEST(PostgresConn, CancelledContextEndsPgSleepAndTheConnectionStaysUsable) {
  HBG_REQUIRE_POSTGRES(server);
  // With a bound of one connection, each step below needs the one before it to have given the
  // connection back. A connection left in use would make the next call wait under a context that
  // has no end.
  Fresh f = MakeFresh(server, sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1});
  {
    auto [ctx, cancel] = context::WithTimeout(Bg(), 100ms);
    auto r = f.db->Exec(ctx, "SELECT pg_sleep(30)");
    EXPECT_THAT(r, IsErr(context::ErrDeadlineExceeded));
    cancel();
  }
  {
    // Inside a transaction, cancelled from another thread.
    auto tx = f.db->Begin(Bg());
    ASSERT_THAT(tx, IsOk());
    auto [ctx, cancel] = context::WithCancel(Bg());
    std::thread canceller([cancel = cancel] {
      // The pause gives the statement time to start on the server, so the cancellation meets a
      // running query and not one still to be sent.
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    std::int64_t n = 0;
    auto st = tx->QueryRow(ctx, "SELECT 1 FROM pg_sleep(30)").Scan(n);
    canceller.join();
    EXPECT_THAT(st, IsErr(context::ErrCanceled));
    // PostgreSQL leaves a transaction aborted after a cancelled statement and refuses further
    // queries in it until ROLLBACK. The rollback must therefore still work, and it also frees the
    // one connection for the query below.
    EXPECT_THAT(tx->Rollback(), IsOk());
  }
  std::int64_t one = 0;
  ASSERT_THAT(f.db->QueryRow(Bg(), "SELECT 1").Scan(one), IsOk());
  EXPECT_EQ(one, 1);
  EXPECT_EQ(f.db->GetStats().open_connections, 1) << "the cancelled statement did not cost the connection";
}

TEST(PostgresConn, AConnectionTheServerEndedIsNotHandedOutAgain) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server, sqldb::Options{.max_idle_conns = 4});
  std::int64_t pid = 0;
  ASSERT_THAT(f.db->QueryRow(Bg(), "SELECT pg_backend_pid()").Scan(pid), IsOk());
  // A second handle has its own pool. Through f.db the call could be given the idle connection
  // itself and would end its own backend.
  auto admin = sqldb::OpenPostgres(f.config);
  ASSERT_THAT(admin, IsOk());
  bool ended = false;
  ASSERT_THAT((*admin)->QueryRow(Bg(), "SELECT pg_terminate_backend(?)", pid).Scan(ended), IsOk());
  ASSERT_TRUE(ended);
  // The server's goodbye arrives on the idle connection shortly after.
  std::this_thread::sleep_for(100ms);
  std::int64_t other = 0;
  ASSERT_THAT(f.db->QueryRow(Bg(), "SELECT pg_backend_pid()").Scan(other), IsOk());
  // A different backend process id shows that a new connection was opened in place of the ended
  // one.
  EXPECT_NE(other, pid);
}

TEST(PostgresConn, AServerRestartFailsTheStatementUnderWayAndTheNextOneSucceeds) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server);
  MustExec(*f.db, "CREATE TABLE t (k int PRIMARY KEY)");
  // Some idle connections, which the restart will leave dead.
  std::vector<sqldb::Rows> held;
  // An open Rows keeps its connection, so holding three at once makes the pool open three.
  // Clearing the vector then gives them all back.
  for (int i = 0; i < 3; ++i) {
    auto rows = f.db->Query(Bg(), "SELECT 1");
    ASSERT_THAT(rows, IsOk());
    held.push_back(std::move(*rows));
  }
  held.clear();

  std::atomic<bool> started{false};
  errors::Status during = errors::Ok();
  std::thread sleeper([&] {
    auto tx = f.db->Begin(Bg());
    if (!tx) {
      during = errors::Fail(tx.error());
      return;
    }
    started = true;
    auto r = tx->Exec(Bg(), "SELECT pg_sleep(30)");
    if (!r) {
      during = errors::Fail(r.error());
      return;
    }
    during = tx->Commit();
  });
  while (!started) std::this_thread::sleep_for(5ms);
  // The flag is set before pg_sleep is sent, so this extra wait lets the statement reach the
  // server before the restart.
  std::this_thread::sleep_for(100ms);
  ASSERT_THAT(server->Restart(), IsOk());
  // The thread writes `during` without a lock; the join is what makes it readable here.
  sleeper.join();
  ASSERT_FALSE(during.has_value()) << "a statement cut off by the shutdown fails";
  EXPECT_THAT(during, IsErr(sqldb::ErrUnavailable)) << "the server went away: it could not answer";

  // The connections left idle before the restart are dead by now. This insert succeeds on its
  // first try because an idle connection is checked before it is handed out.
  ASSERT_THAT(f.db->Exec(Bg(), "INSERT INTO t VALUES (1)"), IsOk());
  EXPECT_EQ(Count(*f.db, "t"), 1);
  auto written = f.db->Write(Bg(), [](sqldb::Tx& tx) -> errors::Status {
    ERR_TRY(tx.Exec(Bg(), "INSERT INTO t VALUES (2)"));
    return errors::Ok();
  });
  EXPECT_TRUE(written.has_value());
}

TEST(PostgresConn, AStoppedServerIsUnavailableAndAnErrorItAnswersIsNot) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server, sqldb::Options{.max_idle_conns = 2});
  MustExec(*f.db, "CREATE TABLE t (k int PRIMARY KEY); INSERT INTO t VALUES (1)");
  // The server answers: a constraint, a missing table.
  auto duplicate = f.db->Exec(Bg(), "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_THAT(duplicate, Not(IsErr(sqldb::ErrUnavailable))) << duplicate.error().Text();
  std::int64_t n = 0;
  auto missing = f.db->QueryRow(Bg(), "SELECT n FROM missing").Scan(n);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing, Not(IsErr(sqldb::ErrUnavailable))) << missing.error().Text();

  ASSERT_THAT(server->Stop(), IsOk());
  // The idle connection the shutdown ended, then a new connection that is
  // refused: both unavailable, with SQLSTATE class 08.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto read = f.db->QueryRow(Bg(), "SELECT k FROM t").Scan(n);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read, IsErr(sqldb::ErrUnavailable)) << read.error().Text();
    ASSERT_TRUE(sqldb::SQLState(read.error()).has_value()) << read.error().Text();
    // 57P01 is admin_shutdown, the server's parting message, which may still be read from the
    // connection it closed. A connection that is lost or refused gives class 08.
    EXPECT_THAT(*sqldb::SQLState(read.error()), testing::AnyOf(testing::StartsWith("08"), "57P01"));
  }
  ASSERT_THAT(server->Start(), IsOk());
  // The same handle works again once the server is back, without being reopened.
  EXPECT_THAT(f.db->QueryRow(Bg(), "SELECT k FROM t").Scan(n), IsOk());
}

TEST(PostgresConn, WriteRunsTheBodyAgainAfterASerialisationFailure) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server);
  MustExec(*f.db, "CREATE TABLE counter (k int PRIMARY KEY, v bigint NOT NULL); INSERT INTO counter VALUES (1, 0)");
  std::atomic<int> runs{0};
  std::latch both_read(2);
  std::atomic<bool> first_round{true};
  auto increment = [&](sqldb::Tx& tx) -> errors::Status {
    const int run = runs.fetch_add(1);
    // Under the default READ COMMITTED the second UPDATE would wait for the first and then write
    // its own stale v + 1, leaving 1. REPEATABLE READ makes the server fail it with 40001 instead.
    // The level must be set before the transaction's first query.
    ERR_TRY(tx.Exec(Bg(), "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
    std::int64_t v = 0;
    ERR_TRY(tx.QueryRow(Bg(), "SELECT v FROM counter WHERE k = 1").Scan(v));
    // The first two runs overlap: both read 0, so one of them must fail.
    if (run < 2 && first_round.load()) both_read.arrive_and_wait();
    ERR_TRY(tx.Exec(Bg(), "UPDATE counter SET v = ? WHERE k = 1", v + 1));
    return errors::Ok();
  };
  std::vector<std::thread> writers;
  std::vector<sqldb::WriteStatus> results(2);
  for (int i = 0; i < 2; ++i) {
    // Each thread writes its own element of a vector that is already at full size, so the results
    // need no lock.
    writers.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = f.db->Write(Bg(), increment); });
  }
  for (auto& w : writers) w.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().error.Text();
  std::int64_t v = 0;
  ASSERT_THAT(f.db->QueryRow(Bg(), "SELECT v FROM counter WHERE k = 1").Scan(v), IsOk());
  // Both first runs read 0. One commits 1, the other fails, runs again, reads 1 and commits 2,
  // which makes three runs in all.
  EXPECT_EQ(v, 2) << "no lost update";
  EXPECT_EQ(runs.load(), 3) << "exactly one body ran again";
}

TEST(PostgresConn, WriteRetriesAreBoundedAndOtherErrorsAreNotRetried) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server);
  int runs = 0;
  auto always_conflicts = [&](sqldb::Tx& tx) -> errors::Status {
    ++runs;
    // Raised by the server, exactly as a real conflict would be.
    ERR_TRY(tx.Exec(Bg(), "DO $$ BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '40001'; END $$"));
    return errors::Ok();
  };
  auto r = f.db->Write(Bg(), always_conflicts);
  ASSERT_FALSE(r.has_value());
  // The stage is the body's even after the last retry, as the error came from a statement and not
  // from COMMIT.
  EXPECT_EQ(r.error().stage, sqldb::WriteStage::kBody);
  EXPECT_EQ(sqldb::SQLState(r.error().error), "40001");
  EXPECT_EQ(runs, 4) << "the first run and three more";

  runs = 0;
  // 23505 is a unique violation. Running the body again would meet the same row, so the error is
  // returned after a single run.
  auto unique = [&](sqldb::Tx& tx) -> errors::Status {
    ++runs;
    ERR_TRY(tx.Exec(Bg(), "DO $$ BEGIN RAISE EXCEPTION 'dup' USING ERRCODE = '23505'; END $$"));
    return errors::Ok();
  };
  auto u = f.db->Write(Bg(), unique);
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(sqldb::IsUniqueViolation(u.error().error));
  EXPECT_EQ(runs, 1);

  // A body that tries to end the transaction is refused, as on SQLite.
  auto ender = f.db->Write(Bg(), [](sqldb::Tx& tx) -> errors::Status { return tx.Commit(); });
  ASSERT_FALSE(ender.has_value());
  EXPECT_THAT(errors::Status(std::unexpected(ender.error().error)), IsErr(sqldb::ErrGroupedTx));
  // The writes above all failed, at their retry limit, at once or by refusal, and each must have
  // given its connection back.
  EXPECT_EQ(f.db->GetStats().in_use, 0);
}

TEST(PostgresConn, AWriteWhoseConnectionIsLostIsNotRunAgain) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server);
  MustExec(*f.db, "CREATE TABLE t (k int PRIMARY KEY)");
  auto admin = sqldb::OpenPostgres(f.config);
  ASSERT_THAT(admin, IsOk());
  int runs = 0;
  // The body ends its own backend through the other handle between two inserts. The second insert
  // then fails with a lost connection, which is neither a serialisation failure nor a deadlock, so
  // the body is not repeated.
  auto r = f.db->Write(Bg(), [&](sqldb::Tx& tx) -> errors::Status {
    ++runs;
    ERR_TRY(tx.Exec(Bg(), "INSERT INTO t VALUES (1)"));
    std::int64_t pid = 0;
    ERR_TRY(tx.QueryRow(Bg(), "SELECT pg_backend_pid()").Scan(pid));
    bool ended = false;
    ERR_TRY((*admin)->QueryRow(Bg(), "SELECT pg_terminate_backend(?)", pid).Scan(ended));
    ERR_TRY(tx.Exec(Bg(), "INSERT INTO t VALUES (2)"));
    return errors::Ok();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(runs, 1);
  // The first insert had succeeded but was not committed, so the server undid it when the backend
  // ended.
  EXPECT_EQ(Count(*f.db, "t"), 0);
}

TEST(PostgresConn, AThreadGetsItsOwnIdleConnectionBack) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh f = MakeFresh(server);
  // Two threads hold a connection each at the same time, then give them
  // back, the second one last: it is the one on top of the idle list.
  std::latch both_hold(2);
  std::latch first_gave_back(1);
  std::int64_t first_pid = 0, second_pid = 0;
  // Runs on both threads. The first latch forces two connections to exist at once, and the second
  // one fixes the order in which they are given back.
  auto hold = [&](std::int64_t& pid, bool first) {
    auto rows = f.db->Query(Bg(), "SELECT pg_backend_pid()");
    ASSERT_THAT(rows, IsOk());
    ASSERT_TRUE(rows->Next());
    ASSERT_THAT(rows->Scan(pid), IsOk());
    both_hold.arrive_and_wait();
    if (first) {
      rows->Close();
      first_gave_back.count_down();
    } else {
      first_gave_back.wait();
      rows->Close();
    }
  };
  std::thread second([&] { hold(second_pid, false); });
  // The first holder has to be the test's own thread, because the query at the end asks which
  // connection this thread gets back.
  hold(first_pid, true);
  second.join();
  ASSERT_NE(first_pid, second_pid);
  // Both connections must still be idle, otherwise the last query would have no choice to make.
  ASSERT_EQ(f.db->GetStats().idle, 2);
  // This thread gave its connection back first, and still gets it again.
  std::int64_t again = 0;
  ASSERT_THAT(f.db->QueryRow(Bg(), "SELECT pg_backend_pid()").Scan(again), IsOk());
  // A pool that simply handed out the connection given back last would return second_pid here.
  EXPECT_EQ(again, first_pid);
}

TEST(PostgresConcurrency, PoolBoundHoldsUnder64Threads) {
  HBG_REQUIRE_POSTGRES(server);
  Fresh base = MakeFresh(server);
  sqldb::PostgresConfig config = base.config;
  // The name marks this pool's connections in pg_stat_activity, so the connection of base.db,
  // which asks the question, is not counted.
  config.application_name = "pool_bound_test";
  auto opened = sqldb::OpenPostgres(config);  // default bound
  ASSERT_THAT(opened, IsOk());
  auto db = *opened;
  constexpr int kThreads = 64;
  constexpr int kPerThread = 10;
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::int64_t n = 0;
        // The short sleep keeps each connection busy for at least a millisecond, so the threads
        // really compete for the pool.
        if (!db->QueryRow(Bg(), "SELECT count(*) FROM pg_sleep(0.001)").Scan(n)) failures.fetch_add(1);
        const int open = db->GetStats().open_connections;
        int seen = most.load();
        // Keeps the highest count seen without a lock. A failed exchange reloads `seen`: with open
        // 12 and seen 9, if another thread stores 14 first, `seen` becomes 14 and the loop ends.
        while (open > seen && !most.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 16);
  EXPECT_GT(db->GetStats().wait_count, 0u) << "64 callers had to share 16 connections";
  std::int64_t server_side = 0;
  ASSERT_THAT(
      base.db->QueryRow(Bg(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = ?", "pool_bound_test")
          .Scan(server_side),
      IsOk());
  // The server's own count would also show connections the pool had stopped counting but not
  // closed.
  EXPECT_LE(server_side, 16);
}

TEST(PostgresConcurrency, ConcurrentWritesAndCancelsLoseNothing) {
  HBG_REQUIRE_POSTGRES(server);
  // Sixteen threads share eight connections, so a short deadline can pass while a write still
  // waits for one, as well as during its statements.
  Fresh f = MakeFresh(server, sqldb::Options{.max_open_conns = 8});
  MustExec(*f.db, "CREATE TABLE t (k int PRIMARY KEY, v text)");
  constexpr int kThreads = 16;
  constexpr int kPerThread = 25;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Keys are unique across threads (thread 2, step 3 gives 53), so no insert fails on a
        // duplicate key.
        const int k = t * kPerThread + i;
        // Every third write races a short deadline; it may fail, but an
        // acknowledged write is always there afterwards.
        auto [ctx, cancel] = context::WithTimeout(Bg(), i % 3 == 0 ? 1ms : 10s);
        auto r = f.db->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
          ERR_TRY(tx.Exec(ctx, "INSERT INTO t VALUES (?, ?)", k, "v"));
          return errors::Ok();
        });
        cancel();
        if (r) acknowledged.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Equality checks both directions: an acknowledged write left its row, and a write reported as
  // failed left none.
  EXPECT_EQ(Count(*f.db, "t"), acknowledged.load());
  // Of 25 writes per thread, 9 have the 1 ms deadline (i = 0, 3, ... 24) and 16 have 10 s. The 256
  // long ones alone pass the floor of 200, even if every short one fails.
  EXPECT_GE(acknowledged.load(), kThreads * kPerThread / 2);
  // Writes cut off by their deadline must give their connections back too.
  EXPECT_EQ(f.db->GetStats().in_use, 0);
}

}  // namespace
