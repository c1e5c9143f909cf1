// Group commit (DB::Write) on real SQLite files: error isolation under many
// writers, durability of acknowledged writes across a killed process, waits
// on a file locked by another process, and the journal modes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "context/context.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/test_support.hpp"

namespace {

using sqldb::testing::Bg;
using sqldb::testing::Count;
using sqldb::testing::MustExec;
using sqldb::testing::MustOpen;
using sqldb::testing::TempDir;

constexpr char kSchema[] =
    "CREATE TABLE a (id TEXT PRIMARY KEY, n INTEGER);"
    "CREATE TABLE b (id TEXT PRIMARY KEY, n INTEGER);"
    "INSERT INTO b VALUES ('taken', 0);";

// The write under test: two inserts, as the request stores do. When `b_id`
// is taken the second insert fails, and the first must be undone with it.
sqldb::WriteStatus WritePair(sqldb::DB& db, const std::string& a_id, const std::string& b_id, std::int64_t n) {
  const context::Context& ctx = Bg();
  return db.Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
    ERR_TRY(tx.Exec(ctx, "INSERT INTO a (id, n) VALUES (?, ?)", a_id, n));
    ERR_TRY(tx.Exec(ctx, "INSERT INTO b (id, n) VALUES (?, ?)", b_id, n));
    return errors::Ok();
  });
}

TEST(SqldbGroupCommit, OnlyTheFailingWritesFailAndEveryOtherRowIsStoredOnce) {
  TempDir dir;
  const std::string path = dir.File("group.db");
  auto db = MustOpen(path);
  MustExec(*db, kSchema);

  constexpr int kThreads = 64;
  constexpr int kPerThread = 200;
  constexpr int kFailEvery = 50;
  struct Outcome {
    bool failed = false;
    sqldb::WriteStage stage = sqldb::WriteStage::kBegin;
    std::string text;
    std::optional<int> code;
  };
  std::vector<std::vector<Outcome>> outcomes(kThreads, std::vector<Outcome>(kPerThread));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const bool bad = (t * kPerThread + i) % kFailEvery == 0;
        auto written = WritePair(*db, id, bad ? "taken" : id, t * kPerThread + i);
        if (!written) {
          outcomes[t][i] = Outcome{true, written.error().stage, written.error().error.Text(),
                                   sqldb::ExtendedCode(written.error().error)};
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  int expected_rows = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const bool bad = (t * kPerThread + i) % kFailEvery == 0;
      const Outcome& o = outcomes[t][i];
      if (!bad) {
        ++expected_rows;
        EXPECT_FALSE(o.failed) << t << "-" << i << ": " << o.text;
        continue;
      }
      ASSERT_TRUE(o.failed) << t << "-" << i;
      EXPECT_EQ(o.stage, sqldb::WriteStage::kBody);
      // Exactly the error the same insert gets on its own.
      EXPECT_EQ(o.text, "UNIQUE constraint failed: b.id");
      EXPECT_EQ(o.code, sqldb::kConstraintPrimaryKey);
    }
  }
  // A fresh handle sees every acknowledged row once, and nothing of the
  // failed writes (their first insert was undone with them).
  auto check = MustOpen(path);
  EXPECT_EQ(Count(*check, "a"), expected_rows);
  EXPECT_EQ(Count(*check, "b"), expected_rows + 1);
  std::int64_t joined = 0;
  ASSERT_TRUE(check->QueryRow(Bg(), "SELECT count(*) FROM a JOIN b USING (id, n)").Scan(joined).has_value());
  EXPECT_EQ(joined, expected_rows);
}

// The writers that queue while a group commits are committed by that
// group's leader, which is awake already, not by a leader woken for them;
// each still returns with its own write committed.
TEST(SqldbGroupCommit, TheLeaderAlsoCommitsTheWritesQueuedBehindItsGroup) {
  TempDir dir;
  auto db = MustOpen(dir.File("chain.db"));
  MustExec(*db, kSchema);
  constexpr int kFollowers = 8;
  std::atomic<int> calling{0};
  std::atomic<std::thread::id> leader{};
  std::vector<std::thread::id> ran_on(kFollowers);
  std::vector<int> written(kFollowers, 0);
  const context::Context& ctx = Bg();
  std::thread first([&] {
    auto done = db->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
      leader = std::this_thread::get_id();
      // Held in its group until every follower has called Write (and had
      // a moment to queue): they wait for the next group.
      while (calling.load() < kFollowers) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ERR_TRY(tx.Exec(ctx, "INSERT INTO a (id, n) VALUES ('leader', 0)"));
      return errors::Ok();
    });
    EXPECT_TRUE(done.has_value());
  });
  while (leader.load() == std::thread::id{}) std::this_thread::yield();
  std::vector<std::thread> followers;
  for (int i = 0; i < kFollowers; ++i) {
    followers.emplace_back([&, i] {
      ++calling;
      auto done = db->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
        ran_on[i] = std::this_thread::get_id();
        ERR_TRY(tx.Exec(ctx, "INSERT INTO a (id, n) VALUES (?, ?)", "f" + std::to_string(i), i));
        return errors::Ok();
      });
      written[i] = done.has_value() ? 1 : 0;
    });
  }
  for (auto& t : followers) t.join();
  first.join();
  for (int i = 0; i < kFollowers; ++i) {
    EXPECT_EQ(written[i], 1) << i;
    EXPECT_EQ(ran_on[i], leader.load()) << i;
  }
  EXPECT_EQ(Count(*MustOpen(dir.File("chain.db")), "a"), kFollowers + 1);
}

