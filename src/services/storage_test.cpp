// Behaviour shared by both variants of the client-application store, and
// the choice of variant.

#include "services/storage.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "connector/connector.hpp"
#include "errors/errors.hpp"
#include "errors/testing.hpp"

namespace services {
namespace {

using errors::testing::IsErr;
using errors::testing::IsOk;
using errors::testing::IsOkAndHolds;
using ::testing::Field;

namespace fs = std::filesystem;

// Owns a directory for one scope: created on construction and removed with its contents at the
// end. Anything that keeps files open in it should be declared later, so that it is destroyed
// first.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("hbg-services-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    // A removal error is dropped here, since throwing from a destructor would end the test
    // program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Only the ID varies, so a test can rebuild the full expected record from an ID alone.
// TrustedPeers is left unset, which is not the same as an empty list.
ClientRecord SampleClient(std::string id) {
  return ClientRecord{
      .ID = std::move(id),
      .Secret = "s3cr3t",
      .RedirectURIs = {"https://app.example/cb", "https://app.example/cb2"},
      .TrustedPeers = std::nullopt,
      .Public = false,
      .Name = "Sample",
      .LogoURL = "",
  };
}

// One way to open a store. open receives the test's own directory, which the memory variant
// ignores.
struct Variant {
  std::string name;
  std::function<StoragePtr(const fs::path& dir)> open;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages; without
// it the parameter would appear as raw bytes.
void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.name; }

// Each TEST_P below runs once per variant, on a store of its own. dir_ comes before storage_
// because members are destroyed in reverse order: the fixture lets go of the store before the
// directory is removed.
class StorageTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override { storage_ = GetParam().open(dir_.Path()); }

  TempDir dir_;
  StoragePtr storage_;
};

TEST_P(StorageTest, ClientRoundTripsByCopy) {
  ClientRecord client = SampleClient("app-1");
  client.TrustedPeers = std::vector<std::string>{"peer-a", "peer-b"};
  client.Public = true;
  client.LogoURL = "https://app.example/logo.png";
  ASSERT_TRUE(storage_->CreateClient(client));
  // This change and the one to the returned copy below must both stay outside the store.
  client.Name = "changed after create";

  auto got = storage_->GetClient("app-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, "Sample");
  got->Name = "changed after get";
  auto again = storage_->GetClient("app-1");
  ASSERT_TRUE(again);
  // Undoes the local change, so that the whole record can be compared with what was first stored.
  client.Name = "Sample";
  EXPECT_EQ(*again, client);
}

TEST_P(StorageTest, NeverSetAndEmptyTrustedPeersStayApart) {
  ClientRecord unset = SampleClient("unset");
  ClientRecord empty = SampleClient("empty");
  empty.TrustedPeers = std::vector<std::string>{};
  ASSERT_TRUE(storage_->CreateClient(unset));
  ASSERT_TRUE(storage_->CreateClient(empty));
  // The two states must survive storage separately: a variant that saved both as an empty list
  // would fail here.
  EXPECT_THAT(storage_->GetClient("unset"), IsOkAndHolds(Field(&ClientRecord::TrustedPeers, std::nullopt)));
  EXPECT_THAT(storage_->GetClient("empty"),
              IsOkAndHolds(Field(&ClientRecord::TrustedPeers, std::vector<std::string>{})));
}

TEST_P(StorageTest, DuplicateClientIsAlreadyExistsAndChangesNothing) {
  ASSERT_TRUE(storage_->CreateClient(SampleClient("dup")));
  ClientRecord other = SampleClient("dup");
  other.Secret = "other";
  auto created = storage_->CreateClient(other);
  ASSERT_FALSE(created);
  // Identity is compared by address, which is stricter than the text: a wrapped error or a new one
  // with the same words would not pass.
  EXPECT_EQ(created.error().Identity(), &ErrAlreadyExists);
  EXPECT_EQ(created.error().Text(), "ID already exists");
  // The first secret is still there, so the refused insert did not overwrite the record.
  EXPECT_THAT(storage_->GetClient("dup"), IsOkAndHolds(Field(&ClientRecord::Secret, "s3cr3t")));
}

TEST_P(StorageTest, UnknownClientIsNotFoundUnwrapped) {
  auto got = storage_->GetClient("nobody");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Identity(), &ErrNotFound);
  EXPECT_EQ(got.error().Text(), "not found");

  auto deleted = storage_->DeleteClient("nobody");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Identity(), &ErrNotFound);
}

