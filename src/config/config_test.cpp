/*
 * Loads configuration records through config::New from a temporary JSON file plus an in-memory
 * variable map, then checks fields or the exact text of the error. The expectations pin an order:
 * built-in defaults first, then the file, then the environment in several passes, where a later
 * pass can overwrite an earlier one. The fixture gives each test its own directory, so files never
 * leak between tests, and most tests go through its loading helpers. Error texts are compared in
 * full, so rewording a message in the loader means changing the tables here.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/level_format.hpp"

namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

// The same 32 bytes as CountingKey(), written as two hexadecimal digits per byte, 64 digits in
// total.
constexpr std::string_view kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Sets byte i to i, so 32 bytes run from 0x00 to 0x1f. Since no two bytes are equal, a decoder
// that swaps, shifts or drops a byte cannot produce a matching key.
config::SymmetricKey CountingKey() {
  config::SymmetricKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Owns one temporary directory per test. Load and LoadError put the JSON there and call
// config::New with a given variable map instead of the process environment, so results do not
// depend on the machine running the tests.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six trailing X characters in place, so it needs a writable buffer.
    // Afterwards tmpl itself holds the name of the created directory.
    std::string tmpl = (fs::temp_directory_path() / "config_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Uses the std::error_code overloads, which report through ec instead of throwing, so a failed
  // cleanup does not turn into a test failure.
  void TearDown() override {
    std::error_code ec;
    // Deleting entries needs write and search permission on the directory, so these are restored
    // first. The mode of a file inside does not matter for its removal, which is why a test may
    // leave a file with mode 0 behind.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Writes the bytes exactly as given: binary mode and an explicit length keep NUL bytes, invalid
  // UTF-8 and "\r\n" intact. An existing file of the same name is truncated, so a second Load in
  // one test replaces the first config.json. The stream is closed on return, before the caller
  // reads the file.
  std::string WriteFile(std::string_view contents, std::string_view name = "config.json") {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path.string();
  }

  // New with `json` as the file (none when nullopt) and exactly `vars` as the environment.
  errors::Result<config::AppConfig> Load(std::optional<std::string_view> json, Vars vars = {}) {
    // Nothing creates missing.json, so nullopt exercises a path that does not exist, which New
    // treats as having no file and not as an error.
    const std::string path = json ? WriteFile(*json) : (dir_ / "missing.json").string();
    return config::New(path, envload::FromMap(std::move(vars)));
  }

  // Turns the outcome into one string. An unexpected success becomes "<no error>", which shows up
  // as an ordinary text mismatch instead of an access to an error that is not there.
  std::string LoadError(std::optional<std::string_view> json, Vars vars = {}) {
    auto cfg = Load(json, std::move(vars));
    if (cfg) return "<no error>";
    return cfg.error().Text();
  }

  fs::path dir_;
};

// Compares a record with the built-in defaults. It is also how other tests prove that an input
// changed nothing. The defaults of JournalMode and SockMode are checked in the tables of their own
// tests.
void ExpectDefaults(const config::AppConfig& cfg) {
  EXPECT_EQ(cfg.LogLevel.Get(), config::Level::kInfo);
  EXPECT_EQ(cfg.ServerMode, config::kNetMode);
  EXPECT_EQ(cfg.Host, "0.0.0.0");
  EXPECT_EQ(cfg.Port, 5000);
  EXPECT_EQ(cfg.SockPath, "");
  EXPECT_EQ(cfg.StorageType, "memory");
  // Fatal because the lines below dereference the pointer. ASSERT returns only from this helper,
  // so the calling test goes on after a failure here.
  ASSERT_NE(cfg.StorageConfig, nullptr);
  EXPECT_EQ(cfg.StorageConfig->File, "./hearthbraidgate.db");
  EXPECT_EQ(cfg.StorageConfig->Host, "127.0.0.1");
  EXPECT_EQ(cfg.StorageConfig->Port, 5000);
  EXPECT_EQ(cfg.StorageConfig->Database, "hearthbraidgate");
  EXPECT_EQ(cfg.StorageConfig->User, "hearthbraidgate");
  EXPECT_EQ(cfg.StorageConfig->Password, "");
  EXPECT_EQ(cfg.StorageConfig->SSL.Mode, "disable");
  EXPECT_EQ(cfg.StorageConfig->SSL.CaFile, "");
  EXPECT_EQ(cfg.Issuer, "http://localhost:5000");
  EXPECT_EQ(cfg.StaticDir, "./");
  EXPECT_FALSE(cfg.CryptoKey.has_value());
}

TEST_F(ConfigTest, NoFileAndNoVariablesGiveTheDefaults) {
  auto cfg = Load(std::nullopt);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ExpectDefaults(*cfg);
  EXPECT_EQ(cfg->RedirectURI(), "http://localhost:5000/callback");

  // An empty path stands for having no file at all and gives the same record as a path that does
  // not exist.
  auto empty_path = config::New("", envload::FromMap({}));
  ASSERT_TRUE(empty_path.has_value());
  ExpectDefaults(*empty_path);
}

// The empty path skips only the file step; the variables are still applied on top of the defaults.
TEST_F(ConfigTest, EmptyPathStillReadsTheEnvironment) {
  auto cfg = config::New("", envload::FromMap({{"SERVER_PORT", "6000"}}));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Port, 6000);
}

// Both records are loaded before either is changed. If the level cell or the storage object were
// shared, for example through one static default, the writes to a would be visible in b.
TEST_F(ConfigTest, EachRecordHasItsOwnLevelCellAndStorage) {
  auto a = Load(std::nullopt);
  auto b = Load(std::nullopt);
  ASSERT_TRUE(a && b);
  a->LogLevel.Set(config::Level::kError);
  a->StorageConfig->File = "/x.db";
  EXPECT_EQ(b->LogLevel.Get(), config::Level::kInfo);
  EXPECT_EQ(b->StorageConfig->File, "./hearthbraidgate.db");
}

// The result is the issuer followed by "/callback", with no normalising. An issuer ending in a
// slash therefore gives two slashes, and an empty issuer gives a bare path.
TEST_F(ConfigTest, RedirectURIAppendsWithoutSlashHandling) {
  config::AppConfig cfg;
  cfg.Issuer = "https://id.example/";
  EXPECT_EQ(cfg.RedirectURI(), "https://id.example//callback");
  cfg.Issuer = "";
  EXPECT_EQ(cfg.RedirectURI(), "/callback");
}

// A top-level null counts as an empty object, as does a null or empty section. Surrounding JSON
// whitespace, including carriage returns, is accepted.
TEST_F(ConfigTest, FilesThatSetNothingGiveTheDefaults) {
  for (const std::string_view json : {"{}", "null", " \n\t{ }\r\n", "{\"log\": null, \"server\": {}}"}) {
    auto cfg = Load(json);
    ASSERT_TRUE(cfg.has_value()) << json << ": " << cfg.error().Text();
    ExpectDefaults(*cfg);
  }
}

TEST_F(ConfigTest, FileSetsEveryMember) {
  auto cfg = Load(R"({
    "log": {"level": "debug"},
    "server": {"mode": "unix", "host": "::1", "port": 8443, "sock": "/run/h.sock"},
    "storage": {"type": "sqlite", "path": "/var/h.db", "host": "db", "port": -1, "database": "d",
                "user": "u", "password": "p", "ssl": {"mode": "require", "ca_file": "/ca.pem"}},
    "crypto": {"key": "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}
  })");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->LogLevel.Get(), config::Level::kDebug);
  EXPECT_EQ(cfg->ServerMode, config::kUnixMode);
  EXPECT_EQ(cfg->Host, "::1");
  EXPECT_EQ(cfg->Port, 8443);
  EXPECT_EQ(cfg->SockPath, "/run/h.sock");
  EXPECT_EQ(cfg->StorageType, "sqlite");
  EXPECT_EQ(cfg->StorageConfig->File, "/var/h.db");
  EXPECT_EQ(cfg->StorageConfig->Host, "db");
  // Ports are stored as signed integers and not range-checked on loading, so -1 is kept as it is.
  EXPECT_EQ(cfg->StorageConfig->Port, -1);
  EXPECT_EQ(cfg->StorageConfig->Database, "d");
  EXPECT_EQ(cfg->StorageConfig->User, "u");
  EXPECT_EQ(cfg->StorageConfig->Password, "p");
  EXPECT_EQ(cfg->StorageConfig->SSL.Mode, "require");
  EXPECT_EQ(cfg->StorageConfig->SSL.CaFile, "/ca.pem");
  EXPECT_EQ(cfg->CryptoKey, CountingKey());
  // The document above has no member for these two, so they keep their defaults even when the
  // other sections are filled in.
  EXPECT_EQ(cfg->Issuer, "http://localhost:5000");
  EXPECT_EQ(cfg->StaticDir, "./");
}

// null means "not given" at each depth: for a single value, for a whole section, and for the
// crypto key, where it leaves the key unset instead of failing to decode.
TEST_F(ConfigTest, NullMembersLeaveTheirFields) {
  auto cfg = Load(R"({"server": {"port": null, "host": null, "mode": null}, "storage": null,
                      "log": {"level": null}, "crypto": {"key": null}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ExpectDefaults(*cfg);
}

TEST_F(ConfigTest, KeysMatchIgnoringLetterCase) {
  auto cfg = Load(R"({"SERVER": {"Port": 6000, "HOST": "h"}, "Storage": {"SSL": {"CA_FILE": "/c"}}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Port, 6000);
  EXPECT_EQ(cfg->Host, "h");
  EXPECT_EQ(cfg->StorageConfig->SSL.CaFile, "/c");
}

// Since letter case is ignored, "PORT" and "port" are one member given twice, and the later 2
// replaces the 1. The two storage objects are applied one after the other, so the path from the
// first survives the second.
TEST_F(ConfigTest, RepeatedMembersApplyInDocumentOrder) {
  auto cfg = Load(R"({"server": {"PORT": 1, "port": 2}, "storage": {"path": "/a"}, "storage": {"user": "x"}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Port, 2);
  EXPECT_EQ(cfg->StorageConfig->File, "/a") << "a repeated object is merged, not replaced";
  EXPECT_EQ(cfg->StorageConfig->User, "x");
}

// Several of these look like real settings but are not file members: "issuer" and "staticdir" come
// only from variables, and the database path is called "path", not "file". Values of ignored
// members are not type-checked either, so a port of "no" inside "extra" does no harm.
TEST_F(ConfigTest, UnknownMembersAreIgnored) {
  auto cfg = Load(R"({"issuer": "https://x", "server": {"static_dir": "/srv", "extra": [1, {"port": "no"}]},
                      "staticdir": 5, "storage": {"file": "/f.db", "ssl": {"cert": true}}, "crypto": {"iv": 1}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ExpectDefaults(*cfg);
}

// Level names in the file ignore letter case, and an unknown or empty name gives info instead of
// an error. The variable is stricter: there "verbose" fails, as ConversionErrors shows.
TEST_F(ConfigTest, LevelTextsInTheFile) {
  struct Case {
    std::string_view json;
    config::Level want;
  };
  static constexpr Case kCases[] = {
      {R"({"log": {"level": "verbose"}})", config::Level::kInfo},
      {R"({"log": {"level": "WARN"}})", config::Level::kWarn},
      {R"({"log": {"level": "Warn"}})", config::Level::kWarn},
      {R"({"log": {"level": "fatal"}})", config::Level::kFatal},
      {R"({"log": {"level": ""}})", config::Level::kInfo},
      {R"({"LOG": {"LEVEL": "dPaNiC"}})", config::Level::kDPanic},
  };
  for (const auto& c : kCases) {
    auto cfg = Load(c.json);
    ASSERT_TRUE(cfg.has_value()) << c.json << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->LogLevel.Get(), c.want) << c.json;
  }
}

// A type error names the member by its dotted path, the expected type and what was found, with
// numbers quoted as written in the file. When two members are wrong, as in the last case, the
// first in the document is reported.
TEST_F(ConfigTest, WrongMemberTypesFailWithTheTypeError) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Two layers of wrapping are in this prefix. Syntax errors carry only the outer one, so they are
  // checked separately in SyntaxErrorsGiveThePosition.
  static constexpr std::string_view kPrefix = "failed to parse config file: failed to read JSON: ";
  // A fraction or exponent rules a number out as an integer even when its value is whole, as in
  // 5000.0 and 5e3. The two ends of the range differ in wording: 9223372036854775808, one above
  // the maximum, is "out of range", while -9223372036854775809, one below the minimum, is reported
  // as not being an integer.
  static constexpr Case kCases[] = {
      {R"({"server": {"port": "5000"}})", "cannot read server.port: expected integer, found string"},
      {R"({"server": {"port": 5000.0}})", "cannot read server.port: expected integer, found number 5000.0"},
      {R"({"server": {"port": 5e3}})", "cannot read server.port: expected integer, found number 5e3"},
      {R"({"server": {"port": 9223372036854775808}})",
       "cannot read server.port: integer 9223372036854775808 out of range"},
      {R"({"storage": {"port": -9223372036854775809}})",
       "cannot read storage.port: expected integer, found number -9223372036854775809"},
      {R"({"server": {"port": true}})", "cannot read server.port: expected integer, found boolean"},
      {R"({"server": {"host": 5}})", "cannot read server.host: expected string, found number 5"},
      {R"({"server": {"mode": false}})", "cannot read server.mode: expected string, found boolean"},
      {R"({"server": {"sock": {}}})", "cannot read server.sock: expected string, found object"},
      {R"({"server": 5})", "cannot read server: expected object, found number 5"},
      {R"({"storage": {"ssl": []}})", "cannot read storage.ssl: expected object, found array"},
      {R"({"storage": {"ssl": {"ca_file": ["x"]}}})", "cannot read storage.ssl.ca_file: expected string, found array"},
      {R"({"log": {"level": 1}})", "cannot read log.level: expected string, found number 1"},
      {R"({"log": "debug"})", "cannot read log: expected object, found string"},
      {R"({"crypto": {"key": 1}})", "cannot read crypto.key: expected string, found number 1"},
      {R"([])", "cannot read the top-level value: expected object, found array"},
      {R"("x")", "cannot read the top-level value: expected object, found string"},
      {R"(5000)", "cannot read the top-level value: expected object, found number 5000"},
      {R"({"server": {"port": "1", "host": 2}})", "cannot read server.port: expected integer, found string"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LoadError(c.json), std::string(kPrefix) + std::string(c.error)) << c.json;
  }
}

// The counterpart of the out-of-range cases: both end values of a signed 64-bit integer load
// exactly.
TEST_F(ConfigTest, IntegerMembersTakeTheWholeSignedRange) {
  auto cfg = Load(R"({"server": {"port": -9223372036854775808}, "storage": {"port": 9223372036854775807}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Port, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cfg->StorageConfig->Port, std::numeric_limits<std::int64_t>::max());

  // The minus sign must not turn -0 into a floating-point number, which would then be refused as a
  // non-integer.
  auto zero = Load(R"({"server": {"port": -0}})");
  ASSERT_TRUE(zero.has_value()) << zero.error().Text();
  EXPECT_EQ(zero->Port, 0);
}

// Lines and columns start at 1 and point at the offending character. "Incomplete" means that the
// text ended too early, with the column one past the last character: three spaces give column 4.
// "Extra data" means that a complete value was followed by something other than whitespace.
TEST_F(ConfigTest, SyntaxErrorsGiveThePosition) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Columns count characters, not bytes. In the case with é, which takes two bytes in UTF-8, the
  // stray 2 is the tenth character but the eleventh byte, and column 10 is expected. Comments and
  // trailing commas are refused as in standard JSON.
  static constexpr Case kCases[] = {
      {"", "incomplete JSON at line 1, column 1"},
      {"   ", "incomplete JSON at line 1, column 4"},
      {R"({"server": })", "syntax error at line 1, column 12"},
      {"{\n  \"server\": {\"port\": 1,}\n}", "syntax error at line 2, column 24"},
      {"{} x", "extra data at line 1, column 4"},
      {"{}\n\n  {}", "extra data at line 3, column 3"},
      {"null null", "extra data at line 1, column 6"},
      {R"({"a": tru})", "syntax error at line 1, column 10"},
      {R"({"log": {"level": "d)", "incomplete JSON at line 1, column 21"},
      {"{\"h\u00e9\": 1 2}", "syntax error at line 1, column 10"},
      {"{\"a\": \"\xff\"}", "syntax error at line 1, column 8"},
      {"// comment\n{}", "syntax error at line 1, column 1"},
      {"{\"a\": 1,}", "syntax error at line 1, column 9"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LoadError(c.json), "failed to parse config file: " + std::string(c.error)) << c.json;
  }
}

// The wrong port type comes first in the text, yet the syntax error at the final brace, column 35,
// is what is reported. A type error therefore may only be returned once the whole text is known to
// be well formed.
TEST_F(ConfigTest, SyntaxErrorWinsOverAnEarlierTypeError) {
  EXPECT_EQ(LoadError(R"({"server": {"port": "5000"}, "x": })"),
            "failed to parse config file: syntax error at line 1, column 35");
}

// Both sources hold a bad port. The file is applied first, so its error is returned and the
// variable's conversion error never appears.
TEST_F(ConfigTest, FileErrorsComeBeforeEnvironmentErrors) {
  EXPECT_EQ(
      LoadError(R"({"server": {"port": "1"}})", {{"SERVER_PORT", "x"}}),
      "failed to parse config file: failed to read JSON: cannot read server.port: expected integer, found string");
}

// Nesting is limited even inside members that are otherwise ignored. The first text nests 5001
// levels, one object and 5000 arrays, and loads. In the second, the 10001st opening bracket is
// refused, so 10000 levels is the limit, and the result is a normal error with a position.
TEST_F(ConfigTest, DeepNestingInIgnoredMembersIsAcceptedUpToALimit) {
  const std::string deep = "{\"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto cfg = Load(deep);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();

  const std::string too_deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(LoadError(too_deep), "failed to parse config file: too deep at line 1, column 10001");
}

// The NUL check comes ahead of each member's own rules: log.level would otherwise fall back to
// info, and crypto.key would report an invalid key.
TEST_F(ConfigTest, FileTextMembersRefuseNulBytes) {
  // JSON's "\u0000" is a NUL byte once decoded; taken as is it would cut the
  // text short wherever a C interface reads it.
  static constexpr std::string_view kMembers[] = {
      "log.level",          "server.mode",           "server.host",
      "server.sock",        "storage.type",          "storage.path",
      "storage.host",       "storage.database",      "storage.user",
      "storage.password",   "storage.ssl.mode",      "storage.ssl.ca_file",
      "crypto.key",         "login.upstream_scopes", "login.access_token_ttl",
      "login.key_rotation",
  };
  for (const std::string_view member : kMembers) {
    // {"a": {"b": "x\u0000y"}} for "a.b", and so on for deeper paths.
    std::string json = R"("127.0.0.1\u0000.evil.example")";
    std::string_view rest = member;
    // The views point into the string literals of kMembers, which outlive the loop, so no copies
    // are needed.
    std::vector<std::string_view> parts;
    // Cuts off one segment per round; the step expression reuses the dot found by the condition.
    // For "storage.ssl.mode" it collects "storage" and "ssl" and leaves "mode" in rest.
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      parts.push_back(rest.substr(0, dot));
    }
    // The last segment has no dot after it, so the loop never adds it.
    parts.push_back(rest);
    // Wraps the value from the innermost name outwards, hence the reverse order: "mode", then
    // "ssl", then "storage" gives {"storage": {"ssl": {"mode": ...}}}.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) json = "{\"" + std::string(*it) + "\": " + json + "}";
    EXPECT_EQ(LoadError(json), "failed to parse config file: failed to read JSON: cannot read " + std::string(member) +
                                   ": string contains a NUL byte")
        << json;
  }
  // A NUL in a member the file does not use is nobody's business; an escaped
  // backslash before "u0000" is no NUL at all.
  auto ignored = Load(R"({"other": "a\u0000b", "server": {"other": "\u0000"}, "log": {"level": "debug"}})");
  ASSERT_TRUE(ignored.has_value()) << ignored.error().Text();
  EXPECT_EQ(ignored->LogLevel.Get(), config::Level::kDebug);
  auto escaped = Load(R"({"server": {"host": "a\\u0000b"}})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().Text();
  // The JSON text holds an escaped backslash followed by the plain characters u0000, so the
  // decoded host has a single backslash and no NUL.
  EXPECT_EQ(escaped->Host, "a\\u0000b");
}

// The environment counterpart of the NUL rule for file members. The message names the variable,
// the C++ field and its type, so "Host" appears for both the server and the storage host, and only
// the variable name tells them apart.
TEST_F(ConfigTest, TextVariablesRefuseNulBytes) {
  struct Case {
    std::string_view variable;
    std::string_view field;
    std::string_view type;
    // When set, the message must show "<hidden>" in place of the value.
    bool secret;
  };
  static constexpr Case kCases[] = {
      {"HEARTHBRAIDGATE_SERVER_MODE", "ServerMode", "ListeningMode", false},
      {"HEARTHBRAIDGATE_SERVER_HOST", "Host", "string", false},
      {"HEARTHBRAIDGATE_SERVER_SOCK", "SockPath", "string", false},
      {"HEARTHBRAIDGATE_STORAGE_TYPE", "StorageType", "string", false},
      {"HEARTHBRAIDGATE_ISSUER", "Issuer", "string", false},
      {"HEARTHBRAIDGATE_STATICDIR", "StaticDir", "string", false},
      {"HEARTHBRAIDGATE_LOGIN_UPSTREAM_SCOPES", "LoginUpstreamScopes", "string", false},
      {"HEARTHBRAIDGATE_STORAGE_PATH", "File", "string", false},
      {"HEARTHBRAIDGATE_STORAGE_HOST", "Host", "string", false},
      {"HEARTHBRAIDGATE_STORAGE_DATABASE", "Database", "string", false},
      {"HEARTHBRAIDGATE_STORAGE_USER", "User", "string", false},
      {"HEARTHBRAIDGATE_STORAGE_PASSWORD", "Password", "string", true},
      {"HEARTHBRAIDGATE_STORAGE_SSL_MODE", "Mode", "string", false},
      {"HEARTHBRAIDGATE_STORAGE_SSL_CA_FILE", "CaFile", "string", false},
  };
  // The length is needed because construction from a plain literal would stop at the NUL and give
  // just "openid". Six characters, the NUL and seven more make 14.
  const std::string value("openid\0profile", 14);
  for (const Case& c : kCases) {
    // For fields that are not secret, the NUL byte is expected unchanged inside the message;
    // std::string comparison covers it and the text after it.
    const std::string shown = c.secret ? "<hidden>" : value;
    EXPECT_EQ(LoadError(std::nullopt, {{std::string(c.variable), value}}),
              fmt::format("envload: assigning {} to {}: converting '{}' to type {}. details: contains a NUL byte",
                          c.variable, c.field, shown, c.type))
        << c.variable;
  }
  // The bare fallback is refused the same way, under the prefixed name.
  EXPECT_EQ(LoadError(std::nullopt, {{"SERVER_HOST", value}}),
            "envload: assigning HEARTHBRAIDGATE_SERVER_HOST to Host: converting '" + value +
                "' to type string. details: contains a NUL byte");
  // Text without a NUL byte is taken unchanged, control bytes included.
  auto cfg = Load(std::nullopt, {{"SERVER_HOST", "a\tb\x01"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "a\tb\x01");
}

// Only a path that does not exist counts as having no file. Other failures must be reported, or a
// misconfigured path would silently give the defaults. The text tells the failing step: a
// directory fails at "read", the other two at "open".
TEST_F(ConfigTest, UnreadableConfigPaths) {
  const std::string dir = (dir_ / "sub").string();
  fs::create_directory(dir);
  EXPECT_EQ(config::New(dir, envload::FromMap({})).error().Text(),
            "failed to read config file \"" + dir + "\": read " + dir + ": is a directory");

  // Uses a regular file as if it were a directory. Nothing can exist at such a path, but the cause
  // is ENOTDIR and not a plain missing file, so it is an error.
  const std::string through_file = WriteFile("{}") + "/x.json";
  EXPECT_EQ(config::New(through_file, envload::FromMap({})).error().Text(),
            "failed to read config file \"" + through_file + "\": open " + through_file + ": not a directory");

  if (::geteuid() != 0) {  // root reads any file
    const std::string locked = WriteFile("{}", "locked.json");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(config::New(locked, envload::FromMap({})).error().Text(),
              "failed to read config file \"" + locked + "\": open " + locked + ": permission denied");
  }
}

// A read failure carries its errno in the one errno domain, under the
// wrapping, so that callers can test the cause without reading the text.
TEST_F(ConfigTest, ReadFailuresCarryTheirErrno) {
  const std::string dir = (dir_ / "errno").string();
  fs::create_directory(dir);
  const auto is_dir = config::New(dir, envload::FromMap({}));
  ASSERT_FALSE(is_dir.has_value());
  // CodeIn is given the domain and finds the code beneath the "failed to read config file"
  // wrapping.
  EXPECT_EQ(errors::CodeIn(is_dir.error(), errors::kErrnoDomain), EISDIR);
  const std::string through_file = WriteFile("{}", "plain.json") + "/x.json";
  const auto not_dir = config::New(through_file, envload::FromMap({}));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(errors::CodeIn(not_dir.error(), errors::kErrnoDomain), ENOTDIR);
}

// Loading is all or nothing. The level and host come before the bad port in the document, so
// writing straight into the record would leave debug and "x" behind.
TEST_F(ConfigTest, UnmarshalJSONLeavesTheRecordUnchangedOnFailure) {
  config::AppConfig cfg;
  auto st = cfg.UnmarshalJSON(R"({"log": {"level": "debug"}, "server": {"host": "x", "port": "1"}})");
  ASSERT_FALSE(st.has_value());
  ExpectDefaults(cfg);

  // Here the member types are right and only decoding the key fails, which must also discard the
  // host read before it. Reusing the same record shows that the first failure left nothing behind
  // either.
  auto bad_key = cfg.UnmarshalJSON(R"({"server": {"host": "x"}, "crypto": {"key": "nope"}})");
  ASSERT_FALSE(bad_key.has_value());
  ExpectDefaults(cfg);
}

// Every variable of every pass reaches its field.
struct VariableCase {
  std::string_view variable;
  // Reads the field back as text, so that string, integer and listening-mode fields fit in one
  // table.
  std::function<std::string(const config::AppConfig&)> field;
};

// Storage and SSL fields can be reached by more names than top-level ones because several passes
// visit them. The longest form is the prefix, the enclosing field names and then the variable's
// own name: HEARTHBRAIDGATE + STORAGECONFIG + SSL + STORAGE_SSL_MODE. Later passes start deeper
// and so use shorter names.
TEST_F(ConfigTest, EveryVariableSetsItsField) {
  // These three helpers turn a member pointer into a reader for one level of the record: the
  // storage object, its SSL part or the record itself. The auto parameter lets one helper serve
  // members of different types.
  const auto storage = [](auto member) {
    return [member](const config::AppConfig& c) { return fmt::format("{}", (*c.StorageConfig).*member); };
  };
  const auto ssl = [](auto member) {
    return [member](const config::AppConfig& c) { return fmt::format("{}", c.StorageConfig->SSL.*member); };
  };
  const auto app = [](auto member) {
    return [member](const config::AppConfig& c) { return fmt::format("{}", c.*member); };
  };
  using S = config::StorageConfig;
  using L = config::SSLStorageConfig;
  using A = config::AppConfig;
  const std::vector<VariableCase> cases = {
      {"HEARTHBRAIDGATE_SERVER_MODE", app(&A::ServerMode)},
      {"SERVER_MODE", app(&A::ServerMode)},
      {"HEARTHBRAIDGATE_SERVER_HOST", app(&A::Host)},
      {"SERVER_HOST", app(&A::Host)},
      {"HEARTHBRAIDGATE_SERVER_SOCK", app(&A::SockPath)},
      {"SERVER_SOCK", app(&A::SockPath)},
      {"HEARTHBRAIDGATE_STORAGE_TYPE", app(&A::StorageType)},
      {"STORAGE_TYPE", app(&A::StorageType)},
      {"HEARTHBRAIDGATE_ISSUER", app(&A::Issuer)},
      {"HEARTHBRAIDGATE_STATICDIR", app(&A::StaticDir)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PATH", storage(&S::File)},
      {"HEARTHBRAIDGATE_STORAGE_PATH", storage(&S::File)},
      {"STORAGE_PATH", storage(&S::File)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_HOST", storage(&S::Host)},
      {"HEARTHBRAIDGATE_STORAGE_HOST", storage(&S::Host)},
      {"STORAGE_HOST", storage(&S::Host)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_DATABASE", storage(&S::Database)},
      {"HEARTHBRAIDGATE_STORAGE_DATABASE", storage(&S::Database)},
      {"STORAGE_DATABASE", storage(&S::Database)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_USER", storage(&S::User)},
      {"HEARTHBRAIDGATE_STORAGE_USER", storage(&S::User)},
      {"STORAGE_USER", storage(&S::User)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PASSWORD", storage(&S::Password)},
      {"HEARTHBRAIDGATE_STORAGE_PASSWORD", storage(&S::Password)},
      {"STORAGE_PASSWORD", storage(&S::Password)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_SSL_STORAGE_SSL_MODE", ssl(&L::Mode)},
      {"HEARTHBRAIDGATE_SSL_STORAGE_SSL_MODE", ssl(&L::Mode)},
      {"HEARTHBRAIDGATE_STORAGE_SSL_MODE", ssl(&L::Mode)},
      {"STORAGE_SSL_MODE", ssl(&L::Mode)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_SSL_STORAGE_SSL_CA_FILE", ssl(&L::CaFile)},
      {"HEARTHBRAIDGATE_SSL_STORAGE_SSL_CA_FILE", ssl(&L::CaFile)},
      {"HEARTHBRAIDGATE_STORAGE_SSL_CA_FILE", ssl(&L::CaFile)},
      {"STORAGE_SSL_CA_FILE", ssl(&L::CaFile)},
      {"HEARTHBRAIDGATE_SERVER_PORT", app(&A::Port)},
      {"SERVER_PORT", app(&A::Port)},
      {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PORT", storage(&S::Port)},
      {"HEARTHBRAIDGATE_STORAGE_PORT", storage(&S::Port)},
      {"STORAGE_PORT", storage(&S::Port)},
  };
  for (const auto& c : cases) {
    // Port variables need a number. The others get a text containing their own name, so a mix-up
    // between two variables shows which one was read.
    const std::string value = c.variable.ends_with("PORT") ? "4242" : "set-by-" + std::string(c.variable);
    // Exactly one variable is set per load, so the value cannot have arrived through another name
    // for the same field.
    auto cfg = Load(std::nullopt, {{std::string(c.variable), value}});
    ASSERT_TRUE(cfg.has_value()) << c.variable << ": " << cfg.error().Text();
    EXPECT_EQ(c.field(*cfg), value) << c.variable;
  }
}

// Near misses of valid names. Issuer and StaticDir have no unprefixed form, a C++ field name such
// as File, Port or Mode does not work in place of the variable's own name, and variable names are
// case-sensitive, unlike keys in the file.
TEST_F(ConfigTest, NamesThatAreNotReadChangeNothing) {
  auto cfg = Load(std::nullopt, {{"ISSUER", "x"},
                                 {"STATICDIR", "x"},
                                 {"HEARTHBRAIDGATE_STORAGECONFIG_FILE", "x"},
                                 {"HEARTHBRAIDGATE_PORT", "1"},
                                 {"hearthbraidgate_server_port", "1"},
                                 {"HEARTHBRAIDGATE_SSL_MODE", "x"},
                                 {"HEARTHBRAIDGATE_STORAGECONFIG_SSL_MODE", "x"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ExpectDefaults(*cfg);
}

// Only fields whose variable is present are overridden: the port and path change, while the host
// keeps the value from the file.
TEST_F(ConfigTest, VariablesOverrideTheFile) {
  auto cfg = Load(R"({"server": {"port": 6000, "host": "file"}, "storage": {"path": "/file.db"}})",
                  {{"SERVER_PORT", "7000"}, {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PATH", "/env.db"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Port, 7000);
  EXPECT_EQ(cfg->Host, "file");
  EXPECT_EQ(cfg->StorageConfig->File, "/env.db");
}

TEST_F(ConfigTest, PrefixedVariableBeatsTheBareTag) {
  auto cfg = Load(std::nullopt, {{"SERVER_HOST", "bare"}, {"HEARTHBRAIDGATE_SERVER_HOST", "prefixed"}});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Host, "prefixed");
}

// Precedence follows the order of the passes, not how specific a name looks. The first pass takes
// the STORAGECONFIG form, "/b.db". The storage pass then looks for HEARTHBRAIDGATE_STORAGE_PATH,
// falls back to the bare STORAGE_PATH and overwrites the field with "/a.db".
TEST_F(ConfigTest, StoragePathPrecedenceAcrossPasses) {
  auto two = Load(std::nullopt, {{"STORAGE_PATH", "/a.db"}, {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PATH", "/b.db"}});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->StorageConfig->File, "/a.db");

  // With the storage pass's own prefixed name also set, that pass no longer needs the bare
  // fallback, and "/c.db" is the final value.
  auto three = Load(std::nullopt, {{"STORAGE_PATH", "/a.db"},
                                   {"HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PATH", "/b.db"},
                                   {"HEARTHBRAIDGATE_STORAGE_PATH", "/c.db"}});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->StorageConfig->File, "/c.db");
}

// The SSL settings are visited by three passes, one more than the storage fields. Each later pass
// overwrites the earlier ones when it finds its prefixed name or, failing that, the bare one.
TEST_F(ConfigTest, SSLModePrecedenceAcrossPasses) {
  struct Case {
    Vars vars;
    std::string_view want;
  };
  // In the third case the second pass stores "p2", but the last pass finds no
  // HEARTHBRAIDGATE_STORAGE_SSL_MODE and falls back to the bare name, so "bare" wins. Adding that
  // prefixed name, as in the fourth case, makes "p3" win.
  const Case cases[] = {
      {{{"HEARTHBRAIDGATE_STORAGECONFIG_SSL_STORAGE_SSL_MODE", "p1"}}, "p1"},
      {{{"HEARTHBRAIDGATE_STORAGECONFIG_SSL_STORAGE_SSL_MODE", "p1"}, {"HEARTHBRAIDGATE_SSL_STORAGE_SSL_MODE", "p2"}},
       "p2"},
      {{{"HEARTHBRAIDGATE_SSL_STORAGE_SSL_MODE", "p2"}, {"STORAGE_SSL_MODE", "bare"}}, "bare"},
      {{{"STORAGE_SSL_MODE", "bare"}, {"HEARTHBRAIDGATE_STORAGE_SSL_MODE", "p3"}}, "p3"},
  };
  for (const auto& c : cases) {
    // The file supplies its own mode, so a variable that was not applied would show up as "file"
    // instead of the default.
    auto cfg = Load(R"({"storage": {"ssl": {"mode": "file"}}})", c.vars);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->StorageConfig->SSL.Mode, c.want);
  }
}

// Variables accept more notations than JSON numbers: base prefixes, a leading zero for octal,
// underscores between digits and a plus sign. For example, 0x1f90 is 4096 + 3840 + 144 = 8080, and
// both 0o17 and 017 are 8 + 7 = 15.
TEST_F(ConfigTest, IntegerVariables) {
  struct Case {
    Vars vars;
    std::int64_t want;
  };
  const Case cases[] = {
      {{{"SERVER_PORT", "0x1f90"}}, 8080},
      {{{"SERVER_PORT", "0o17"}}, 15},
      {{{"SERVER_PORT", "017"}}, 15},
      {{{"SERVER_PORT", "0b1010"}}, 10},
      {{{"SERVER_PORT", "8_080"}}, 8080},
      {{{"SERVER_PORT", "-1"}}, -1},
      {{{"SERVER_PORT", "+9223372036854775807"}}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto cfg = Load(std::nullopt, c.vars);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->Port, c.want) << c.vars.begin()->second;
  }
}

TEST_F(ConfigTest, ConversionErrors) {
  struct Case {
    Vars vars;
    std::string_view error;
  };
  // "08080" fails because the leading zero selects octal, where 8 is not a digit. The message
  // gives the prefixed name even when the bare variable held the value. For "abc", the first pass
  // finds no STORAGECONFIG name, falls back to STORAGE_PORT and fails, so the valid
  // HEARTHBRAIDGATE_STORAGE_PORT is never reached. With only that last name set to "x", the first
  // pass finds nothing and the storage pass reports the error.
  const Case cases[] = {
      {{{"SERVER_PORT", "08080"}},
       "envload: assigning HEARTHBRAIDGATE_SERVER_PORT to Port: converting '08080' to type int64. details: invalid "
       "syntax"},
      {{{"SERVER_PORT", ""}},
       "envload: assigning HEARTHBRAIDGATE_SERVER_PORT to Port: converting '' to type int64. details: invalid syntax"},
      {{{"HEARTHBRAIDGATE_SERVER_PORT", "5000.0"}},
       "envload: assigning HEARTHBRAIDGATE_SERVER_PORT to Port: converting '5000.0' to type int64. details: invalid "
       "syntax"},
      {{{"SERVER_PORT", "9223372036854775808"}},
       "envload: assigning HEARTHBRAIDGATE_SERVER_PORT to Port: converting '9223372036854775808' to type int64. "
       "details: value out of range"},
      {{{"HEARTHBRAIDGATE_LOG_LEVEL", "verbose"}},
       "envload: assigning HEARTHBRAIDGATE_LOG_LEVEL to LogLevel: converting 'verbose' to type Level. details: "
       "unrecognized level: \"verbose\""},
      {{{"STORAGE_PORT", "abc"}, {"HEARTHBRAIDGATE_STORAGE_PORT", "1"}},
       "envload: assigning HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PORT to Port: converting 'abc' to type int64. "
       "details: invalid syntax"},
      {{{"HEARTHBRAIDGATE_STORAGE_PORT", "x"}},
       "envload: assigning HEARTHBRAIDGATE_STORAGE_PORT to Port: converting 'x' to type int64. details: invalid "
       "syntax"},
      // The first pass stops at the first bad variable in field order.
      {{{"LOG_LEVEL", "loud"}, {"SERVER_PORT", "x"}},
       "envload: assigning HEARTHBRAIDGATE_LOG_LEVEL to LogLevel: converting 'loud' to type Level. details: "
       "unrecognized level: \"loud\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(std::nullopt, c.vars), c.error);
  }
  // The reason stays reachable behind the message.
  auto err = Load(std::nullopt, {{"SERVER_PORT", "08080"}});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(errors::Is(err.error(), envload::ErrSyntax));
}

// The file sets panic, so a result of info can only come from the variable: an empty LOG_LEVEL is
// a given value meaning info and not an absent one.
TEST_F(ConfigTest, LevelVariables) {
  struct Case {
    Vars vars;
    config::Level want;
  };
  const Case cases[] = {
      {{{"LOG_LEVEL", "warn"}}, config::Level::kWarn},
      {{{"LOG_LEVEL", "WARN"}}, config::Level::kWarn},
      {{{"LOG_LEVEL", "Error"}}, config::Level::kError},
      {{{"LOG_LEVEL", ""}}, config::Level::kInfo},
      {{{"HEARTHBRAIDGATE_LOG_LEVEL", "debug"}, {"LOG_LEVEL", "fatal"}}, config::Level::kDebug},
  };
  for (const auto& c : cases) {
    auto cfg = Load(R"({"log": {"level": "panic"}})", c.vars);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->LogLevel.Get(), c.want);
  }
}

// An empty prefixed variable ends the search: it hides both the bare variable and the value from
// the file. This suits text fields; an empty integer or crypto key is a conversion error instead.
TEST_F(ConfigTest, EmptyVariablesCountAsSet) {
  auto cfg = Load(R"({"server": {"host": "file"}})", {{"HEARTHBRAIDGATE_SERVER_HOST", ""}, {"SERVER_HOST", "bare"}});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Host, "");

  auto issuer = Load(std::nullopt, {{"HEARTHBRAIDGATE_ISSUER", ""}});
  ASSERT_TRUE(issuer.has_value());
  EXPECT_EQ(issuer->RedirectURI(), "/callback");
}

// The mode is not checked against the known ones when loading. Its text is kept unchanged and
// compared with case, so "UNIX" is not equal to kUnixMode, and code that branches on the mode must
// expect other values.
TEST_F(ConfigTest, ListeningModeKeepsAnyText) {
  auto cfg = Load(R"({"server": {"mode": "tcp"}})", {{"SERVER_MODE", "UNIX"}});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ServerMode, "UNIX");
  EXPECT_FALSE(cfg->ServerMode == config::kUnixMode);
  EXPECT_EQ(fmt::format("{}", cfg->ServerMode), "UNIX");
}

TEST_F(ConfigTest, CryptoKeyFromTheFileAndTheEnvironment) {
  // Base64 of 32 bytes without padding: ten groups of three bytes give 40 characters, and the last
  // two bytes give 3 more, so 43. The file case adds the "=" to make 44, so both the padded and
  // the unpadded form are covered.
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto from_file = Load(R"({"crypto": {"key": ")" + b64 + "=\"}}");
  ASSERT_TRUE(from_file.has_value()) << from_file.error().Text();
  EXPECT_EQ(from_file->CryptoKey, CountingKey());

  auto bare = Load(std::nullopt, {{"CRYPTO_KEY", b64}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->CryptoKey, CountingKey());

  config::SymmetricKey ones{};
  ones.fill(0xff);
  // Three sources hold a key. The file and the bare variable both give the counting key, while the
  // prefixed one, 64 times 'f', gives 32 bytes of 0xff, so the result shows clearly that the
  // prefixed one won.
  auto prefixed = Load(R"({"crypto": {"key": ")" + std::string(kHexKey) + "\"}}",
                       {{"HEARTHBRAIDGATE_CRYPTO_KEY", std::string(64, 'f')}, {"CRYPTO_KEY", b64}});
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(prefixed->CryptoKey, ones);
}

TEST_F(ConfigTest, InvalidCryptoKeysFailWithoutShowingTheValue) {
  // The length equals that of an unpadded base64 key, so a length check alone would not reject it.
  const std::string secret = "s3cr3t-" + std::string(36, 'x');  // 43 characters, not base64 of anything valid
  const std::string file_error = LoadError(R"({"crypto": {"key": ")" + secret + "\"}}");
  EXPECT_EQ(file_error,
            "failed to parse config file: invalid crypto key: expected 64 hexadecimal digits or the base64 form of 32 "
            "bytes");

  // Under either name the message gives the prefixed variable, hides the value and describes the
  // type by its size.
  for (const std::string_view name : {"HEARTHBRAIDGATE_CRYPTO_KEY", "CRYPTO_KEY"}) {
    auto err = Load(std::nullopt, {{std::string(name), secret}});
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().Text(),
              "envload: assigning HEARTHBRAIDGATE_CRYPTO_KEY to CryptoKey: converting '<hidden>' to type 32-byte key. "
              "details: invalid crypto key: expected 64 hexadecimal digits or the base64 form of 32 bytes");
    EXPECT_TRUE(errors::Is(err.error(), config::ErrInvalidCryptoKey));
    EXPECT_EQ(err.error().Text().find("s3cr3t"), std::string::npos);
  }

  // An empty key variable is not a way to say "no key": it counts as set and fails to decode.
  auto empty = Load(std::nullopt, {{"CRYPTO_KEY", ""}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(errors::Is(empty.error(), config::ErrInvalidCryptoKey));
}

TEST_F(ConfigTest, NewWithoutAnEnvironmentReadsTheProcessEnvironment) {
  static constexpr const char* kName = "HEARTHBRAIDGATE_STATICDIR";
  const char* saved = std::getenv(kName);
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the same variable.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(::setenv(kName, "/srv/web", 1), 0);
  auto cfg = config::New("");
  // The old state is put back before the first assertion on the result. A fatal assertion leaves
  // the test at once and would otherwise leak the changed variable into later tests in this
  // process.
  if (restore) {
    ::setenv(kName, restore->c_str(), 1);
  } else {
    ::unsetenv(kName);
  }
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->StaticDir, "/srv/web");
}

// Only the exact texts "delete" and "wal" are valid. Letter case matters here, unlike for log
// levels, so "WAL" is refused instead of being converted.
TEST_F(ConfigTest, JournalModeFromTheFileAndTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string_view> json;
    Vars vars;
    std::string_view mode;   // when loading succeeds
    std::string_view error;  // otherwise
  };
  const Case cases[] = {
      {"Default", std::nullopt, {}, "delete", ""},
      {"File", R"({"storage": {"journal_mode": "wal"}})", {}, "wal", ""},
      {"Bare", std::nullopt, {{"STORAGE_JOURNAL_MODE", "wal"}}, "wal", ""},
      {"PrefixedWins",
       R"({"storage": {"journal_mode": "wal"}})",
       {{"HEARTHBRAIDGATE_STORAGE_JOURNAL_MODE", "delete"}, {"STORAGE_JOURNAL_MODE", "wal"}},
       "delete",
       ""},
      {"FileCase",
       R"({"storage": {"journal_mode": "WAL"}})",
       {},
       "",
       "failed to parse config file: storage.journal_mode: invalid journal mode \"WAL\": want \"delete\" or \"wal\""},
      {"EnvOther",
       std::nullopt,
       {{"HEARTHBRAIDGATE_STORAGE_JOURNAL_MODE", "truncate"}},
       "",
       "envload: assigning HEARTHBRAIDGATE_STORAGE_JOURNAL_MODE to JournalMode: converting 'truncate' to type string. "
       "details: invalid journal mode \"truncate\": want \"delete\" or \"wal\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.json, c.vars);
    // An empty error text marks a case that must load; the expected mode is compared only then.
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
      EXPECT_EQ(cfg->StorageConfig->JournalMode, c.mode);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Text(), c.error);
      // The same sentinel is reachable from both sources, although the file names the member by
      // its path and the environment names variable and field.
      EXPECT_TRUE(errors::Is(cfg.error(), config::ErrInvalidJournalMode));
    }
  }
}

// The mode is text read as octal with or without leading zeros, so "600" and "0600" are equal. It
// takes none of the extras of integer variables: "0o660", a sign or a space is refused.
TEST_F(ConfigTest, SockModeFromTheFileAndTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string_view> json;
    Vars vars;
    // Written in octal. Zero is also a valid result, as in FileZero, so the error text and not
    // this value tells success from failure.
    unsigned mode;           // when loading succeeds
    std::string_view error;  // otherwise
  };
  // The upper limit is 0777, so "01777" fails although its digits are octal, and "0778" fails
  // because of the 8. The long row of sevens holds more than 64 bits, so parsing must notice the
  // overflow instead of wrapping round to a smaller number.
  const Case cases[] = {
      {"Default", std::nullopt, {}, 0777, ""},
      {"File", R"({"server": {"sock_mode": "0660"}})", {}, 0660, ""},
      {"FileWithoutLeadingZero", R"({"server": {"sock_mode": "600"}})", {}, 0600, ""},
      {"FileNull", R"({"server": {"sock_mode": null}})", {}, 0777, ""},
      {"FileZero", R"({"server": {"sock_mode": "0"}})", {}, 0, ""},
      {"FileMemberCase", R"({"Server": {"Sock_Mode": "0640"}})", {}, 0640, ""},
      {"Bare", std::nullopt, {{"SERVER_SOCK_MODE", "0600"}}, 0600, ""},
      {"LeadingZeros", std::nullopt, {{"SERVER_SOCK_MODE", "000770"}}, 0770, ""},
      {"PrefixedWins",
       R"({"server": {"sock_mode": "0600"}})",
       {{"HEARTHBRAIDGATE_SERVER_SOCK_MODE", "0660"}, {"SERVER_SOCK_MODE", "0700"}},
       0660,
       ""},
      {"FileNotOctal",
       R"({"server": {"sock_mode": "0778"}})",
       {},
       0,
       "failed to parse config file: server.sock_mode: invalid socket mode \"0778\": want octal digits from 0 to 0777"},
      {"FileTooLarge",
       R"({"server": {"sock_mode": "01777"}})",
       {},
       0,
       "failed to parse config file: server.sock_mode: invalid socket mode \"01777\": want octal digits from 0 to "
       "0777"},
      {"FileEmpty",
       R"({"server": {"sock_mode": ""}})",
       {},
       0,
       "failed to parse config file: server.sock_mode: invalid socket mode \"\": want octal digits from 0 to 0777"},
      {"EnvPrefix",
       std::nullopt,
       {{"HEARTHBRAIDGATE_SERVER_SOCK_MODE", "0o660"}},
       0,
       "envload: assigning HEARTHBRAIDGATE_SERVER_SOCK_MODE to SockMode: converting '0o660' to type string. "
       "details: invalid socket mode \"0o660\": want octal digits from 0 to 0777"},
      {"EnvSpace",
       std::nullopt,
       {{"SERVER_SOCK_MODE", " 660"}},
       0,
       "envload: assigning HEARTHBRAIDGATE_SERVER_SOCK_MODE to SockMode: converting ' 660' to type string. "
       "details: invalid socket mode \" 660\": want octal digits from 0 to 0777"},
      {"EnvSign",
       std::nullopt,
       {{"SERVER_SOCK_MODE", "-1"}},
       0,
       "envload: assigning HEARTHBRAIDGATE_SERVER_SOCK_MODE to SockMode: converting '-1' to type string. "
       "details: invalid socket mode \"-1\": want octal digits from 0 to 0777"},
      {"EnvHuge",
       std::nullopt,
       {{"SERVER_SOCK_MODE", "77777777777777777777777"}},
       0,
       "envload: assigning HEARTHBRAIDGATE_SERVER_SOCK_MODE to SockMode: converting '77777777777777777777777' to type "
       "string. "
       "details: invalid socket mode \"77777777777777777777777\": want octal digits from 0 to 0777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.json, c.vars);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
      EXPECT_EQ(cfg->SockMode, c.mode);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Text(), c.error);
      EXPECT_TRUE(errors::Is(cfg.error(), config::ErrInvalidSockMode));
    }
  }
}

}  // namespace
