/*
 * Tests the login settings through the full configuration load, not by calling the parsers
 * directly. Most tests use one helper that writes an optional JSON file, loads it with a given map
 * as the environment and removes the file again. They cover the defaults, the order in which
 * sources win, and the exact message of each kind of bad setting. The last test works on a record
 * directly, to see what a failed document leaves behind.
 */
#include "config/login.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Vars = std::map<std::string, std::string>;

// New with `json` as the configuration file (none when nullopt) and exactly
// `vars` as the environment.
errors::Result<config::AppConfig> Load(std::optional<std::string> json, Vars vars = {}) {
  std::string tmpl = (fs::temp_directory_path() / "login_config_XXXXXX").string();
  // ASSERT macros need a function returning void, so a failed setup is handed back as an error and
  // shows up in the caller's own check.
  if (::mkdtemp(tmpl.data()) == nullptr) return errors::Fail(errors::New("mkdtemp"));
  const fs::path path = fs::path(tmpl) / "config.json";
  // The stream is a temporary, so the file is complete and closed before the load below reads it.
  if (json) std::ofstream(path) << *json;
  auto cfg = config::New(path.string(), envload::FromMap(std::move(vars)));
  std::error_code ec;
  // The load has finished by now, so the directory can go before the result is returned. A failed
  // removal is ignored and does not affect the test.
  fs::remove_all(tmpl, ec);
  return cfg;
}

TEST(LoginConfig, DefaultsLeaveTheLoginOff) {
  auto cfg = Load(std::nullopt);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Compares all fields at once, so a field added to LoginConfig is covered too; the lines below
  // pin the actual default values.
  EXPECT_EQ(cfg->Login, config::LoginConfig{});
  EXPECT_FALSE(cfg->Login.Complete);
  EXPECT_EQ(cfg->Login.UpstreamScopes, "openid email profile");
  EXPECT_EQ(cfg->Login.AccessTokenTTL, seconds(3600));
  EXPECT_EQ(cfg->Login.KeyRotation, seconds(90 * 24 * 3600));
}

TEST(LoginConfig, FileThenPrefixedThenBareEnvironment) {
  // The upper-case "LOGIN" key also shows that member names in the file match in any letter case.
  const std::string file =
      R"({"LOGIN": {"complete": true, "upstream_scopes": "openid email", "access_token_ttl": "30m",
                    "key_rotation": "7d"}})";
  auto from_file = Load(file);
  ASSERT_TRUE(from_file) << from_file.error().Text();
  EXPECT_TRUE(from_file->Login.Complete);
  EXPECT_EQ(from_file->Login.UpstreamScopes, "openid email");
  // 30m is 30 * 60 = 1800 seconds.
  EXPECT_EQ(from_file->Login.AccessTokenTTL, seconds(1800));
  EXPECT_EQ(from_file->Login.KeyRotation, seconds(7 * 24 * 3600));

  // The environment beats the file; the prefixed name beats the bare one.
  auto env = Load(file, {{"LOGIN_COMPLETE", "true"},
                         {"HEARTHBRAIDGATE_LOGIN_COMPLETE", "0"},
                         {"LOGIN_UPSTREAM_SCOPES", "openid"},
                         {"LOGIN_ACCESS_TOKEN_TTL", "120"},
                         {"HEARTHBRAIDGATE_LOGIN_KEY_ROTATION", "2h"}});
  ASSERT_TRUE(env) << env.error().Text();
  // The file and the bare variable both say true, so false can only come from the prefixed "0".
  EXPECT_FALSE(env->Login.Complete);
  EXPECT_EQ(env->Login.UpstreamScopes, "openid");
  EXPECT_EQ(env->Login.AccessTokenTTL, seconds(120));
  // 2h is 2 * 3600 = 7200 seconds, replacing the 7d of the file.
  EXPECT_EQ(env->Login.KeyRotation, seconds(7200));
}

// One load that must fail. The name becomes part of the test's name, so it has to be unique and
// made of letters and digits.
struct BadSetting {
  const char* name;
  std::optional<std::string> json;
  Vars vars;
  std::string error;
};

class BadLoginSettings : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadLoginSettings, FailWithTheSettingsOwnMessage) {
  const BadSetting& c = GetParam();
  auto cfg = Load(c.json, c.vars);
  ASSERT_FALSE(cfg);
  // Compares the whole text, so the part added by the file or environment layer is pinned along
  // with the setting's own message.
  EXPECT_EQ(cfg.error().Text(), c.error);
}

