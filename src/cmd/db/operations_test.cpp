/*
 * Checks argument parsing, executable lookup, database deletion, failing shell connections and
 * SQLite migrations through the functions declared in operations.hpp, comparing results and exact
 * error texts. Apart from the parsing test, each test runs in a fresh temporary directory that the
 * fixture makes the working directory, so relative storage paths and the migration set resolve
 * there. The fixture also saves PATH, which some tests overwrite, and puts it back afterwards.
 * Working directory and PATH belong to the whole process, so these tests must not run concurrently
 * within one process.
 */
#include "cmd/db/operations.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "migrate/migrate.hpp"
#include "sqldb/sqldb.hpp"

namespace {

namespace fs = std::filesystem;
using cmd::db::MigrateArgs;

// Folds success and failure into one string, so a single EXPECT_EQ checks the outcome and shows
// the real error text when it differs.
std::string Text(const errors::Status& st) { return st ? std::string("ok") : st.error().Text(); }

TEST(ParseArgs, DirectionAndCount) {
  struct Case {
    std::vector<std::string> args;
    bool up;
    std::int64_t steps;
  };
  // Pins the limits of the step count: 9223372036854775807 is kept, but one more becomes 0 instead
  // of being clamped. Partly numeric text such as "2 " or "0x10" also becomes 0, which
  // runMigrations takes as all the way.
  const Case kCases[] = {
      {{}, true, 0},
      {{"down", "2"}, false, 2},
      {{"down", "two"}, false, 0},
      {{"down", "0"}, false, 0},
      {{"sideways", "1"}, true, 1},
      {{"Down", "1"}, true, 1},
      {{"up", "3", "ignored", "too"}, true, 3},
      {{"down"}, false, 0},
      {{"-3"}, true, 0},  // `migrate -- -3`: the only argument is the direction
      {{"down", "-3"}, false, -3},
      {{"up", "+4"}, true, 4},
      {{"up", "007"}, true, 7},
      {{"up", ""}, true, 0},
      {{"up", "+"}, true, 0},
      {{"up", " 2"}, true, 0},
      {{"up", "2 "}, true, 0},
      {{"up", "0x10"}, true, 0},
      {{"up", "1_000"}, true, 0},
      {{"up", "9223372036854775807"}, true, 9223372036854775807},
      {{"up", "9223372036854775808"}, true, 0},
      {{"down", "-9223372036854775808"}, false, std::numeric_limits<std::int64_t>::min()},
      {{"down", "-9223372036854775809"}, false, 0},
  };
  for (const Case& c : kCases) {
    const MigrateArgs parsed = cmd::db::parseArgs(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(parsed.up, c.up) << label;
    EXPECT_EQ(parsed.nbSteps, c.steps) << label;
  }
}

// A temporary directory that is also the working directory while the test
// runs (the migration set is read from "./migrations").
class DbOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cmd_db_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer, and the path is read back from tmpl afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Must be read before the switch below, since TearDown returns to it.
    previous_cwd_ = fs::current_path();
    fs::current_path(dir_);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override {
    // Leave the directory before it is removed, so that the process does not keep a deleted
    // working directory.
    fs::current_path(previous_cwd_);
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  config::AppConfig Config(const std::string& type, const std::string& file) {
    config::AppConfig conf;
    conf.StorageType = type;
    // Relies on a default AppConfig already holding a StorageConfig object. The journal mode keeps
    // its default unless a test sets it.
    conf.StorageConfig->File = file;
    return conf;
  }

  void CopyRepositoryMigrations() {
    const char* source = std::getenv("HBG_SOURCE_DIR");
    // The environment variable wins over the path built into the binary. Without the recursive
    // option, fs::copy takes the files directly in the directory and skips subdirectories, so a
    // nested set such as migrations/postgres is not copied.
    fs::copy(fs::path(source != nullptr ? source : HBG_SOURCE_ROOT) / "migrations", dir_ / "migrations");
  }

  void WriteExecutable(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file, with no
    // writer left open, before the file can be executed.
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path dir_;
  fs::path previous_cwd_;
  // Empty when PATH was not set at all, which TearDown restores differently from a PATH set to an
  // empty string.
  std::optional<std::string> saved_path_;
};

TEST_F(DbOperationsTest, LookPath) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "c" / "tool");  // a directory of that name is not an executable
  std::ofstream(dir_ / "a" / "tool") << "not executable";
  WriteExecutable(dir_ / "b" / "tool", "#!/bin/sh\n");
  const std::string a = (dir_ / "a").string();
  const std::string b = (dir_ / "b").string();
  const std::string c = (dir_ / "c").string();

  // The search passes over the non-executable file in a and the directory in c before it matches
  // in b.
  EXPECT_EQ(cmd::db::LookPath("tool", a + ":" + c + ":" + b).value(), b + "/tool");
  EXPECT_EQ(cmd::db::LookPath("tool", b + "/").value(), b + "/tool");
  // The entry ends in "/b/./", yet the expected result is the plain path: the returned path is
  // normalised.
  EXPECT_EQ(cmd::db::LookPath("tool", (dir_ / "b" / "." / "").string()).value(), b + "/tool");
  for (const std::string& path : {std::string(), a, a + ":" + c, std::string("/nonexistent")}) {
    auto found = cmd::db::LookPath("tool", path);
    ASSERT_FALSE(found) << path;
    EXPECT_TRUE(errors::Is(found.error(), cmd::db::ErrExecutableNotFound)) << path;
  }

  // Relative entries (an empty one is the current directory) are never run.
  for (const char* path : {"b", "./b", ":"}) {
    // An empty entry finds the tool only when the working directory is b itself, while "b" and
    // "./b" need the parent directory.
    fs::current_path(std::string(path) == ":" ? dir_ / "b" : dir_);
    auto found = cmd::db::LookPath("tool", path);
    ASSERT_FALSE(found) << path;
    // The refusal must stay distinct from "not found", or the connect functions would report the
    // shell as not installed.
    EXPECT_FALSE(errors::Is(found.error(), cmd::db::ErrExecutableNotFound));
    EXPECT_EQ(found.error().Text(), std::string("refusing to run \"tool\" found relative to the current directory: ") +
                                        (std::string(path) == ":" ? "tool" : "b/tool"));
  }
}

// Each case has to fail before or during the exec, because a successful one would replace the test
// process.
TEST_F(DbOperationsTest, ConnectFailures) {
  struct Case {
    std::string type;
    std::optional<std::string> path_env;
    std::string error;
  };
  const Case kCases[] = {
      {"memory", std::nullopt, "no DB associated with memory storage"},
      {"SQLite", std::nullopt, "unsupported storage type \"SQLite\""},
      {"", std::nullopt, "unsupported storage type \"\""},
      {"sqlite", "", "sqlite3 not installed"},
      {"sqlite", (dir_ / "nowhere").string(), "sqlite3 not installed"},
      {"sqlite", "bin",
       "failed to find sqlite3 executable: refusing to run \"sqlite3\" found relative to the "
       "current directory: bin/sqlite3"},
      // Found, executable, but not a program: the exec itself fails and the
      // test process stays what it is.
      {"sqlite", (dir_ / "bin").string(), "failed to run sqlite3 command: exec format error"},
  };
  fs::create_directory(dir_ / "bin");
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape. The length 12 is that one byte plus the 11 characters of "ELF garbage". The
  // ELF prefix without a valid header makes the exec fail with a format error.
  WriteExecutable(dir_ / "bin" / "sqlite3", std::string("\x7f"
                                                        "ELF garbage",
                                                        12));
  for (const Case& c : kCases) {
    if (c.path_env) {
      setenv("PATH", c.path_env->c_str(), 1);
    } else if (saved_path_) {
      // Undoes the PATH of an earlier case, so the order of the table does not matter.
      setenv("PATH", saved_path_->c_str(), 1);
    }
    EXPECT_EQ(Text(cmd::db::connectToDB(Config(c.type, (dir_ / "x.db").string()))), c.error) << c.type;
  }
}

TEST_F(DbOperationsTest, DeleteFile) {
  const std::string file = (dir_ / "x.db").string();
  std::ofstream(file) << "data";
  std::ofstream(file + "-journal") << "journal";
  EXPECT_EQ(Text(cmd::db::deleteDB(Config("sqlite", file))), "ok");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file + "-journal"));                        // only the database file itself goes
  EXPECT_EQ(Text(cmd::db::deleteDB(Config("sqlite", file))), "ok");  // nothing there is success

  // unlink fails on a directory, so this case goes through the rmdir fallback.
  fs::create_directory(dir_ / "empty");
  EXPECT_EQ(Text(cmd::db::deleteSqliteDB((dir_ / "empty").string())), "ok");
  EXPECT_FALSE(fs::exists(dir_ / "empty"));
}

