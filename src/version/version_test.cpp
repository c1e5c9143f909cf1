#include "version/version.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Version, MatchesTheVersionFile) {
  // CTest names the repository root; run by hand, the tests start in this
  // directory, two levels below it.
  const char* root = std::getenv("HBG_SOURCE_DIR");
  std::ifstream file(std::string(root != nullptr ? root : "../..") + "/VERSION");
  ASSERT_TRUE(file) << "VERSION not found";
  std::string line;
  std::getline(file, line);
  EXPECT_EQ(version::Version(), line);
}

TEST(Version, CommitIsAShortHashOrUnknown) {
  const std::string commit(version::Commit());
  EXPECT_TRUE(commit == "unknown" || std::regex_match(commit, std::regex("[0-9a-f]{7,40}(-dirty)?"))) << commit;
}

}  // namespace
