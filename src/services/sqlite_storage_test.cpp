// The SQLite variant against real files: the schema it creates, the rows it
// writes, and what it answers for files it did not write.

#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "errors/testing.hpp"
#include "services/storage.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;

using errors::testing::HasErrText;
using errors::testing::IsOk;

// Runs the SQLite store on a real file in a temporary directory and checks it from two sides:
// through the Storage interface and through a raw connection to the same file. The raw side reads
// back what the store wrote, or plants tables and rows that the store then has to cope with. The
// order of the two is part of each test, because opening the store runs the schema steps the file
// lacks. Tests of the created schema therefore open the store first, while tests of foreign
// content prepare the file before they open it. The directory, the path and the raw connection
// belong to the fixture, so tests share no state.
const context::Context kCtx = context::Context::Background();

ClientRecord Named(std::string id, std::string name = "") {
  ClientRecord client;
  client.ID = std::move(id);
  client.Name = std::move(name);
  return client;
}

class SQLiteStorageTest : public ::testing::Test {
 protected:
  // The random suffix keeps test processes that run at the same time out of each other's
  // directory. Only the directory is made here; the database file appears when a test first opens
  // it.
  SQLiteStorageTest()
      : dir_(fs::temp_directory_path() / ("hbg-sqlite-store-" + std::to_string(std::random_device{}()))),
        file_((dir_ / "store.db").string()) {
    fs::create_directories(dir_);
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do. raw_ is destroyed after this body, so its connection may still be open while the file is
  // removed.
  ~SQLiteStorageTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Each call opens a new store on the same file, so calling it again acts as a restart of the
  // program. A failure is recorded and answered as nullptr, so callers assert on the pointer
  // before using it. Tests that expect opening to fail call OpenSQLiteStorage directly.
  StoragePtr Open() {
    auto storage = OpenSQLiteStorage(file_);
    if (!storage) {
      ADD_FAILURE() << storage.error().Text();
      return nullptr;
    }
    return *storage;
  }

  // A second, independent connection to the file, as another process has.
  sqldb::DB& Raw() {
    // Opened on first use, so that a test decides whether the store or this connection touches the
    // file first. Later calls reuse the connection until raw_ is reset.
    if (!raw_) {
      auto db = sqldb::DB::Open(file_);
      EXPECT_THAT(db, IsOk());
      // value() throws on an error, which fails the test instead of reading
      // an empty handle.
      raw_ = std::move(db).value();
    }
    return *raw_;
  }

  // ASSERT_TRUE leaves only this helper: after a failed batch the test is marked as failed, but
  // its body runs on.
  void RawExec(const std::string& sql) {
    auto done = Raw().ExecBatch(kCtx, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }

  std::int64_t Count(const std::string& sql) {
    // No count can be -1, so after a failed scan the caller's comparison fails as well.
    std::int64_t n = -1;
    auto scanned = Raw().QueryRow(kCtx, sql).Scan(n);
    EXPECT_TRUE(scanned) << sql << ": " << (scanned ? "" : scanned.error().Text());
    return n;
  }

  // The name goes into the SQL text as it is, so it must be a plain table name like the literals
  // passed in this file.
  bool TableExists(const std::string& name) {
    return Count("select count(*) from sqlite_master where type = 'table' and name = '" + name + "'") == 1;
  }

  // (name, declared type, not null, primary key) of each column.
  std::vector<std::tuple<std::string, std::string, int, int>> Columns(const std::string& table) {
    std::vector<std::tuple<std::string, std::string, int, int>> columns;
    // table_info spells the standard type names in capitals.
    auto rows = Raw().Query(kCtx, "select name, lower(type), \"notnull\", pk from pragma_table_info(?)", table);
    EXPECT_THAT(rows, IsOk());
    while (rows && rows->Next()) {
      std::string name, type;
      int not_null = 0, pk = 0;
      EXPECT_TRUE(rows->Scan(name, type, not_null, pk));
      columns.emplace_back(name, type, not_null, pk);
    }
    return columns;
  }

  // Sorting by name makes two dumps comparable as plain strings, whatever order the objects were
  // created in.
  std::string Schema() {
    std::string schema;
    auto rows = Raw().Query(kCtx, "select sql from sqlite_master order by name");
    EXPECT_THAT(rows, IsOk());
    while (rows && rows->Next()) {
      // SQLite keeps NULL here for the indexes it makes itself, such as the one behind a text
      // primary key. Such a row still adds a ";" line, so an extra or lost index changes the dump.
      std::optional<std::string> sql;
      EXPECT_TRUE(rows->Scan(sql));
      schema += sql.value_or("") + ";\n";
    }
    return schema;
  }

  // A file that already counts as fully migrated, with a hand-made `client`
  // table that lacks the store's constraints, so that any value can be put
  // in any column.
  void LooseClientTable() {
    // The recursive query yields 1 to 11: it starts at 1 and adds i + 1 while i < 11, so 10 gives
    // 11 and 11 gives nothing. With all eleven steps recorded, opening the store leaves these
    // tables alone; a new schema step needs a higher bound here. The client columns have no
    // declared type, so SQLite keeps each value's storage class, where a text column would turn
    // the integer 7 into '7'.
    RawExec(
        "create table migrations (num integer not null, at timestamp not null);"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 11)"
        " insert into migrations select i, date('now') from n;"
        "create table client (id, secret, redirect_uris, trusted_peers, public, name, logo_url);"
        "create table connector (id text primary key, type, name, resource_version, config);");
  }

  // Must stay declared before file_, whose initialiser reads it; members are initialised in order
  // of declaration.
  fs::path dir_;
  std::string file_;
  std::shared_ptr<sqldb::DB> raw_;
};

TEST_F(SQLiteStorageTest, NewFileGetsEveryStepAndTheExactTables) {
  ASSERT_TRUE(Open());

  std::vector<std::int64_t> nums;
  auto rows = Raw().Query(kCtx, "select num, at from migrations order by rowid");
  ASSERT_TRUE(rows);
  const std::regex date(R"(\d{4}-\d{2}-\d{2})");
  while (rows->Next()) {
    std::int64_t num = 0;
    // Scanned as a variant, so that the check below sees the storage class the column really holds
    // and not a converted value.
    sqldb::Value at;
    ASSERT_TRUE(rows->Scan(num, at));
    nums.push_back(num);
    ASSERT_TRUE(std::holds_alternative<std::string>(at));
    EXPECT_TRUE(std::regex_match(std::get<std::string>(at), date)) << std::get<std::string>(at);
  }
  // Ordering by rowid shows the order in which the rows were written, so this proves that each
  // step was recorded once and in rising order. A new step changes this list, the counts of 11 and
  // 12 in other tests, and LooseClientTable.
  EXPECT_EQ(nums, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  using Col = std::tuple<std::string, std::string, int, int>;
  EXPECT_EQ(Columns("migrations"), (std::vector<Col>{{"num", "integer", 1, 0}, {"at", "timestamp", 1, 0}}));
  // {"id", "text", 1, 1} reads as text, not null, first key column. In an ordinary SQLite table a
  // text primary key still admits NULL, so the not-null flag on id has to come from the
  // declaration.
  EXPECT_EQ(Columns("client"), (std::vector<Col>{{"id", "text", 1, 1},
                                                 {"secret", "text", 1, 0},
                                                 {"redirect_uris", "blob", 1, 0},
                                                 {"trusted_peers", "blob", 1, 0},
                                                 {"public", "integer", 1, 0},
                                                 {"name", "text", 1, 0},
                                                 {"logo_url", "text", 1, 0}}));
  // config is the one column here that may be NULL, which is how a connector without configuration
  // is stored.
  EXPECT_EQ(Columns("connector"), (std::vector<Col>{{"id", "text", 1, 1},
                                                    {"type", "text", 1, 0},
                                                    {"name", "text", 1, 0},
                                                    {"resource_version", "text", 1, 0},
                                                    {"config", "blob", 0, 0}}));
  for (const std::string table : {"auth_request", "auth_code", "refresh_token", "password", "keys", "offline_session",
                                  "device_request", "device_token"}) {
    EXPECT_TRUE(TableExists(table)) << table;
  }
  // The later steps' columns are there.
  auto has_column = [&](const std::string& table, const std::string& column) {
    // A table that does not exist has no columns to list, so the answer is then false and not an
    // error.
    for (const auto& c : Columns(table)) {
      if (std::get<0>(c) == column) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_column("refresh_token", "token"));
  EXPECT_TRUE(has_column("refresh_token", "obsolete_token"));
  EXPECT_TRUE(has_column("offline_session", "connector_data"));
  EXPECT_TRUE(has_column("device_token", "code_challenge_method"));
  EXPECT_TRUE(has_column("auth_request", "hmac_key"));
  EXPECT_TRUE(has_column("auth_code", "claims_preferred_username"));
}

// The dump is taken after the first opening, so the two later ones must add neither a table nor an
// index. Were the steps recorded again, the count would rise above 11.
TEST_F(SQLiteStorageTest, ReopeningChangesNothing) {
  ASSERT_TRUE(Open());
  const std::string schema = Schema();
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Open());
  EXPECT_EQ(Count("select count(*) from migrations"), 11);
  EXPECT_EQ(Schema(), schema);
}

TEST_F(SQLiteStorageTest, ClientRowUsesTheSharedEncodings) {
  auto storage = Open();
  ASSERT_TRUE(storage);
  // The first URI list holds characters that the stored JSON must escape: &, <, > and U+2028. The
  // two clients also differ in TrustedPeers: an absent list is stored as null, an empty one as [].
  ASSERT_TRUE(storage->CreateClient(ClientRecord{.ID = "app",
                                                 .Secret = "",
                                                 .RedirectURIs = {"https://a.example/cb?x=1&y=<2>", "http://b/\u2028"},
                                                 .TrustedPeers = std::nullopt,
                                                 .Public = false,
                                                 .Name = "App",
                                                 .LogoURL = ""}));
  ASSERT_TRUE(storage->CreateClient(ClientRecord{.ID = "public-app",
                                                 .Secret = "x",
                                                 .RedirectURIs = {},
                                                 .TrustedPeers = std::vector<std::string>{},
                                                 .Public = true,
                                                 .Name = "",
                                                 .LogoURL = "https://logo"}));

  struct Expected {
    std::string id;
    std::string redirect_uris;
    std::string trusted_peers;
    std::int64_t is_public;
    std::string logo_url;
  };
  const Expected want[] = {
      {"app", R"(["https://a.example/cb?x=1\u0026y=\u003c2\u003e","http://b/\u2028"])", "null", 0, ""},
      {"public-app", "[]", "[]", 1, "https://logo"},
  };
  for (const auto& w : want) {
    std::string types;
    sqldb::Bytes redirect_uris, trusted_peers;
    std::int64_t is_public = -1;
    std::string logo_url, secret;
    // typeof shows the storage class of each value, which the scan into C++ types could hide. The
    // five names are joined without separators: text, blob, blob, integer, text.
    ASSERT_TRUE(Raw()
                    .QueryRow(kCtx,
                              "select typeof(secret) || typeof(redirect_uris) || typeof(trusted_peers) || "
                              "typeof(public) || typeof(logo_url), redirect_uris, trusted_peers, public, logo_url "
                              "from client where id = ?",
                              w.id)
                    .Scan(types, redirect_uris, trusted_peers, is_public, logo_url));
    EXPECT_EQ(types, "textblobblobintegertext") << w.id;
    EXPECT_EQ(std::string(redirect_uris.begin(), redirect_uris.end()), w.redirect_uris);
    EXPECT_EQ(std::string(trusted_peers.begin(), trusted_peers.end()), w.trusted_peers);
    EXPECT_EQ(is_public, w.is_public);
    EXPECT_EQ(logo_url, w.logo_url);
  }
  // And they read back as written.
  auto got = storage->GetClient("app");
  ASSERT_TRUE(got);
  // The escapes exist only in the file; decoding gives back the characters that were passed in.
  EXPECT_EQ(got->RedirectURIs, (std::vector<std::string>{"https://a.example/cb?x=1&y=<2>", "http://b/\u2028"}));
}

// Each pass opens the same file, so the second and third meet the record written by the first.
// AddDefaultBackend counts that as success, which lets it run at every start.
TEST_F(SQLiteStorageTest, DefaultConnectorIsOneRowAfterManyStarts) {
  for (int start = 0; start < 3; ++start) {
    auto storage = Open();
    ASSERT_TRUE(storage);
    ASSERT_TRUE(AddDefaultBackend(*storage));
  }
  EXPECT_EQ(Count("select count(*) from connector"), 1);
  std::string id, type, name, version, config_type;
  ASSERT_TRUE(Raw()
                  .QueryRow(kCtx, "select id, type, name, resource_version, typeof(config) from connector")
                  .Scan(id, type, name, version, config_type));
  // The two "null" strings differ in meaning: the first is the connector's ID, four letters of
  // text, while the last is typeof's answer for a config that is SQL NULL.
  EXPECT_EQ(std::tie(id, type, name, version, config_type),
            std::make_tuple("null", "refuseAll", "RefuseAll", "", "null"));
}

TEST_F(SQLiteStorageTest, ConnectorConfigIsABlobWhenPresent) {
  auto storage = Open();
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->CreateConnector(
      ConnectorRecord{.ID = "c", .Type = "t", .Name = "n", .ResourceVersion = "", .Config = sqldb::Bytes{'{', '}'}}));
  std::string config_type;
  sqldb::Bytes config;
  ASSERT_TRUE(Raw().QueryRow(kCtx, "select typeof(config), config from connector").Scan(config_type, config));
  EXPECT_EQ(config_type, "blob");
  EXPECT_EQ(config, (sqldb::Bytes{'{', '}'}));
}

// The byte 0xff occurs in no valid UTF-8 text. The "marshal" prefix shows that encoding the list
// failed, and the empty table shows that no row was written with the byte replaced or dropped.
TEST_F(SQLiteStorageTest, TextThatIsNotUtf8IsRefusedNotAltered) {
  auto storage = Open();
  ASSERT_TRUE(storage);
  ClientRecord client = Named("bad", "n");
  client.RedirectURIs = {"https://x/\xff"};
  auto created = storage->CreateClient(client);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "marshal: invalid UTF-8 in \"https://x/\\xff\"");
  EXPECT_EQ(Count("select count(*) from client"), 0);
}

// One unreadable row. scan_error is the expected message without the "get client: " prefix, which
// the test adds for both the lookup and the listing.
struct BadRow {
  std::string name;
  std::string values;  // the row's seven values, as SQL
  std::string scan_error;
};

TEST_F(SQLiteStorageTest, UndecodableRowsFailLookupAndListing) {
  // Takes the expected cause from the shared list decoder, so the test does not repeat the
  // parser's wording. It also checks that the decoder really rejects the input, since a case with
  // valid JSON would prove nothing.
  auto unmarshal = [](std::string_view json) {
    auto decoded = sqldb::DecodeStringList(json);
    EXPECT_THAT(decoded, ::testing::Not(IsOk())) << json;
    return "unmarshal: " + (decoded ? std::string() : decoded.error().Text());
  };
  // The index counts from 0 in the order id, secret, redirect_uris, trusted_peers, public, name,
  // logo_url. So column(4, "public", ...) gives: sql: Scan error on column index 4, name "public":
  // followed by the cause.
  const auto column = [](int index, std::string_view name, const std::string& cause) {
    return "sql: Scan error on column index " + std::to_string(index) + ", name \"" + std::string(name) +
           "\": " + cause;
  };
  // Each case spoils one column and keeps the others readable, so the message can only come from
  // that column. For the lists the storage class decides first: text and blobs are both parsed as
  // JSON, while an integer or NULL is refused by type. For public, the integer 2 is refused as
  // well as text and NULL.
  const BadRow cases[] = {
      {"text redirect uris not json", "'id', 's', 'https://a', x'6e756c6c', 0, 'n', ''",
       column(2, "redirect_uris", unmarshal("https://a"))},
      {"integer redirect uris", "'id', 's', 7, x'6e756c6c', 0, 'n', ''",
       column(2, "redirect_uris", "converting integer to JSON list is unsupported")},
      {"null redirect uris", "'id', 's', NULL, x'6e756c6c', 0, 'n', ''",
       column(2, "redirect_uris", "converting NULL to JSON list is unsupported")},
      {"text trusted peers object", "'id', 's', x'5b5d', '{}', 0, 'n', ''",
       column(3, "trusted_peers", unmarshal("{}"))},
      {"truncated json", "'id', 's', x'5b2261', x'5b5d', 0, 'n', ''", column(2, "redirect_uris", unmarshal("[\"a"))},
      {"json of numbers", "'id', 's', x'5b315d', x'5b5d', 0, 'n', ''", column(2, "redirect_uris", unmarshal("[1]"))},
      {"json object", "'id', 's', x'5b5d', x'7b7d', 0, 'n', ''", column(3, "trusted_peers", unmarshal("{}"))},
      {"empty blob", "'id', 's', x'', x'5b5d', 0, 'n', ''", column(2, "redirect_uris", unmarshal(""))},
      {"public two", "'id', 's', x'5b5d', x'5b5d', 2, 'n', ''",
       column(4, "public", "converting integer 2 to bool is unsupported")},
      {"public text", "'id', 's', x'5b5d', x'5b5d', 'true', 'n', ''",
       column(4, "public", "converting text to bool is unsupported")},
      {"public null", "'id', 's', x'5b5d', x'5b5d', NULL, 'n', ''",
       column(4, "public", "converting NULL to bool is unsupported")},
      {"null secret", "'id', NULL, x'5b5d', x'5b5d', 0, 'n', ''",
       column(1, "secret", "converting NULL to string is unsupported")},
      {"null logo", "'id', 's', x'5b5d', x'5b5d', 0, 'n', NULL",
       column(6, "logo_url", "converting NULL to string is unsupported")},
  };
  // Has to run before Open(), which would otherwise create the real client table with constraints
  // that reject several of these rows.
  LooseClientTable();
  auto storage = Open();
  ASSERT_TRUE(storage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loose table has no key, so without the delete earlier rows with the same id would stay
    // and could be the ones read.
    RawExec("delete from client; insert into client values (" + c.values + ");");
    auto got = storage->GetClient("id");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "get client: " + c.scan_error);
    // One unreadable row fails the whole listing; it is not skipped, and the message is the same
    // as for a lookup.
    auto all = storage->ListClients();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Text(), "get client: " + c.scan_error);
  }
}

