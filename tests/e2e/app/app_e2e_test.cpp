// End-to-end checks of `app add|show|remove` through the built executable on
// a SQLite file: what the operator sees, and the rows the file ends up with.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "e2e/support/process.hpp"
#include "sqldb/sqldb.hpp"

namespace {

namespace fs = std::filesystem;

const context::Context kCtx = context::Context::Background();

using Outcome = e2e::Result;

// Commands run in a process of their own against the database file, while Raw() opens a separate
// connection from the test process. The row checks therefore don't rest on what the program prints
// about itself.
class AppE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::BinaryPath();
    // A skip in SetUp also keeps the test body from running. TearDown still runs, on members that
    // are still empty.
    if (binary_.empty()) GTEST_SKIP() << e2e::kNotBuilt;
    temp_ = e2e::TempDir("hbg-app-e2e-");
    work_ = temp_.path();
    ASSERT_FALSE(work_.empty());
    db_file_ = (work_ / "data" / "hbg.db").string();
    // Only the directory is made here. The database file is left for the executable to create, so
    // that its permission bits can be checked.
    fs::create_directories(work_ / "data");
    env_ = {"STORAGE_TYPE=sqlite", "STORAGE_PATH=" + db_file_};
  }
  void TearDown() override {
    // The connection is dropped first, so the test no longer holds the database open when temp_
    // lets go of the directory around it.
    raw_.reset();
    temp_ = {};
  }

  // Runs the executable in the test's directory with only `env_` as its
  // environment and `input` as its standard input.
  Outcome Exec(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome run = e2e::Run(binary_, args, env_, input, work_);
    // An abnormal end is recorded without stopping the test, so the caller's own checks still run
    // and print the streams.
    if (!run.Exited()) ADD_FAILURE() << "the process did not exit normally: " << run.Describe();
    return run;
  }

  // Opened on first use and then kept. Calling it before the first Exec would mean opening a path
  // where the program has not yet created the file.
  sqldb::DB& Raw() {
    if (!raw_) raw_ = *sqldb::DB::Open(db_file_);
    return *raw_;
  }
  std::int64_t Count(const std::string& sql) {
    // No count(*) can yield -1, so a failed query can't pass for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(Raw().QueryRow(kCtx, sql).Scan(n)) << sql;
    return n;
  }

  fs::path binary_;
  e2e::TempDir temp_;
  fs::path work_;
  std::string db_file_;
  std::vector<std::string> env_;
  std::shared_ptr<sqldb::DB> raw_;
};

// Receives one client row as text. `types` holds the joined typeof() results, and is_public starts
// at -1 so that a column never read can't pass for 0.
struct ClientRow {
  std::string id, secret, redirect_uris, trusted_peers, types, name, logo_url;
  std::int64_t is_public = -1;
};

