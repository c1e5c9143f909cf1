// The local SQL store's backend, authorisation-request and client tables on
// both engines: the same operations give the same answers on a SQLite file
// and on a PostgreSQL database migrated with its own migration set.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/engine_test_support.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/backend.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::db {
namespace {

using ::testing::ElementsAre;
using testing::EngineStoreTest;

// The other fields follow from the name but the ID is random, so two calls with one name give
// backends that clash on the name alone.
model::Backend MakeBackend(const std::string& name) {
  model::Backend backend;
  backend.ID = *uuid::NewRandom();
  backend.Name = name;
  backend.Config.Issuer = "https://idp.example/" + name;
  backend.Config.ClientID = "client-" + name;
  backend.Config.ClientSecret = "secret-" + name;
  backend.Config.RedirectURI = "http://localhost:5000/callback";
  return backend;
}

// Adds nothing to the base fixture, which opens and migrates the store for the engine in use; it
// gives these tests a suite name of their own.
class LocalStoreEngineTest : public EngineStoreTest {};

TEST_P(LocalStoreEngineTest, BackendsAreAddedFoundListedAndDeleted) {
  auto backends = store_->BackendStorage();
  const auto a = MakeBackend("alpha");
  // The name holds both kinds of quote, so a statement that pasted it in unescaped would break.
  const auto b = MakeBackend("o'brien \"b\"");
  ASSERT_TRUE(backends->AddBackend(ctx_, a));
  ASSERT_TRUE(backends->AddBackend(ctx_, b));
  // A failed lookup becomes a default Backend, which differs from the expected one, so the
  // comparison fails without reading an absent value.
  EXPECT_EQ(backends->GetBackendByName(ctx_, b.Name).value_or(model::Backend{}), b);
  EXPECT_EQ(backends->GetBackendByID(ctx_, a.ID).value_or(model::Backend{}), a);
  auto all = backends->GetAllBackends(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);

  auto unknown = backends->GetBackendByName(ctx_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Identity(), &backend::ErrNotFound);

  ASSERT_TRUE(backends->DeleteBackend(ctx_, a.ID));
  ASSERT_TRUE(backends->DeleteBackend(ctx_, a.ID));  // nothing there is success
  // Two were added and one deleted, so the second delete of the same ID must have left the other
  // backend in place.
  EXPECT_EQ(Count("backend"), 1);
}

TEST_P(LocalStoreEngineTest, DuplicateBackendNameIsRefusedAndNothingStored) {
  auto backends = store_->BackendStorage();
  ASSERT_TRUE(backends->AddBackend(ctx_, MakeBackend("same")));
  // The second backend has a new ID, so the refusal comes from the name and not from the primary
  // key.
  auto refused = backends->AddBackend(ctx_, MakeBackend("same"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("failed to insert in DB: ")) << refused.error().Text();
  // Works on the wrapped error and on both engines, so callers need not compare engine-specific
  // texts.
  EXPECT_TRUE(sqldb::IsUniqueViolation(refused.error()));
  EXPECT_EQ(Count("backend"), 1);
}

TEST_P(LocalStoreEngineTest, AuthRequestsRoundTrip) {
  auto requests = store_->AuthRequestStorage();
  model::AuthRequest request;
  request.ID = *uuid::NewRandom();
  request.ClientID = "app-1";
  request.BackendID = *uuid::NewRandom();
  // Markup characters in a scope, and the quotes in the redirect URI below, must come back
  // unchanged whatever escaping the stored form uses.
  request.Scopes = {"openid", "<a&b>"};
  request.RedirectURI = "https://app.example/cb?x='1'";
  request.State = "st";
  request.Nonce = "n-0";
  request.ResponseType = "code";
  // Microseconds: PostgreSQL keeps time to the microsecond.
  request.CreationDate = timestamp::Time::FromUnix(1740821412, 123456000, std::chrono::seconds(0));
  ASSERT_TRUE(requests->CreateAuthRequest(ctx_, request));

  auto got = requests->GetAuthRequestByID(ctx_, request.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ClientID, request.ClientID);
  EXPECT_EQ(got->BackendID, request.BackendID);
  EXPECT_EQ(got->Scopes, request.Scopes);
  EXPECT_EQ(got->RedirectURI, request.RedirectURI);
  EXPECT_EQ(got->State, request.State);
  EXPECT_EQ(got->Nonce, request.Nonce);
  EXPECT_EQ(got->ResponseType, request.ResponseType);
  // Compares the moment in time and not its representation, so the test does not insist on getting
  // the same UTC offset back.
  EXPECT_TRUE(got->CreationDate.SameInstant(request.CreationDate))
      << got->CreationDate.UnixSeconds() << "." << got->CreationDate.Nanos();

  // The same ID again stores nothing more.
  EXPECT_FALSE(requests->CreateAuthRequest(ctx_, request));
  // The refused insert must neither add a row nor remove the first one.
  EXPECT_EQ(Count("auth_request_2"), 1);

  auto unknown = requests->GetAuthRequestByID(ctx_, *uuid::NewRandom());
  ASSERT_FALSE(unknown);
  // Is() also finds a sentinel inside a wrapped error. The backend and client lookups promise
  // their ErrNotFound itself, so those tests compare Identity() instead.
  EXPECT_TRUE(errors::Is(unknown.error(), sqldb::ErrNoRows));
}

TEST_P(LocalStoreEngineTest, ClientsAreReadFromTheClientTable) {
  // The client table as the client-application store creates it.
  Exec(Postgres() ? "CREATE TABLE client (id text not null primary key, secret text not null, redirect_uris bytea "
                    "not null, trusted_peers bytea not null, public boolean not null, name text not null, logo_url "
                    "text not null)"
                  : "CREATE TABLE client (id text not null primary key, secret text not null, redirect_uris blob not "
                    "null, trusted_peers blob not null, public integer not null, name text not null, logo_url text "
                    "not null)");
  const sqldb::Bytes redirects = sqldb::EncodeStringList({"https://a.example/cb", "https://b.example/cb"});
  // An absent list, as opposed to an empty one; the lookup must still give an empty TrustedPeers.
  const sqldb::Bytes peers = sqldb::EncodeNullableStringList(std::nullopt);
  // One statement serves both engines: the $n placeholders are accepted by each, and the bound
  // false goes into a boolean column on PostgreSQL and an integer column on SQLite.
  ASSERT_TRUE(raw_->Exec(ctx_, "INSERT INTO client VALUES ($1, $2, $3, $4, $5, $6, $7)", "app-1", "s3cret", redirects,
                         peers, false, "App One", ""));
  auto clients = store_->ClientStorage();
  auto got = clients->GetClientByID(ctx_, "app-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Secret, "s3cret");
  EXPECT_THAT(got->ClientConfig::RedirectURIs, ElementsAre("https://a.example/cb", "https://b.example/cb"));
  EXPECT_TRUE(got->TrustedPeers.empty());
  auto unknown = clients->GetClientByID(ctx_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Identity(), &client::ErrNotFound);
}

TEST_P(LocalStoreEngineTest, MissingTablesNameTheTable) {
  Exec("DROP TABLE backend");
  auto all = store_->BackendStorage()->GetAllBackends(ctx_);
  ASSERT_FALSE(all);
  // GetAllBackends passes the database's text on without a prefix, so the whole text is compared
  // and the expected value depends on the engine.
  EXPECT_EQ(all.error().Text(), NoSuchTable("backend"));
}

TEST_P(LocalStoreEngineTest, PingAnswers) { EXPECT_TRUE(store_->Ping(ctx_)); }

// Without an instantiation the TEST_P bodies above would have no engine to run on. Each one runs
// once per engine, under names such as Engines/LocalStoreEngineTest.PingAnswers/SQLite.
HBG_INSTANTIATE_ON_BOTH_ENGINES(LocalStoreEngineTest);

}  // namespace
}  // namespace internal::db
