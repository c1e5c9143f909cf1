// The store under concurrent load on one file: many writer threads through
// one store while another connection reads, and two processes writing at
// once.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "internal/db/test_support.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/backend.hpp"
#include "sqldb/sqldb.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::db {
namespace {

using testing::ConfigFor;
using testing::TempDir;

// Together these make 64 * 100 = 6400 inserts, the number the final checks expect.
constexpr int kWriters = 64;
constexpr int kWritesPerThread = 100;

// Builds a request whose fields depend on its thread and position, so a row mixed up with another
// one shows in the comparison. Thread 3 with n = 7 gets nonce 3 * 100 + 7 = 307, which no other
// pair shares because n stays below 100. Its creation time has 3001 in the nanosecond part, so a
// store that rounds to microseconds would be noticed.
model::AuthRequest RequestFor(int thread, int n) {
  model::AuthRequest request;
  request.ID = *uuid::NewRandom();
  request.ClientID = "app-" + std::to_string(thread);
  request.BackendID = *uuid::NewRandom();
  request.Scopes = {"openid", "n" + std::to_string(n)};
  request.RedirectURI = "https://app.example/cb?t=" + std::to_string(thread);
  request.State = "state-" + std::to_string(n);
  request.Nonce = "nonce-" + std::to_string(thread * kWritesPerThread + n);
  request.ResponseType = "code";
  request.CreationDate = timestamp::Time::FromUnix(1740821412 + n, thread * 1000 + 1, std::chrono::minutes(-90));
  return request;
}

bool SameStoredFields(const model::AuthRequest& a, const model::AuthRequest& b) {
  return a.ID == b.ID && a.ClientID == b.ClientID && a.BackendID == b.BackendID && a.Scopes == b.Scopes &&
         a.RedirectURI == b.RedirectURI && a.State == b.State && a.Nonce == b.Nonce &&
         a.ResponseType == b.ResponseType && a.CreationDate == b.CreationDate;
}

TEST(StoreConcurrency, ManyWriterThreadsAndAReaderOnOneFile) {
  TempDir dir;
  const auto file = dir.Path() / "load.db";
  auto store = New(ConfigFor(file));
  ASSERT_TRUE(store);
  testing::ApplyMigrations(*(*store)->DB());
  // The reader works on a handle of its own: its own connections.
  auto reader_db = sqldb::DB::Open(file.string());
  ASSERT_TRUE(reader_db);
  const auto ctx = context::Context::Background();

  std::mutex mu;
  std::vector<model::AuthRequest> written;  // guarded by mu
  std::vector<std::string> failures;        // guarded by mu
  // Atomic because the reader polls it without taking mu.
  std::atomic<int> writers_left{kWriters};

  std::thread reader([&] {
    // Reads committed rows while the writers run; each must be whole.
    while (writers_left.load() > 0) {
      // A new query each round lets the reader see rows committed since the last one.
      auto rows = (*reader_db)->Query(ctx, "SELECT id, client_id, state FROM auth_request_2");
      if (!rows) {
        const std::lock_guard lock(mu);
        failures.push_back("reader: " + rows.error().Text());
        return;
      }
      while (rows->Next()) {
        uuid::UUID id;
        std::string client_id;
        std::string state;
        if (auto scanned = rows->Scan(id, client_id, state); !scanned || client_id.empty() || state.empty()) {
          const std::lock_guard lock(mu);
          failures.push_back("reader: incomplete row");
          return;
        }
      }
      // Next() returning false can mean the end of the rows or a failure part way; Err() tells the
      // two apart.
      if (auto err = rows->Err(); !err) {
        const std::lock_guard lock(mu);
        failures.push_back("reader: " + err.error().Text());
        return;
      }
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    // t is captured by value because the loop changes it while the threads run; the objects
    // captured by reference outlive the threads, which are joined below.
    writers.emplace_back([&, t] {
      // One handle object per thread, all around the same shared handle.
      auto db = (*store)->AuthRequestStorage();
      for (int n = 0; n < kWritesPerThread; ++n) {
        model::AuthRequest request = RequestFor(t, n);
        // The insert runs before mu is taken, so the writers really compete in the database.
        // Holding the lock around it would put them in a queue and defeat the test.
        auto created = db->CreateAuthRequest(ctx, request);
        const std::lock_guard lock(mu);
        if (!created) {
          failures.push_back(created.error().Text());
        } else {
          written.push_back(std::move(request));
        }
      }
      // Counted down after failed inserts too, so the reader's loop always gets its end signal.
      // The last writer brings the count to 0.
      writers_left.fetch_sub(1);
    });
  }
  // Once both joins are done no other thread touches the vectors, so the checks below read them
  // without mu.
  for (auto& w : writers) w.join();
  reader.join();

  ASSERT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kWriters * kWritesPerThread));
  std::int64_t count = 0;
  // Counted through the reader's own handle, which shows that the rows are committed and visible
  // outside the writing store.
  ASSERT_TRUE((*reader_db)->QueryRow(ctx, "SELECT count(*) FROM auth_request_2").Scan(count));
  EXPECT_EQ(count, kWriters * kWritesPerThread);
  auto db = (*store)->AuthRequestStorage();
  int mismatches = 0;
  for (const auto& want : written) {
    auto got = db->GetAuthRequestByID(ctx, want.ID);
    if (!got || !SameStoredFields(*got, want)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

// Each child process opens the file on its own and adds its backends; SQLite's
// file locking with the busy timeout orders the two.
TEST(StoreConcurrency, TwoProcessesAddBackendsAtOnce) {
  TempDir dir;
  const auto file = dir.Path() / "procs.db";
  {
    // The block closes this store before the fork, as an open SQLite connection must not be
    // carried into a child process.
    auto setup = New(ConfigFor(file));
    ASSERT_TRUE(setup);
    testing::ApplyMigrations(*(*setup)->DB());
  }
  constexpr int kPerProcess = 200;
  // Both children start writing when the parent closes the pipe.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A read on a pipe reports end of file only when every write end is closed. A child that
      // kept its own copy would wait for itself forever.
      close(go[1]);
      char byte;
      (void)!read(go[0], &byte, 1);
      auto store = New(ConfigFor(file));
      // _exit leaves at once, without running destructors for objects copied from the parent or
      // returning into the test runner. The status tells the parent what happened: 2 for a store
      // that did not open, 1 for a failed insert, 0 for success.
      if (!store) _exit(2);
      auto db = (*store)->BackendStorage();
      const auto ctx = context::Context::Background();
      for (int n = 0; n < kPerProcess; ++n) {
        ::internal::model::Backend backend;
        backend.ID = *uuid::NewRandom();
        // The process number keeps names apart, as in "p0-7" and "p1-7"; backend names must be
        // unique, so shared names would fail for a reason other than locking.
        backend.Name = "p" + std::to_string(p) + "-" + std::to_string(n);
        if (auto added = db->AddBackend(ctx, backend); !added) {
          std::fprintf(stderr, "process %d: %s\n", p, added.error().c_str());
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  // This closes the last write end, so both waiting reads return and the children start.
  close(go[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False when a signal killed the child, in which case there is no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto store = New(ConfigFor(file));
  ASSERT_TRUE(store);
  auto all = (*store)->BackendStorage()->GetAllBackends(context::Context::Background());
  ASSERT_TRUE(all) << all.error().Text();
  // 2 * 200 = 400 backends, so neither process lost a write to the other.
  EXPECT_EQ(all->size(), 2u * kPerProcess);
}

}  // namespace
}  // namespace internal::db
