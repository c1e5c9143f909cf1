/*
 * Runs real reads and writes through a database handle on a temporary file and checks which
 * observer hooks fire, how often and with what values. The handle calls the hooks on the threads
 * that use it, the hooks add to atomic counters, and the tests read those counters once the calls
 * have returned or the threads are joined. Creating the table in the fixture already reports a
 * queue wait, so tests that count queue waits first take a baseline and compare against it.
 */
#include "sqldb/observer.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/test_support.hpp"

namespace {

using errors::testing::IsOk;
using sqldb::testing::Bg;
using sqldb::testing::Count;
using sqldb::testing::MustExec;
using sqldb::testing::MustOpen;
using sqldb::testing::TempDir;
using namespace std::chrono_literals;

class CountingObserver final : public sqldb::Observer {
 public:
  void ConnectionWait(std::chrono::nanoseconds waited) override {
    connection_waits.fetch_add(1);
    connection_waited_ns.fetch_add(waited.count());
  }
  void QueueWait(std::chrono::nanoseconds waited) override {
    queue_waits.fetch_add(1);
    // A flag rather than an assertion: the hook runs on writer threads, and the test checks the
    // flag once after joining them.
    if (waited.count() < 0) negative.store(true);
  }
  void Commit(std::chrono::nanoseconds took, std::size_t writes) override {
    commits.fetch_add(1);
    committed_writes.fetch_add(writes);
    if (took.count() < 0) negative.store(true);
  }

  std::atomic<int> connection_waits{0};
  std::atomic<std::int64_t> connection_waited_ns{0};
  std::atomic<int> queue_waits{0};
  std::atomic<int> commits{0};
  std::atomic<std::size_t> committed_writes{0};
  std::atomic<bool> negative{false};
};

// Members are destroyed in reverse order, so the handle is released before the observer it reports
// to and before the directory that holds its file.
struct ObservedDB {
  TempDir dir;
  std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();
  std::shared_ptr<sqldb::DB> db;

  explicit ObservedDB(sqldb::Options options = {}) {
    options.observer = observer;
    db = MustOpen(dir.File("o.db"), options);
    MustExec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  }
};

TEST(SqldbObserver, EveryWriteReportsItsQueueWaitAndEveryCommittedWriteIsCounted) {
  ObservedDB o;
  const int before_waits = o.observer->queue_waits.load();  // ExecBatch above
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Unique over all threads, from 0 to 7 * 20 + 19 = 159, so no insert fails on the primary
        // key and exactly 160 writes must commit.
        const int id = t * kPerThread + i;
        auto st = o.db->Write(Bg(), [&](sqldb::Tx& tx) -> errors::Status {
          ERR_TRY(tx.Exec(Bg(), "INSERT INTO t (id, v) VALUES (?, 'x')", id));
          return errors::Ok();
        });
        EXPECT_TRUE(st.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Count(*o.db, "t"), kThreads * kPerThread);
  EXPECT_EQ(o.observer->queue_waits.load() - before_waits, kThreads * kPerThread);
  EXPECT_EQ(o.observer->committed_writes.load(), static_cast<std::size_t>(kThreads * kPerThread));
  // How many writes share a commit depends on timing: anything from one group of 160 to 160 groups
  // of one is correct.
  EXPECT_GE(o.observer->commits.load(), 1);
  EXPECT_LE(o.observer->commits.load(), kThreads * kPerThread);
  EXPECT_FALSE(o.observer->negative.load());
}

TEST(SqldbObserver, TxCommitAndWriteLockWaitsAreReported) {
  ObservedDB o;
  const int waits = o.observer->queue_waits.load();
  auto tx = o.db->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  // Begin itself takes the write lock, so the wait is reported before the transaction runs a
  // statement.
  EXPECT_EQ(o.observer->queue_waits.load(), waits + 1);
  ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO t (id, v) VALUES (1, 'a')").has_value());
  EXPECT_THAT(tx->Commit(), IsOk());
  // An absolute count, which also shows that the fixture's CREATE TABLE reported no commit.
  EXPECT_EQ(o.observer->commits.load(), 1);
  EXPECT_EQ(o.observer->committed_writes.load(), 1u);

  ASSERT_TRUE(o.db->Exec(Bg(), "INSERT INTO t (id, v) VALUES (2, 'b')").has_value());
  // The transaction's own Exec and Commit add no queue wait; the second one comes from the
  // standalone Exec.
  EXPECT_EQ(o.observer->queue_waits.load(), waits + 2);
}

TEST(SqldbObserver, ConnectionWaitIsReportedOnlyWhenTheCallerWaited) {
  sqldb::Options options;
  options.max_open_conns = 1;
  ObservedDB o(options);
  EXPECT_EQ(o.observer->connection_waits.load(), 0);

  auto rows = o.db->Query(Bg(), "SELECT 1");  // holds the only connection
  ASSERT_TRUE(rows.has_value());
  std::thread waiter([&] {
    std::int64_t one = 0;
    EXPECT_THAT(o.db->QueryRow(Bg(), "SELECT 1").Scan(one), IsOk());
  });
  // The waiter cannot finish before the cursor closes; give it time to queue.
  while (o.db->GetStats().wait_count == 0) std::this_thread::sleep_for(1ms);
  // The waiter is already counted as waiting here, so sleeping before Close gives its reported
  // wait the lower bound of 20 ms checked below.
  std::this_thread::sleep_for(20ms);
  rows->Close();
  waiter.join();
  EXPECT_EQ(o.observer->connection_waits.load(), 1);
  EXPECT_GE(o.observer->connection_waited_ns.load(), std::chrono::nanoseconds(20ms).count());
}

}  // namespace
