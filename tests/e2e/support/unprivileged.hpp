#pragma once

// Checks that only hold for a user whom file permissions apply to (root reads
// every file), made to run also where the tests run as root, as in CI: there
// the check runs in a child process whose effective user is the unprivileged
// `nobody`, so that it never skips. Used by unit tests as well as by
// end-to-end tests; header-only.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace e2e {

namespace fs = std::filesystem;

inline constexpr char kUnprivilegedUser[] = "nobody";

// Gives `tree` (a test's own temporary directory and everything in it) to
// `nobody`, then makes `nobody`'s user and group this process's effective
// ones, for every thread (the C library applies set*id to the whole
// process), with no supplementary groups: file permissions are checked
// against the effective ids, and the effective capabilities go with the
// effective root. The saved root stays, for RegainRoot. Returns what
// failed, "" on success. Only for a child process made for the purpose.
inline std::string BecomeNobody(const fs::path& tree) {
  errno = 0;
  const passwd* pw = ::getpwnam(kUnprivilegedUser);
  if (pw == nullptr) {
    return std::string("no user ") + kUnprivilegedUser + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::error_code ec;
  auto chown = [&](const fs::path& p) -> std::string {
    if (::lchown(p.c_str(), uid, gid) != 0) return "chown " + p.string() + ": " + std::strerror(errno);
    return "";
  };
  if (std::string failed = chown(tree); !failed.empty()) return failed;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::string failed = chown(it->path()); !failed.empty()) return failed;
  }
  if (ec) return "walk " + tree.string() + ": " + ec.message();
  if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setegid(gid) != 0) return std::string("setegid: ") + std::strerror(errno);
  if (::seteuid(uid) != 0) return std::string("seteuid: ") + std::strerror(errno);
  if (::geteuid() != uid || ::getegid() != gid) return "the effective ids did not change";
  return "";
}

// Back to the effective root after BecomeNobody (to remove what the check
// left). False when that failed.
inline bool RegainRoot() { return ::seteuid(0) == 0 && ::setegid(0) == 0; }

// Runs `check` (returning "" when it holds, else what it saw) as a user whom
// permissions apply to: in this process when it is not root; as root, in a
// death-test child that re-executes the test binary (so no thread of this
// process is copied half-way), gives `tree` to `nobody`, runs the check as
// `nobody`, removes `tree` as root again (the child's own, made by its own
// fixture) and exits with 0 when the check held. The child's report shows in
// the failure.
template <class Check>
void ExpectUnprivileged(const fs::path& tree, Check check) {
  if (::geteuid() != 0) {
    const std::string failed = check();
    EXPECT_EQ(failed, "");
    return;
  }
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failed = BecomeNobody(tree);
        if (failed.empty()) failed = check();
        if (RegainRoot()) {
          std::error_code ec;
          fs::remove_all(tree, ec);
        }
        if (!failed.empty()) std::fprintf(stderr, "as %s: %s\n", kUnprivilegedUser, failed.c_str());
        std::fflush(stderr);
        ::_exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace e2e
