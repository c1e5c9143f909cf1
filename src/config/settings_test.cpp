// The table of settings against the loader it drives: every row reaches its
// field from every environment name and from its file member, in the
// documented order of strength; defaults and examples read back as what the
// record holds; bounds hold at their edges.

#include "config/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/settings_kinds.hpp"
#include "errors/testing.hpp"
#include "strings/strings.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;
using errors::testing::HasErrText;
using errors::testing::IsErr;
using errors::testing::IsOk;
using ::testing::HasSubstr;
using Vars = std::map<std::string, std::string>;

// The text as a JSON string.
std::string JSONString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The comma-separated items of `text` as a JSON array of strings ("" is []).
std::string JSONList(std::string_view text) {
  std::string out = "[";
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    if (out.size() > 1) out += ", ";
    out += JSONString(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out + "]";
}

// A file that gives the setting's member `text`, in its JSON type:
// {"a": {"b": <value>}} for "a.b".
std::string FileWith(const Setting& setting, std::string_view text) {
  std::string json = setting.file_type == FileType::kString       ? JSONString(text)
                     : setting.file_type == FileType::kStringList ? JSONList(text)
                                                                  : std::string(text);
  std::vector<std::string_view> parts;
  std::string_view rest = setting.json;
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    parts.push_back(rest.substr(0, dot));
  }
  parts.push_back(rest);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) json = fmt::format("{{{}: {}}}", JSONString(*it), json);
  return json;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "settings_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // New with `json` as the file (none when nullopt) and exactly `vars` as the environment.
  errors::Result<AppConfig> Load(std::optional<std::string> json, Vars vars = {}) {
    const fs::path path = dir_ / "config.json";
    std::error_code ec;
    fs::remove(path, ec);
    if (json) std::ofstream(path, std::ios::binary) << *json;
    return New(path.string(), envload::FromMap(std::move(vars)));
  }

  fs::path dir_;
};

TEST(SettingsTable, RowsAreComplete) {
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.field);
    EXPECT_FALSE(s.field.empty());
    EXPECT_FALSE(s.type.empty());
    EXPECT_FALSE(s.example.empty());
    EXPECT_TRUE(s.assign && s.show && s.same);
    // One line of a Markdown table cell.
    EXPECT_FALSE(s.help.empty());
    EXPECT_EQ(s.help.find_first_of("|\n"), std::string_view::npos) << s.help;
    // Nothing else would tell the documentation what a hidden or absent default is.
    if (!s.show(AppConfig{})) {
      EXPECT_FALSE(s.default_doc.empty());
    }
    if (s.secret) {
      EXPECT_FALSE(s.show(AppConfig{}).has_value());
    }
  }
}

TEST(SettingsTable, MembersAndVariablesBelongToOneSettingEach) {
  std::set<std::string> members;
  std::set<std::string> variables;
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.field);
    if (!s.json.empty()) {
      // Keys match ignoring letter case, so paths must differ in more than case.
      EXPECT_TRUE(members.insert(strings::ToLowerAscii(s.json)).second) << s.json;
    }
    for (const std::string& name : VariableNames(s)) EXPECT_TRUE(variables.insert(name).second) << name;
  }
  // A member's path is never also an object holding other members.
  for (const std::string& path : members) {
    for (const std::string& other : members) EXPECT_FALSE(other.starts_with(path + ".")) << path << ", " << other;
  }
}

TEST(SettingsTable, RowsOfARecordStayTogether) {
  // The passes read a nested record where its first row stands, so a row
  // apart from the others (and from those of the records nested in it) would
  // be read, and documented, out of order.
  const auto within = [](Scope scope, Scope record) {
    for (;; scope = ParentScope(scope)) {
      if (scope == record) return true;
      if (scope == Scope::kApp) return false;
    }
  };
  for (const Scope record : {Scope::kStorage, Scope::kSSL}) {
    int runs = 0;
    bool inside = false;
    for (const Setting& s : Settings()) {
      const bool now = within(s.scope, record);
      if (now && !inside) ++runs;
      inside = now;
    }
    EXPECT_EQ(runs, 1) << RecordField(record);
  }
}

