/*
 * Checks the storage of authorisation requests against a real SQLite database, from both sides.
 * Tests write through CreateAuthRequest and inspect the stored text with SQL, or insert raw rows
 * and read them through GetAuthRequestByID, so a matching mistake in encoding and decoding cannot
 * cancel itself out. The main fixture migrates the database before it takes the storage object,
 * and the cases share one fixed request ID, which means a loop has to empty the table before
 * inserting again. Error texts are compared in full, including the prefix that names the failed
 * step.
 */
#include "internal/db/authrequest/authrequest.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "internal/db/test_support.hpp"
#include "internal/model/authrequest.hpp"
#include "logger/test_fakes.hpp"
#include "sqldb/sqldb.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::db::authrequest {
namespace {

using ::testing::HasSubstr;

// Fixed IDs let tests compare stored columns, log lines and error texts with literals.
const uuid::UUID kRequestID = *uuid::Parse("0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d");
const uuid::UUID kBackendID = *uuid::Parse("5d4c3b2a-1908-4766-9544-332211009988");

// Fills exactly the fields that the table keeps, so a test can use a second call as the expected
// value after a round trip.
model::AuthRequest SampleRequest() {
  model::AuthRequest request;
  request.ID = kRequestID;
  request.ClientID = "app-1";
  request.BackendID = kBackendID;
  request.Scopes = {"openid", "profile"};
  request.RedirectURI = "https://app.example/cb";
  request.State = "st";
  request.Nonce = "n-0";
  request.ResponseType = "code";
  // Nanoseconds and a non-UTC offset must both survive the round trip.
  request.CreationDate =
      timestamp::Time::FromUnix(1740821412, 123456789, std::chrono::hours(5) + std::chrono::minutes(30));
  return request;
}

// Hands each test a migrated store and its request storage, plus a way to insert rows that
// CreateAuthRequest would never write.
class AuthRequestDBTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Migrate();
    db_ = store_->AuthRequestStorage();
  }

  // Inserts a row with raw SQL values (each an SQL expression).
  void InsertRaw(std::string_view id, std::string_view backend_id, std::string_view scopes,
                 std::string_view creation_time) {
    // The insert names no columns, so the values must follow the table's own column order.
    // Arguments are pasted in as SQL: a text has to bring its own quotes, and a blob its CAST.
    Exec("INSERT INTO auth_request_2 VALUES (" + std::string(id) + ", 'app', " + std::string(backend_id) + ", " +
         std::string(scopes) + ", 'r', 's', 'n', 'code', " + std::string(creation_time) + ")");
  }

  std::unique_ptr<AuthRequestDB> db_;
};

TEST_F(AuthRequestDBTest, RoundTripKeepsEveryStoredField) {
  // The four fields set below have no column. They are given values here so that finding them
  // empty after the read proves they were dropped, not merely never set.
  model::AuthRequest request = SampleRequest();
  request.AuthTime = timestamp::Time::Now();
  request.CodeChallenge = "challenge";
  request.CodeChallengeMethod = "S256";
  request.UserID = kBackendID;
  ASSERT_TRUE(db_->CreateAuthRequest(ctx_, request));

  auto got = db_->GetAuthRequestByID(ctx_, kRequestID);
  ASSERT_TRUE(got) << got.error().Text();
  const model::AuthRequest want = SampleRequest();
  EXPECT_EQ(got->ID, want.ID);
  EXPECT_EQ(got->ClientID, want.ClientID);
  EXPECT_EQ(got->BackendID, want.BackendID);
  EXPECT_EQ(got->Scopes, want.Scopes);
  EXPECT_EQ(got->RedirectURI, want.RedirectURI);
  EXPECT_EQ(got->State, want.State);
  EXPECT_EQ(got->Nonce, want.Nonce);
  EXPECT_EQ(got->ResponseType, want.ResponseType);
  EXPECT_EQ(got->CreationDate, want.CreationDate);  // instant and offset
  EXPECT_TRUE(got->AuthTime.IsZero());
  EXPECT_EQ(got->CodeChallenge, "");
  EXPECT_EQ(got->CodeChallengeMethod, "");
  EXPECT_TRUE(got->UserID.IsNil());
  // Backend and done are not columns either; reading a request does not load its backend record.
  EXPECT_EQ(got->Backend, nullptr);
  EXPECT_FALSE(got->done);
}

