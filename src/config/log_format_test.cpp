/*
 * Tests the log format first as plain text, then as a setting loaded through the whole
 * configuration. The fixture gives each test a temporary directory, writes the case's JSON there
 * and calls New with a map in place of the process environment, so the variables of the machine
 * have no effect. The table covers which source wins and what the error says for each source. The
 * last test feeds JSON straight into a record to show that a refused document changes nothing.
 */
#include "config/log_format.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "errors/testing.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;
using errors::testing::HasErrText;
using errors::testing::IsErr;
using errors::testing::IsOkAndHolds;

TEST(ParseLogFormat, NamesInAnyLetterCase) {
  const struct {
    std::string_view text;
    std::optional<LogFormat> want;  // nullopt: refused
  } kCases[] = {
      {"console", LogFormat::kConsole}, {"json", LogFormat::kJSON}, {"JSON", LogFormat::kJSON},
      {"Console", LogFormat::kConsole}, {"", std::nullopt},         {"text", std::nullopt},
      {" json", std::nullopt},          {"json\n", std::nullopt},   {"jsonl", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Adds the case's text to every failure inside this scope, since all cases report the same
    // source line.
    SCOPED_TRACE(c.text);
    if (c.want) {
      EXPECT_THAT(ParseLogFormat(c.text), IsOkAndHolds(*c.want));
    } else {
      EXPECT_THAT(ParseLogFormat(c.text), IsErr(ErrInvalidLogFormat));
    }
  }
  EXPECT_THAT(ParseLogFormat("xml"), HasErrText("invalid log format \"xml\": want \"console\" or \"json\""));
  EXPECT_EQ(LogFormatName(LogFormat::kConsole), "console");
  EXPECT_EQ(LogFormatName(LogFormat::kJSON), "json");
}

class LogFormatConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // finished name is read back from the same string.
    std::string tmpl = (fs::temp_directory_path() / "log_format_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // New with `json` as the file (none when nullopt) and exactly `vars` as the environment.
  errors::Result<AppConfig> Load(std::optional<std::string_view> json, std::map<std::string, std::string> vars) {
    const fs::path path = dir_ / "config.json";
    std::error_code ec;
    // The cases of one test share the directory. Without this, a case with no JSON would load the
    // file left by the case before it.
    fs::remove(path, ec);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before New opens it.
    if (json) std::ofstream(path) << *json;
    return New(path.string(), envload::FromMap(std::move(vars)));
  }

  fs::path dir_;
};

TEST_F(LogFormatConfigTest, FromTheFileAndTheEnvironment) {
  // From weakest to strongest, the sources are the default, the file, the bare variable and the
  // prefixed one. A variable set to empty text counts as set, so EnvEmpty fails instead of falling
  // back to the default. Its message names the prefixed variable although the bare one supplied
  // the text.
  const struct {
    const char* name;
    std::optional<std::string_view> json;
    std::map<std::string, std::string> vars;
    LogFormat format;        // when loading succeeds
    std::string_view error;  // otherwise
  } kCases[] = {
      {"Default", std::nullopt, {}, LogFormat::kConsole, ""},
      {"File", R"({"log": {"format": "json"}})", {}, LogFormat::kJSON, ""},
      {"FileWithLevel", R"({"log": {"level": "debug", "format": "JSON"}})", {}, LogFormat::kJSON, ""},
      {"FileNull", R"({"log": {"format": null}})", {}, LogFormat::kConsole, ""},
      {"FileMemberCase", R"({"Log": {"Format": "json"}})", {}, LogFormat::kJSON, ""},
      {"Bare", std::nullopt, {{"LOG_FORMAT", "json"}}, LogFormat::kJSON, ""},
      {"Prefixed", std::nullopt, {{"HEARTHBRAIDGATE_LOG_FORMAT", "json"}}, LogFormat::kJSON, ""},
      {"PrefixedWins",
       R"({"log": {"format": "json"}})",
       {{"HEARTHBRAIDGATE_LOG_FORMAT", "console"}, {"LOG_FORMAT", "json"}},
       LogFormat::kConsole,
       ""},
      {"BareOverFile", R"({"log": {"format": "console"}})", {{"LOG_FORMAT", "json"}}, LogFormat::kJSON, ""},
      {"FileOther",
       R"({"log": {"format": "logfmt"}})",
       {},
       LogFormat::kConsole,
       "failed to parse config file: log.format: invalid log format \"logfmt\": want \"console\" or \"json\""},
      {"FileEmpty",
       R"({"log": {"format": ""}})",
       {},
       LogFormat::kConsole,
       "failed to parse config file: log.format: invalid log format \"\": want \"console\" or \"json\""},
      {"EnvOther",
       std::nullopt,
       {{"HEARTHBRAIDGATE_LOG_FORMAT", "text"}},
       LogFormat::kConsole,
       "envload: assigning HEARTHBRAIDGATE_LOG_FORMAT to LogFormat: converting 'text' to type LogFormat. details: "
       "invalid log format \"text\": want \"console\" or \"json\""},
      {"EnvEmpty",
       std::nullopt,
       {{"LOG_FORMAT", ""}},
       LogFormat::kConsole,
       "envload: assigning HEARTHBRAIDGATE_LOG_FORMAT to LogFormat: converting '' to type LogFormat. details: "
       "invalid log format \"\": want \"console\" or \"json\""},
      // The bare name is looked up only when the prefixed one is not set.
      {"BareIgnoredUnderPrefixed",
       std::nullopt,
       {{"HEARTHBRAIDGATE_LOG_FORMAT", "json"}, {"LOG_FORMAT", "yaml"}},
       LogFormat::kJSON,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.json, c.vars);
    // An empty error text marks a case that must load; the format column is compared only then.
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
      EXPECT_EQ(cfg->LogFormat, c.format);
    } else {
      EXPECT_THAT(cfg, HasErrText(std::string(c.error)));
      // The sentinel has to stay in the chain beneath the text added by the file or environment
      // layer.
      EXPECT_THAT(cfg, IsErr(ErrInvalidLogFormat));
    }
  }
}

// The first document sets the format to JSON. The second has a valid level next to a bad format,
// so a record filled in field by field could end up with debug. Finding info and JSON afterwards
// shows that neither field was touched.
TEST_F(LogFormatConfigTest, AFileErrorLeavesTheRecordUnchanged) {
  AppConfig cfg;
  ASSERT_TRUE(cfg.UnmarshalJSON(R"({"log": {"format": "json"}})"));
  EXPECT_FALSE(cfg.UnmarshalJSON(R"({"log": {"level": "debug", "format": "xml"}})"));
  EXPECT_EQ(cfg.LogFormat, LogFormat::kJSON);
  EXPECT_EQ(cfg.LogLevel.Get(), Level::kInfo);
}

}  // namespace
}  // namespace config