TEST(SettingsTable, VariableNamesFollowThePasses) {
  const auto names = [](std::string_view json) {
    for (const Setting& s : Settings()) {
      if (s.json == json || (s.json.empty() && s.field == json)) return VariableNames(s);
    }
    return std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("server.port"), (V{"HEARTHBRAIDGATE_SERVER_PORT", "SERVER_PORT"}));
  EXPECT_EQ(names("Issuer"), (V{"HEARTHBRAIDGATE_ISSUER"}));
  EXPECT_EQ(names("StaticDir"), (V{"HEARTHBRAIDGATE_STATICDIR"}));
  EXPECT_EQ(names("storage.path"),
            (V{"HEARTHBRAIDGATE_STORAGE_PATH", "STORAGE_PATH", "HEARTHBRAIDGATE_STORAGECONFIG_STORAGE_PATH"}));
  EXPECT_EQ(names("storage.ssl.ca_file"),
            (V{"HEARTHBRAIDGATE_STORAGE_SSL_CA_FILE", "STORAGE_SSL_CA_FILE", "HEARTHBRAIDGATE_SSL_STORAGE_SSL_CA_FILE",
               "HEARTHBRAIDGATE_STORAGECONFIG_SSL_STORAGE_SSL_CA_FILE"}));
}

// One row at a time.
class SettingTest : public TableTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  const Setting& Row() const { return Settings()[GetParam()]; }
};

TEST_P(SettingTest, DefaultReadsBackAsTheRecordsDefault) {
  const Setting& s = Row();
  const AppConfig defaults;
  const std::optional<std::string> shown = s.show(defaults);
  if (!shown) return;  // hidden or absent: there is no text to read back
  // Over a file that gives the example, where there is a member, so that a
  // variable that is not read at all cannot pass for the default.
  const std::optional<std::string> file =
      s.json.empty() ? std::nullopt : std::optional<std::string>(FileWith(s, s.example));
  auto cfg = Load(file, {{VariableNames(s)[0], *shown}});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(s.same(*cfg, defaults));
  if (s.json.empty()) return;
  auto example = Load(FileWith(s, s.example));
  ASSERT_THAT(example, IsOk());
  ASSERT_FALSE(s.same(*example, defaults));
  ASSERT_THAT(example->UnmarshalJSON(FileWith(s, *shown)), IsOk());
  EXPECT_TRUE(s.same(*example, defaults));
}

TEST_P(SettingTest, ExampleReachesTheFieldFromEveryNameAndTheFile) {
  const Setting& s = Row();
  const AppConfig defaults;
  for (const std::string& name : VariableNames(s)) {
    SCOPED_TRACE(name);
    auto cfg = Load(std::nullopt, {{name, std::string(s.example)}});
    ASSERT_THAT(cfg, IsOk());
    EXPECT_FALSE(s.same(*cfg, defaults)) << "the example is the default, or the variable is not read";
    if (!s.secret) {
      EXPECT_EQ(s.show(*cfg), std::string(s.example)) << "the example is not in the form shown";
    }
  }
  if (s.json.empty()) return;
  auto from_file = Load(FileWith(s, s.example));
  ASSERT_THAT(from_file, IsOk());
  auto from_env = Load(std::nullopt, {{VariableNames(s)[0], std::string(s.example)}});
  ASSERT_THAT(from_env, IsOk());
  EXPECT_TRUE(s.same(*from_file, *from_env));
  // The other settings keep their defaults.
  for (const Setting& other : Settings()) {
    if (&other != &s) {
      EXPECT_TRUE(other.same(*from_file, defaults)) << other.field;
    }
  }
}