TEST_P(StorageTest, DeleteRemovesOnlyThatClient) {
  ASSERT_TRUE(storage_->CreateClient(SampleClient("a")));
  ASSERT_TRUE(storage_->CreateClient(SampleClient("b")));
  ASSERT_TRUE(storage_->DeleteClient("a"));
  EXPECT_THAT(storage_->GetClient("a"), IsErr(ErrNotFound));
  EXPECT_THAT(storage_->GetClient("b"), IsOk());
  // A second delete of the same ID is an error, not a silent success.
  EXPECT_THAT(storage_->DeleteClient("a"), IsErr(ErrNotFound));
}

TEST_P(StorageTest, ListAnswersEveryClient) {
  auto none = storage_->ListClients();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(storage_->CreateClient(SampleClient("x")));
  ASSERT_TRUE(storage_->CreateClient(SampleClient("y")));
  auto all = storage_->ListClients();
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> ids;
  for (const auto& c : *all) ids.push_back(c.ID);
  // The listing has no defined order, so the IDs are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y"}));
  // Either client may come first, so the expected record is built from the ID that was returned.
  EXPECT_EQ((*all)[0], SampleClient((*all)[0].ID));
}

TEST_P(StorageTest, DuplicateConnectorIsAlreadyExists) {
  const ConnectorRecord with_config{
      .ID = "c1", .Type = "t", .Name = "n", .ResourceVersion = "1", .Config = std::vector<std::uint8_t>{'{', '}'}};
  ASSERT_TRUE(storage_->CreateConnector(with_config));
  // Even an identical record is refused, because the ID alone decides.
  auto again = storage_->CreateConnector(with_config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Identity(), &ErrAlreadyExists);
}

TEST_P(StorageTest, AddDefaultBackendSucceedsEveryTime) {
  ASSERT_TRUE(AddDefaultBackend(*storage_));
  ASSERT_TRUE(AddDefaultBackend(*storage_));
  // The record is there: writing it directly now collides.
  EXPECT_THAT(storage_->CreateConnector(connector::RefuseAllConnectorConfig), IsErr(ErrAlreadyExists));
}