TEST_F(AuthRequestDBTest, WritesTheFileEncodings) {
  model::AuthRequest request = SampleRequest();
  request.Scopes = {"<a&b>", "line\u2028sep"};
  ASSERT_TRUE(db_->CreateAuthRequest(ctx_, request));
  EXPECT_EQ(QueryText("SELECT typeof(id) || ' ' || id FROM auth_request_2"),
            "text 0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(QueryText("SELECT typeof(backend_id) || ' ' || backend_id FROM auth_request_2"),
            "text 5d4c3b2a-1908-4766-9544-332211009988");
  EXPECT_EQ(QueryText("SELECT typeof(scopes) || ' ' || CAST(scopes AS TEXT) FROM auth_request_2"),
            R"(blob ["\u003ca\u0026b\u003e","line\u2028sep"])");
  // The time is stored as local text with its offset: 1740821412 is 09:30:12 UTC, and five and a
  // half hours more give 15:00:12, followed by all nine digits of the nanoseconds.
  EXPECT_EQ(QueryText("SELECT typeof(creation_time) || ' ' || creation_time FROM auth_request_2"),
            "text 2025-03-01 15:00:12.123456789+05:30");
}

// An empty list is written as [], not as SQL NULL or JSON null, but the reader takes JSON null for
// an empty list as well.
TEST_F(AuthRequestDBTest, EmptyAndNullScopesReadBackEmpty) {
  model::AuthRequest request = SampleRequest();
  request.Scopes.clear();
  ASSERT_TRUE(db_->CreateAuthRequest(ctx_, request));
  EXPECT_EQ(QueryText("SELECT typeof(scopes) || ' ' || CAST(scopes AS TEXT) FROM auth_request_2"), "blob []");
  auto got = db_->GetAuthRequestByID(ctx_, kRequestID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Scopes.empty());

  // The cast keeps the value a blob, the type CreateAuthRequest writes. No WHERE is needed, as the
  // table holds a single row.
  Exec("UPDATE auth_request_2 SET scopes = CAST('null' AS BLOB)");
  got = db_->GetAuthRequestByID(ctx_, kRequestID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Scopes.empty());
}

// The reader takes more forms than the writer produces: T or a space between date and time, Z or a
// numeric offset, a fraction of any shown length, or a date alone, which means midnight UTC. Text
// that is no time at all reads as the zero time and is not an error.
TEST_F(AuthRequestDBTest, CreationTimeTexts) {
  struct Case {
    const char* stored;
    timestamp::Time want;
  };
  const Case cases[] = {
      {"2025-03-01T09:30:12Z", timestamp::Time::FromUnix(1740821412)},
      {"2025-03-01 09:30:12.25+00:00", timestamp::Time::FromUnix(1740821412, 250000000)},
      {"2025-03-01 10:30:12-01:00", timestamp::Time::FromUnix(1740821412 + 2 * 3600, 0, -std::chrono::hours(1))},
      {"2025-03-01", timestamp::Time::FromUnix(1740787200)},
      {"not a time", timestamp::Time()},
  };
  for (const Case& c : cases) {
    // Each case reuses the same ID, so a row left from the previous one would break the primary
    // key.
    Exec("DELETE FROM auth_request_2");
    InsertRaw("'" + kRequestID.String() + "'", "'" + kBackendID.String() + "'", "CAST('[]' AS BLOB)",
              "'" + std::string(c.stored) + "'");
    auto got = db_->GetAuthRequestByID(ctx_, kRequestID);
    ASSERT_TRUE(got) << c.stored << ": " << got.error().Text();
    EXPECT_EQ(got->CreationDate, c.want) << c.stored << " read as " << got->CreationDate.Format();
  }
}