TEST_F(SQLiteStorageTest, NullListAndWhitespaceAroundJsonAreAccepted) {
  LooseClientTable();
  // The cast stores the text's bytes as a blob, the class the store itself writes. The JSON null,
  // padded with spaces, reads as an empty redirect list.
  RawExec("insert into client values ('id', 's', cast(' null ' as blob), cast(' [ \"p\" ] ' as blob), 1, 'n', '');");
  auto storage = Open();
  ASSERT_TRUE(storage);
  auto got = storage->GetClient("id");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->RedirectURIs.empty());
  EXPECT_EQ(got->TrustedPeers, std::vector<std::string>{"p"});
  EXPECT_TRUE(got->Public);
}

TEST_F(SQLiteStorageTest, MissingTablesAnswerEachOperationsWrapping) {
  auto storage = Open();
  ASSERT_TRUE(storage);
  // The tables go after the store has opened, so its schema steps have already run and each
  // operation meets the gap by itself.
  RawExec("drop table client; drop table connector;");
  EXPECT_THAT(storage->GetClient("x"), HasErrText("get client: no such table: client"));
  // The listing passes on the query's own failure without a prefix, unlike the lookup, which wraps
  // it.
  EXPECT_THAT(storage->ListClients(), HasErrText("no such table: client"));
  EXPECT_THAT(storage->DeleteClient("x"), HasErrText("delete client: no such table: client"));
  EXPECT_THAT(storage->CreateClient(Named("x")), HasErrText("insert client: no such table: client"));
  EXPECT_THAT(
      storage->CreateConnector(ConnectorRecord{.ID = "x", .Type = "", .Name = "", .ResourceVersion = "", .Config = {}}),
      HasErrText("insert connector: no such table: connector"));
  // The prefixes nest from the outside in: AddDefaultBackend's, then CreateConnector's, then
  // SQLite's message.
  EXPECT_THAT(AddDefaultBackend(*storage),
              HasErrText("failed to add default backend: insert connector: no such table: connector"));
}

