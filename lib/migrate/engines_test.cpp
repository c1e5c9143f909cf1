// The embedded source, the ledger driver and the PostgreSQL driver.
// SQLite handles are temporary files; PostgreSQL databases come from the
// tests' cluster (skipped loudly without one, failed under CI).

#include <filesystem>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "errors/testing.hpp"
#include "migrate/embedded.hpp"
#include "migrate/ledger.hpp"
#include "migrate/migrate.hpp"
#include "migrate/postgres.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace migrate {
namespace {

namespace fs = std::filesystem;

using errors::testing::HasErrText;
using errors::testing::IsErr;
using errors::testing::IsOk;
using errors::testing::IsOkAndHolds;

const context::Context kCtx = context::Context::Background();

// The versions are given out of order and with a gap at 2, so the walk from 1 to 3 and back shows
// that neighbours come from the sorted versions, not from arithmetic or the order given.
TEST(EmbeddedSource, WalksItsVersionsAndJoinsStatements) {
  const EmbeddedSource source({
      {.version = 3, .up = {"c1", "c2"}, .down = {}},
      {.version = 1, .up = {"a"}, .down = {"undo a"}},
  });
  EXPECT_THAT(source.First(), IsOkAndHolds(1u));
  EXPECT_THAT(source.Next(1), IsOkAndHolds(3u));
  EXPECT_THAT(source.Prev(3), IsOkAndHolds(1u));
  EXPECT_THAT(source.Next(3), HasErrText("next for version 3 .: file does not exist"));
  EXPECT_THAT(source.Prev(1), HasErrText("prev for version 1 .: file does not exist"));
  EXPECT_EQ(source.Last(), 3u);
  EXPECT_TRUE(source.HasFile(1, Direction::kDown));
  EXPECT_FALSE(source.HasFile(3, Direction::kDown));
  auto script = source.ReadScript(3, Direction::kUp);
  ASSERT_THAT(script, IsOk());
  EXPECT_EQ(script->text, "c1\nc2");
  EXPECT_EQ(script->statements, (std::vector<std::string>{"c1", "c2"}));
  // An empty statement list counts as a missing script, so reading it fails just as an unknown
  // version would.
  EXPECT_THAT(source.ReadScript(3, Direction::kDown), HasErrText("read down for version 3 .: file does not exist"));
  EXPECT_THAT(EmbeddedSource({}).First(), HasErrText("first .: file does not exist"));
}

enum class Engine { kSQLite, kPostgres };

// Gives each test a temporary directory and, on PostgreSQL, a database of its own. Handle can be
// called again to reach the same database through a further handle, which the tests with several
// runners need.
class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The random suffix keeps test processes running side by side out of each other's files.
  EngineTest() : dir_(fs::temp_directory_path() / ("hbg-migrate-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~EngineTest() override {
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // This work is here and not in the constructor because gtest's fatal assertions return from the
  // function, which a constructor does not allow.
  void SetUp() override {
    if (GetParam() == Engine::kPostgres) {
      HBG_REQUIRE_POSTGRES(server);
      auto pg = server->CreateDatabase();
      ASSERT_TRUE(pg) << pg.error().Text();
      pg_ = *pg;
    }
    db_ = Handle();
    ASSERT_NE(db_, nullptr);
  }

  // Returns null after a non-fatal failure, since ASSERT macros cannot be used in a function that
  // returns a value. Callers deal with the null themselves.
  std::shared_ptr<sqldb::DB> Handle() {
    auto db = GetParam() == Engine::kPostgres ? sqldb::OpenPostgres(pg_) : sqldb::DB::Open((dir_ / "m.db").string());
    EXPECT_THAT(db, IsOk());
    return db ? *db : nullptr;
  }

  std::int64_t Count(const std::string& sql) {
    // A failed query leaves -1, which no count can equal, so the caller's comparison fails as
    // well.
    std::int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(kCtx, sql).Scan(n), IsOk()) << sql;
    return n;
  }

  fs::path dir_;
  sqldb::PostgresConfig pg_;
  std::shared_ptr<sqldb::DB> db_;
};

class LedgerTest : public EngineTest {
 protected:
  // The runner gets a handle of its own, apart from db_. Counts made through db_ therefore see
  // what the runner has committed, not its open transaction.
  std::unique_ptr<Migrate> Runner(std::vector<EmbeddedMigration> steps) {
    auto ledger = LedgerDatabase::WithInstance(kCtx, Handle());
    EXPECT_THAT(ledger, IsOk());
    if (!ledger) return nullptr;
    return Migrate::WithSource(std::make_unique<EmbeddedSource>(std::move(steps)), std::move(*ledger));
  }
};

TEST_P(LedgerTest, AppliesEachStepWithItsRowAndSkipsWhatIsRecorded) {
  auto runner = Runner({{.version = 1, .up = {"create table a (x integer)"}, .down = {}},
                        {.version = 2, .up = {"insert into a values (1)", "insert into a values (2)"}, .down = {}}});
  ASSERT_NE(runner, nullptr);
  ASSERT_THAT(runner->Up(kCtx), IsOk());
  // One row per step, not per statement: step 2 has two statements but adds a single row.
  EXPECT_EQ(Count("select count(*) from migrations"), 2);
  EXPECT_EQ(Count("select count(*) from a"), 2);
  // Both steps are recorded by now, so a second Up finds nothing to do and says so with
  // ErrNoChange. The backward step after it is refused, and the ledger keeps its two rows.
  EXPECT_THAT(runner->Up(kCtx), IsErr(ErrNoChange));
  EXPECT_THAT(runner->Steps(kCtx, -1), IsErr(ErrLedgerForwardOnly));
  EXPECT_EQ(Count("select count(*) from migrations"), 2);
}

// A failing statement undoes its whole step, row included; the error names
// the step and the statement.
TEST_P(LedgerTest, AFailingStatementUndoesItsStep) {
  auto runner =
      Runner({{.version = 1, .up = {"create table a (x integer)"}, .down = {}},
              {.version = 2, .up = {"insert into a values (1)", "insert into nowhere values (1)"}, .down = {}}});
  ASSERT_NE(runner, nullptr);
  auto failed = runner->Up(kCtx);
  ASSERT_FALSE(failed);
  // Statements are numbered from 1 in this text, so the insert into the missing table is statement
  // 2 of migration 2.
  EXPECT_TRUE(failed.error().Text().starts_with("migration 2 statement 2 failed: ")) << failed.error().Text();
  // Step 1 stays applied, while step 2 leaves neither its row nor the insert that had succeeded
  // before the failure.
  EXPECT_EQ(Count("select max(num) from migrations"), 1);
  EXPECT_EQ(Count("select count(*) from a"), 0);
}

// Four runners, each with its own handle and ledger, start together on an empty database.
// Whichever applies a step first, the others must find it recorded and skip it.
TEST_P(LedgerTest, ConcurrentRunnersApplyEachStepOnce) {
  constexpr int kRunners = 4;
  std::latch start(kRunners);
  // One slot per thread, sized before the threads start, so they write without a lock. The slots
  // are read only after the joins.
  std::vector<std::string> failures(kRunners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRunners; ++i) {
    threads.emplace_back([&, i] {
      // Every thread arrives, whatever happens next: a thread that left
      // before the latch would keep the others waiting for ever.
      start.arrive_and_wait();
      LedgerConfig config;
      // PostgreSQL lets transactions run side by side, so the steps are serialised by an advisory
      // lock. It belongs to the transaction, and the server drops it at commit or rollback.
      if (GetParam() == Engine::kPostgres) config.step_lock = "SELECT pg_advisory_xact_lock(42)";
      auto ledger = LedgerDatabase::WithInstance(kCtx, Handle(), config);
      if (!ledger) {
        failures[i] = ledger.error().Text();
        return;
      }
      auto runner = Migrate::WithSource(std::make_unique<EmbeddedSource>(std::vector<EmbeddedMigration>{
                                            {.version = 1, .up = {"create table a (x integer)"}, .down = {}},
                                            {.version = 2, .up = {"insert into a values (1)"}, .down = {}}}),
                                        std::move(*ledger));
      // ErrNoChange is a normal outcome here: a runner that comes late finds both steps applied by
      // the others.
      if (auto up = runner->Up(kCtx); !up && !errors::Is(up.error(), ErrNoChange)) failures[i] = up.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(Count("select count(*) from migrations"), 2);
  // A step 2 applied twice would leave two rows in the table.
  EXPECT_EQ(Count("select count(*) from a"), 1);
}

// Runs each ledger test once per engine; the lambda gives the readable suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, LedgerTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
                         });

// A separate fixture name lets these tests be instantiated for PostgreSQL alone, while LedgerTest
// runs on both engines.
class PostgresDriverTest : public EngineTest {};

TEST_P(PostgresDriverTest, RecordsVersionAndDirtyFlag) {
  auto database = PostgresDatabase::WithInstance(kCtx, db_);
  ASSERT_THAT(database, IsOk());
  auto& d = **database;
  // On a fresh database nothing is recorded yet, which reads as kNilVersion and not as an error.
  EXPECT_THAT(d.Version(kCtx), IsOkAndHolds(::testing::Field(&VersionState::version, kNilVersion)));
  ASSERT_THAT(d.SetVersion(kCtx, 3, true), IsOk());
  auto state = d.Version(kCtx);
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->version, 3);
  EXPECT_TRUE(state->dirty);
  // This pair means "nothing applied", so the row written for version 3 must go and the table end
  // up empty.
  ASSERT_THAT(d.SetVersion(kCtx, kNilVersion, false), IsOk());
  EXPECT_EQ(Count("select count(*) from schema_migrations"), 0);
  // The first statement is valid and the second fails. As a script runs all or nothing, table t
  // must not exist afterwards, which the pg_tables count confirms.
  auto failed = d.Run(kCtx, "create table t (x integer); insert into nowhere values (1);");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::HasSubstr(" in line 0: create table t"));
  EXPECT_EQ(Count("select count(*) from pg_tables where tablename = 't'"), 0);
}

