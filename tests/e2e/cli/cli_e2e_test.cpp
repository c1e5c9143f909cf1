// End-to-end checks of the command tree through the built executable: what a
// shell sees on each stream and the exit status.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/process.hpp"

namespace {

namespace fs = std::filesystem;

using Outcome = e2e::Result;

class CliE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::BinaryPath();
    if (binary_.empty()) GTEST_SKIP() << e2e::kNotBuilt;
    work_ = e2e::TempDir("hbg-cli-e2e-");
    ASSERT_FALSE(work_.path().empty());
  }

  // Runs the executable with `args` in the test's own directory, with the
  // test's environment and nothing on standard input.
  Outcome Exec(const std::vector<std::string>& args) {
    Outcome run = e2e::Run(binary_, args, e2e::CurrentEnv(), "", work_.path());
    if (!run.Exited()) ADD_FAILURE() << "the process did not exit normally: " << run.Describe();
    return run;
  }

  fs::path binary_;
  e2e::TempDir work_;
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
