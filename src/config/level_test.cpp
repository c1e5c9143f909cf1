/*
 * Checks level names, parsing and the shared cell against a table of its own, written out again so
 * that a wrong entry in the code's table shows up. The table tests walk every row, then try values
 * that have no row. The last test changes a level through a copy and reads it through the
 * original.
 */
#include "config/level.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/level_format.hpp"

namespace {

struct NamedLevel {
  config::Level level;
  std::string_view lower;
  std::string_view upper;
};

constexpr NamedLevel kLevels[] = {
    {config::Level::kDebug, "debug", "DEBUG"},    {config::Level::kInfo, "info", "INFO"},
    {config::Level::kWarn, "warn", "WARN"},       {config::Level::kError, "error", "ERROR"},
    {config::Level::kDPanic, "dpanic", "DPANIC"}, {config::Level::kPanic, "panic", "PANIC"},
    {config::Level::kFatal, "fatal", "FATAL"},
};

TEST(Level, NamesAndNumbers) {
  // Starts at the number of kDebug and rises by one per row, so the rows of kLevels must stay in
  // numeric order without gaps.
  int number = -1;
  for (const auto& c : kLevels) {
    EXPECT_EQ(static_cast<int>(c.level), number++);
    EXPECT_EQ(config::LevelName(c.level), c.lower);
    EXPECT_EQ(config::LevelCapitalName(c.level), c.upper);
    EXPECT_EQ(fmt::format("{}", c.level), c.lower);
  }
  EXPECT_EQ(config::LevelName(static_cast<config::Level>(9)), "Level(9)");
  EXPECT_EQ(config::LevelCapitalName(static_cast<config::Level>(-3)), "LEVEL(-3)");
  // Four letters in a width of six get two spaces on the left, which shows that the format spec
  // reaches the string_view base.
  EXPECT_EQ(fmt::format("[{:>6}]", config::Level::kWarn), "[  warn]");
}

TEST(ParseLevel, AcceptsEveryLetterCase) {
  for (const auto& c : kLevels) {
    std::string mixed(c.lower);
    // Raises only the first letter: "debug" becomes "Debug", which matches neither column exactly
    // and so needs the case-blind pass.
    mixed[0] = static_cast<char>(mixed[0] - 'a' + 'A');
    for (const std::string_view text : {c.lower, c.upper, std::string_view(mixed)}) {
      auto got = config::ParseLevel(text);
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, c.level) << text;
    }
  }
  auto empty = config::ParseLevel("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, config::Level::kInfo);
}

TEST(ParseLevel, RejectsUnknownTextsWithTheQuotedText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  static constexpr Case kCases[] = {
      {"verbose", R"(unrecognized level: "verbose")"}, {" info", R"(unrecognized level: " info")"},
      {"warning", R"(unrecognized level: "warning")"}, {"in\"fo\n", R"(unrecognized level: "in\"fo\n")"},
      {"-1", R"(unrecognized level: "-1")"},
  };
  for (const auto& c : kCases) {
    auto got = config::ParseLevel(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(LevelCell, CopiesShareTheCell) {
  config::LevelCell cell;
  EXPECT_EQ(cell.Get(), config::Level::kInfo);
  // A const copy can still call Set, because Set writes through the shared pointer and leaves the
  // copy itself unchanged.
  const config::LevelCell copy = cell;
  copy.Set(config::Level::kError);
  EXPECT_EQ(cell.Get(), config::Level::kError);
  EXPECT_EQ(cell.Raw().load(), 2);
}

}  // namespace
