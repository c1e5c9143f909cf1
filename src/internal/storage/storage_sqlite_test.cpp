// The storage adapter over the real local SQL store on a temporary SQLite
// file: the migration set applied, a client table laid out as the
// client-application store creates it, and client rows written the way that
// store writes them.

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/client.hpp"
#include "internal/storage/sqlite_fixture.hpp"
#include "internal/storage/storage.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {
namespace {

using ::testing::ElementsAre;
using testing::kAuthorizeURL;
using testing::kClientID;
using ::testing::StartsWith;

// Runs the adapter against a fresh database for each test, so row counts start from zero.
class StorageSQLiteTest : public testing::SQLiteStoreTest {
 protected:
  void SetUp() override {
    SQLiteStoreTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // adapter would be built on a store that may not have been opened.
    if (HasFatalFailure()) return;
    storage_ = std::make_unique<Storage>(local_, TakeBackends());
  }
  void TearDown() override {
    // The adapter shares ownership of the store, so it goes first; otherwise the store would
    // outlive the base's local_.reset() and still be there when the directory is removed.
    storage_.reset();
    SQLiteStoreTest::TearDown();
  }

  std::unique_ptr<Storage> storage_;
};

TEST_F(StorageSQLiteTest, AuthorisationRoundTrip) {
  // First lookup: by the client application's own identifier.
  auto app = storage_->GetClientByClientID(ctx_, kClientID);
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_THAT((*app)->RedirectURIs(), ElementsAre("https://app.example/cb?a=1&b=2"));
  // No request is attached after a lookup by the application's own identifier, so the login URL is
  // empty but not an error.
  EXPECT_EQ(*(*app)->LoginURL(""), "");

  auto created = storage_->CreateAuthRequest(WithBackend("upstream"), Parsed(), "");
  ASSERT_TRUE(created) << created.error().Text();
  // Counted through raw_, a separate handle, which shows that the row reached the file.
  ASSERT_EQ(Count("auth_request_2"), 1);
  std::string client_id;
  std::string backend_id;
  ASSERT_TRUE(raw_->QueryRow(ctx_, "SELECT client_id, backend_id FROM auth_request_2").Scan(client_id, backend_id));
  EXPECT_EQ(client_id, kClientID);
  EXPECT_EQ(backend_id, backend_.ID.String());

  // Second lookup: through the request's own identifier.
  auto attached = storage_->GetClientByClientID(ctx_, (*created)->GetClientID());
  ASSERT_TRUE(attached) << attached.error().Text();
  // The cast to a reference throws if the adapter returns another type, which fails the test.
  const auto& client = dynamic_cast<const model::Client&>(**attached);
  EXPECT_EQ(client.GetID(), kClientID);
  ASSERT_NE(client.AuthRequest, nullptr);
  EXPECT_EQ(client.AuthRequest->ID.String(), (*created)->GetID());
  EXPECT_EQ(client.AuthRequest->State, "client-state");
  auto login = client.LoginURL((*created)->GetID());
  ASSERT_TRUE(login);
  // Only the prefix is compared, up to "state=", so the state value itself is left open. The
  // backend's redirect URI appears percent-encoded: "://" becomes "%3A%2F%2F".
  EXPECT_THAT(*login, StartsWith(std::string(kAuthorizeURL) +
                                 "?client_id=hbg&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fcallback"
                                 "&response_type=code&state="));
}

TEST_F(StorageSQLiteTest, UnknownBackendStoresNothing) {
  auto created = storage_->CreateAuthRequest(WithBackend("nobody"), Parsed(), "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to get backend: backend not found");
  // The backend is looked up before the save, so a failed lookup leaves no row behind.
  EXPECT_EQ(Count("auth_request_2"), 0);
}

TEST_F(StorageSQLiteTest, BackendAddedAfterStartUpIsNotInitialised) {
  client::Backend late = backend_;
  late.ID = *uuid::NewRandom();
  late.Name = "late";
  // Added after SetUp built the adapter: the store knows "late", but the adapter's client set
  // holds just "upstream". Creating the request therefore succeeds, and the failure comes when the
  // client is looked up through it.
  ASSERT_TRUE(storage_->LocalStorage()->BackendStorage()->AddBackend(ctx_, late));
  auto created = storage_->CreateAuthRequest(WithBackend("late"), Parsed(), "");
  ASSERT_TRUE(created) << created.error().Text();
  auto attached = storage_->GetClientByClientID(ctx_, (*created)->GetClientID());
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().Text(), "no initialized backend for ID " + late.ID.String());
}

TEST_F(StorageSQLiteTest, UnknownClientIdentifier) {
  auto found = storage_->GetClientByClientID(ctx_, "unknown-app");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "failed to get client unknown-app from local storage: not found");
}

}  // namespace
}  // namespace internal::storage
