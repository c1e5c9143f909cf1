/*
 * Runs the SQL backend store against a real SQLite database and pins down both what it stores and
 * the exact error texts it answers. The fixture migrates a store and takes one handle from it.
 * Tests then write and read through that handle, and go round it with raw SQL where they need a
 * state the handle cannot produce. The logging test builds a store of its own, because its fixture
 * captures the logger instead of preparing a database.
 */
#include "internal/db/backend/backend.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "internal/db/test_support.hpp"
#include "internal/model/backend.hpp"
#include "logger/test_fakes.hpp"
#include "sqldb/sqldb.hpp"
#include "uuid/uuid.hpp"

namespace internal::db::backend {
namespace {

using ::internal::model::Backend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Derives the issuer, client ID and secret from the name, so "alpha" gets the client ID
// "client-alpha" and a column mix-up shows in a comparison. The ID is random, so two calls with
// the same name give backends that differ in ID and compare unequal.
Backend MakeBackend(std::string name) {
  Backend backend;
  backend.ID = *uuid::NewRandom();
  backend.Name = std::move(name);
  backend.Config.Issuer = "https://idp.example/" + backend.Name;
  backend.Config.ClientID = "client-" + backend.Name;
  backend.Config.ClientSecret = "secret-" + backend.Name;
  backend.Config.RedirectURI = "http://localhost:5000/callback";
  return backend;
}

class BackendDBTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: the migration and the handle both work on the store it
    // prepares.
    StoreTest::SetUp();
    Migrate();
    db_ = store_->BackendStorage();
  }

  // A backend table without the migration set's constraints, for rows the
  // store itself would never write.
  void LooseTable() {
    // Keeps the column names and their order, since the store selects by name and the tests insert
    // by position. Rows already in the table are lost, so call this before adding any.
    Exec(
        "DROP TABLE backend; CREATE TABLE backend (id TEXT, name TEXT, oidc_issuer TEXT, oidc_client_id TEXT, "
        "oidc_client_secret TEXT, oidc_redirect_uri TEXT)");
  }

  // Shares the database handle of the fixture's store, so rows written with raw SQL are visible
  // through it.
  std::unique_ptr<BackendDB> db_;
};

TEST_F(BackendDBTest, AddedBackendIsFoundByNameIDAndListing) {
  const Backend a = MakeBackend("alpha");
  const Backend b = MakeBackend("beta");
  ASSERT_TRUE(db_->AddBackend(ctx_, a));
  ASSERT_TRUE(db_->AddBackend(ctx_, b));

  auto by_name = db_->GetBackendByName(ctx_, "beta");
  ASSERT_TRUE(by_name) << by_name.error().Text();
  EXPECT_EQ(*by_name, b);
  auto by_id = db_->GetBackendByID(ctx_, a.ID);
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ(*by_id, a);
  auto all = db_->GetAllBackends(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  // The listing query has no ORDER BY, so the order of two rows is not part of the contract.
  EXPECT_THAT(*all, ::testing::UnorderedElementsAre(a, b));

  // The ID must be stored as text in its usual string form. SQLite never treats a blob as equal to
  // text, so a change of binding would stop lookups from matching existing rows.
  EXPECT_EQ(QueryText("SELECT typeof(id) || ' ' || id FROM backend WHERE name = 'alpha'"), "text " + a.ID.String());
}

// An empty string must be stored as text and not as NULL, for which typeof would answer "null".
// The three columns together then read "texttexttext".
TEST_F(BackendDBTest, EmptyTextsStayEmptyText) {
  Backend blank;
  blank.ID = *uuid::NewRandom();
  ASSERT_TRUE(db_->AddBackend(ctx_, blank));
  EXPECT_EQ(QueryText("SELECT typeof(name) || typeof(oidc_issuer) || typeof(oidc_client_secret) FROM backend"),
            "texttexttext");
  // The empty name is an ordinary key here; had it been stored as NULL, the comparison with =
  // would match nothing.
  auto got = db_->GetBackendByName(ctx_, "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, blank);
}

TEST_F(BackendDBTest, UnknownBackendIsErrNotFoundItself) {
  ASSERT_TRUE(db_->AddBackend(ctx_, MakeBackend("alpha")));
  auto by_id = db_->GetBackendByID(ctx_, *uuid::NewRandom());
  ASSERT_FALSE(by_id);
  // Compares addresses, so an error that merely carries the same text, or wraps the sentinel, does
  // not pass.
  EXPECT_EQ(by_id.error().Identity(), &ErrNotFound);
  EXPECT_EQ(by_id.error().Text(), "backend not found");
  // A row named "alpha" exists, so this miss also shows that names are matched with regard to
  // case.
  auto by_name = db_->GetBackendByName(ctx_, "ALPHA");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Identity(), &ErrNotFound);
}

TEST_F(BackendDBTest, DeleteRemovesOnlyThatRowAndUnknownSucceeds) {
  const Backend a = MakeBackend("alpha");
  const Backend b = MakeBackend("beta");
  ASSERT_TRUE(db_->AddBackend(ctx_, a));
  ASSERT_TRUE(db_->AddBackend(ctx_, b));
  // A random ID matches no row, yet the call succeeds and the count stays at 2, because the store
  // does not look at the number of rows affected.
  ASSERT_TRUE(db_->DeleteBackend(ctx_, *uuid::NewRandom()));
  EXPECT_EQ(Count("backend"), 2);
  ASSERT_TRUE(db_->DeleteBackend(ctx_, a.ID));
  auto all = db_->GetAllBackends(ctx_);
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre(b));
}

