/*
 * Checks the client lookup through a store whose client table is filled with raw SQL, so the type
 * and bytes of a column reach the decoder as the test wrote them. The main fixture creates the
 * table, and each test then inserts a row, rebuilds the table or drops it before comparing the
 * decoded client or the error text. The log fixture opens a store of its own and looks just at the
 * captured output.
 */
#include "internal/db/client/client.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "internal/db/test_support.hpp"
#include "logger/test_fakes.hpp"

namespace internal::db::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The client table as the client-application store creates it.
constexpr std::string_view kClientTable =
    "CREATE TABLE client (id text not null primary key, secret text not null, redirect_uris blob not null, "
    "trusted_peers blob not null, public integer not null, name text not null, logo_url text not null)";

class ClientDBTest : public testing::StoreTest {
 protected:
  // The base SetUp comes first because the later calls work on the store it prepares. The
  // migrations must not create `client` themselves: kClientTable has no IF NOT EXISTS, so a second
  // creation would fail.
  void SetUp() override {
    StoreTest::SetUp();
    Migrate();
    Exec(kClientTable);
    db_ = store_->ClientStorage();
  }

  std::unique_ptr<ClientDB> db_;
};

TEST_F(ClientDBTest, ReadsTheStoredClient) {
  // The values follow the column order of kClientTable. The peers hold JSON `null` rather than SQL
  // NULL, which the NOT NULL column would refuse, and must come back as an empty list.
  Exec(
      "INSERT INTO client VALUES ('app-1', 's3cret', CAST('[\"https://a.example/cb\",\"https://b.example/cb\"]' AS "
      "BLOB), CAST('null' AS BLOB), 0, 'App One', '')");
  auto got = db_->GetClientByID(ctx_, "app-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, "app-1");
  EXPECT_EQ(got->Secret, "s3cret");
  EXPECT_THAT(got->ClientConfig::RedirectURIs, ElementsAre("https://a.example/cb", "https://b.example/cb"));
  EXPECT_THAT(got->TrustedPeers, IsEmpty());
  EXPECT_EQ(got->Name, "App One");
  EXPECT_EQ(got->AuthRequest, nullptr);
}

TEST_F(ClientDBTest, ListColumns) {
  struct Case {
    const char* name;
    const char* redirect_uris;  // SQL expression
    const char* trusted_peers;  // SQL expression
    std::vector<std::string> want_redirects;
    std::vector<std::string> want_peers;
  };
  const Case cases[] = {
      {"escaped",
       "CAST('[\"\\u003chttps://e.example\\u0026\\u003e\"]' AS BLOB)",
       "CAST('[]' AS BLOB)",
       {"<https://e.example&>"},
       {}},
      {"null", "CAST('null' AS BLOB)", "CAST(' null ' AS BLOB)", {}, {}},
      // Entered by hand (the sqlite3 shell stores a quoted literal as TEXT).
      {"text", "'[\"https://t.example\"]'", "'null'", {"https://t.example"}, {}},
      {"spaced",
       "CAST(' [ \"https://s.example\" ] ' AS BLOB)",
       "CAST('[\"p\"]' AS BLOB)",
       {"https://s.example"},
       {"p"}},
  };
  for (const Case& c : cases) {
    // Each case inserts the same primary key `app`, so the row of the previous case has to go
    // first.
    Exec("DELETE FROM client");
    Exec("INSERT INTO client VALUES ('app', 's', " + std::string(c.redirect_uris) + ", " +
         std::string(c.trusted_peers) + ", 0, 'n', '')");
    auto got = db_->GetClientByID(ctx_, "app");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->ClientConfig::RedirectURIs, c.want_redirects) << c.name;
    EXPECT_EQ(got->TrustedPeers, c.want_peers) << c.name;
  }
}

