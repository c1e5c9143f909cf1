// End-to-end checks of `db connect`, `db destroy` and `db migrate` through the
// built executable, run with an environment the test writes itself in a
// temporary working directory.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "e2e/support/process.hpp"
#include "sqldb/sqldb.hpp"

namespace {

namespace fs = std::filesystem;

using Outcome = e2e::Result;
using e2e::ReadFile;

class DbE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::BinaryPath();
    if (binary_.empty()) GTEST_SKIP() << e2e::kNotBuilt;
    temp_ = e2e::TempDir("hbg-db-e2e-");
    work_ = temp_.path();
    ASSERT_FALSE(work_.empty());
    fs::create_directory(work_ / "run");
  }

  // Runs the executable with `args` and exactly the environment `env`, in
  // the working directory work_/run, with nothing on standard input.
  Outcome Exec(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Outcome run = e2e::Run(binary_, args, env, "", work_ / "run");
    if (!run.Exited()) ADD_FAILURE() << "the process did not exit normally: " << run.Describe();
    return run;
  }

  fs::path Run() const { return work_ / "run"; }

  fs::path binary_;
  e2e::TempDir temp_;
  fs::path work_;
};

// db connect

class ConnectE2eTest : public DbE2eTest {
 protected:
  void SetUp() override {
    DbE2eTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directory(work_ / "empty");
    fs::create_directory(work_ / "bin");
    fs::copy_file(HBG_FAKE_SQLITE3, work_ / "bin" / "sqlite3");
  }
  std::string Bin() const { return (work_ / "bin").string(); }
  std::string Record() const { return ReadFile(work_ / "bin" / "record"); }
};

TEST_F(ConnectE2eTest, StartsTheShellWithTwoArgumentsAndNoEnvironment) {
  const std::string file = (work_ / "data.db").string();
  const Outcome run =
      Exec({"db", "connect", "extra", "args"},
           {"PATH=" + (work_ / "empty").string() + ":" + Bin() + ":/usr/bin:/bin", "STORAGE_TYPE=sqlite",
            "STORAGE_PATH=" + file, "HEARTHBRAIDGATE_STORAGE_PASSWORD=secret", "HOME=/root", "LANG=C.UTF-8"});
  EXPECT_EQ(run.status, 7);  // the shell's status is the process's
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Record(), "arg " + Bin() + "/sqlite3\narg " + file + "\n");
}

TEST_F(ConnectE2eTest, DefaultStoragePath) {
  const Outcome run = Exec({"db", "connect"}, {"PATH=" + Bin(), "STORAGE_TYPE=sqlite"});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(Record(), "arg " + Bin() + "/sqlite3\narg ./hearthbraidgate.db\n");
}

