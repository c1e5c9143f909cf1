// The `client` table is written by the client-application store and read by
// the local SQL store: both sides must agree on the file format.

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/db/base.hpp"
#include "internal/db/client/client.hpp"
#include "services/storage.hpp"
#include "sqldb/sqldb.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh SQLite file with both stores open on it at once: store_ is the writing
// side, local_ the reading side. A test writes through one and reads through the other, so what it
// compares has passed through the file.
class LocalStoreCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("hbg-crosscheck-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    conf_.StorageType = "sqlite";
    conf_.StorageConfig->File = (dir_ / "shared.db").string();
    // This store is opened first because opening it creates the client table that the other side
    // reads. A failed ASSERT here ends SetUp and the test body is skipped, but TearDown still
    // runs, which is fine as resetting an empty pointer does nothing.
    auto store = OpenSQLiteStorage(conf_.StorageConfig->File);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
    auto local = internal::db::New(conf_);
    ASSERT_TRUE(local) << local.error().Text();
    local_ = *local;
  }
  void TearDown() override {
    // Both stores let go of the file before its directory is deleted. The error_code overload of
    // remove_all keeps a failed cleanup from throwing.
    store_.reset();
    local_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  config::AppConfig conf_;
  StoragePtr store_;
  std::shared_ptr<internal::db::Storage> local_;
};

TEST_F(LocalStoreCrossCheck, ReadsAClientWrittenByTheStore) {
  ClientRecord written;
  written.ID = "3f2c0e7e-app";
  written.Secret = "s3cr3t";
  // The characters &, < and > are ones that some JSON encoders escape, so the URIs must come back
  // unchanged after encoding and decoding.
  written.RedirectURIs = {"https://app.example/cb?a=1&b=<2>", "http://localhost:8080/callback"};
  written.Name = "Cross-checked";
  ASSERT_TRUE(store_->CreateClient(written));

  auto read = local_->ClientStorage()->GetClientByID(context::Context::Background(), written.ID);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->ID, written.ID);
  EXPECT_EQ(read->Secret, "s3cr3t");
  EXPECT_EQ(read->ClientConfig::RedirectURIs, written.RedirectURIs);
  // TrustedPeers was left unset, so the column holds JSON `null`; the reader must turn that into
  // an empty list, not an error.
  EXPECT_TRUE(read->TrustedPeers.empty());
  EXPECT_EQ(read->Name, "Cross-checked");
  EXPECT_EQ(read->AuthRequest, nullptr);
}

TEST_F(LocalStoreCrossCheck, TrustedPeersWrittenAreRead) {
  ClientRecord written;
  written.ID = "peers";
  written.TrustedPeers = std::vector<std::string>{"a", "b"};
  ASSERT_TRUE(store_->CreateClient(written));
  auto read = local_->ClientStorage()->GetClientByID(context::Context::Background(), "peers");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->TrustedPeers, (std::vector<std::string>{"a", "b"}));
}

// Both readers of the client table decode it with one codec: a row this
// store would not have written fails both lookups with the same column
// error, each under its own context.
TEST_F(LocalStoreCrossCheck, MalformedRowsFailBothReadersAlike) {
  struct Case {
    const char* name;
    const char* values;  // SQL expressions for the seven columns
    const char* cause;   // the column's scan error, as both report it
  };
  const Case cases[] = {
      {"text redirect uris not json", R"('bad', 's', 'https://a', x'6e756c6c', 0, 'n', '')",
       R"(sql: Scan error on column index 2, name "redirect_uris": unmarshal: invalid string list: )"},
      {"redirect uris not json", "'bad', 's', CAST('https://a' AS BLOB), x'6e756c6c', 0, 'n', ''",
       R"(sql: Scan error on column index 2, name "redirect_uris": unmarshal: invalid string list: )"},
      {"redirect uris of numbers", "'bad', 's', x'5b315d', x'6e756c6c', 0, 'n', ''",
       R"(sql: Scan error on column index 2, name "redirect_uris": unmarshal: invalid string list: )"},
      {"empty redirect uris", "'bad', 's', x'', x'6e756c6c', 0, 'n', ''",
       R"(sql: Scan error on column index 2, name "redirect_uris": unmarshal: invalid string list: )"},
      {"text trusted peers of numbers", "'bad', 's', x'5b5d', '[1]', 0, 'n', ''",
       R"(sql: Scan error on column index 3, name "trusted_peers": unmarshal: invalid string list: )"},
      {"trusted peers object", "'bad', 's', x'5b5d', x'7b7d', 0, 'n', ''",
       R"(sql: Scan error on column index 3, name "trusted_peers": unmarshal: invalid string list: )"},
      {"integer trusted peers", "'bad', 's', x'5b5d', 7, 0, 'n', ''",
       R"(sql: Scan error on column index 3, name "trusted_peers": converting integer to JSON list is unsupported)"},
  };
  auto raw = sqldb::DB::Open(conf_.StorageConfig->File);
  ASSERT_TRUE(raw);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*raw)->Exec(context::Context::Background(), "delete from client"));
    ASSERT_TRUE(
        (*raw)->Exec(context::Context::Background(), std::string("insert into client values (") + c.values + ")"));

    auto here = store_->GetClient("bad");
    ASSERT_FALSE(here);
    auto there = local_->ClientStorage()->GetClientByID(context::Context::Background(), "bad");
    ASSERT_FALSE(there);
    ASSERT_TRUE(here.error().Text().starts_with("get client: ")) << here.error().Text();
    ASSERT_TRUE(there.error().Text().starts_with("invalid format for client: ")) << there.error().Text();
    const std::string here_cause = here.error().Text().substr(std::string_view("get client: ").size());
    const std::string there_cause = there.error().Text().substr(std::string_view("invalid format for client: ").size());
    EXPECT_EQ(here_cause, there_cause);
    EXPECT_TRUE(here_cause.starts_with(c.cause)) << here_cause;
  }
}

TEST_F(LocalStoreCrossCheck, NotFoundValuesAreTheirOwn) {
  auto here = store_->GetClient("missing");
  auto there = local_->ClientStorage()->GetClientByID(context::Context::Background(), "missing");
  ASSERT_FALSE(here);
  ASSERT_FALSE(there);
  // The two errors read the same but are distinct sentinels. errors::Is tells them apart, so code
  // that handles a missing client must test for the ErrNotFound of the store it called; the other
  // one does not match.
  EXPECT_EQ(here.error().Text(), there.error().Text());
  EXPECT_TRUE(errors::Is(here.error(), ErrNotFound));
  EXPECT_FALSE(errors::Is(here.error(), internal::db::client::ErrNotFound));
  EXPECT_TRUE(errors::Is(there.error(), internal::db::client::ErrNotFound));
  EXPECT_FALSE(errors::Is(there.error(), ErrNotFound));
}

}  // namespace
}  // namespace services
