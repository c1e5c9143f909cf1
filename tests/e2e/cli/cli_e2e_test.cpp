// End-to-end checks of the command tree through the built executable: what a
// shell sees on each stream and the exit status.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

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

class CliE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("HBG_BINARY_DIR");
    if (dir == nullptr || !fs::exists(fs::path(dir) / "hearthbraidgate")) {
      GTEST_SKIP() << "hearthbraidgate is not built in this configuration";
    }
    binary_ = fs::path(dir) / "hearthbraidgate";
    work_ = fs::temp_directory_path() / ("hbg-cli-e2e-" + std::to_string(std::random_device{}()));
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (!work_.empty()) {
      fs::remove_all(work_);
    }
  }

  // Runs the executable with `args`; its standard streams go to files in the
  // test's own directory, which is also its working directory.
  Outcome Exec(const std::vector<std::string>& args) {
    const fs::path out = work_ / "stdout";
    const fs::path err = work_ / "stderr";
    std::vector<std::string> argv_text = {binary_.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    pid_t pid = 0;
    Outcome run;
    const int rc = posix_spawn(&pid, binary_.c_str(), &actions, nullptr, argv.data(), environ);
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

  fs::path binary_;
  fs::path work_;
};

constexpr std::string_view kCommands =
    "Usage:\n"
    "  hearthbraidgate [command]\n"
    "\n"
    "Available Commands:\n"
    "  app         Handle client applications\n"
    "  backend     Handle authentication backends\n"
    "  db          Manage the database\n"
    "  help        Help about any command\n"
    "  serve       Start the web server\n";

constexpr std::string_view kFooter =
    "\n"
    "Use \"hearthbraidgate [command] --help\" for more information about a command.\n";

TEST_F(CliE2eTest, NoArgumentsPrintsRootHelp) {
  const Outcome run = Exec({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "HearthbraidGate is a SSO OpenIDConnect provider which allows multiple authentication backends,\n"
            "and enables authentication federation among several infrastructures.\n\n" +
                std::string(kCommands) + "\nFlags:\n  -h, --help   help for hearthbraidgate\n" + std::string(kFooter));
}

TEST_F(CliE2eTest, MistypedCommandSuggestsAndFails) {
  const Outcome run = Exec({"servee"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: unknown command \"servee\" for \"hearthbraidgate\"\n"
            "\n"
            "Did you mean this?\n"
            "\tserve\n"
            "\n"
            "Run 'hearthbraidgate --help' for usage.\n");
}

TEST_F(CliE2eTest, MissingArgumentShowsUsageOnStandardError) {
  const Outcome run = Exec({"app", "remove"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  hearthbraidgate app remove <app_client_id> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for remove\n"
            "\n");
}

TEST_F(CliE2eTest, UnknownHelpTopicSucceedsWithRootUsage) {
  const Outcome run = Exec({"help", "nosuch"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Unknown help topic [`nosuch`]\n" + std::string(kCommands) + std::string(kFooter));
}

TEST_F(CliE2eTest, ServeShortFlagWithoutValueFails) {
  const Outcome run = Exec({"serve", "-c"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "Error: flag needs an argument: 'c' in -c\n");
}

}  // namespace