// TTLTooShort is well formed but below the minimum of 60 seconds. RotationHuge does not fit in
// int64 and must still be reported as out of range, not as invalid; its upper bound is 3650 *
// 86400 = 315360000 seconds. FileBooleanAsString is refused while the JSON is read, because the
// file wants a real boolean there, while the environment takes text.
const BadSetting kBadSettings[] = {
    {"EnvBoolean", std::nullopt, {{"LOGIN_COMPLETE", "yes"}},
     "envload: assigning HEARTHBRAIDGATE_LOGIN_COMPLETE to LoginComplete: converting 'yes' to type bool. details: "
     "invalid boolean \"yes\""},
    {"FileBooleanAsString", R"({"login": {"complete": "true"}})", {},
     "failed to parse config file: failed to read JSON: cannot read login.complete: expected boolean, found string"},
    {"ScopesWithoutOpenID", std::nullopt, {{"LOGIN_UPSTREAM_SCOPES", "email profile"}},
     "envload: assigning HEARTHBRAIDGATE_LOGIN_UPSTREAM_SCOPES to LoginUpstreamScopes: converting 'email profile' to "
     "type string. details: upstream scopes \"email profile\" must include openid"},
    {"ScopesWithDoubleSpace", R"({"login": {"upstream_scopes": "openid  email"}})", {},
     "failed to parse config file: login.upstream_scopes: invalid upstream scopes \"openid  email\""},
    {"ScopesWithQuote", std::nullopt, {{"LOGIN_UPSTREAM_SCOPES", "openid e\"mail"}},
     "envload: assigning HEARTHBRAIDGATE_LOGIN_UPSTREAM_SCOPES to LoginUpstreamScopes: converting 'openid e\"mail' "
     "to type string. details: invalid upstream scopes \"openid e\\\"mail\""},
    {"TTLUnit", std::nullopt, {{"LOGIN_ACCESS_TOKEN_TTL", "1w"}},
     "envload: assigning HEARTHBRAIDGATE_LOGIN_ACCESS_TOKEN_TTL to LoginAccessTokenTTL: converting '1w' to type "
     "duration. details: invalid duration \"1w\""},
    {"TTLTooShort", R"({"login": {"access_token_ttl": "10s"}})", {},
     "failed to parse config file: login.access_token_ttl: duration \"10s\" is out of range [60s, 86400s]"},
    {"TTLNegative", R"({"login": {"access_token_ttl": "-5m"}})", {},
     "failed to parse config file: login.access_token_ttl: invalid duration \"-5m\""},
    {"RotationHuge", std::nullopt, {{"LOGIN_KEY_ROTATION", "99999999999999999999d"}},
     "envload: assigning HEARTHBRAIDGATE_LOGIN_KEY_ROTATION to LoginKeyRotation: converting '99999999999999999999d' "
     "to type duration. details: duration \"99999999999999999999d\" is out of range [3600s, 315360000s]"},
    {"RotationEmpty", std::nullopt, {{"LOGIN_KEY_ROTATION", ""}},
     "envload: assigning HEARTHBRAIDGATE_LOGIN_KEY_ROTATION to LoginKeyRotation: converting '' to type duration. "
     "details: invalid duration \"\""},
};

// Uses each row's name in place of the default index, so a failing case can be recognised and run
// by name.
INSTANTIATE_TEST_SUITE_P(Cases, BadLoginSettings, ::testing::ValuesIn(kBadSettings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginConfig, InvalidSettingsCarryTheSentinel) {
  // One minute is a valid duration, but its 60 seconds are below the 3600 that key rotation needs.
  auto cfg = Load(R"({"login": {"key_rotation": "1m"}})");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(errors::Is(cfg.error(), config::ErrInvalidLoginSetting));
}

TEST(LoginConfig, AFailedFileLeavesTheRecordUnchanged) {
  config::AppConfig cfg;
  // "complete" is valid and comes first; "0" parses as zero seconds and fails the range check. The
  // record must still equal the defaults, so the earlier member may not have been stored.
  ASSERT_FALSE(cfg.UnmarshalJSON(R"({"login": {"complete": true, "access_token_ttl": "0"}})"));
  EXPECT_EQ(cfg.Login, config::LoginConfig{});
}

}  // namespace