TEST_F(BackendDBTest, ListingOfEmptyTableIsEmpty) {
  auto all = db_->GetAllBackends(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_TRUE(all->empty());
}

// The same cause surfaces differently by operation. The listing passes the query error on as it
// is. The single-row lookups only see it when scanning, where anything but a missing row is
// wrapped as a format error. The writes get past the start of the transaction and fail on their
// statement.
TEST_F(BackendDBTest, MissingTable) {
  Exec("DROP TABLE backend");
  auto all = db_->GetAllBackends(ctx_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "no such table: backend");
  auto by_name = db_->GetBackendByName(ctx_, "alpha");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Text(), "invalid format for backend: no such table: backend");
  auto by_id = db_->GetBackendByID(ctx_, *uuid::NewRandom());
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().Text(), "invalid format for backend: no such table: backend");
  auto added = db_->AddBackend(ctx_, MakeBackend("alpha"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "failed to insert in DB: no such table: backend");
  auto deleted = db_->DeleteBackend(ctx_, *uuid::NewRandom());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(), "failed to run query: no such table: backend");
}

TEST_F(BackendDBTest, DuplicateNameIsRefusedAndNothingStored) {
  const Backend first = MakeBackend("alpha");
  ASSERT_TRUE(db_->AddBackend(ctx_, first));
  // Has a fresh ID and, below, another issuer, so only the name collides, and the final listing
  // can tell which of the two was kept.
  Backend second = MakeBackend("alpha");
  second.Config.Issuer = "https://other.example";
  auto added = db_->AddBackend(ctx_, second);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "failed to insert in DB: UNIQUE constraint failed: backend.name");
  // The SQLite code stays reachable through the wrapping text, so callers can recognise a
  // duplicate without parsing the message.
  EXPECT_EQ(sqldb::ExtendedCode(added.error()), sqldb::kConstraintUnique);
  auto all = db_->GetAllBackends(ctx_);
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre(first));
  // The refused write left no transaction or lock behind.
  EXPECT_TRUE(db_->AddBackend(ctx_, MakeBackend("beta")));
}

// Two rows match and the lookup reads just one. SQLite scans this table without an index in
// insertion order, so the first one added is answered. The two differ only in their random IDs,
// which is enough for the comparison to notice a swap.
TEST_F(BackendDBTest, SameNameTwiceWithoutUniqueIndexAnswersTheFirstRow) {
  LooseTable();
  const Backend first = MakeBackend("alpha");
  Backend second = MakeBackend("alpha");
  ASSERT_TRUE(db_->AddBackend(ctx_, first));
  ASSERT_TRUE(db_->AddBackend(ctx_, second));
  auto got = db_->GetBackendByName(ctx_, "alpha");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, first);
}