TEST(SqldbGroupCommit, ErrorsOfEachStage) {
  TempDir dir;
  auto db = MustOpen(dir.File("stages.db"));
  MustExec(*db, kSchema);
  const context::Context bg = Bg();

  // A done context: the write never runs.
  auto [cancelled, cancel] = context::WithCancel(bg);
  cancel();
  bool ran = false;
  auto refused = db->Write(cancelled, [&](sqldb::Tx&) -> errors::Status {
    ran = true;
    return errors::Ok();
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, sqldb::WriteStage::kBegin);
  EXPECT_TRUE(errors::Is(refused.error().error, context::ErrCanceled));
  EXPECT_FALSE(ran);

  // The body's own error comes back as it returned it, and its rows go.
  auto own = db->Write(bg, [&](sqldb::Tx& tx) -> errors::Status {
    ERR_TRY(tx.Exec(bg, "INSERT INTO a VALUES ('x', 1)"));
    return errors::Fail(errors::New("changed my mind"));
  });
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().stage, sqldb::WriteStage::kBody);
  EXPECT_EQ(own.error().error.Text(), "changed my mind");
  EXPECT_EQ(Count(*db, "a"), 0);

  // The group's transaction is not the body's to end.
  for (bool commit : {true, false}) {
    auto ended = db->Write(bg, [&](sqldb::Tx& tx) -> errors::Status {
      ERR_TRY(tx.Exec(bg, "INSERT INTO a VALUES ('y', 2)"));
      return commit ? tx.Commit() : tx.Rollback();
    });
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(errors::Is(ended.error().error, sqldb::ErrGroupedTx));
  }
  EXPECT_EQ(Count(*db, "a"), 0);

  // After all that the handle writes and the other APIs still work.
  ASSERT_TRUE(WritePair(*db, "z", "z", 3).has_value());
  auto tx = db->Begin(bg);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(bg, "INSERT INTO a VALUES ('w', 4)").has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(Count(*db, "a"), 2);
}

// Reads the fixed-size records written to `fd` until EOF.
std::vector<std::int64_t> ReadAcks(int fd) {
  std::vector<std::int64_t> acks;
  std::int64_t n = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &n, sizeof n);
    if (got == static_cast<ssize_t>(sizeof n)) {
      acks.push_back(n);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EOF (a short read cannot happen: records are written whole)
    }
  }
  return acks;
}

TEST(SqldbGroupCommit, AcknowledgedWritesSurviveAKilledProcess) {
  TempDir dir;
  const std::string path = dir.File("killed.db");
  {
    auto db = MustOpen(path);
    MustExec(*db, kSchema);
  }
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: 16 threads writing for ever, each acknowledged write
    // reported on the pipe (8-byte writes are atomic on a pipe).
    ::close(acks[0]);
    ::close(ready[0]);
    auto opened = sqldb::DB::Open(path);
    if (!opened) ::_exit(2);
    std::shared_ptr<sqldb::DB> db = *opened;
    std::atomic<std::int64_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          const std::int64_t n = next.fetch_add(1);
          const std::string id = std::to_string(n);
          if (!WritePair(*db, id, id, n)) ::_exit(3);
          if (::write(acks[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
          if (n == 300) (void)!::write(ready[1], "r", 1);
        }
      });
    }
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  ::close(acks[1]);
  ::close(ready[1]);
  // Kill it while groups are being committed, well into the run.
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
  const std::vector<std::int64_t> acknowledged = ReadAcks(acks[0]);
  ::close(acks[0]);
  ::close(ready[0]);
  // Write 300 was acknowledged before the kill; others were in flight.
  ASSERT_NE(std::find(acknowledged.begin(), acknowledged.end(), 300), acknowledged.end());

  // A new process would roll back the hot journal of the interrupted group.
  auto db = MustOpen(path);
  std::string integrity;
  ASSERT_TRUE(db->QueryRow(Bg(), "PRAGMA integrity_check").Scan(integrity).has_value());
  EXPECT_EQ(integrity, "ok");
  std::set<std::int64_t> stored;
  auto rows = db->Query(Bg(), "SELECT a.n FROM a JOIN b USING (id, n)");
  ASSERT_TRUE(rows.has_value());
  std::int64_t n = 0;
  while (rows->Next()) {
    ASSERT_TRUE(rows->Scan(n).has_value());
    stored.insert(n);
  }
  ASSERT_TRUE(rows->Err().has_value());
  for (std::int64_t ack : acknowledged) EXPECT_TRUE(stored.contains(ack)) << ack;
  EXPECT_EQ(Count(*db, "a"), static_cast<std::int64_t>(stored.size()));
}

