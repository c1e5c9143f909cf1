/*
 * Converts between level numbers and their text through one table. The two name functions look a
 * row up by number and print the bare number when no row matches, so a level cast from any integer
 * still gets a text. Parsing searches the same rows by text, so a new row is printed and accepted
 * at once.
 */
#include "config/level.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "strings/strings.hpp"

namespace config {

namespace {

struct LevelNames {
  Level level;
  std::string_view lower;
  std::string_view upper;
};

constexpr std::array<LevelNames, 7> kLevels = {{
    {Level::kDebug, "debug", "DEBUG"},
    {Level::kInfo, "info", "INFO"},
    {Level::kWarn, "warn", "WARN"},
    {Level::kError, "error", "ERROR"},
    {Level::kDPanic, "dpanic", "DPANIC"},
    {Level::kPanic, "panic", "PANIC"},
    {Level::kFatal, "fatal", "FATAL"},
}};

// Null when no row has this number; otherwise a pointer into the constexpr table, which outlives
// every caller.
const LevelNames* Find(Level level) {
  for (const auto& names : kLevels) {
    if (names.level == level) return &names;
  }
  return nullptr;
}

}  // namespace

std::string LevelName(Level level) {
  if (const auto* names = Find(level)) return std::string(names->lower);
  return fmt::format("Level({})", static_cast<int>(std::to_underlying(level)));
}

std::string LevelCapitalName(Level level) {
  if (const auto* names = Find(level)) return std::string(names->upper);
  return fmt::format("LEVEL({})", static_cast<int>(std::to_underlying(level)));
}

errors::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  for (const auto& names : kLevels) {
    if (text == names.lower || text == names.upper) return names.level;
  }
  // Reached only when no exact spelling matched: "Warn" equals neither column but folds to "warn".
  for (const auto& names : kLevels) {
    if (strings::EqualFold(text, names.lower)) return names.level;
  }
  return errors::Fail(errors::Errorf("unrecognized level: {}", errors::Quote(text)));
}

}  // namespace config
