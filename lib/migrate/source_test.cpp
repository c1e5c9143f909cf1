/*
 * Checks the file-name grammar on its own through a table, then FileSource against real files. The
 * fixture gives each test a fresh temporary directory; a test writes files there, opens the
 * directory by its URL and compares versions, scripts and exact error texts. Files have to be
 * written before Open, because the index is built once at that point.
 */
#include "migrate/source.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "migrate/path_error.hpp"

namespace {

namespace fs = std::filesystem;
using errors::testing::HasErrText;
using errors::testing::IsOkAndHolds;
using migrate::Direction;
using migrate::FileSource;

TEST(ParseFileName, Grammar) {
  // The defaults let a row for a name that must not match stop after the flag.
  struct Case {
    const char* name;
    bool matches;
    std::uint64_t version = 0;
    const char* title = "";
    Direction direction = Direction::kUp;
    const char* extension = "";
  };
  const Case kCases[] = {
      {"1_init.up.sql", true, 1, "init", Direction::kUp, "sql"},
      {"1_init.down.sql", true, 1, "init", Direction::kDown, "sql"},
      {"0002_add_index.up.sql", true, 2, "add_index", Direction::kUp, "sql"},
      {"3_.up.", true, 3, "", Direction::kUp, ""},
      {"4_a.up.b.down.c", true, 4, "a.up.b", Direction::kDown, "c"},  // the last direction word decides
      {"5_a.down.up.x.y", true, 5, "a.down", Direction::kUp, "x.y"},  // the title is greedy
      {"6_x.up.up.sql", true, 6, "x.up", Direction::kUp, "sql"},
      {"18446744073709551615_max.up.sql", true, 18446744073709551615ULL, "max", Direction::kUp, "sql"},
      {"18446744073709551616_over.up.sql", false},  // does not fit 64 bits
      {"README.md", false},
      {"1_x.sql", false},
      {"x_1.up.sql", false},
      {"1x_a.up.sql", false},
      {"_a.up.sql", false},
      {"1.up.sql", false},
      {"1_a.UP.sql", false},
      {"1_a.up", false},
      {"1_a\n.up.sql", false},
      {"1_a.up.sql\n", false},
      {"-1_a.up.sql", false},
  };
  for (const Case& c : kCases) {
    const auto parsed = migrate::ParseFileName(c.name);
    // Stops the test on a wrong match result, since the field checks below need a parsed value.
    ASSERT_EQ(parsed.has_value(), c.matches) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->version, c.version) << c.name;
    EXPECT_EQ(parsed->title, c.title) << c.name;
    EXPECT_EQ(parsed->direction, c.direction) << c.name;
    EXPECT_EQ(parsed->extension, c.extension) << c.name;
  }
}

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "migrate_source_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a cleanup that fails does not
    // fail the test.
    fs::remove_all(dir_, ec);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test goes on to read it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string Url() const { return "file://" + dir_.string(); }

  fs::path dir_;
};

TEST_F(FileSourceTest, MissingDirectory) {
  auto source = FileSource::Open("file://" + (dir_ / "nope").string());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().Text(), "open .: no such file or directory");
  // The sentinel lies two layers down, beneath the path error and the system error for ENOENT.
  EXPECT_TRUE(errors::Is(source.error(), migrate::ErrNotExist));
}

TEST_F(FileSourceTest, PathIsAFile) {
  Write("plain", "x");
  auto source = FileSource::Open("file://" + (dir_ / "plain").string());
  ASSERT_FALSE(source);
  // opendir refuses a regular file with ENOTDIR, which SystemError turns into this text.
  EXPECT_EQ(source.error().Text(), "open .: not a directory");
}

TEST_F(FileSourceTest, OnlyFileUrls) {
  // One URL with another scheme, one with none, and one with nothing after the scheme.
  for (const char* url : {"postgres://x", "migrations", "file://"}) {
    auto source = FileSource::Open(url);
    ASSERT_FALSE(source) << url;
    EXPECT_EQ(source.error().Text(), "unsupported migration source \"" + std::string(url) + "\"");
  }
}