TEST_F(ConnectE2eTest, Failures) {
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const Case kCases[] = {
      {{"PATH=", "STORAGE_TYPE=sqlite"}, "Failed to connect to DB: sqlite3 not installed\n"},
      {{"STORAGE_TYPE=sqlite"}, "Failed to connect to DB: sqlite3 not installed\n"},
      {{"PATH=" + (work_ / "empty").string(), "STORAGE_TYPE=sqlite"},
       "Failed to connect to DB: sqlite3 not installed\n"},
      {{"PATH=" + Bin()}, "Failed to connect to DB: no DB associated with memory storage\n"},
      {{"PATH=" + Bin(), "STORAGE_TYPE=Sqlite"}, "Failed to connect to DB: unsupported storage type \"Sqlite\"\n"},
  };
  for (const Case& c : kCases) {
    const Outcome run = Exec({"db", "connect"}, c.env);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(fs::exists(work_ / "bin" / "record"));
}

// db destroy

TEST_F(DbE2eTest, DestroyTwice) {
  std::ofstream(Run() / "hearthbraidgate.db") << "data";
  for (int i = 0; i < 2; ++i) {
    const Outcome run = Exec({"db", "destroy"}, {"STORAGE_TYPE=sqlite"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "DB deleted\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(Run() / "hearthbraidgate.db"));
  }
}

TEST_F(DbE2eTest, DestroyFailures) {
  const fs::path full = work_ / "full";
  fs::create_directories(full / "inside");
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const Case kCases[] = {
      {{}, "Failed to connect to DB: no DB to delete in memory mode\n"},
      {{"STORAGE_TYPE=Postgres"}, "Failed to connect to DB: unsupported storage type \"Postgres\"\n"},
      // Refused without connecting: a PostgreSQL database is dropped with its own tools.
      {{"STORAGE_TYPE=postgres"},
       "a PostgreSQL database is not deleted by this command: drop it with PostgreSQL's own tools (dropdb or DROP "
       "DATABASE)\n"},
      {{"STORAGE_TYPE=sqlite", "STORAGE_PATH=" + full.string()},
       "Failed to connect to DB: failed to delete SQLite file: remove " + full.string() + ": directory not empty\n"},
  };
  for (const Case& c : kCases) {
    const Outcome run = Exec({"db", "destroy"}, c.env);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(fs::exists(full / "inside"));
}

// db migrate

class MigrateE2eTest : public DbE2eTest {
 protected:
  void SetUp() override {
    DbE2eTest::SetUp();
    if (IsSkipped()) return;
    fs::copy(e2e::SourceDir() / "migrations", Run() / "migrations");
  }

  // Every table of the database file and the version rows.
  std::pair<std::vector<std::string>, std::vector<std::pair<std::int64_t, std::int64_t>>> State() {
    const context::Context bg = context::Context::Background();
    auto db = sqldb::DB::Open((Run() / "hearthbraidgate.db").string());
    std::pair<std::vector<std::string>, std::vector<std::pair<std::int64_t, std::int64_t>>> state;
    auto tables = (*db)->Query(bg, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (tables && tables->Next()) {
      std::string name;
      EXPECT_TRUE(tables->Scan(name));
      state.first.push_back(name);
    }
    auto rows = (*db)->Query(bg, "SELECT version, dirty FROM schema_migrations");
    while (rows && rows->Next()) {
      std::pair<std::int64_t, std::int64_t> row;
      EXPECT_TRUE(rows->Scan(row.first, row.second));
      state.second.push_back(row);
    }
    return state;
  }

  using Tables = std::vector<std::string>;
  using Versions = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Every table of the whole migration set, by name.
  const Tables kAllTables = {"auth_request_2",      "backend",          "login_access_token", "login_grant",
                             "login_refresh_token", "login_request",    "login_session",      "login_signing_key",
                             "login_user",          "schema_migrations"};
};

TEST_F(MigrateE2eTest, UpNoChangeDownOnTheMemoryType) {
  // The default storage type is "memory": the file is created and migrated all the same.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  Outcome run = Exec({"db", "migrate"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(State(), std::make_pair(kAllTables, Versions{{4, 0}}));
  EXPECT_EQ(fs::status(Run() / "hearthbraidgate.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  run = Exec({"db", "migrate"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Failed to run migrations: no change\n");

  run = Exec({"db", "migrate", "down", "3"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(State(), std::make_pair(Tables{"backend", "schema_migrations"}, Versions{{1, 0}}));

  run = Exec({"db", "migrate", "sideways", "3"}, env);  // anything but "down" is up
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(State(), std::make_pair(kAllTables, Versions{{4, 0}}));

  run = Exec({"db", "migrate", "--", "down", "-3"}, env);  // a negative count means all of them
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(State(), std::make_pair(Tables{"schema_migrations"}, Versions{}));

  run = Exec({"db", "migrate", "down"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Failed to run migrations: no change\n");
  run = Exec({"db", "migrate", "down", "1"}, env);
  EXPECT_EQ(run.err, "Failed to run migrations: file does not exist\n");
}

TEST_F(MigrateE2eTest, MissingMigrationDirectory) {
  fs::remove_all(Run() / "migrations");
  const Outcome run = Exec({"db", "migrate"}, {"STORAGE_TYPE=sqlite"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Failed to run migrations: failed to init migrator: open .: no such file or directory\n");
  // The database side came first: the file and its version table exist.
  EXPECT_EQ(State(), std::make_pair(Tables{"schema_migrations"}, Versions{}));
}

}  // namespace
