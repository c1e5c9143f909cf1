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

class LocalStoreCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hbg-crosscheck-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    conf_.StorageType = "sqlite";
    conf_.StorageConfig->File = (dir_ / "shared.db").string();
    auto store = OpenSQLiteStorage(conf_.StorageConfig->File);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
    auto local = internal::db::New(conf_);
    ASSERT_TRUE(local) << local.error().Text();
    local_ = *local;
  }
  void TearDown() override {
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
  written.RedirectURIs = {"https://app.example/cb?a=1&b=<2>", "http://localhost:8080/callback"};
  written.Name = "Cross-checked";
  ASSERT_TRUE(store_->CreateClient(written));

  auto read = local_->ClientStorage()->GetClientByID(context::Context::Background(), written.ID);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->ID, written.ID);
  EXPECT_EQ(read->Secret, "s3cr3t");
  EXPECT_EQ(read->ClientConfig::RedirectURIs, written.RedirectURIs);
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

TEST_F(LocalStoreCrossCheck, TextListColumnFailsHereButNotThere) {
  auto raw = sqldb::DB::Open(conf_.StorageConfig->File);
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->Exec(context::Context::Background(),
                           "insert into client values ('text-row', 's', '[\"https://a\"]', x'6e756c6c', 0, 'n', '')"));

  auto here = store_->GetClient("text-row");
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().Text(),
            "get client: sql: Scan error on column index 2, name \"redirect_uris\": converting text to JSON list is "
            "unsupported");

  auto there = local_->ClientStorage()->GetClientByID(context::Context::Background(), "text-row");
  ASSERT_TRUE(there) << there.error().Text();
  EXPECT_EQ(there->ClientConfig::RedirectURIs, std::vector<std::string>{"https://a"});
}

TEST_F(LocalStoreCrossCheck, NotFoundValuesAreTheirOwn) {
  auto here = store_->GetClient("missing");
  auto there = local_->ClientStorage()->GetClientByID(context::Context::Background(), "missing");
  ASSERT_FALSE(here);
  ASSERT_FALSE(there);
  EXPECT_EQ(here.error().Text(), there.error().Text());
  EXPECT_TRUE(errors::Is(here.error(), ErrNotFound));
  EXPECT_FALSE(errors::Is(here.error(), internal::db::client::ErrNotFound));
  EXPECT_TRUE(errors::Is(there.error(), internal::db::client::ErrNotFound));
  EXPECT_FALSE(errors::Is(there.error(), ErrNotFound));
}

}  // namespace
}  // namespace services
