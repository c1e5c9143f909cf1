// The `app` commands run in-process through their command tree, against a
// real SQLite file (or the memory store), with the standard input replaced.

#include "cmd/app/app.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "context/context.hpp"
#include "errors/testing.hpp"
#include "services/storage.hpp"
#include "sqldb/sqldb.hpp"

namespace cmd::app {
namespace {

namespace fs = std::filesystem;

using errors::testing::IsOk;
using errors::testing::IsOkAndHolds;

// Used for the tests' own SQL queries; the commands under test do not receive it.
const context::Context kCtx = context::Context::Background();

// What one command run left behind. The status starts at -1 so that a run that never finished
// cannot pass for a success.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A regular expression that matches exactly `text`.
std::string Exactly(std::string_view text) {
  // EXPECT_EXIT searches for its pattern anywhere in the error output. The anchors make it cover
  // the whole output, and the backslashes make characters such as dots and parentheses literal:
  // "a.b" becomes "^a\.b$".
  std::string re = "^";
  for (const char c : text) {
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) re.push_back('\\');
    re.push_back(c);
  }
  return re + "$";
}

// Gives each test its own directory, database file and environment. Execute runs a command as a
// user would, Store looks at the result through the storage service, and Raw goes straight to the
// SQL tables. The three share nothing but the file, so what one sees of another has really been
// written.
class AppCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes running at the same time out of each other's database.
    dir_ = fs::temp_directory_path() / ("hbg-app-cmd-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    file_ = (dir_ / "store.db").string();
    // Only what the test sets: the configuration reads the environment.
    ::clearenv();
    UseStorage("sqlite");
    ::setenv("STORAGE_PATH", file_.c_str(), 1);
  }
  void TearDown() override {
    // std::cin still points at the buffer of input_, which is destroyed with the fixture, so the
    // original buffer has to be put back first.
    std::cin.rdbuf(saved_cin_);
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void UseStorage(const char* type) { ::setenv("STORAGE_TYPE", type, 1); }

  // Builds a fresh command tree for each run, so flag values from one command cannot leak into the
  // next. The storage is likewise opened anew by the command itself. A command that fails through
  // utils::Exit ends the process, so such runs belong inside EXPECT_EXIT.
  Outcome Execute(const std::vector<std::string>& args, const std::string& input = "") {
    auto root = std::make_unique<cli::Command>("hearthbraidgate", "tagline", "long");
    Register(*root);
    input_.str(input);
    input_.clear();
    // Setting the buffer also clears the state of std::cin, so an end of input reached by an
    // earlier command does not carry over.
    std::cin.rdbuf(input_.rdbuf());
    std::ostringstream out, err;
    Outcome run;
    run.status = root->Execute(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  // Opening the store also creates the tables, which is why some tests call it merely to prepare
  // the file before using Raw.
  services::StoragePtr Store() {
    auto storage = services::OpenSQLiteStorage(file_);
    EXPECT_THAT(storage, IsOk());
    // value() throws on an error, which fails the test instead of handing
    // out an empty store.
    return std::move(storage).value();
  }

  // Opens its connection on first use and keeps it for the rest of the test. It bypasses the
  // storage service, so tests can check column types or plant rows the service would not write.
  sqldb::DB& Raw() {
    if (!raw_) {
      auto db = sqldb::DB::Open(file_);
      EXPECT_THAT(db, IsOk());
      raw_ = std::move(db).value();
    }
    return *raw_;
  }
  std::int64_t Count(const std::string& sql) {
    // Stays -1 if the query fails, a number that no count can equal.
    std::int64_t n = -1;
    EXPECT_TRUE(Raw().QueryRow(kCtx, sql).Scan(n));
    return n;
  }

  fs::path dir_;
  std::string file_;
  // A member rather than a local of Execute, because std::cin keeps reading from its buffer after
  // Execute returns.
  std::istringstream input_;
  // Taken while the fixture is constructed, before Execute first replaces the buffer.
  std::streambuf* saved_cin_ = std::cin.rdbuf();
  std::shared_ptr<sqldb::DB> raw_;
};

// Captures the name, the client ID and the secret, in that order; generated values are 64
// lower-case hexadecimal digits.
const std::regex kAdded("New app (.*) added\\.\n\t- Client ID: ([0-9a-f]{64})\n\t- Client secret: ([0-9a-f]{64})\n");

TEST_F(AppCommandTest, AddGeneratesBothValuesAndStoresTheRow) {
  const Outcome run = Execute({"app", "add", "-n", "My App", "-r", "https://a.example/cb,https://b.example/cb"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.out, m, kAdded)) << run.out;
  EXPECT_EQ(m[1], "My App");
  // The two values must come from separate draws.
  EXPECT_NE(m[2], m[3]);

  std::string id, secret, name, logo, redirect, trusted;
  std::int64_t is_public = -1;
  // The condition on typeof makes the query find no row unless the redirect URIs were stored as a
  // blob, so the Scan checks the column type too. The casts are there to read the blobs back as
  // strings.
  ASSERT_TRUE(Raw()
                  .QueryRow(kCtx,
                            "select id, secret, name, logo_url, cast(redirect_uris as text), "
                            "cast(trusted_peers as text), public from client where typeof(redirect_uris) = 'blob'")
                  .Scan(id, secret, name, logo, redirect, trusted, is_public));
  EXPECT_EQ(id, m[2]);
  EXPECT_EQ(secret, m[3]);
  EXPECT_EQ(name, "My App");
  EXPECT_EQ(logo, "");
  EXPECT_EQ(redirect, R"(["https://a.example/cb","https://b.example/cb"])");
  // A list that was never set is stored as JSON null, not as an empty array.
  EXPECT_EQ(trusted, "null");
  EXPECT_EQ(is_public, 0);
}

// The list flag splits at commas and appends on every use, and an empty value adds nothing: "a,b",
// "c" and "" give three URIs. The value of --id must turn up neither as key nor as name.
TEST_F(AppCommandTest, AddKeepsGivenValuesIgnoresIdAndAppendsRepeatedLists) {
  const Outcome run = Execute({"app", "add", "--name=n", "--id", "ignored", "--client-id", "cid", "--client-secret",
                               "csecret", "-r", "a,b", "--redirect-uri", "c", "-r", ""});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "New app n added.\n\t- Client ID: cid\n\t- Client secret: csecret\n");
  auto client = Store()->GetClient("cid");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->RedirectURIs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Count("select count(*) from client where id = 'ignored' or name = 'ignored'"), 0);
}

constexpr std::string_view kIDPrompt = "Enter value for client ID, use an empty value to automatically generate it.\n";
constexpr std::string_view kSecretPrompt =
    "Enter value for client secret, use an empty value to automatically generate it.\n";

// The client ID comes from its flag, so only the secret is prompted for. Of the typed line only
// the first word counts; leading blanks and the remaining words are dropped.
TEST_F(AppCommandTest, InteractiveAsksOnlyForWhatIsMissing) {
  const Outcome run = Execute({"app", "add", "-n", "n", "-r", "https://x", "--client-id", "given", "--interactive"},
                              "  typed-secret and more words\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            std::string(kSecretPrompt) + "New app n added.\n\t- Client ID: given\n\t- Client secret: typed-secret\n");
}

// Each prompt uses up one whole line. With "first second" the second word is thrown away rather
// than answering the next prompt, whose own line is empty, so the secret is generated. A last line
// without a newline still counts as an answer, and at end of input both values are generated.
TEST_F(AppCommandTest, InteractiveAnswersEmptyLineAndEndOfInput) {
  const struct {
    std::string input;
    std::string id;  // empty: generated
    std::string secret;
  } cases[] = {
      {"first second\n\n", "first", ""},
      {"\nsecond\n", "", "second"},
      {"only-id", "only-id", ""},
      {"", "", ""},
  };
  // The cases share one database, so the number gives each app a name of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome run =
        Execute({"app", "add", "-n", "app" + std::to_string(n++), "-r", "https://x", "--interactive"}, c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string prompts = std::string(kIDPrompt) + std::string(kSecretPrompt);
    // Both prompts must come first and in this order; checking the length of the prefix here also
    // makes the substr below valid.
    ASSERT_EQ(run.out.substr(0, prompts.size()), prompts);
    std::smatch m;
    const std::string rest = run.out.substr(prompts.size());
    ASSERT_TRUE(
        std::regex_match(rest, m, std::regex("New app .* added\\.\n\t- Client ID: (.*)\n\t- Client secret: (.*)\n")))
        << rest;
    const std::regex hex("[0-9a-f]{64}");
    // An empty expectation stands for a generated value, which can be checked only by its shape.
    if (c.id.empty()) {
      EXPECT_TRUE(std::regex_match(m[1].str(), hex)) << m[1];
    } else {
      EXPECT_EQ(m[1], c.id);
    }
    if (c.secret.empty()) {
      EXPECT_TRUE(std::regex_match(m[2].str(), hex)) << m[2];
    } else {
      EXPECT_EQ(m[2], c.secret);
    }
  }
}

// The first show runs before any database file exists, and still succeeds with a message instead
// of failing.
TEST_F(AppCommandTest, ShowListsEveryAppOrSaysThereIsNone) {
  EXPECT_EQ(Execute({"app", "show"}).out, "No app configured\n");
  ASSERT_EQ(Execute({"app", "add", "-n", "First", "-r", "https://1", "--client-id", "one"}).status, 0);
  ASSERT_EQ(Execute({"app", "add", "-n", "Second", "-r", "https://2", "--client-id", "two"}).status, 0);
  const Outcome run = Execute({"app", "show"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "\t - one: (First)\n\t - two: (Second)\n");
}

// The mask is eight asterisks although the secret has seven characters, so it does not give the
// length away. Everything around that line is the same with and without --show-secrets.
TEST_F(AppCommandTest, ShowOneMasksTheSecretUnlessAsked) {
  ASSERT_EQ(Execute({"app", "add", "-n", "App", "-r", "https://a/cb,https://b/cb", "--client-id", "cid",
                     "--client-secret", "hunter2"})
                .status,
            0);
  const std::string head = "App config:\n\t- Name: App\n\t- ID: cid\n";
  const std::string tail = "\t- Redirect URIs: \n\t\t- https://a/cb\n\t\t- https://b/cb\n";
  EXPECT_EQ(Execute({"app", "show", "cid"}).out, head + "\t- Client secret: ********\n" + tail);
  EXPECT_EQ(Execute({"app", "show", "cid", "--show-secrets"}).out, head + "\t- Client secret: hunter2\n" + tail);
}

// The record goes in through the storage service because the add command insists on a redirect URI
// and fills in a secret. An empty secret prints as nothing, not as a mask, so the reader can tell
// that none is set.
TEST_F(AppCommandTest, ShowOneWithoutSecretOrRedirectURIs) {
  services::ClientRecord bare;
  bare.ID = "bare";
  bare.Name = "Bare";
  ASSERT_TRUE(Store()->CreateClient(bare));
  EXPECT_EQ(Execute({"app", "show", "bare"}).out,
            "App config:\n\t- Name: Bare\n\t- ID: bare\n\t- Client secret: \n\t- Redirect URIs: \n");
}

// A name with a line break could otherwise imitate a further line of the list, and an escape byte
// could drive the terminal. One such character, or a byte that is not valid UTF-8, puts the whole
// value in quotes with escapes. Quotes and backslashes alone do not trigger this, but are escaped
// once it happens.
TEST_F(AppCommandTest, ShowEscapesWhatWouldActOnTheTerminal) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  static constexpr Case kCases[] = {
      // Ordinary names print as stored, quotes, backslashes and UTF-8 included.
      {"My App", "My App"},
      {"Zoë's \"wiki\" \\ tools", "Zoë's \"wiki\" \\ tools"},
      {"", ""},
      // Anything else is quoted with escapes; the stored value is untouched.
      {"evil\n\t - forged: (line)", R"x("evil\n\t - forged: (line)")x"},
      {"\x1b[2Jcleared", R"("\x1b[2Jcleared")"},
      {"back\rspace\x7f", R"("back\rspace\x7f")"},
      {"bad \xff byte \"q\"", R"("bad \xff byte \"q\"")"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    services::ClientRecord record;
    record.ID = "id-" + std::to_string(n++);
    record.Name = std::string(c.name);
    record.Secret = "s\x1b";
    // Each URI is judged by itself: the first prints plainly, the second is quoted for its line
    // break.
    record.RedirectURIs = {"https://a/cb", "https://b/\ncb"};
    ASSERT_TRUE(Store()->CreateClient(record));

    const Outcome one = Execute({"app", "show", record.ID, "--show-secrets"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "App config:\n\t- Name: " + std::string(c.shown) + "\n\t- ID: " + record.ID +
                           "\n\t- Client secret: \"s\\x1b\"\n\t- Redirect URIs: \n\t\t- https://a/cb\n\t\t- "
                           "\"https://b/\\ncb\"\n");
    const Outcome listed = Execute({"app", "show"});
    // Rows from earlier rounds are still in the store, so this looks for one line instead of
    // comparing the whole list.
    EXPECT_NE(listed.out.find("\t - " + record.ID + ": (" + std::string(c.shown) + ")\n"), std::string::npos)
        << listed.out;

    std::string stored;
    // Read directly from the table, since the show command would return the escaped form.
    ASSERT_TRUE(Raw().QueryRow(kCtx, "select name from client where id = ?", record.ID).Scan(stored));
    EXPECT_EQ(stored, c.name);
  }
}

// Removing an ID that does not exist gives the same message and status as a real removal, so the
// command can be repeated without harm.
TEST_F(AppCommandTest, RemoveDeletesAndSucceedsForUnknownIDs) {
  ASSERT_EQ(Execute({"app", "add", "-n", "App", "-r", "https://x", "--client-id", "gone"}).status, 0);
  const Outcome removed = Execute({"app", "remove", "gone"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "App deleted\n");
  EXPECT_EQ(Count("select count(*) from client"), 0);
  const Outcome unknown = Execute({"app", "remove", "never-was"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "App deleted\n");
}

// Each command opens its own store, and one in memory ends with the command that opened it.
// STORAGE_PATH is still set, so the last check proves that the memory type leaves it alone.
TEST_F(AppCommandTest, MemoryStoreForgetsBetweenCommands) {
  UseStorage("memory");
  ASSERT_EQ(Execute({"app", "add", "-n", "App", "-r", "https://x"}).status, 0);
  EXPECT_EQ(Execute({"app", "show"}).out, "No app configured\n");
  EXPECT_FALSE(fs::exists(file_));
}

// The storage type set here would end the process as soon as a command tried to open the store.
// Getting a status back at all shows that the parser refused first.
TEST_F(AppCommandTest, ParserRefusalsComeBeforeTheStore) {
  UseStorage("unsupported");
  const Outcome missing = Execute({"app", "add"});
  EXPECT_EQ(missing.status, 1);
  // Only the first line is compared; whatever follows the error message is left out.
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
            "Error: required flag(s) \"name\", \"redirect-uri\" not set");
  const Outcome two = Execute({"app", "show", "a", "b"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err.substr(0, two.err.find('\n')), "Error: accepts at most 1 arg(s), received 2");
}

using AppCommandDeathTest = AppCommandTest;

// EXPECT_EXIT runs its statement in a child process, which alone is ended by the failing command.
// The database is a file, so the parent can check afterwards that the first record is still the
// one stored.
TEST_F(AppCommandDeathTest, DuplicateClientID) {
  ASSERT_EQ(Execute({"app", "add", "-n", "a", "-r", "https://x", "--client-id", "dup"}).status, 0);
  EXPECT_EXIT((void)Execute({"app", "add", "-n", "b", "-r", "https://y", "--client-id", "dup"}),
              ::testing::ExitedWithCode(1), Exactly("Failed to add new app to storage: ID already exists\n"));
  EXPECT_THAT(Store()->GetClient("dup"), IsOkAndHolds(::testing::Field(&services::ClientRecord::Name, "a")));
}

TEST_F(AppCommandDeathTest, ShowOfAnUnknownID) {
  // Creates the database in the parent, so the child fails on the missing ID and not on a missing
  // table.
  ASSERT_TRUE(Store());
  EXPECT_EXIT((void)Execute({"app", "show", "nope"}), ::testing::ExitedWithCode(1),
              Exactly("App with ID nope does not exist\n\n"));
}

TEST_F(AppCommandDeathTest, UndecodableRowsFailShowAndList) {
  ASSERT_TRUE(Store());
  ASSERT_TRUE(Raw().Exec(kCtx, "insert into client values ('bad', 's', 7, x'6e756c6c', 0, 'n', '')"));
  const std::string cause =
      "get client: sql: Scan error on column index 2, name \\\"redirect_uris\\\": converting integer to JSON list "
      "is unsupported";
  EXPECT_EXIT((void)Execute({"app", "show"}), ::testing::ExitedWithCode(1),
              Exactly("Failed to list apps: \"" + cause + "\"\n\n"));
  EXPECT_EXIT((void)Execute({"app", "show", "bad"}), ::testing::ExitedWithCode(1),
              Exactly("Failed to get config for app bad: \"" + cause + "\"\n\n"));
}

// An unknown ID counts as success for this command, so another kind of failure is needed to see
// the error path. Dropping the table makes the delete statement itself fail.
TEST_F(AppCommandDeathTest, RemoveFailureOtherThanNotFound) {
  ASSERT_TRUE(Store());
  ASSERT_TRUE(Raw().Exec(kCtx, "drop table client"));
  // The schema is complete by its record, so the store opens and the delete fails.
  EXPECT_EXIT((void)Execute({"app", "remove", "x"}), ::testing::ExitedWithCode(1),
              Exactly("Failed to remove app: delete client: no such table: client\n"));
}

TEST_F(AppCommandDeathTest, StoreThatCannotBeOpened) {
  UseStorage("SQLite");
  // The type is compared with its exact letter case, so "SQLite" is not the same as "sqlite".
  EXPECT_EXIT((void)Execute({"app", "show"}), ::testing::ExitedWithCode(1),
              Exactly("Failed to init the storage: unsupported storage backend type: SQLite\n"));
  // SQLite creates a missing database file but not a missing directory, so the first statement of
  // the migration fails. The pattern below is not anchored and has to match only part of the
  // output.
  UseStorage("sqlite");
  ::setenv("STORAGE_PATH", (dir_ / "missing" / "store.db").c_str(), 1);
  // The fatal log entry goes to standard output.
  EXPECT_EXIT(
      {
        std::cout.flush();
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)Execute({"app", "show"});
      },
      ::testing::ExitedWithCode(1),
      "Failed to initialize sqlite backend: failed to perform migrations: creating migration table: unable to open "
      "database file: No such file or directory");
}

}  // namespace
}  // namespace cmd::app