TEST_F(BackendDBTest, UndecodableRows) {
  struct Case {
    const char* name;
    const char* row;  // VALUES of one row named 'bad'
    const char* cause;
  };
  // The column index in the expected text counts from 0 in select order: id is 0, name is 1 and
  // oidc_issuer is 2. The second ID has the right length and dashes, so it gets past the length
  // check and fails on its digits.
  const Case cases[] = {
      {"short id", "('abc', 'bad', '', '', '', '')",
       "sql: Scan error on column index 0, name \"id\": Scan: invalid UUID length: 3"},
      {"id with bad digits", "('zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz', 'bad', '', '', '', '')",
       "sql: Scan error on column index 0, name \"id\": Scan: invalid UUID format"},
      {"two-byte blob id", "(X'0102', 'bad', '', '', '', '')",
       "sql: Scan error on column index 0, name \"id\": Scan: invalid UUID length: 2"},
      {"null issuer",
       "('"
       "5d4c3b2a-1908-4766-9544-332211009988"
       "', 'bad', NULL, '', '', '')",
       "sql: Scan error on column index 2, name \"oidc_issuer\": converting NULL to string is unsupported"},
  };
  LooseTable();
  // Inserted before the bad rows, so the listing decodes one row successfully and still answers an
  // error instead of a partial result.
  const Backend good = MakeBackend("good");
  ASSERT_TRUE(db_->AddBackend(ctx_, good));
  for (const Case& c : cases) {
    // Without this the previous case's row would remain and be the first match for 'bad', and its
    // error would be compared with the wrong cause.
    Exec("DELETE FROM backend WHERE name = 'bad'");
    Exec("INSERT INTO backend VALUES " + std::string(c.row));
    const std::string want = "invalid format for backend: " + std::string(c.cause);

    auto by_name = db_->GetBackendByName(ctx_, "bad");
    ASSERT_FALSE(by_name) << c.name;
    EXPECT_EQ(by_name.error().Text(), want) << c.name;
    // The listing stops at the first bad row (after the good one).
    auto all = db_->GetAllBackends(ctx_);
    ASSERT_FALSE(all) << c.name;
    EXPECT_EQ(all.error().Text(), want) << c.name;
  }
  // Every cursor was released on the failure paths.
  EXPECT_EQ(store_->DB()->GetStats().in_use, 0);
}

// Braces, upper case, missing dashes and a raw 16-byte blob are accepted spellings of one ID and
// decode to the same value.
TEST_F(BackendDBTest, UUIDFormsOfStoredIDsAreAccepted) {
  LooseTable();
  Exec(
      "INSERT INTO backend VALUES ('{5D4C3B2A-1908-4766-9544-332211009988}', 'braced', '', '', '', ''), "
      "('5d4c3b2a190847669544332211009988', 'bare', '', '', '', ''), "
      "(X'5d4c3b2a190847669544332211009988', 'raw', '', '', '', ''), "
      "('', 'empty', '', '', '', '')");
  const uuid::UUID want = *uuid::Parse("5d4c3b2a-1908-4766-9544-332211009988");
  for (const char* name : {"braced", "bare", "raw"}) {
    auto got = db_->GetBackendByName(ctx_, name);
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(got->ID, want) << name;
  }
  // Empty text decodes to the nil UUID instead of failing, unlike a short text such as 'abc'.
  auto empty = db_->GetBackendByName(ctx_, "empty");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->ID.IsNil());
}

class BackendDBLogTest : public logger::testing::CapturingLoggerTest {};

TEST_F(BackendDBLogTest, LookupsLogAtDebugWritesLogNothing) {
  testing::TempDir dir;
  auto store = New(testing::ConfigFor(dir.Path() / "log.db"));
  ASSERT_TRUE(store);
  testing::ApplyMigrations(*(*store)->DB());
  const auto ctx = context::Context::Background();
  auto db = (*store)->BackendStorage();
  const Backend a = MakeBackend("alpha");
  ASSERT_TRUE(db->AddBackend(ctx, a));
  // The random ID leaves "alpha" in place for the lookups below.
  ASSERT_TRUE(db->DeleteBackend(ctx, *uuid::NewRandom()));
  // Checked before the lookups, so the three lines counted later can only come from them.
  EXPECT_EQ(out_->Writes().size(), 0u);
  ASSERT_TRUE(db->GetBackendByName(ctx, "alpha"));
  ASSERT_TRUE(db->GetBackendByID(ctx, a.ID));
  ASSERT_TRUE(db->GetAllBackends(ctx));
  const auto lines = out_->Writes();
  ASSERT_EQ(lines.size(), 3u);
  // Matches from the tab onwards, leaving out whatever the logger puts before the message. The
  // indexes follow the order of the three calls above.
  EXPECT_THAT(lines[0], HasSubstr("\tGetting backend with name alpha from DB\n"));
  EXPECT_THAT(lines[1], HasSubstr("\tGetting backend with ID " + a.ID.String() + " from DB\n"));
  EXPECT_THAT(lines[2], HasSubstr("\tGetting all backends from DB\n"));
}

}  // namespace
}  // namespace internal::db::backend
