// End-to-end checks of `backend add|show|remove` through the built
// executable, on a real database file in a temporary directory: what each
// stream shows, the exit status and the rows left in the file.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "e2e/support/process.hpp"
#include "sqldb/sqldb.hpp"
#include "uuid/uuid.hpp"

namespace {

namespace fs = std::filesystem;

using Outcome = e2e::Result;

// The fields stand in the order of the SELECT list in Rows(), which scans them by position.
struct BackendRow {
  std::string id, name, issuer, client_id, client_secret, redirect_uri;
};

// The commands don't create the schema themselves, so a test that needs the table calls Migrate()
// first. The environment is a map so that a test can add or replace one variable before the next
// command.
class BackendE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::BinaryPath();
    if (binary_.empty()) GTEST_SKIP() << e2e::kNotBuilt;
    temp_ = e2e::TempDir("hbg-backend-e2e-");
    work_ = temp_.path();
    ASSERT_FALSE(work_.empty());
    db_file_ = work_ / "store.db";
    // STORAGE_PATH alone leads these commands to the file; none of the tests here sets
    // STORAGE_TYPE.
    env_ = {{"STORAGE_PATH", db_file_.string()}};
  }

  // Applies the migration set's up files in version order, as `db migrate`
  // would.
  void Migrate() {
    // Directory order is unspecified, and sorting names as text would put 10_ before 9_. Pairing
    // each path with its leading number makes the sort numeric. std::stol throws if an up file's
    // name doesn't start with a number.
    std::vector<std::pair<long, fs::path>> ups;
    for (const auto& entry : fs::directory_iterator(e2e::SourceDir() / "migrations")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".up.sql")) ups.emplace_back(std::stol(name.substr(0, name.find('_'))), entry.path());
    }
    std::sort(ups.begin(), ups.end());
    for (const auto& [version, path] : ups) {
      auto done = Raw().ExecBatch(ctx_, e2e::ReadFile(path));
      // A fatal assertion returns from Migrate() only. The calling test carries on with whatever
      // was applied up to that point.
      ASSERT_TRUE(done) << path << ": " << done.error().Text();
    }
  }

  sqldb::DB& Raw() {
    // The connection is cached. Once the file is deleted, raw_ must be reset, or later calls would
    // keep using the old connection instead of opening the new file.
    if (!raw_) raw_ = *sqldb::DB::Open(db_file_.string());
    return *raw_;
  }

  std::vector<BackendRow> Rows() {
    std::vector<BackendRow> rows;
    auto cursor = Raw().Query(ctx_,
                              "SELECT id, name, oidc_issuer, oidc_client_id, oidc_client_secret, oidc_redirect_uri "
                              "FROM backend ORDER BY name");
    EXPECT_TRUE(cursor) << cursor.error().Text();
    // A failed query is recorded as a test failure and then gives an empty vector, the same value
    // as for an empty table. A caller that expects no rows relies on the recorded failure to tell
    // the two apart.
    if (!cursor) return rows;
    while (cursor->Next()) {
      BackendRow r;
      EXPECT_TRUE(cursor->Scan(r.id, r.name, r.issuer, r.client_id, r.client_secret, r.redirect_uri));
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // Starts the executable with `args` and exactly the environment env_ (no
  // inherited variables), in the test's directory, with nothing on standard
  // input.
  std::unique_ptr<e2e::Process> Start(const std::vector<std::string>& args) {
    // The process is held by pointer so that a test can start several, keep them in a vector and
    // wait for them later.
    auto process = std::make_unique<e2e::Process>(binary_, args, e2e::EnvFrom(env_), "", work_);
    // If the start failed, Wait() is called just to describe why.
    EXPECT_TRUE(process->Started()) << process->Wait().Describe();
    return process;
  }

  // Like a direct Process::Wait(), but an abnormal end also fails the test. The outcome is still
  // returned for the caller's checks.
  static Outcome Wait(e2e::Process& process) {
    Outcome run = process.Wait();
    if (!run.Exited()) ADD_FAILURE() << "the process did not exit normally: " << run.Describe();
    return run;
  }

  // The temporary pointer from Start() lives until the end of the full expression, so the process
  // object outlasts the wait.
  Outcome Exec(const std::vector<std::string>& args) { return Wait(*Start(args)); }

  Outcome Add(const std::string& name, const std::string& secret = "csecret") {
    return Exec({"backend", "add", "--name", name, "--issuer", "https://" + name + ".example", "--client-id",
                 "cid-" + name, "--client-secret", secret});
  }

  const context::Context ctx_ = context::Context::Background();
  fs::path binary_;
  e2e::TempDir temp_;
  fs::path work_;
  fs::path db_file_;
  std::map<std::string, std::string> env_;
  // Declared after temp_ and therefore destroyed before it, which closes the connection while the
  // directory is still there. No TearDown is needed for that order.
  std::shared_ptr<sqldb::DB> raw_;
};

TEST_F(BackendE2eTest, AddShowRemove) {
  Migrate();
  // The program's own issuer, from which the redirect URI is built. The final slash is deliberate
  // input: "/callback" is appended as is, so the stored URI has a double slash.
  env_["HEARTHBRAIDGATE_ISSUER"] = "https://sso.example/";
  // The -i value and the extra argument are accepted and leave no trace in the output or the row.
  const Outcome added = Exec({"backend", "add", "-n", "alpha", "-d", "https://idp.example", "--client-id", "cid",
                              "--client-secret", "csecret", "-i", "ignored", "extra-arg"});
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.out, "New backend alpha added.\n");
  EXPECT_EQ(added.err, "");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const BackendRow& row = rows[0];
  // uuid::Parse may accept several spellings, so parsing alone would not prove the stored form.
  // Printing the parsed value and comparing it with the row does.
  auto id = uuid::Parse(row.id);
  ASSERT_TRUE(id) << row.id;
  EXPECT_EQ(id->String(), row.id);  // canonical lower-case text
  EXPECT_EQ(id->Version(), 4);
  EXPECT_EQ(row.name, "alpha");
  EXPECT_EQ(row.issuer, "https://idp.example");
  EXPECT_EQ(row.client_id, "cid");
  EXPECT_EQ(row.client_secret, "csecret");
  EXPECT_EQ(row.redirect_uri, "https://sso.example//callback");

  const Outcome listed = Exec({"backend", "show"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "\t - " + row.id + ": (alpha) - https://idp.example\n");
  EXPECT_EQ(listed.err, "");

  // Eight asterisks stand for the seven-letter secret, so the mask doesn't give away its length.
  const std::string masked_block = "Backend config:\n\t- ID: " + row.id +
                                   "\n\t- Name: alpha\n\t- Issuer: https://idp.example\n\t- Client ID: cid\n"
                                   "\t- Client secret: ********\n\t- Redirect URI: https://sso.example//callback\n";
  const Outcome shown = Exec({"backend", "show", "alpha"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, masked_block);
  EXPECT_EQ(shown.err, "");

  const Outcome clear = Exec({"backend", "show", "--show-secrets", "alpha"});
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(clear.out, "Backend config:\n\t- ID: " + row.id +
                           "\n\t- Name: alpha\n\t- Issuer: https://idp.example\n\t- Client ID: cid\n"
                           "\t- Client secret: csecret\n\t- Redirect URI: https://sso.example//callback\n");

  // The lookup is by name: the identifier names no backend.
  const Outcome by_id = Exec({"backend", "show", row.id});
  EXPECT_EQ(by_id.status, 1);
  EXPECT_EQ(by_id.out, "");
  EXPECT_EQ(by_id.err, "Backend with name " + row.id + " does not exist\n\n");

  // Removal goes by identifier, unlike show, and the urn prefix is recognized in mixed case.
  const Outcome removed = Exec({"backend", "remove", "URN:uuid:" + row.id});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "Backend deleted\n");
  EXPECT_EQ(removed.err, "");
  EXPECT_TRUE(Rows().empty());

  const Outcome empty = Exec({"backend", "show"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No backend configured\n");
}

TEST_F(BackendE2eTest, RemoveAcceptsEveryUUIDForm) {
  Migrate();
  for (const std::string form : {"upper", "bare", "braced", "urn"}) {
    ASSERT_EQ(Add("b-" + form).status, 0);
    const auto rows = Rows();
    // Each round removes its own backend, so exactly one row here also shows that the round before
    // left nothing behind, and rows[0] is the one just added.
    ASSERT_EQ(rows.size(), 1u);
    std::string id = rows[0].id;
    if (form == "upper") {
      std::transform(id.begin(), id.end(), id.begin(), ::toupper);
    } else if (form == "bare") {
      // Dropping the four hyphens turns the 36 characters into 32 bare digits.
      std::erase(id, '-');
    } else if (form == "braced") {
      id = "{" + id + "}";
    } else {
      id = "urn:UUID:" + id;
    }
    const Outcome removed = Exec({"backend", "remove", id});
    EXPECT_EQ(removed.status, 0) << form << ": " << removed.err;
    EXPECT_EQ(removed.out, "Backend deleted\n") << form;
    EXPECT_TRUE(Rows().empty()) << form;
  }
}

TEST_F(BackendE2eTest, EmptySecretIsShownEmpty) {
  Migrate();
  // The row is inserted directly because `backend add` refuses an empty secret. The six values are
  // positional and must follow the table's column order.
  ASSERT_TRUE(Raw().Exec(ctx_,
                         "INSERT INTO backend VALUES ('5d4c3b2a-1908-4766-9544-332211009988', 'open', "
                         "'https://open.example', 'cid', '', 'http://localhost:5000/callback')"));
  const Outcome shown = Exec({"backend", "show", "open"});
  EXPECT_EQ(shown.status, 0);
  // An empty secret is printed as nothing rather than as asterisks, so the masked view still tells
  // the operator that none is set.
  EXPECT_EQ(shown.out,
            "Backend config:\n\t- ID: 5d4c3b2a-1908-4766-9544-332211009988\n\t- Name: open\n"
            "\t- Issuer: https://open.example\n\t- Client ID: cid\n\t- Client secret: \n"
            "\t- Redirect URI: http://localhost:5000/callback\n");
}

TEST_F(BackendE2eTest, AddDefaultsAndMissingCredentials) {
  Migrate();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  };
  // The first case lacks both credentials and is told about the client ID, which fixes the order
  // of the two checks. The last one has an ID and so gets as far as the secret.
  const Case cases[] = {
      {"nothing", {"backend", "add"}, "Empty client ID\n"},
      {"no client id", {"backend", "add", "-n", "x", "-d", "https://x", "--client-secret", "s"}, "Empty client ID\n"},
      {"no secret", {"backend", "add", "-n", "x", "--client-id", "c"}, "Empty client secret\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = Exec(c.args);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
  // One check after the loop covers all the refused commands: none of them may have written a row.
  EXPECT_TRUE(Rows().empty());

  // Name and issuer may be empty; the redirect URI follows the default issuer.
  const Outcome bare = Exec({"backend", "add", "--client-id", "c", "--client-secret", "s"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  // The empty name leaves two blanks next to each other in the message.
  EXPECT_EQ(bare.out, "New backend  added.\n");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "");
  EXPECT_EQ(rows[0].issuer, "");
  // HEARTHBRAIDGATE_ISSUER is not set in this test, so the address comes from the program's
  // default issuer.
  EXPECT_EQ(rows[0].redirect_uri, "http://localhost:5000/callback");
}

TEST_F(BackendE2eTest, DuplicateNameIsRefused) {
  Migrate();
  ASSERT_EQ(Add("alpha").status, 0);
  // The different secret makes an overwrite visible: if the second add had replaced the row, the
  // last check would find "other" instead of csecret.
  const Outcome again = Add("alpha", "other");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Failed to add new backend to storage: failed to insert in DB: UNIQUE constraint failed: backend.name\n");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client_secret, "csecret");
}

// Each case runs one command on a fresh file and compares the status and both streams. With
// migrate false, the command meets a path where no database exists yet.
TEST_F(BackendE2eTest, Failures) {
  struct Case {
    const char* name;
    bool migrate;
    std::map<std::string, std::string> env;  // added to the defaults
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;  // nullptr: the configuration error, whatever its text
  };
  // The UUID errors depend on length first. "abc" is rejected for its 3 characters, the text with
  // z digits has a valid length of 36 and fails on its content, and the 45-character text has the
  // length of the urn form and fails on its prefix.
  const Case cases[] = {
      // The identifier is checked before the configuration is loaded.
      {"remove non-UUID",
       true,
       {{"STORAGE_PORT", "not-a-number"}},
       {"backend", "remove", "abc"},
       1,
       "",
       "Invalid UUID format: invalid UUID length: 3\n"},
      {"remove bad digits",
       true,
       {},
       {"backend", "remove", "zzzzzzzz-1908-4766-9544-332211009988"},
       1,
       "",
       "Invalid UUID format: invalid UUID format\n"},
      {"remove bad urn",
       true,
       {},
       {"backend", "remove", "urn:uuix:5d4c3b2a-1908-4766-9544-332211009988"},
       1,
       "",
       "Invalid UUID format: invalid urn prefix: \"urn:uuix:\"\n"},
      {"remove unknown",
       true,
       {},
       {"backend", "remove", "5d4c3b2a-1908-4766-9544-332211009988"},
       0,
       "Backend deleted\n",
       ""},
      {"show unknown name",
       true,
       {},
       {"backend", "show", "nosuch"},
       1,
       "",
       "Backend with name nosuch does not exist\n\n"},
      {"bad configuration", true, {{"STORAGE_PORT", "not-a-number"}}, {"backend", "show"}, 1, "", nullptr},
      {"list before migration",
       false,
       {},
       {"backend", "show"},
       1,
       "",
       "Failed to list backends: \"no such table: backend\"\n\n"},
      {"show before migration",
       false,
       {},
       {"backend", "show", "x"},
       1,
       "",
       "Failed to get config for backend x: \"invalid format for backend: no such table: backend\"\n\n"},
      {"add before migration",
       false,
       {},
       {"backend", "add", "--client-id", "c", "--client-secret", "s"},
       1,
       "",
       "Failed to add new backend to storage: failed to insert in DB: no such table: backend\n"},
      {"remove before migration",
       false,
       {},
       {"backend", "remove", "5d4c3b2a-1908-4766-9544-332211009988"},
       1,
       "",
       "Failed to remove backend: failed to run query: no such table: backend\n"},
      {"add in missing directory",
       false,
       {{"STORAGE_PATH", "missing/store.db"}},
       {"backend", "add", "--client-id", "c", "--client-secret", "s"},
       1,
       "",
       "Failed to add new backend to storage: failed to start transaction: unable to open database file: No such "
       "file or directory\n"},
  };
  for (const Case& c : cases) {
    fs::remove(db_file_);
    // The cached connection still belongs to the file just removed. It has to go before Migrate(),
    // which would otherwise apply the schema through it and leave the new path without a table.
    raw_.reset();
    if (c.migrate) Migrate();
    // Rebuilt for each case so that one case's overrides don't reach the next.
    env_ = {{"STORAGE_PATH", db_file_.string()}};
    // Assignment replaces a default of the same name. The relative missing/store.db is resolved in
    // the child's working directory, where no such folder exists.
    for (const auto& [name, value] : c.env) env_[name] = value;
    const Outcome run = Exec(c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    if (c.err != nullptr) {
      EXPECT_EQ(run.err, c.err) << c.name;
    } else {
      // Only the fixed start is compared; the rest depends on how the configuration error is
      // worded.
      EXPECT_TRUE(run.err.starts_with("Failed to load the configuration: ")) << c.name << ": " << run.err;
    }
  }
}

// Several `backend add` processes on one file at the same moment: SQLite's
// locking with the busy timeout orders them and every one succeeds.
TEST_F(BackendE2eTest, ConcurrentAddsAllSucceed) {
  // The schema is in place before any process starts, so the processes compete only over their
  // inserts.
  Migrate();
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<e2e::Process>> processes;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string name = "p" + std::to_string(i);
    // All processes are started before the first wait; waiting inside this loop would run them one
    // after another. The names differ so that the unique constraint on the name can't refuse any
    // of them.
    processes.push_back(Start({"backend", "add", "--name", name, "--client-id", "c", "--client-secret", "s"}));
  }
  for (int i = 0; i < kProcesses; ++i) {
    const std::string name = "p" + std::to_string(i);
    // The index links each process to the name it was given, so waiting in start order is fine
    // whichever finishes first.
    const Outcome run = Wait(*processes[i]);
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.out, "New backend " + name + " added.\n");
  }
  // A successful exit alone wouldn't show that the insert lasted. The row count shows that no add
  // was lost to another.
  EXPECT_EQ(Rows().size(), static_cast<std::size_t>(kProcesses));
}

}  // namespace