// Another process that holds the file's write lock (BEGIN IMMEDIATE) for
// `hold_ms`, then commits one row of its own. Returns once it holds it.
pid_t HoldWriteLock(const std::string& path, int hold_ms) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child != 0) {
    ::close(ready[1]);
    char r = 0;
    const bool held = ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
    return held ? child : -1;
  }
  ::close(ready[0]);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(2);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO b VALUES ('other', 0)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ::_exit(3);
  }
  (void)!::write(ready[1], "r", 1);
  // The other process's work under its lock: this is what is being waited out.
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(4);
  sqlite3_close(db);
  ::_exit(0);
}

struct LockCase {
  const char* name;
  int hold_ms;
  bool writes_succeed;
};

class SqldbForeignLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(SqldbForeignLock, WritersWaitOutTheBusyTimeoutAndLoseNothing) {
  const LockCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("held.db");
  auto db = MustOpen(path);
  MustExec(*db, kSchema);
  const pid_t holder = HoldWriteLock(path, c.hold_ms);
  ASSERT_GT(holder, 0);

  constexpr int kThreads = 8;
  std::vector<std::optional<sqldb::WriteError>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "w" + std::to_string(t);
      if (auto written = WritePair(*db, id, id, t); !written) failures[t] = written.error();
    });
  }
  // Reads are not held up by the other process's pending write.
  EXPECT_EQ(Count(*db, "b"), 1);
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  int succeeded = 0;
  for (const auto& f : failures) {
    if (!f) {
      ++succeeded;
      continue;
    }
    EXPECT_FALSE(c.writes_succeed) << f->error.Text();
    // SQLite's own text for a lock held past the busy timeout, found either
    // by the insert that waited or by the writes queued behind it.
    EXPECT_EQ(f->error.Text(), "database is locked");
    EXPECT_EQ(sqldb::ExtendedCode(f->error).value_or(0) & 0xFF, sqldb::kBusy);
    EXPECT_NE(f->stage, sqldb::WriteStage::kCommit);
  }
  if (c.writes_succeed) {
    EXPECT_EQ(succeeded, kThreads);
  }
  // Every acknowledged write is there, and the other process's row too.
  EXPECT_EQ(Count(*db, "a"), succeeded);
  EXPECT_EQ(Count(*db, "b"), succeeded + 2);
  // Once the lock is gone, writing works again.
  EXPECT_TRUE(WritePair(*db, "after", "after", 99).has_value());
}

INSTANTIATE_TEST_SUITE_P(Holds, SqldbForeignLock,
                         ::testing::Values(LockCase{"TwoSeconds", 2000, true}, LockCase{"EightSeconds", 8000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct JournalCase {
  const char* name;
  sqldb::JournalMode mode;
  const char* reported;
  bool side_files;  // -wal and -shm beside the database while it is open
};

class SqldbJournal : public ::testing::TestWithParam<JournalCase> {};

TEST_P(SqldbJournal, EveryConnectionUsesTheMode) {
  const JournalCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("j.db");
  auto db = MustOpen(path, sqldb::Options{.journal_mode = c.mode});
  MustExec(*db, kSchema);
  // Two connections at once: both report the mode.
  auto held = db->Query(Bg(), "SELECT 1");
  ASSERT_TRUE(held.has_value());
  std::string journal;
  ASSERT_TRUE(db->QueryRow(Bg(), "PRAGMA journal_mode").Scan(journal).has_value());
  EXPECT_EQ(journal, c.reported);
  held->Close();
  ASSERT_TRUE(WritePair(*db, "1", "1", 1).has_value());
  EXPECT_EQ(std::filesystem::exists(path + "-wal"), c.side_files);
  EXPECT_EQ(std::filesystem::exists(path + "-shm"), c.side_files);
  EXPECT_EQ(Count(*db, "a"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, SqldbJournal,
                         ::testing::Values(JournalCase{"Delete", sqldb::JournalMode::kDelete, "delete", false},
                                           JournalCase{"Wal", sqldb::JournalMode::kWal, "wal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SqldbJournal, DeleteTakesAFileOutOfWalAndTheDefaultKeepsIt) {
  TempDir dir;
  const std::string path = dir.File("back.db");
  {
    auto wal = MustOpen(path, sqldb::Options{.journal_mode = sqldb::JournalMode::kWal});
    MustExec(*wal, kSchema);
  }
  const auto journal_of = [](sqldb::DB& db) {
    std::string journal;
    EXPECT_TRUE(db.QueryRow(Bg(), "PRAGMA journal_mode").Scan(journal).has_value());
    return journal;
  };
  {
    // A handle that does not say (an administration command) leaves it.
    auto keep = MustOpen(path);
    EXPECT_EQ(journal_of(*keep), "wal");
  }
  auto db = MustOpen(path, sqldb::Options{.journal_mode = sqldb::JournalMode::kDelete});
  EXPECT_EQ(journal_of(*db), "delete");
  EXPECT_EQ(Count(*db, "b"), 1);
}

}  // namespace