TEST_P(SettingTest, StrongerNamesWinAndTheEnvironmentBeatsTheFile) {
  const Setting& s = Row();
  const AppConfig defaults;
  const std::optional<std::string> shown = s.show(defaults);
  if (!shown) return;  // a hidden or absent default gives no second value to tell the sources apart
  const std::string example(s.example);
  const std::vector<std::string> names = VariableNames(s);
  for (std::size_t strong = 0; strong < names.size(); ++strong) {
    for (std::size_t weak = strong + 1; weak < names.size(); ++weak) {
      SCOPED_TRACE(names[strong] + " over " + names[weak]);
      auto cfg = Load(std::nullopt, {{names[strong], example}, {names[weak], *shown}});
      ASSERT_THAT(cfg, IsOk());
      EXPECT_FALSE(s.same(*cfg, defaults));
      cfg = Load(std::nullopt, {{names[strong], *shown}, {names[weak], example}});
      ASSERT_THAT(cfg, IsOk());
      EXPECT_TRUE(s.same(*cfg, defaults));
    }
  }
  if (s.json.empty()) return;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto cfg = Load(FileWith(s, example), {{name, *shown}});
    ASSERT_THAT(cfg, IsOk());
    EXPECT_TRUE(s.same(*cfg, defaults));
  }
}