// The advisory lock: a second runner's Lock waits until the first unlocks.
TEST_P(PostgresDriverTest, LockIsHeldAcrossProcessesUntilUnlock) {
  auto first = PostgresDatabase::WithInstance(kCtx, db_);
  // Opened through another handle to stand in for a second process; equal lock keys show that both
  // runners compete for the same lock.
  auto second = PostgresDatabase::WithInstance(kCtx, Handle());
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ((*first)->LockKey(), (*second)->LockKey());
  ASSERT_THAT((*first)->Lock(), IsOk());
  // Locking the same instance again fails at once instead of waiting. Only the other instance, in
  // the thread below, blocks on the server.
  EXPECT_THAT((*first)->Lock(), IsErr(ErrLocked));

  std::atomic<bool> second_locked{false};
  std::thread waiter([&] {
    EXPECT_THAT((*second)->Lock(), IsOk());
    second_locked = true;
    EXPECT_THAT((*second)->Unlock(), IsOk());
  });
  // The waiter is blocked in the server on the lock: visible in pg_locks.
  for (int i = 0; i < 500 && Count("select count(*) from pg_locks where locktype = 'advisory' and not granted") == 0;
       ++i) {
    // Polls for up to 500 rounds of 10 ms, about 5 seconds, and stops as soon as the server lists
    // a waiting advisory lock. This avoids guessing how long the thread needs to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to be read before the first runner unlocks, because from then on the waiter may set the
  // flag at any moment.
  EXPECT_FALSE(second_locked.load());
  ASSERT_THAT((*first)->Unlock(), IsOk());
  // The join makes sure the waiter has locked, set the flag and unlocked before the flag is read
  // again.
  waiter.join();
  EXPECT_TRUE(second_locked.load());
  // The lock was released above, so another Unlock has nothing to match and reports ErrNotLocked.
  EXPECT_THAT((*first)->Unlock(), IsErr(ErrNotLocked));
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresDriverTest, ::testing::Values(Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>&) { return std::string("Postgres"); });

}  // namespace
}  // namespace migrate