TEST_F(DbOperationsTest, DeleteRemovesTheWalFilesInWalMode) {
  struct Case {
    const char* mode;
    bool side_files_go;
  };
  for (const Case& c : {Case{"delete", false}, Case{"wal", true}}) {
    SCOPED_TRACE(c.mode);
    const std::string file = (dir_ / "w.db").string();
    // The empty suffix creates the database file itself.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::ofstream(file + suffix) << "x";
    config::AppConfig conf = Config("sqlite", file);
    conf.StorageConfig->JournalMode = c.mode;
    EXPECT_EQ(Text(cmd::db::deleteDB(conf)), "ok");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::exists(file + "-wal"), !c.side_files_go);
    EXPECT_EQ(fs::exists(file + "-shm"), !c.side_files_go);
    EXPECT_TRUE(fs::exists(file + "-journal"));
    EXPECT_EQ(Text(cmd::db::deleteDB(conf)), "ok");  // nothing left to remove is success
    // Both rounds use the same file name, so what "delete" mode leaves behind must go before the
    // next round.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(file + suffix);
  }
  // A side file that cannot be removed is reported like the database file.
  const std::string file = (dir_ / "d.db").string();
  // d.db itself is never created: deleting it counts as success, and the call goes on to the
  // "-wal" entry. Side files get no rmdir fallback, so unlink's reason for a directory is what is
  // reported.
  fs::create_directories(dir_ / "d.db-wal" / "inside");
  config::AppConfig conf = Config("sqlite", file);
  conf.StorageConfig->JournalMode = "wal";
  EXPECT_EQ(Text(cmd::db::deleteDB(conf)), "failed to delete SQLite file: remove " + file + "-wal: is a directory");
}

