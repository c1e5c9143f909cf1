// The settings tables of README.md and the manual page's source are the
// rendering of the table of settings. On a difference the test fails with a
// line diff; run it with HBG_UPDATE_DOCS=1 to write the rendering into the
// files instead.

#include "config/settings_docs.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

// The repository: HBG_SOURCE_DIR under CTest, else the test's own working
// directory (src/config).
fs::path SourceDir() {
  if (const char* root = std::getenv("HBG_SOURCE_DIR")) return root;
  return fs::current_path() / ".." / "..";
}

std::optional<std::string> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line diff from `have` to `want` ("-" only in the file, "+" only in the
// table), by the longest common subsequence; the sections are short.
std::string Diff(std::string_view have, std::string_view want) {
  const std::vector<std::string> a = Lines(have);
  const std::vector<std::string> b = Lines(want);
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      out += "  " + a[i++] + "\n";
      ++j;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      out += "+ " + b[j++] + "\n";
    } else {
      out += "- " + a[i++] + "\n";
    }
  }
  return out;
}

// Compares the part of `relative` between the marker lines with `want`, or
// writes `want` there under HBG_UPDATE_DOCS.
void ExpectSection(const fs::path& relative, const std::string& want) {
  const fs::path path = SourceDir() / relative;
  const std::optional<std::string> text = ReadAll(path);
  ASSERT_TRUE(text.has_value()) << "cannot read " << path;
  const std::string begin = std::string(kDocsBegin) + "\n";
  const std::string end = "\n" + std::string(kDocsEnd);
  const std::size_t from = text->find(begin);
  ASSERT_NE(from, std::string::npos) << path << " has no line " << kDocsBegin;
  ASSERT_EQ(text->find(begin, from + 1), std::string::npos) << path << " has two lines " << kDocsBegin;
  // The section: the lines after the first marker's, up to the second's.
  const std::size_t start = from + begin.size();
  const std::size_t stop = text->find(end, start - 1);
  ASSERT_NE(stop, std::string::npos) << path << " has no line " << kDocsEnd << " after " << kDocsBegin;
  const std::string have = text->substr(start, stop + 1 - start);
  if (have == want) return;
  if (const char* update = std::getenv("HBG_UPDATE_DOCS"); update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text->substr(0, start) << want << text->substr(stop + 1);
    std::cout << "rewrote the settings of " << path << "\n";
    return;
  }
  ADD_FAILURE() << path << ": the settings differ from the table in src/config/settings.cpp (- file, + table); "
                << "run the config tests with HBG_UPDATE_DOCS=1 to rewrite them:\n"
                << Diff(have, want);
}

TEST(SettingsDocs, TheReadmeTableIsTheTable) { ExpectSection("README.md", ReadmeSettingsTable()); }

TEST(SettingsDocs, TheManualPageListIsTheTable) {
  ExpectSection(fs::path("packaging") / "man" / "hearthbraidgate.1.md", ManSettingsList());
}

TEST(SettingsDocs, RowsShowTheirNamesAndDefaults) {
  const std::string readme = ReadmeSettingsTable();
  EXPECT_THAT(readme, ::testing::HasSubstr(
                          "| Listen port (integer) | `server.port` | `HEARTHBRAIDGATE_SERVER_PORT` (`SERVER_PORT`) | "
                          "`5000` |\n"));
  EXPECT_THAT(readme,
              ::testing::HasSubstr(
                  "| Issuer URL of this provider | — | `HEARTHBRAIDGATE_ISSUER` | `http://localhost:5000` |\n"));
  EXPECT_THAT(readme, ::testing::HasSubstr("| `HEARTHBRAIDGATE_SERVER_SOCK` (`SERVER_SOCK`) | empty |\n"));
  EXPECT_THAT(readme, ::testing::HasSubstr("(`LOGIN_ACCESS_TOKEN_TTL`) | `1h` |\n"));
  const std::string man = ManSettingsList();
  EXPECT_THAT(man,
              ::testing::HasSubstr("**metrics.listen**, **HEARTHBRAIDGATE_METRICS_LISTEN** (**METRICS_LISTEN**)\n"
                                   ":   Prometheus metrics listener, `host:port`; empty: none. Default: empty.\n"));
  EXPECT_THAT(man, ::testing::HasSubstr("\n**HEARTHBRAIDGATE_STATICDIR**\n"));
}

TEST(SettingsDocs, DiffShowsWhatDiffers) {
  EXPECT_EQ(Diff("a\nb\nc\n", "a\nx\nc\n"), "  a\n+ x\n- b\n  c\n");
  EXPECT_EQ(Diff("", "a\n"), "+ a\n");
}

}  // namespace
}  // namespace config