TEST_F(AppE2eTest, AddShowRemove) {
  // The comma separates two redirect URIs. The second holds < and >, which the stored JSON must
  // escape and the printed output must not.
  const Outcome added = Exec({"app", "add", "-n", "E2E App", "-r", "https://a.example/cb,https://b.example/cb?x=<1>"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  std::smatch m;
  // regex_match has to cover the whole output, so any additional line fails. The captures in m
  // point into added.out, which must stay alive and unchanged until they are copied out.
  ASSERT_TRUE(std::regex_match(
      added.out, m,
      std::regex("New app E2E App added\\.\n\t- Client ID: ([0-9a-f]{64})\n\t- Client secret: ([0-9a-f]{64})\n")))
      << added.out;
  const std::string id = m[1], secret = m[2];
  EXPECT_NE(id, secret);

  // The file: created private, fully migrated, one row in the shared encodings.
  struct stat st {};
  ASSERT_EQ(::stat(db_file_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This number is tied to the current migration set and has to follow it when a migration is
  // added.
  EXPECT_EQ(Count("select count(*) from migrations"), 11);
  ClientRow row;
  // The two list columns are blobs, so they are cast to text for comparison, while typeof() looks
  // at the uncast values to check how they are stored. The query has no WHERE clause; the count
  // after it shows that this is the only row.
  ASSERT_TRUE(Raw()
                  .QueryRow(kCtx,
                            "select id, secret, cast(redirect_uris as text), cast(trusted_peers as text), "
                            "typeof(redirect_uris) || ',' || typeof(trusted_peers) || ',' || typeof(public), "
                            "name, logo_url, public from client")
                  .Scan(row.id, row.secret, row.redirect_uris, row.trusted_peers, row.types, row.name, row.logo_url,
                        row.is_public));
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.secret, secret);
  EXPECT_EQ(row.redirect_uris, R"(["https://a.example/cb","https://b.example/cb?x=\u003c1\u003e"])");
  // An app without trusted peers stores the four letters null as a blob, neither an empty JSON
  // array nor an SQL NULL.
  EXPECT_EQ(row.trusted_peers, "null");
  EXPECT_EQ(row.types, "blob,blob,integer");
  EXPECT_EQ(row.name, "E2E App");
  EXPECT_EQ(row.logo_url, "");
  EXPECT_EQ(row.is_public, 0);
  EXPECT_EQ(Count("select count(*) from client"), 1);

  const Outcome list = Exec({"app", "show"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "\t - " + id + ": (E2E App)\n");

  // Both detailed views are built from the same head and tail, so the secret line is the only one
  // allowed to differ between them.
  const std::string head = "App config:\n\t- Name: E2E App\n\t- ID: " + id + "\n";
  const std::string tail = "\t- Redirect URIs: \n\t\t- https://a.example/cb\n\t\t- https://b.example/cb?x=<1>\n";
  const Outcome masked = Exec({"app", "show", id});
  EXPECT_EQ(masked.status, 0);
  EXPECT_EQ(masked.out, head + "\t- Client secret: ********\n" + tail);
  const Outcome clear = Exec({"app", "show", "--show-secrets", id});
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(clear.out, head + "\t- Client secret: " + secret + "\n" + tail);

  const Outcome removed = Exec({"app", "remove", id});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "App deleted\n");
  EXPECT_EQ(Count("select count(*) from client"), 0);
  // Removing an ID that is already gone reports the same success, so the command can be repeated.
  EXPECT_EQ(Exec({"app", "remove", id}).out, "App deleted\n");

  const Outcome gone = Exec({"app", "show", id});
  // Asking for one unknown ID is an error, while listing an empty store below is not.
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "App with ID " + id + " does not exist\n\n");
  EXPECT_EQ(Exec({"app", "show"}).out, "No app configured\n");
}

// One test puts this text into a regular expression unescaped. Its dots then match any character,
// which is harmless, but parentheses added here would shift the capture that the test reads as
// m[1].
constexpr std::string_view kPrompts =
    "Enter value for client ID, use an empty value to automatically generate it.\n"
    "Enter value for client secret, use an empty value to automatically generate it.\n";

TEST_F(AppE2eTest, InteractiveValuesComeFromStandardInput) {
  // Each prompt takes one line and keeps its first word: "typed-id rest" gives typed-id, and "
  // typed-secret x y" loses both its leading blanks and its tail.
  const Outcome run =
      Exec({"app", "add", "--interactive", "-n", "Typed", "-r", "https://t/cb"}, "typed-id rest\n  typed-secret x y\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            std::string(kPrompts) + "New app Typed added.\n\t- Client ID: typed-id\n\t- Client secret: typed-secret\n");
  std::string secret;
  ASSERT_TRUE(Raw().QueryRow(kCtx, "select secret from client where id = 'typed-id'").Scan(secret));
  EXPECT_EQ(secret, "typed-secret");
}

TEST_F(AppE2eTest, InteractiveInputThatEndsEarlyGenerates) {
  // The input has no newline, yet only-id still counts as the answer to the first prompt. The
  // second prompt meets the end of input and is treated like an empty answer, so a secret is
  // generated.
  const Outcome run = Exec({"app", "add", "--interactive", "-n", "Short", "-r", "https://s/cb"}, "only-id");
  ASSERT_EQ(run.status, 0) << run.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      run.out, m,
      std::regex(std::string(kPrompts) + "New app Short added\\.\n\t- Client ID: only-id\n\t- Client secret: "
                                         "([0-9a-f]{64})\n")))
      << run.out;
  // Ties the printed secret to the stored one.
  EXPECT_EQ(Count("select count(*) from client where id = 'only-id' and secret = '" + m[1].str() + "'"), 1);
}

TEST_F(AppE2eTest, DuplicateIDFailsAndKeepsTheFirst) {
  ASSERT_EQ(Exec({"app", "add", "-n", "First", "-r", "https://1", "--client-id", "same"}).status, 0);
  const Outcome second = Exec({"app", "add", "-n", "Second", "-r", "https://2", "--client-id", "same"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Failed to add new app to storage: ID already exists\n");
  // Checking the name as well as the count shows that the second add neither replaced the row nor
  // added another.
  EXPECT_EQ(Count("select count(*) from client where id = 'same' and name = 'First'"), 1);
  EXPECT_EQ(Count("select count(*) from client"), 1);
}

TEST_F(AppE2eTest, UnopenableFileIsFatal) {
  env_ = {"STORAGE_TYPE=sqlite", "STORAGE_PATH=" + (work_ / "missing" / "hbg.db").string()};
  const Outcome run = Exec({"app", "show"});
  EXPECT_EQ(run.status, 1);
  // This failure appears on standard output, unlike the others in these tests, and is searched for
  // as a substring because other text may surround it.
  EXPECT_NE(run.out.find("Failed to initialize sqlite backend: failed to perform migrations: creating migration "
                         "table: unable to open database file: No such file or directory"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(work_ / "missing"));
}

TEST_F(AppE2eTest, MemoryStoreIsTheDefaultAndLeavesNoFile) {
  // With no variables set, each process has a store of its own that ends with it, so the second
  // command can't see the app added by the first.
  env_ = {};
  ASSERT_EQ(Exec({"app", "add", "-n", "Ephemeral", "-r", "https://e"}).status, 0);
  const Outcome show = Exec({"app", "show"});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out, "No app configured\n");
  EXPECT_FALSE(fs::exists(work_ / "hearthbraidgate.db"));

  // The type is matched by case: sqlite is accepted in the other tests, Sqlite is refused.
  env_ = {"STORAGE_TYPE=Sqlite"};
  const Outcome refused = Exec({"app", "show"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Failed to init the storage: unsupported storage backend type: Sqlite\n");
}

}  // namespace