TEST_F(DbOperationsTest, DeleteFailures) {
  fs::create_directories(dir_ / "full" / "inside");
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    std::string type;
    std::string path;
    std::string error;
  };
  // For "full", unlink fails because it is a directory and rmdir because it is not empty, and
  // rmdir's reason is reported. For "plain/x.db", a regular file stands where a directory is
  // needed, so both calls fail with ENOTDIR and unlink's reason is used. The message repeats the
  // relative path as configured.
  const Case kCases[] = {
      {"memory", "./x.db", "no DB to delete in memory mode"},
      {"Sqlite", "./x.db", "unsupported storage type \"Sqlite\""},
      {"sqlite", "full", "failed to delete SQLite file: remove full: directory not empty"},
      {"sqlite", "plain/x.db", "failed to delete SQLite file: remove plain/x.db: not a directory"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Text(cmd::db::deleteDB(Config(c.type, c.path))), c.error) << c.path;
  }
  EXPECT_TRUE(fs::exists(dir_ / "full" / "inside"));
}

class RunMigrationsTest : public DbOperationsTest {
 protected:
  // Returns the table names sorted, so tests can compare the whole list, including the
  // schema_migrations table.
  std::vector<std::string> Tables(const std::string& file) {
    auto db = sqldb::DB::Open(file);
    std::vector<std::string> names;
    auto rows = (*db)->Query(context::Context::Background(),
                             "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    EXPECT_TRUE(rows);
    // EXPECT_TRUE does not leave the function, so rows is tested again before use.
    while (rows && rows->Next()) {
      std::string name;
      EXPECT_TRUE(rows->Scan(name));
      names.push_back(name);
    }
    return names;
  }
};

TEST_F(RunMigrationsTest, RepositoryMigrationSetUpAndDown) {
  CopyRepositoryMigrations();
  // The storage type is not consulted: "memory" still migrates the file.
  const config::AppConfig conf = Config("memory", "./hbg.db");
  ASSERT_EQ(Text(cmd::db::runMigrations(conf, true, 0)), "ok");
  EXPECT_EQ(Tables("./hbg.db"),
            (std::vector<std::string>{"auth_request_2", "backend", "login_access_token", "login_grant",
                                      "login_refresh_token", "login_request", "login_session", "login_signing_key",
                                      "login_user", "schema_migrations"}));
  // Masking with perms::all leaves the nine permission bits, so the file must be exactly 0600.
  EXPECT_EQ(fs::status(dir_ / "hbg.db").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Text(cmd::db::runMigrations(conf, true, 0)), "no change");

  ASSERT_EQ(Text(cmd::db::runMigrations(conf, false, 2)), "ok");
  EXPECT_EQ(Tables("./hbg.db"), (std::vector<std::string>{"auth_request_2", "backend", "schema_migrations"}));
  ASSERT_EQ(Text(cmd::db::runMigrations(conf, false, 1)), "ok");
  EXPECT_EQ(Tables("./hbg.db"), (std::vector<std::string>{"backend", "schema_migrations"}));
  // Steps of 2 and 1 have already been undone and one migration is left. Asking for 5 undoes that
  // one and then reports the 4 that were missing, so this error does not mean that nothing
  // changed.
  EXPECT_EQ(Text(cmd::db::runMigrations(conf, false, 5)), "limit 4 short");
  EXPECT_EQ(Tables("./hbg.db"), (std::vector<std::string>{"schema_migrations"}));
  EXPECT_EQ(Text(cmd::db::runMigrations(conf, false, 0)), "no change");
  // With nothing left to undo, a request for all is "no change", while a counted step fails with a
  // different error.
  EXPECT_EQ(Text(cmd::db::runMigrations(conf, false, 1)), "file does not exist");
  ASSERT_EQ(Text(cmd::db::runMigrations(conf, true, 1)), "ok");
  EXPECT_EQ(Tables("./hbg.db"), (std::vector<std::string>{"backend", "schema_migrations"}));
}

TEST_F(RunMigrationsTest, MissingDirectoryFailsAfterTheVersionTable) {
  const config::AppConfig conf = Config("sqlite", "./hbg.db");
  EXPECT_EQ(Text(cmd::db::runMigrations(conf, true, 0)), "failed to init migrator: open .: no such file or directory");
  // The version table exists although the run failed: opening the driver comes before reading the
  // migration set.
  EXPECT_EQ(Tables("./hbg.db"), (std::vector<std::string>{"schema_migrations"}));
}

TEST_F(RunMigrationsTest, DuplicateFile) {
  CopyRepositoryMigrations();
  // "01" and "1" are the same version number, so this file clashes with 1_create_backend.up.sql
  // despite its different name.
  std::ofstream(dir_ / "migrations" / "01_again.up.sql") << "";
  EXPECT_EQ(Text(cmd::db::runMigrations(Config("sqlite", "./hbg.db"), true, 0)),
            "failed to init migrator: duplicate migration file: 1_create_backend.up.sql");
}

TEST_F(RunMigrationsTest, UnopenableFile) {
  // With the migration set in place, the missing parent directory is the only cause of failure;
  // SQLite creates a database file but not its directory.
  CopyRepositoryMigrations();
  EXPECT_EQ(Text(cmd::db::runMigrations(Config("sqlite", "./missing/hbg.db"), true, 0)),
            "failed to open sqlite3 driver: unable to open database file: No such file or directory");
}

}  // namespace