TEST_F(FileSourceTest, EmptyDirectoryHasNoFirstVersion) {
  Write("README.md", "not a migration");
  fs::create_directory(dir_ / "3_sub.up.sql");  // a directory is never a migration
  auto source = FileSource::Open(Url());
  // Open succeeds although nothing was indexed; the lack of versions shows only when First is
  // asked.
  ASSERT_TRUE(source) << source.error().Text();
  auto first = source->First();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "first .: file does not exist");
  EXPECT_TRUE(errors::Is(first.error(), migrate::ErrNotExist));
}

TEST_F(FileSourceTest, DuplicateNamesTheLaterFile) {
  // Leading zeros vanish in parsing, so 1_b and 01_a both claim the up slot of version 1. In byte
  // order '0' comes before '1', so 01_a.up.sql takes the slot and 1_b.up.sql is reported, although
  // it was written first. The down file has a slot of its own and does not clash.
  Write("1_b.up.sql", "");
  Write("01_a.up.sql", "");
  Write("1_a.down.sql", "");
  auto source = FileSource::Open(Url());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().Text(), "duplicate migration file: 1_b.up.sql");
}

TEST_F(FileSourceTest, SequenceWithGaps) {
  // The index becomes 1 (up), 2 (up and down) and 10 (down); the last two names do not parse.
  // Versions are ordered as numbers: as text, "10" would come before "2".
  Write("10_c.down.sql", "drop c");
  Write("2_b.up.sql", "make b");
  Write("002_b.down.sql", "drop b");
  Write("1_a.up.sql", "make a");
  Write("x_1.up.sql", "");
  Write("1_x.sql", "");
  auto source = FileSource::Open(Url());
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_THAT(source->First(), IsOkAndHolds(1U));
  EXPECT_THAT(source->Next(1), IsOkAndHolds(2U));
  EXPECT_THAT(source->Next(2), IsOkAndHolds(10U));
  EXPECT_THAT(source->Prev(10), IsOkAndHolds(2U));
  EXPECT_THAT(source->Prev(1), HasErrText("prev for version 1 .: file does not exist"));
  EXPECT_THAT(source->Next(10), HasErrText("next for version 10 .: file does not exist"));
  // 5 lies between 2 and 10 but is not in the sequence, so Next fails instead of answering 10.
  EXPECT_THAT(source->Next(5), HasErrText("next for version 5 .: file does not exist"));
  EXPECT_TRUE(source->Has(10));
  EXPECT_FALSE(source->Has(3));
  EXPECT_TRUE(source->HasFile(10, Direction::kDown));
  EXPECT_FALSE(source->HasFile(10, Direction::kUp));

  // The text comes from 002_b.down.sql, which shares version 2 with 2_b.up.sql despite the
  // different spelling.
  EXPECT_THAT(source->Read(2, Direction::kDown), IsOkAndHolds("drop b"));
  EXPECT_THAT(source->Read(1, Direction::kDown), HasErrText("read down for version 1 .: file does not exist"));
  EXPECT_THAT(source->Read(10, Direction::kUp), HasErrText("read up for version 10 .: file does not exist"));
}

TEST_F(FileSourceTest, RelativeDirectoryIsResolvedOnce) {
  const fs::path before = fs::current_path();
  fs::create_directory(dir_ / "m");
  std::ofstream(dir_ / "m" / "1_a.up.sql") << "text";
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion can leave the test early.
  fs::current_path(dir_);
  auto source = FileSource::Open("file://m");
  fs::current_path(before);  // reads keep using the directory resolved at Open
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_EQ(source->Dir(), dir_ / "m");
  EXPECT_THAT(source->Read(1, Direction::kUp), IsOkAndHolds("text"));
}

TEST_F(FileSourceTest, UnreadableFileIsAPathErrorOnItsName) {
  fs::create_symlink(dir_ / "gone", dir_ / "1_a.up.sql");  // dangling: listed, cannot be opened
  auto source = FileSource::Open(Url());
  ASSERT_TRUE(source) << source.error().Text();
  auto text = source->Read(1, Direction::kUp);
  ASSERT_FALSE(text);
  // The error names the file and not ".", because version 1 is in the index and it is the opening
  // that fails.
  EXPECT_EQ(text.error().Text(), "open 1_a.up.sql: no such file or directory");
}

}  // namespace
