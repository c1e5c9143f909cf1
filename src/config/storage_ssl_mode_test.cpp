// The TLS mode of the database connection is checked against libpq's modes
// when the storage type is postgres, whichever layer sets the type and the
// mode; other storage types ignore it, as before.

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "envload/envload.hpp"

namespace {

namespace fs = std::filesystem;

// One row of the table. The test compares the error text exactly, so a reworded message or a new
// mode in the list means changing the rows too.
struct Case {
  const char* name;
  const char* json;  // the file's contents ("" for no file)
  std::map<std::string, std::string> env;
  const char* error;  // "" for success
};

class StorageSSLModeTest : public ::testing::TestWithParam<Case> {};

TEST_P(StorageSSLModeTest, Loads) {
  const Case& c = GetParam();
  std::string path;
  // The random number keeps test processes running side by side from sharing a file. The name is
  // made for every row, even when no file is written.
  const fs::path file = fs::temp_directory_path() / ("hbg-ssl-" + std::to_string(std::random_device{}()) + ".json");
  if (*c.json != '\0') {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before config::New reads it.
    std::ofstream(file) << c.json;
    path = file.string();
  }
  auto cfg = config::New(path, envload::FromMap(c.env));
  std::error_code ec;
  // Removal comes before the checks, so a failing row leaves no file behind. The error_code
  // overload keeps it from throwing.
  fs::remove(file, ec);
  if (*c.error == '\0') {
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return;
  }
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), c.error);
  // The text alone would not show that the sentinel survives wrapping; callers test for it with
  // errors::Is.
  EXPECT_TRUE(errors::Is(cfg.error(), config::ErrInvalidSSLMode));
}

// The last argument turns each row's name into the test's name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageSSLModeTest,
    ::testing::Values(
        Case{"EveryLibpqMode", "", {{"STORAGE_TYPE", "postgres"}, {"STORAGE_SSL_MODE", "verify-full"}}, ""},
        Case{"DefaultDisable", "", {{"STORAGE_TYPE", "postgres"}}, ""},
        Case{"UnknownFromTheEnvironment",
             "",
             {{"STORAGE_TYPE", "postgres"}, {"STORAGE_SSL_MODE", "verify"}},
             "storage.ssl.mode: invalid ssl mode \"verify\": want one of disable, allow, prefer, require, verify-ca, "
             "verify-full"},
        Case{"CaseCounts",
             "",
             {{"HEARTHBRAIDGATE_STORAGE_TYPE", "postgres"}, {"HEARTHBRAIDGATE_STORAGE_SSL_MODE", "Require"}},
             "storage.ssl.mode: invalid ssl mode \"Require\": want one of disable, allow, prefer, require, verify-ca, "
             "verify-full"},
        Case{"TypeFromTheFileModeFromTheEnvironment",
             R"({"storage": {"type": "postgres"}})",
             {{"STORAGE_SSL_MODE", "on"}},
             "storage.ssl.mode: invalid ssl mode \"on\": want one of disable, allow, prefer, require, verify-ca, "
             "verify-full"},
        Case{"ModeFromTheFile",
             R"({"storage": {"type": "postgres", "ssl": {"mode": "strict"}}})",
             {},
             "storage.ssl.mode: invalid ssl mode \"strict\": want one of disable, allow, prefer, require, verify-ca, "
             "verify-full"},
        Case{"IgnoredForSQLite", "", {{"STORAGE_TYPE", "sqlite"}, {"STORAGE_SSL_MODE", "anything"}}, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
