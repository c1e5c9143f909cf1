// The SQL variants of the client-application store on both engines: the same
// operations, answers and schema steps on a SQLite file and on a PostgreSQL
// database of the tests' cluster (skipped loudly without one, failed under
// CI).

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
#include "services/storage.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;

using errors::testing::IsErr;
using errors::testing::IsOk;

// Runs one set of store tests against SQLite and PostgreSQL, with the engine as the test
// parameter. For each test the fixture prepares an empty database, opens a raw handle on it and
// then opens the store, which applies the schema steps. Tests act through the store and use the
// raw handle to count rows, add an index or plant a damaged row that the store's own interface
// would not produce. The raw handle and the store must therefore point at the same database.
const context::Context kCtx = context::Context::Background();

enum class Engine { kSQLite, kPostgres };

class SQLStorageEngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The random suffix keeps concurrent test processes from sharing a store file.
  SQLStorageEngineTest() : dir_(fs::temp_directory_path() / ("hbg-store-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~SQLStorageEngineTest() override {
    // With an error code, a failed removal does not throw a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fatal assertion here stops the test body from running, so bodies may use `raw_` and `store_`
  // without checking them.
  void SetUp() override {
    if (GetParam() == Engine::kPostgres) {
      HBG_REQUIRE_POSTGRES(server);
      auto pg = server->CreateDatabase();
      ASSERT_TRUE(pg) << pg.error().Text();
      pg_ = *pg;
      auto raw = sqldb::OpenPostgres(pg_);
      ASSERT_TRUE(raw) << raw.error().Text();
      raw_ = *raw;
    } else {
      auto raw = sqldb::DB::Open((dir_ / "store.db").string());
      ASSERT_TRUE(raw) << raw.error().Text();
      raw_ = *raw;
    }
    store_ = Open();
    ASSERT_NE(store_, nullptr);
  }

  // Opens a further store on the current database. ASSERT macros need a void function, so a
  // failure is recorded with ADD_FAILURE and null is returned for the caller to check.
  StoragePtr Open() {
    auto storage =
        GetParam() == Engine::kPostgres ? OpenPostgresStorage(pg_) : OpenSQLiteStorage((dir_ / "store.db").string());
    if (!storage) {
      ADD_FAILURE() << storage.error().Text();
      return nullptr;
    }
    return *storage;
  }

  std::int64_t Count(const std::string& sql) {
    // No count(*) can yield -1, so a failed read is not mistaken for an empty table.
    std::int64_t n = -1;
    auto scanned = raw_->QueryRow(kCtx, sql).Scan(n);
    EXPECT_TRUE(scanned) << sql << ": " << (scanned ? "" : scanned.error().Text());
    return n;
  }

  // The quotes, `&` and `=` would expose values spliced into SQL or badly encoded. TrustedPeers
  // stays unset, so a round trip must also preserve an absent list.
  static ClientRecord Client(std::string id) {
    ClientRecord client;
    client.ID = std::move(id);
    client.Secret = "s3cret";
    client.RedirectURIs = {"https://a.example/cb", "https://b.example/cb?x=1&y='2'"};
    client.Name = "App 'one'";
    client.LogoURL = "https://a.example/logo.png";
    return client;
  }

  fs::path dir_;
  sqldb::PostgresConfig pg_;
  // Second handle on the store's database, bypassing the store's checks and error mapping.
  std::shared_ptr<sqldb::DB> raw_;
  StoragePtr store_;
};

TEST_P(SQLStorageEngineTest, ClientsRoundTripExactly) {
  ClientRecord with_peers = Client("peers");
  with_peers.TrustedPeers = std::vector<std::string>{"a", "b"};
  with_peers.Public = true;
  ASSERT_THAT(store_->CreateClient(Client("plain")), IsOk());
  ASSERT_THAT(store_->CreateClient(with_peers), IsOk());

  EXPECT_THAT(store_->GetClient("plain"), errors::testing::IsOkAndHolds(Client("plain")));
  EXPECT_THAT(store_->GetClient("peers"), errors::testing::IsOkAndHolds(with_peers));
  auto all = store_->ListClients();
  ASSERT_THAT(all, IsOk());
  // The listing statement has no `order by`, so positions in the result cannot be relied on.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_THAT(store_->GetClient("nobody"), IsErr(ErrNotFound));

  ASSERT_THAT(store_->DeleteClient("plain"), IsOk());
  // The second delete changes zero rows, which the store reports as not found.
  EXPECT_THAT(store_->DeleteClient("plain"), IsErr(ErrNotFound));
  EXPECT_THAT(store_->GetClient("plain"), IsErr(ErrNotFound));
}

TEST_P(SQLStorageEngineTest, DuplicateKeysAreAlreadyExistsAndChangeNothing) {
  ASSERT_THAT(store_->CreateClient(Client("dup")), IsOk());
  ClientRecord other = Client("dup");
  // A differing name makes an overwrite by the refused insert visible.
  other.Name = "other";
  EXPECT_THAT(store_->CreateClient(other), IsErr(ErrAlreadyExists));
  EXPECT_EQ(store_->GetClient("dup")->Name, "App 'one'");

  ASSERT_THAT(AddDefaultBackend(*store_), IsOk());
  ASSERT_THAT(AddDefaultBackend(*store_), IsOk());
  EXPECT_EQ(Count("select count(*) from connector"), 1);
}

// A unique constraint on another column is that constraint's failure, not
// "already exists".
TEST_P(SQLStorageEngineTest, OtherUniqueConstraintsFailAsThemselves) {
  ASSERT_THAT(raw_->Exec(kCtx, "create unique index client_name_unique on client (name)"), IsOk());
  ASSERT_THAT(store_->CreateClient(Client("first")), IsOk());
  // Both records carry the same name but different ids. The insert breaks the new index, the
  // lookup of id "second" finds no row, and so the error is wrapped instead of becoming
  // ErrAlreadyExists.
  auto second = store_->CreateClient(Client("second"));
  ASSERT_FALSE(second);
  EXPECT_FALSE(errors::Is(second.error(), ErrAlreadyExists));
  EXPECT_TRUE(second.error().Text().starts_with("insert client: ")) << second.error().Text();
  EXPECT_TRUE(sqldb::IsUniqueViolation(second.error()));
}

TEST_P(SQLStorageEngineTest, ReopeningChangesNothingAndRecordsElevenSteps) {
  EXPECT_EQ(Count("select count(*) from migrations"), 11);
  EXPECT_EQ(Count("select max(num) from migrations"), 11);
  // The recorded version, 11, already reaches the last step, so this opening returns before
  // running any.
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(Count("select count(*) from migrations"), 11);
}

TEST_P(SQLStorageEngineTest, CorruptedListColumnsFailTheLookup) {
  // `[1]` is a well-formed list whose element is not a string, so the row is stored without
  // complaint and fails only when decoded. Column index 2 in the expected text counts from zero:
  // id, secret, redirect_uris.
  ASSERT_THAT(raw_->Exec(kCtx,
                         "insert into client (id, secret, redirect_uris, trusted_peers, public, name, logo_url) "
                         "values ($1, 's', $2, $3, $4, 'n', '')",
                         "bad", sqldb::Bytes{'[', '1', ']'}, sqldb::Bytes{'n', 'u', 'l', 'l'}, false),
              IsOk());
  auto got = store_->GetClient("bad");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with(
      R"(get client: sql: Scan error on column index 2, name "redirect_uris": unmarshal: invalid string list: )"))
      << got.error().Text();
  // One unreadable row fails the whole listing; it is not skipped.
  EXPECT_FALSE(store_->ListClients());
}