// A list the client-application store would not have written is a
// corrupted row: the lookup fails instead of reading an empty list.
TEST_F(ClientDBTest, MalformedListColumnsFailTheLookup) {
  struct Case {
    const char* name;
    const char* redirect_uris;  // SQL expression
    const char* trusted_peers;  // SQL expression
    const char* want;
  };
  // Column indexes count from 0, so redirect_uris, the third column, is index 2. "truncated peers"
  // needs a valid redirect list to get as far as index 3. A BLOB column keeps 42 as an integer, so
  // that case fails on the type, before any JSON is parsed.
  const Case cases[] = {
      {"text not json", "'https://t.example'", "CAST('[]' AS BLOB)",
       "column index 2, name \"redirect_uris\": unmarshal: invalid string list:"},
      {"not json", "CAST('https://x.example' AS BLOB)", "CAST('[]' AS BLOB)",
       "column index 2, name \"redirect_uris\": unmarshal: invalid string list:"},
      {"truncated peers", "CAST('[]' AS BLOB)", "CAST('[\"p\"' AS BLOB)",
       "column index 3, name \"trusted_peers\": unmarshal: invalid string list:"},
      {"empty blob", "CAST('' AS BLOB)", "CAST('[]' AS BLOB)",
       "column index 2, name \"redirect_uris\": unmarshal: invalid string list:"},
      {"integer", "42", "CAST('[]' AS BLOB)",
       "column index 2, name \"redirect_uris\": converting integer to JSON list is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM client");
    Exec("INSERT INTO client VALUES ('app', 's', " + std::string(c.redirect_uris) + ", " +
         std::string(c.trusted_peers) + ", 0, 'n', '')");
    auto got = db_->GetClientByID(ctx_, "app");
    ASSERT_FALSE(got);
    // The fixed start and the case's own part are matched separately, which leaves the parser's
    // closing detail free to change.
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith("invalid format for client: sql: Scan error on "));
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
}

TEST_F(ClientDBTest, UnknownClientIsErrNotFoundItself) {
  auto got = db_->GetClientByID(ctx_, "nobody");
  ASSERT_FALSE(got);
  // Compares the sentinel's address: an equal text alone would not prove that the error is
  // ErrNotFound itself.
  EXPECT_EQ(got.error().Identity(), &ErrNotFound);
  EXPECT_EQ(got.error().Text(), "not found");
}

TEST_F(ClientDBTest, NullSecretFailsToDecode) {
  // The table is rebuilt without NOT NULL constraints, since kClientTable would reject the NULL
  // secret at the insert and the decoder would never see it.
  Exec(
      "DROP TABLE client; CREATE TABLE client (id TEXT, secret TEXT, redirect_uris BLOB, trusted_peers BLOB, "
      "public INTEGER, name TEXT, logo_url TEXT); "
      "INSERT INTO client VALUES ('app', NULL, X'5b5d', X'5b5d', 0, 'n', '')");
  auto got = db_->GetClientByID(ctx_, "app");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "invalid format for client: sql: Scan error on column index 1, name \"secret\": "
            "converting NULL to string is unsupported");
}

// With the memory storage type no client table exists in the file.
TEST_F(ClientDBTest, MissingTable) {
  Exec("DROP TABLE client");
  auto got = db_->GetClientByID(ctx_, "app");
  ASSERT_FALSE(got);
  // A missing table is reported as a wrapped failure, so callers can tell it from an unknown
  // client.
  EXPECT_EQ(got.error().Text(), "invalid format for client: no such table: client");
}

class ClientDBLogTest : public logger::testing::CapturingLoggerTest {};

TEST_F(ClientDBLogTest, LogsTheLookupAtDebug) {
  // Declared before the store, so the directory is destroyed after the store that has its file
  // there.
  testing::TempDir dir;
  auto store = New(testing::ConfigFor(dir.Path() / "log.db"));
  ASSERT_TRUE(store);
  (void)(*store)->ClientStorage()->GetClientByID(context::Context::Background(), "app-7");
  const auto lines = out_->Writes();
  // Exactly one line: this store gets no client table, so the lookup fails, and that failure must
  // not be logged in addition.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\tGetting client app with ID app-7 from DB\n"));
}

}  // namespace
}  // namespace internal::db::client