TEST_P(StorageTest, ConcurrentWritersAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the vector needs no lock. The assertions wait until
  // the threads have joined.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread and round numbers make every ID distinct, such as t3-7, so no insert can fail
        // as a duplicate.
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        // A failed create skips the read because || stops early, so each round adds at most one
        // failure.
        if (!storage_->CreateClient(SampleClient(id)) || !storage_->GetClient(id)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  auto all = storage_->ListClients();
  ASSERT_TRUE(all);
  // 8 threads with 25 clients each must leave 200 records; fewer would mean that a write reported
  // as successful was lost.
  EXPECT_EQ(all->size(), std::size_t{kThreads * kEach});
}

// Gives OpenSQLiteStorage the signature that Variant::open needs. A failure is recorded here and
// answered as null.
StoragePtr OpenSQLiteIn(const fs::path& dir) {
  auto storage = OpenSQLiteStorage((dir / "store.db").string());
  if (!storage) {
    ADD_FAILURE() << storage.error().Text();
    return nullptr;
  }
  return *storage;
}

// The last argument names each instance after its variant, as in
// StorageTest.ListAnswersEveryClient/sqlite. GoogleTest allows only letters, digits and
// underscores there, so variant names must keep to them.
INSTANTIATE_TEST_SUITE_P(Variants, StorageTest,
                         ::testing::Values(Variant{"memory", [](const fs::path&) { return NewMemoryStorage(); }},
                                           Variant{"sqlite", OpenSQLiteIn}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

TEST(Sentinels, AreDistinctValuesWithTheirTexts) {
  const errors::Error not_found = ErrNotFound;
  const errors::Error exists = ErrAlreadyExists;
  EXPECT_EQ(not_found.Text(), "not found");
  EXPECT_EQ(exists.Text(), "ID already exists");
  EXPECT_FALSE(errors::Is(not_found, ErrAlreadyExists));
  // Same text, other identity: only the store's own value matches.
  EXPECT_FALSE(errors::Is(errors::New("not found"), ErrNotFound));
}

// Pins the record field by field. AddDefaultBackend never updates an existing row, so a change to
// this constant would not reach databases that already hold the ID "null".
TEST(RefuseAllConnectorConfig, IsTheDefaultRecord) {
  const ConnectorRecord want{
      .ID = "null", .Type = "refuseAll", .Name = "RefuseAll", .ResourceVersion = "", .Config = std::nullopt};
  EXPECT_EQ(connector::RefuseAllConnectorConfig, want);
}

// AddDefaultBackend over a store whose connector write fails otherwise.
class FailingConnectorStorage final : public Storage {
 public:
  errors::Status CreateClient(const ClientRecord&) override { return errors::Ok(); }
  errors::Result<ClientRecord> GetClient(const std::string&) override { return errors::Fail(ErrNotFound); }
  errors::Result<std::vector<ClientRecord>> ListClients() override { return std::vector<ClientRecord>{}; }
  errors::Status DeleteClient(const std::string&) override { return errors::Ok(); }
  // The one operation that fails, and with an error other than ErrAlreadyExists, so
  // AddDefaultBackend cannot take it for a record that is already there.
  errors::Status CreateConnector(const ConnectorRecord&) override { return errors::Fail(kDiskFull); }

  static constexpr errors::Sentinel kDiskFull{"insert connector: database or disk is full"};
};

TEST(AddDefaultBackend, WrapsOtherFailuresKeepingTheCause) {
  FailingConnectorStorage storage;
  auto added = AddDefaultBackend(storage);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "failed to add default backend: insert connector: database or disk is full");
  // The added prefix must not hide the cause: errors::Is still finds the original sentinel inside
  // the wrapped error.
  EXPECT_TRUE(errors::Is(added.error(), FailingConnectorStorage::kDiskFull));
}

// An empty file name leaves StorageConfig as AppConfig sets it up, which is enough for the types
// that use no file.
config::AppConfig ConfigWith(std::string type, std::string file = "") {
  config::AppConfig conf;
  conf.StorageType = std::move(type);
  if (!file.empty()) conf.StorageConfig->File = std::move(file);
  return conf;
}

TEST(InitStorage, ComparesTheTypeExactly) {
  // Near misses on purpose: other capitals, a trailing space, an empty string and a longer name.
  // None may be folded or trimmed into a supported type.
  for (const std::string type : {"SQLite", "Memory", "sqlite ", "", "Postgres", "postgresql", "mysql"}) {
    auto storage = InitStorage(ConfigWith(type));
    ASSERT_FALSE(storage) << type;
    EXPECT_EQ(storage.error().Text(), "unsupported storage backend type: " + type);
  }
}

TEST(InitStorage, MemoryGivesAFreshStoreEachTime) {
  auto first = InitStorage(ConfigWith("memory"));
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->CreateClient(SampleClient("only-in-first")));
  auto second = InitStorage(ConfigWith("memory"));
  ASSERT_TRUE(second);
  EXPECT_THAT((*second)->GetClient("only-in-first"), IsErr(ErrNotFound));
}

TEST(InitStorage, SQLiteOpensTheConfiguredFile) {
  TempDir dir;
  const std::string file = (dir.Path() / "configured.db").string();
  {
    auto storage = InitStorage(ConfigWith("sqlite", file));
    ASSERT_TRUE(storage);
    ASSERT_TRUE((*storage)->CreateClient(SampleClient("kept")));
  }
  auto reopened = InitStorage(ConfigWith("sqlite", file));
  ASSERT_TRUE(reopened);
  EXPECT_THAT((*reopened)->GetClient("kept"), IsOk());
}

TEST(InitStorageDeathTest, SQLiteFailureIsFatal) {
  TempDir dir;
  const std::string file = (dir.Path() / "missing" / "store.db").string();
  // The statement runs in a child process, so neither the exit nor the redirected output touches
  // the test program. The child must end with status 1 and its standard error must match the
  // pattern.
  EXPECT_EXIT(
      {
        // The fatal entry goes to standard output; the death test reads
        // standard error.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)InitStorage(ConfigWith("sqlite", file));
      },
      ::testing::ExitedWithCode(1),
      "FATAL.*Failed to initialize sqlite backend: failed to perform migrations: creating migration table: "
      "unable to open database file: No such file or directory");
}

}  // namespace
}  // namespace services