// Instances starting at once each open the store: every opening succeeds
// and the steps are applied once.
TEST_P(SQLStorageEngineTest, ConcurrentOpeningsApplyTheStepsOnce) {
  // SetUp has already migrated its database, so the race needs a fresh one. `raw_` moves along
  // with it because Count must read the database being raced on.
  if (GetParam() == Engine::kPostgres) {
    HBG_REQUIRE_POSTGRES(server);
    auto fresh = server->CreateDatabase();
    ASSERT_TRUE(fresh) << fresh.error().Text();
    pg_ = *fresh;
    auto raw = sqldb::OpenPostgres(pg_);
    ASSERT_TRUE(raw);
    raw_ = *raw;
  } else {
    dir_ = dir_ / "fresh";
    fs::create_directories(dir_);
    auto raw = sqldb::DB::Open((dir_ / "store.db").string());
    ASSERT_TRUE(raw);
    raw_ = *raw;
  }
  constexpr int kOpeners = 4;
  // Holds every thread until all four have arrived, so that the openings overlap.
  std::latch start(kOpeners);
  // Sized up front: each thread writes only its own slot, so no lock is needed, and the slots are
  // read after the joins.
  std::vector<std::string> failures(kOpeners);
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto storage =
          GetParam() == Engine::kPostgres ? OpenPostgresStorage(pg_) : OpenSQLiteStorage((dir_ / "store.db").string());
      if (!storage) failures[i] = storage.error().Text();
    });
  }
  for (auto& opener : openers) opener.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(Count("select count(*) from migrations"), 11);
}

INSTANTIATE_TEST_SUITE_P(Engines, SQLStorageEngineTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           // The returned text ends the test's name, as in
                           // Engines/SQLStorageEngineTest.ClientsRoundTripExactly/SQLite, so it
                           // must be unique and made of letters, digits or underscores.
                           return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
                         });

}  // namespace
}  // namespace services