// The cases fail at two different steps: a bad backend ID stops the row scan, while bad scopes
// pass the scan as plain bytes and are rejected only when the list is decoded. The error prefix
// shows which step it was.
TEST_F(AuthRequestDBTest, DecodingFailures) {
  struct Case {
    const char* name;
    // Null stands for the valid request ID, so that the lookup finds the row.
    const char* id;
    const char* backend_id;
    const char* scopes;
    const char* want;
  };
  const std::string id = "'" + kRequestID.String() + "'";
  // The scopes cases use an empty backend ID, which scans without error; otherwise the scan would
  // fail first and hide the scopes error. Offsets count from the start of the JSON: in [1] the
  // digit stands at offset 1.
  const Case cases[] = {
      {"backend id not a UUID", nullptr, "'abc'", "CAST('[]' AS BLOB)",
       "failed to get auth request from DB: sql: Scan error on column index 2, name \"backend_id\": "
       "Scan: invalid UUID length: 3"},
      {"scopes not a list", nullptr, "''", "CAST('{\"a\":1}' AS BLOB)",
       "invalid format for scopes: invalid string list: expected '[' or null at offset 0"},
      {"scopes a list of numbers", nullptr, "''", "CAST('[1]' AS BLOB)",
       "invalid format for scopes: invalid string list: expected string at offset 1"},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM auth_request_2");
    InsertRaw(c.id ? c.id : id, c.backend_id, c.scopes, "'2025-03-01 09:30:12+00:00'");
    auto got = db_->GetAuthRequestByID(ctx_, kRequestID);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST_F(AuthRequestDBTest, UnknownIDIsNoRows) {
  auto got = db_->GetAuthRequestByID(ctx_, kRequestID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to get auth request from DB: sql: no rows in result set");
  // Wrapping adds text but keeps the cause, so callers can tell a missing row from other failures
  // without comparing messages.
  EXPECT_TRUE(errors::Is(got.error(), sqldb::ErrNoRows));
}

TEST_F(AuthRequestDBTest, DuplicateIDStoresNothingMore) {
  ASSERT_TRUE(db_->CreateAuthRequest(ctx_, SampleRequest()));
  model::AuthRequest again = SampleRequest();
  again.ClientID = "other";
  auto created = db_->CreateAuthRequest(ctx_, again);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to insert in DB: UNIQUE constraint failed: auth_request_2.id");
  // SQLite words a primary key violation as a UNIQUE failure; the extended code is what tells the
  // two apart.
  EXPECT_EQ(sqldb::ExtendedCode(created.error()), sqldb::kConstraintPrimaryKey);
  EXPECT_EQ(Count("auth_request_2"), 1);
  EXPECT_EQ(QueryText("SELECT client_id FROM auth_request_2"), "app-1");
  // The failed write's transaction is over: the next write goes through.
  model::AuthRequest next = SampleRequest();
  next.ID = *uuid::NewRandom();
  EXPECT_TRUE(db_->CreateAuthRequest(ctx_, next));
  EXPECT_EQ(Count("auth_request_2"), 2);
}

// The context is cancelled before the call, so the write fails at the start of its transaction and
// never reaches the insert. The read reports the same cause.
TEST_F(AuthRequestDBTest, CancelledContextStoresNothing) {
  auto [ctx, cancel] = context::WithCancel(ctx_);
  cancel();
  auto created = db_->CreateAuthRequest(ctx, SampleRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to start transaction: context canceled");
  EXPECT_TRUE(errors::Is(created.error(), context::ErrCanceled));
  auto got = db_->GetAuthRequestByID(ctx, kRequestID);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled));
  EXPECT_EQ(Count("auth_request_2"), 0);
}

// With the table gone, the read fails through the row scan and the write at its insert; the
// transaction itself had already started, as the prefix shows.
TEST_F(AuthRequestDBTest, MissingTable) {
  Exec("DROP TABLE auth_request_2");
  auto got = db_->GetAuthRequestByID(ctx_, kRequestID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to get auth request from DB: no such table: auth_request_2");
  auto created = db_->CreateAuthRequest(ctx_, SampleRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to insert in DB: no such table: auth_request_2");
}

// Only the declared types date, datetime and timestamp decode into a time;
// a schema declaring creation_time TEXT makes every read fail on column 8.
TEST_F(AuthRequestDBTest, CreationTimeDeclaredTextFailsToDecode) {
  Exec("DROP TABLE auth_request_2");
  Exec(
      "CREATE TABLE auth_request_2 (id TEXT, client_id TEXT, backend_id TEXT, scopes BLOB, redirect_uri TEXT, "
      "state TEXT, nonce TEXT, response_type TEXT, creation_time TEXT)");
  // Writing still succeeds, because the declared column type matters only when the value is read
  // back.
  ASSERT_TRUE(db_->CreateAuthRequest(ctx_, SampleRequest()));
  auto got = db_->GetAuthRequestByID(ctx_, kRequestID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "failed to get auth request from DB: sql: Scan error on column index 8, name \"creation_time\": "
            "converting text to timestamp is unsupported");
}

// A separate fixture, since these tests need the capturing logger as their base class; the test
// therefore opens and migrates a store by itself.
class AuthRequestDBLogTest : public logger::testing::CapturingLoggerTest {};

TEST_F(AuthRequestDBLogTest, LogsEachOperationAtDebug) {
  // Declared first so that it is destroyed last, after the storage object and the store that use
  // the file in it.
  testing::TempDir dir;
  auto store = New(testing::ConfigFor(dir.Path() / "log.db"));
  ASSERT_TRUE(store);
  testing::ApplyMigrations(*(*store)->DB());
  const auto ctx = context::Context::Background();
  auto db = (*store)->AuthRequestStorage();
  ASSERT_TRUE(db->CreateAuthRequest(ctx, SampleRequest()));
  ASSERT_TRUE(db->GetAuthRequestByID(ctx, kRequestID));
  const auto lines = out_->Writes();
  // Exactly two lines: one for each operation, and none from opening or migrating the store.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("DEBUG"));
  // The leading tab and closing newline tie the match to the whole message field, so extra text on
  // either side would fail.
  EXPECT_THAT(lines[0], HasSubstr("\tCreating a new auth request between client app app-1 and backend "
                                  "5d4c3b2a-1908-4766-9544-332211009988\n"));
  EXPECT_THAT(lines[1], HasSubstr("\tGetting auth request with id 0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d\n"));
}

}  // namespace
}  // namespace internal::db::authrequest
