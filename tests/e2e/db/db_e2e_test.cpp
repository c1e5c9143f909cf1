// End-to-end checks of `db connect`, `db destroy` and `db migrate` through the
// built executable, run with an environment the test writes itself in a
// temporary working directory.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "sqldb/sqldb.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DbE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("HBG_BINARY_DIR");
    if (dir == nullptr || !fs::exists(fs::path(dir) / "hearthbraidgate")) {
      GTEST_SKIP() << "hearthbraidgate is not built in this configuration";
    }
    binary_ = fs::path(dir) / "hearthbraidgate";
    std::string tmpl = (fs::temp_directory_path() / "hbg-db-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    fs::create_directory(work_ / "run");
  }
  void TearDown() override {
    if (!work_.empty()) {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
  }

  // Runs the executable with `args` and exactly the environment `env`, in
  // the working directory work_/run; standard streams go to files.
  Outcome Exec(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const fs::path out = work_ / "stdout";
    const fs::path err = work_ / "stderr";
    std::vector<std::string> argv_text = {binary_.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path cwd = work_ / "run";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    Outcome run;
    const int rc = posix_spawn(&pid, binary_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      return run;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) {
      ADD_FAILURE() << "the process did not exit normally";
      return run;
    }
    run.status = WEXITSTATUS(wstatus);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  fs::path Run() const { return work_ / "run"; }

  fs::path binary_;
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
      {{"STORAGE_TYPE=postgres"}, "Failed to connect to DB: unsupported storage type \"postgres\"\n"},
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
    const char* source = std::getenv("HBG_SOURCE_DIR");
    fs::copy(fs::path(source != nullptr ? source : HBG_SOURCE_ROOT) / "migrations", Run() / "migrations");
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
};

TEST_F(MigrateE2eTest, UpNoChangeDownOnTheMemoryType) {
  // The default storage type is "memory": the file is created and migrated all the same.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  Outcome run = Exec({"db", "migrate"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(State(), std::make_pair(Tables{"auth_request_2", "backend", "schema_migrations"}, Versions{{2, 0}}));
  EXPECT_EQ(fs::status(Run() / "hearthbraidgate.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  run = Exec({"db", "migrate"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Failed to run migrations: no change\n");

  run = Exec({"db", "migrate", "down", "1"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(State(), std::make_pair(Tables{"backend", "schema_migrations"}, Versions{{1, 0}}));

  run = Exec({"db", "migrate", "sideways", "1"}, env);  // anything but "down" is up
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(State(), std::make_pair(Tables{"auth_request_2", "backend", "schema_migrations"}, Versions{{2, 0}}));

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
