/*
 * Checks the metrics address rules twice: on the validator alone, with lists of accepted and
 * refused texts, and through config::New, which applies them to a file member or a variable. The
 * fixture gives each test a temporary directory; Load writes one case's config.json there, hands
 * its variables over as a map and returns what New makes of both. The table-driven tests send
 * their cases through Load and compare the stored value or the error text. The same fixture serves
 * backends.startup.
 */
#include "config/metrics.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "errors/testing.hpp"

namespace {

namespace fs = std::filesystem;
using errors::testing::HasErrText;
using errors::testing::IsErr;
using errors::testing::IsOk;

TEST(ValidateMetricsListen, AcceptsHostPortAndNothing) {
  for (std::string_view ok : {"", "127.0.0.1:9464", "0.0.0.0:0", ":9464", "[::1]:9464", "[::]:65535", "localhost:9464",
                              "metrics.internal_1:80"}) {
    EXPECT_THAT(config::ValidateMetricsListen(ok), IsOk()) << ok;
  }
}

TEST(ValidateMetricsListen, RefusesAnythingElse) {
  // 65536 is one past the last port, ::1:9464 lacks the brackets that would part host from port,
  // and 000009464 is refused although its numeric value is a valid port.
  for (std::string_view bad : {"9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:0x10",
                               "127.0.0.1:94 64", "::1:9464", "[::1]", "[::1]9464", "[zz]:1", "[]:1", "host name:1",
                               "http://127.0.0.1:9464", "127.0.0.1:9464/metrics", "127.0.0.1:000009464"}) {
    EXPECT_THAT(config::ValidateMetricsListen(bad), IsErr(config::ErrInvalidMetricsListen)) << bad;
  }
  EXPECT_THAT(config::ValidateMetricsListen("9464"),
              HasErrText("invalid metrics address \"9464\": want host:port, such as \"127.0.0.1:9464\""));
}

class MetricsSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "metrics_setting_XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so dir_ is taken from it afterwards. On
    // failure the assertion returns before dir_ is set, and TearDown, which still runs, sees an
    // empty path rather than the shared temporary directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  errors::Result<config::AppConfig> Load(std::optional<std::string_view> json,
                                         std::map<std::string, std::string> vars) {
    const fs::path path = dir_ / "config.json";
    std::error_code ec;
    // The cases of one test share dir_, so the previous file must go first; otherwise a case
    // without JSON would read it.
    fs::remove(path, ec);
    // The stream is a temporary, flushed and closed at the end of this statement, before New opens
    // the file.
    if (json) std::ofstream(path, std::ios::binary) << *json;
    return config::New(path.string(), envload::FromMap(std::move(vars)));
  }

  fs::path dir_;
};

TEST_F(MetricsSettingTest, FromTheFileAndTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string_view> json;
    std::map<std::string, std::string> vars;
    std::string_view listen;  // when loading succeeds
    std::string_view error;   // otherwise
  };
  // A variable set to the empty text still counts as set and replaces the file's address, whereas
  // a null in the file leaves the default.
  const Case cases[] = {
      {"Default", std::nullopt, {}, "", ""},
      {"File", R"({"metrics": {"listen": "127.0.0.1:9464"}})", {}, "127.0.0.1:9464", ""},
      {"FileMemberCase", R"({"Metrics": {"LISTEN": "[::1]:9464"}})", {}, "[::1]:9464", ""},
      {"FileNull", R"({"metrics": {"listen": null}})", {}, "", ""},
      {"FileEmpty", R"({"metrics": {"listen": ""}})", {}, "", ""},
      {"Bare", std::nullopt, {{"METRICS_LISTEN", "127.0.0.1:1"}}, "127.0.0.1:1", ""},
      {"PrefixedWins",
       R"({"metrics": {"listen": "127.0.0.1:1"}})",
       {{"HEARTHBRAIDGATE_METRICS_LISTEN", "127.0.0.1:2"}, {"METRICS_LISTEN", "127.0.0.1:3"}},
       "127.0.0.1:2",
       ""},
      {"EnvEmptyTurnsTheFileOff", R"({"metrics": {"listen": "127.0.0.1:1"}})", {{"METRICS_LISTEN", ""}}, "", ""},
      {"FileInvalid",
       R"({"metrics": {"listen": "9464"}})",
       {},
       "",
       "failed to parse config file: metrics.listen: invalid metrics address \"9464\": want host:port, such as "
       "\"127.0.0.1:9464\""},
      {"FileWrongType",
       R"({"metrics": {"listen": 9464}})",
       {},
       "",
       "failed to parse config file: failed to read JSON: cannot read metrics.listen: expected string, found number "
       "9464"},
      {"EnvInvalid",
       std::nullopt,
       {{"HEARTHBRAIDGATE_METRICS_LISTEN", "localhost"}},
       "",
       "envload: assigning HEARTHBRAIDGATE_METRICS_LISTEN to MetricsListen: converting 'localhost' to type string. "
       "details: invalid metrics address \"localhost\": want host:port, such as \"127.0.0.1:9464\""},
      {"EnvNul", std::nullopt, {{"METRICS_LISTEN", std::string("127.0.0.1:1\0", 12)}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.json, c.vars);
    // The explicit length 12 keeps the NUL after the 11 visible characters. Only the failure is
    // checked, not its text.
    if (std::string_view(c.name) == "EnvNul") {
      EXPECT_FALSE(cfg.has_value());
      continue;
    }
    if (c.error.empty()) {
      ASSERT_THAT(cfg, IsOk());
      EXPECT_EQ(cfg->Metrics.Listen, c.listen);
    } else {
      EXPECT_THAT(cfg, HasErrText(std::string(c.error)));
      // A JSON number fails on its type before the address is validated, so this case has no
      // address sentinel to look for.
      if (std::string_view(c.name) != "FileWrongType") {
        EXPECT_THAT(cfg, IsErr(config::ErrInvalidMetricsListen));
      }
    }
  }
}

// backends.startup shares the record loader; its values are exact.
TEST_F(MetricsSettingTest, BackendsStartupFromTheFileAndTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string_view> json;
    std::map<std::string, std::string> vars;
    std::string_view startup;  // when loading succeeds
    std::string_view error;    // otherwise
  };
  const Case cases[] = {
      {"Default", std::nullopt, {}, "strict", ""},
      {"File", R"({"backends": {"startup": "tolerant"}})", {}, "tolerant", ""},
      {"Env", std::nullopt, {{"BACKENDS_STARTUP", "tolerant"}}, "tolerant", ""},
      {"PrefixedWins",
       std::nullopt,
       {{"HEARTHBRAIDGATE_BACKENDS_STARTUP", "strict"}, {"BACKENDS_STARTUP", "tolerant"}},
       "strict",
       ""},
      {"FileInvalid",
       R"({"backends": {"startup": "Tolerant"}})",
       {},
       "",
       "failed to parse config file: backends.startup: invalid backends.startup \"Tolerant\": want \"strict\" or "
       "\"tolerant\""},
      {"EnvInvalid", std::nullopt, {{"BACKENDS_STARTUP", "lenient"}}, "", "invalid backends.startup \"lenient\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.json, c.vars);
    if (c.error.empty()) {
      ASSERT_THAT(cfg, IsOk());
      EXPECT_EQ(cfg->BackendsStartup, c.startup);
    } else {
      ASSERT_FALSE(cfg.has_value());
      // A substring is enough here: EnvInvalid lists only the setting's own reason, without the
      // text around it that names the variable.
      EXPECT_NE(cfg.error().Text().find(c.error), std::string::npos) << cfg.error().Text();
    }
  }
}

}  // namespace
