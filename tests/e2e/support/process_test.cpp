// Checks of the end-to-end process runner on /bin/sh: what the other e2e
// tests take for granted (nothing lost or blocked on large streams, the
// environment exactly as given, clear results when things go wrong).

#include "e2e/support/process.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kShell = "/bin/sh";

e2e::Result Shell(const std::string& script, const e2e::Env& env = {}, std::string input = "",
                  const fs::path& workdir = {}, std::chrono::milliseconds deadline = e2e::kDefaultDeadline) {
  return e2e::Run(kShell, {"-c", script}, env, std::move(input), workdir, deadline);
}

TEST(E2eProcessTest, StreamsStatusAndInput) {
  const e2e::Result run = Shell("read line; echo \"got $line\"; echo oops >&2; exit 3", {}, "hello\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.out, "got hello\n");
  EXPECT_EQ(run.err, "oops\n");
  EXPECT_TRUE(run.error.empty());
}

// Far beyond a pipe's buffer on both streams at once, and as input: a
// runner reading one stream at a time, or writing all input before reading,
// blocks forever here.
TEST(E2eProcessTest, LargeStreamsBothWaysDoNotBlock) {
  const std::string input(4 << 20, 'x');
  const e2e::Result run = Shell("head -c 3000000 /dev/zero >&2; cat; head -c 3000000 /dev/zero >&2", {}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.size(), input.size());
  EXPECT_EQ(run.out, input);
  EXPECT_EQ(run.err.size(), 6000000u);
}

TEST(E2eProcessTest, UnreadInputIsNoFailure) {
  const e2e::Result run = Shell("exit 0", {}, std::string(1 << 20, 'x'));
  EXPECT_EQ(run.status, 0);
}

TEST(E2eProcessTest, EnvironmentAndWorkingDirectoryAreExactlyTheGivenOnes) {
  e2e::TempDir dir("hbg-process-test-");
  ASSERT_FALSE(dir.path().empty());
  const e2e::Result run = Shell("env; pwd -P", {"ONE=1", "TWO=two words"}, "", dir.path());
  EXPECT_EQ(run.status, 0);
  // sh adds PWD (and may add SHLVL/_) of its own; nothing of the test's.
  EXPECT_NE(run.out.find("ONE=1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("TWO=two words\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("HBG_BINARY_DIR="), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("HOME="), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with(fs::canonical(dir.path()).string() + "\n")) << run.out;
}

TEST(E2eProcessTest, NoDescriptorBeyondTheStandardStreams) {
  // Prints each of the descriptors 3 to 9 that is open in the shell; opening
  // nothing of its own, the probe does not depend on how a tool lists them.
  const e2e::Result run =
      Shell("for fd in 3 4 5 6 7 8 9; do if (eval \"true >&$fd\") 2>/dev/null; then echo $fd; fi; done");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
}

TEST(E2eProcessTest, ProgramThatCannotStart) {
  const e2e::Result run = e2e::Run("/nonexistent/program", {}, {});
  EXPECT_FALSE(run.Exited());
  EXPECT_EQ(run.error, "start /nonexistent/program: No such file or directory");
  const e2e::Result no_dir = Shell("exit 0", {}, "", "/nonexistent/dir");
  EXPECT_FALSE(no_dir.Exited());
  EXPECT_EQ(no_dir.error, "start /bin/sh: No such file or directory");
}

TEST(E2eProcessTest, DeadlineKills) {
  const e2e::Result run = Shell("echo started; exec sleep 60", {}, "", {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.Exited());
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.out, "started\n");
}

TEST(E2eProcessTest, SignalAndOutputWhileRunning) {
  e2e::Process process(kShell, {"-c", "echo ready; exec sleep 60"}, {});
  ASSERT_TRUE(process.Started());
  while (process.Out().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(process.Out(), "ready\n");
  EXPECT_TRUE(process.Running());
  EXPECT_TRUE(process.Signal(SIGTERM));
  const e2e::Result run = process.Wait();
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_FALSE(process.Running());
  EXPECT_FALSE(process.Signal(SIGTERM));  // reaped: the pid is no longer ours
}

TEST(E2eProcessTest, TempDirRemovesUnlessKept) {
  fs::path removed, kept;
  {
    e2e::TempDir a("hbg-process-test-");
    e2e::TempDir b("hbg-process-test-");
    ASSERT_FALSE(a.path().empty());
    ASSERT_NE(a.path(), b.path());
    EXPECT_EQ(fs::status(a.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(a.path() / "file") << "x";
    removed = a.path();
    kept = b.path();
    b.Keep();
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(kept));
  fs::remove_all(kept);
}

}  // namespace