TEST_F(SQLiteStorageTest, OtherConstraintFailuresAreNotAlreadyExists) {
  LooseClientTable();
  // The ids "a" and "b" differ and only the names clash, so the failure comes from an index that
  // has nothing to do with the identifier. ErrAlreadyExists is kept for a taken ID, and this
  // failure must arrive as an ordinary insert error.
  RawExec("create unique index client_name on client (name);");
  auto storage = Open();
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->CreateClient(Named("a", "same")));
  auto second = storage->CreateClient(Named("b", "same"));
  ASSERT_FALSE(second);
  EXPECT_FALSE(errors::Is(second.error(), ErrAlreadyExists));
  EXPECT_EQ(second.error().Text(), "insert client: UNIQUE constraint failed: client.name");
}

// A foreign table and where it stops the migration. step and statement are the numbers in the
// error text, both counted from 1.
struct ClashCase {
  std::string table;
  std::string created_by_someone_else;
  int step;
  int statement;
  std::vector<std::string> left_behind;  // tables of earlier steps
  std::vector<std::string> rolled_back;  // tables of the failing step
};

TEST_F(SQLiteStorageTest, ATableOfTheSameNameFailsItsStepAndNothingOfItStays) {
  // Earlier steps stay and the failing one vanishes as a whole. For "keys" the clash is at
  // statement 6 of step 1, so the client table made earlier in that step is gone again. For
  // "connector" it is at step 4, so client and offline_session from the steps before remain.
  const ClashCase cases[] = {
      {"client", "create table client (x);", 1, 1, {}, {"auth_request", "keys"}},
      {"keys", "create table keys (x);", 1, 6, {}, {"client", "auth_request", "password"}},
      {"connector", "create table connector (x);", 4, 1, {"client", "offline_session"}, {}},
      {"device_token", "create table device_token (x);", 7, 2, {"client", "connector"}, {"device_request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::error_code ec;
    // Each case needs a new file. raw_ must be reset too, or RawExec would go on using the
    // connection to the removed file. In the first round there is no file yet, which the
    // error_code form lets pass.
    fs::remove(file_, ec);
    raw_.reset();
    RawExec(c.created_by_someone_else);

    auto storage = OpenSQLiteStorage(file_);
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().Text(), "failed to perform migrations: migration " + std::to_string(c.step) +
                                          " statement " + std::to_string(c.statement) + " failed: table " + c.table +
                                          " already exists");
    // Each completed step leaves one row: a failure in step 4 leaves 3, a failure in step 1 leaves
    // 0. The migrations table itself is there even then, as it is created before the first step.
    EXPECT_EQ(Count("select count(*) from migrations"), c.step - 1);
    // max(num) of an empty table is NULL, and so is its comparison with 0; the count(*) = 0 branch
    // makes the answer 1 for step 1. For step 4 the highest number must be 3.
    EXPECT_EQ(Count("select max(num) = " + std::to_string(c.step - 1) + " or count(*) = 0 from migrations"), 1);
    for (const auto& t : c.left_behind) EXPECT_TRUE(TableExists(t)) << t;
    for (const auto& t : c.rolled_back) EXPECT_FALSE(TableExists(t)) << t;
  }
}

TEST_F(SQLiteStorageTest, UnopenablePathsFailAtTheMigrationTable) {
  // Two ways for a path to be unusable: its parent directory is missing, or it names a directory.
  // Both surface while the migration table is being created, hence the shared prefix.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir_ / "missing" / "store.db").string(), "unable to open database file: No such file or directory"},
      {dir_.string(), "unable to open database file: Is a directory"},
  };
  for (const auto& c : cases) {
    auto storage = OpenSQLiteStorage(c.path);
    ASSERT_FALSE(storage) << c.path;
    EXPECT_EQ(storage.error().Text(), "failed to perform migrations: creating migration table: " + c.reason);
  }
  // A failed opening must not create the missing parent directory as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SQLiteStorageTest, AFileThatIsNotADatabaseIsRefused) {
  {
    // The block closes the file before the store opens it, so that all the junk has been flushed
    // to disk.
    std::FILE* f = std::fopen(file_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto storage = OpenSQLiteStorage(file_);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().Text(), "failed to perform migrations: creating migration table: file is not a database");
}

TEST_F(SQLiteStorageTest, ANewerFileIsLeftAsItIs) {
  ASSERT_TRUE(Open());
  // Step 12 is one more than the store knows, as if a newer program had used the file. Opening
  // must still succeed and keep the row, which makes 11 + 1 = 12.
  RawExec("insert into migrations (num, at) values (12, date('now'));");
  ASSERT_TRUE(Open());
  EXPECT_EQ(Count("select count(*) from migrations"), 12);
}

}  // namespace
}  // namespace services
