/*
 * Checks the process-ending helpers and the configuration loader through their visible effects.
 * Cases that exit run as death tests in a child process, which compare the exit status and match
 * standard error against a pattern. The loader cases use a fixture that moves into a fresh
 * directory, so relative paths find only the files a test has written.
 */
#include "cmd/utils/utils.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "errors/errors.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ExitDeathTest, WritesMessageAndLineBreakThenExitsOne) {
  EXPECT_EXIT(cmd::utils::Exit("Empty client ID"), testing::ExitedWithCode(1), "^Empty client ID\n$");
}

TEST(ExitDeathTest, ExitfAlwaysAppendsALineBreak) {
  EXPECT_EXIT(cmd::utils::Exitf("Failed to remove backend: {}", "boom"), testing::ExitedWithCode(1),
              "^Failed to remove backend: boom\n$");
  // A format that already ends in a line break leaves an empty line.
  EXPECT_EXIT(cmd::utils::Exitf("Failed to list apps: {}\n", errors::Quote("no such table: client")),
              testing::ExitedWithCode(1), "^Failed to list apps: \"no such table: client\"\n\n$");
  // The parentheses are escaped because the expected text is a regular expression, where bare ones
  // would form a group.
  EXPECT_EXIT(cmd::utils::Exitf("accepts {} arg(s)", 1), testing::ExitedWithCode(1), "^accepts 1 arg\\(s\\)\n$");
}

TEST(ExitDeathTest, StandardOutputIsFlushedBeforeTheMessage) {
  // Standard output shares the death test's captured stream here, so the
  // order of the two texts shows whether the buffered output went first.
  EXPECT_EXIT(
      {
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
          // Aborting ends the child by a signal, not with status 1, so a failed redirection cannot
          // pass as the expected exit.
          std::abort();
        }
        std::fputs("printed ", stdout);
        std::cout << "before";
        cmd::utils::Exit("failure");
      },
      testing::ExitedWithCode(1), "^printed beforefailure\n$");
}

// Runs the body in a fresh temporary working directory.
class InitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("hbg-cmd-utils-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, so that the process is not left with a working
    // directory that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path old_cwd_;
  fs::path dir_;
};

TEST_F(InitConfigTest, EmptyPathIgnoresConfigJsonInWorkingDirectory) {
  Write("config.json", R"({"server": {"host": "10.1.2.3"}})");
  const config::AppConfig conf = cmd::utils::InitConfig("");
  EXPECT_EQ(conf.Host, config::AppConfig{}.Host);
}

TEST_F(InitConfigTest, ReadsTheFileItIsGiven) {
  Write("config.json", R"({"server": {"host": "10.1.2.3"}})");
  EXPECT_EQ(cmd::utils::InitConfig("config.json").Host, "10.1.2.3");
}

TEST_F(InitConfigTest, MissingFileGivesDefaults) {
  EXPECT_EQ(cmd::utils::InitConfig("nosuch.json").Host, config::AppConfig{}.Host);
}

TEST_F(InitConfigTest, InvalidJsonFailsWithTheLoadMessage) {
  Write("bad.json", "{");
  // The cast discards a [[nodiscard]] result. The pattern leaves the parser's own wording open and
  // fixes only the two prefixes.
  EXPECT_EXIT((void)cmd::utils::InitConfig("bad.json"), testing::ExitedWithCode(1),
              "^Failed to load the configuration: failed to parse config file: .*\n$");
}

}  // namespace