std::string RowName(const ::testing::TestParamInfo<std::size_t>& info) {
  const Setting& s = Settings()[info.param];
  std::string name(s.json.empty() ? s.field : s.json);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::vector<std::size_t> Rows() {
  std::vector<std::size_t> rows(Settings().size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, SettingTest, ::testing::ValuesIn(Rows()), RowName);

TEST(SettingsTable, BoundsHoldAtTheirEdges) {
  int bounded = 0;
  for (const Setting& s : Settings()) {
    if (!s.bounds) continue;
    SCOPED_TRACE(s.field);
    ++bounded;
    std::string text;
    const auto value = [&](std::int64_t n) -> Value {
      if (s.file_type == FileType::kInteger) return n;
      text = fmt::format("{}", n);
      return std::string_view(text);
    };
    for (const Source source : {Source::kEnvironment, Source::kFile}) {
      AppConfig cfg;
      EXPECT_THAT(s.assign(value(s.bounds->min), source, cfg), IsOk());
      EXPECT_THAT(s.assign(value(s.bounds->max), source, cfg), IsOk());
      EXPECT_THAT(s.assign(value(s.bounds->min - 1), source, cfg), HasErrText(HasSubstr("is out of range")));
      EXPECT_THAT(s.assign(value(s.bounds->max + 1), source, cfg), HasErrText(HasSubstr("is out of range")));
    }
  }
  EXPECT_GT(bounded, 0);
}

// A bounded integer, as a row such as login.backend_concurrency would be.
TEST(BoundedInteger, RefusesValuesOutsideItsRangeFromBothLayers) {
  const Setting row =
      kinds::Int64({.json = "storage.port", .field = "Port", .tag = "STORAGE_PORT", .help = "h", .example = "64"},
                   &StorageConfig::Port, Bounds{.min = 1, .max = 10000});
  EXPECT_EQ(row.type, "int64");
  EXPECT_EQ(row.file_type, FileType::kInteger);
  AppConfig cfg;
  EXPECT_THAT(row.assign(Value(std::string_view("0x2710")), Source::kEnvironment, cfg), IsOk());
  EXPECT_EQ(cfg.StorageConfig->Port, 10000);
  EXPECT_THAT(row.assign(Value(std::int64_t{1}), Source::kFile, cfg), IsOk());
  EXPECT_EQ(cfg.StorageConfig->Port, 1);

  const auto refused = row.assign(Value(std::string_view("10001")), Source::kEnvironment, cfg);
  EXPECT_THAT(refused, HasErrText("10001 is out of range [1, 10000]"));
  EXPECT_THAT(refused, IsErr(ErrOutOfRange));
  EXPECT_THAT(row.assign(Value(std::int64_t{0}), Source::kFile, cfg), HasErrText("0 is out of range [1, 10000]"));
  EXPECT_THAT(row.assign(Value(std::int64_t{-5}), Source::kFile, cfg), IsErr(ErrOutOfRange));
  EXPECT_EQ(cfg.StorageConfig->Port, 1) << "a refused value is not stored";
  // The syntax comes before the range.
  EXPECT_THAT(row.assign(Value(std::string_view("08")), Source::kEnvironment, cfg), IsErr(envload::ErrSyntax));
}

// A list setting in both of its forms, and what each refuses.
TEST_F(TableTest, TrustedProxiesFromTheFileAndTheEnvironment) {
  using List = std::vector<std::string>;
  const auto file = [](std::string_view value) {
    return fmt::format("{{\"server\": {{\"trusted_proxies\": {}}}}}", value);
  };
  auto cfg = Load(file(R"(["unix", "10.0.0.0/8", "2001:db8::/32", "192.0.2.7"])"));
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->TrustedProxies, (List{"unix", "10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}));
  cfg = Load(file("[]"));
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->TrustedProxies.empty());
  cfg = Load(file("null"), {});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->TrustedProxies.empty());

  const std::string type_error =
      "failed to parse config file: failed to read JSON: cannot read server.trusted_proxies: ";
  EXPECT_THAT(Load(file(R"("unix")")), HasErrText(type_error + "expected array of strings, found string"));
  EXPECT_THAT(Load(file(R"(["unix", 5])")), HasErrText(type_error + "expected array of strings, found number 5"));
  EXPECT_THAT(Load(file(R"(["unix", 5.5])")), HasErrText(type_error + "expected array of strings, found number 5.5"));
  EXPECT_THAT(Load(file(R"([["unix"]])")), HasErrText(type_error + "expected array of strings, found array"));
  EXPECT_THAT(Load(file(R"([{"a": "unix"}])")), HasErrText(type_error + "expected array of strings, found object"));
  EXPECT_THAT(Load(file("[null]")), HasErrText(type_error + "expected array of strings, found null"));
  EXPECT_THAT(Load(file("[true]")), HasErrText(type_error + "expected array of strings, found boolean"));
  EXPECT_THAT(Load(file(R"(["unix\u0000"])")), HasErrText(type_error + "string contains a NUL byte"));
  // A syntax error anywhere still wins over the type error before it.
  EXPECT_THAT(Load(file(R"([5, "unix")")), HasErrText(HasSubstr(" at line 1, column ")));
  EXPECT_THAT(Load(file(R"(["unix", "10.0.0.0/33"])")),
              HasErrText("failed to parse config file: server.trusted_proxies: invalid trusted proxy "
                         "\"10.0.0.0/33\": want an IP address, a CIDR range or \"unix\""));
  EXPECT_THAT(Load(file(R"([" unix"])")), HasErrText(HasSubstr("invalid trusted proxy \" unix\"")));

  cfg = Load(std::nullopt, {{"HEARTHBRAIDGATE_SERVER_TRUSTED_PROXIES", " unix, 10.0.0.0/8 ,::1"}});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->TrustedProxies, (List{"unix", "10.0.0.0/8", "::1"}));
  cfg = Load(file(R"(["unix"])"), {{"SERVER_TRUSTED_PROXIES", " \t"}});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->TrustedProxies.empty()) << "a blank variable is the empty list, over the file";
  EXPECT_THAT(Load(std::nullopt, {{"HEARTHBRAIDGATE_SERVER_TRUSTED_PROXIES", "unix,,::1"}}),
              HasErrText(HasSubstr("invalid trusted proxy \"\"")));
  EXPECT_THAT(
      Load(std::nullopt, {{"SERVER_TRUSTED_PROXIES", "localhost"}}),
      HasErrText(
          "envload: assigning HEARTHBRAIDGATE_SERVER_TRUSTED_PROXIES to TrustedProxies: converting 'localhost' to "
          "type list. details: invalid trusted proxy \"localhost\": want an IP address, a CIDR range "
          "or \"unix\""));
}

TEST(DurationText, UsesTheLargestUnitThatDividesIt) {
  EXPECT_EQ(kinds::DurationText(std::chrono::seconds(3600)), "1h");
  EXPECT_EQ(kinds::DurationText(std::chrono::seconds(90LL * 24 * 3600)), "90d");
  EXPECT_EQ(kinds::DurationText(std::chrono::seconds(90)), "90s");
  EXPECT_EQ(kinds::DurationText(std::chrono::seconds(120)), "2m");
  EXPECT_EQ(kinds::DurationText(std::chrono::seconds(0)), "0s");
}

}  // namespace
}  // namespace config
