#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqldb/sqldb.hpp"
#include "sqldb/test_support.hpp"

namespace {

using sqldb::testing::Bg;
using sqldb::testing::Count;
using sqldb::testing::MustExec;
using sqldb::testing::MustOpen;
using sqldb::testing::TempDir;

// Concurrency.

TEST(SqldbConcurrency, ManyWritersOneReaderNeverSeeALockedDatabase) {
  TempDir dir;
  const std::string path = dir.File("load.db");
  // 64 writers committing one by one queue for the write lock; on a machine
  // whose disk is shared with other work, a queue of 64 fdatasync calls can
  // outlast the default 5 s. The subject here is that nobody sees a lock of
  // this process, not how long the queue takes, so the wait is not bounded
  // tightly (the busy-timeout tests bound it).
  sqldb::Options options;
  options.busy_timeout = std::chrono::seconds(60);
  auto writer_db = MustOpen(path, options);
  auto reader_db = MustOpen(path, options);
  MustExec(*writer_db, "CREATE TABLE r (id TEXT PRIMARY KEY, thread INTEGER, seq INTEGER)");

  constexpr int kThreads = 64;
  constexpr int kPerThread = 100;
  std::atomic<int> writers_left{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::string> errors_seen(kThreads + 1);

  std::thread reader([&] {
    while (writers_left.load() > 0) {
      std::int64_t n = 0;
      auto st = reader_db->QueryRow(Bg(), "SELECT count(*) FROM r").Scan(n);
      if (!st) {
        ++failures;
        errors_seen[kThreads] = st.error().Text();
        return;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = writer_db->Exec(Bg(), "INSERT INTO r (id, thread, seq) VALUES ($1, $2, $3)",
                                 fmt::format("{}-{}", t, i), t, i);
        if (!r) {
          ++failures;
          errors_seen[static_cast<std::size_t>(t)] = r.error().Text();
          break;
        }
      }
      --writers_left;
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& e : errors_seen) EXPECT_EQ(e, "");
  EXPECT_EQ(Count(*reader_db, "r"), kThreads * kPerThread);
  std::int64_t distinct = 0;
  ASSERT_TRUE(reader_db->QueryRow(Bg(), "SELECT count(DISTINCT thread * 1000 + seq) FROM r").Scan(distinct));
  EXPECT_EQ(distinct, kThreads * kPerThread);
}

TEST(SqldbConcurrency, ReadThenWriteTransactionsOnTwoHandlesDoNotDeadlock) {
  // Two deferred transactions that both read before writing would deadlock
  // inside SQLite (one gets SQLITE_BUSY at once); the shared in-process
  // write lock orders them instead.
  TempDir dir;
  const std::string path = dir.File("upgrade.db");
  auto a = MustOpen(path);
  auto b = MustOpen(dir.File("./upgrade.db"));  // same file, spelled differently
  MustExec(*a, "CREATE TABLE k (n INTEGER)");
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sqldb::DB& db = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < kRounds; ++i) {
        auto tx = db.Begin(Bg());
        if (!tx) {
          ++failures;
          return;
        }
        std::int64_t n = 0;
        auto read = tx->QueryRow(Bg(), "SELECT count(*) FROM k").Scan(n);
        auto write = tx->Exec(Bg(), "INSERT INTO k VALUES (?)", n);
        auto commit = tx->Commit();
        if (!read || !write || !commit) {
          ADD_FAILURE() << (!read ? read.error().Text() : !write ? write.error().Text() : commit.error().Text());
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(*a, "k"), kThreads * kRounds);
  // Each transaction saw every earlier commit: the counts are 0..N-1.
  std::int64_t distinct = 0;
  ASSERT_TRUE(a->QueryRow(Bg(), "SELECT count(DISTINCT n) FROM k").Scan(distinct).has_value());
  EXPECT_EQ(distinct, kThreads * kRounds);
}

}  // namespace
