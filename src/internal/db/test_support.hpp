#pragma once

// Test-only helpers for the local SQL store's tests: a private temporary
// directory, the migration set applied with plain batches, and raw access to
// the file through a second database handle. Header-only.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::db::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hbg-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  [[nodiscard]] const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The repository's migrations directory (CTest sets HBG_SOURCE_DIR and runs
// the tests in this module's source directory).
inline fs::path MigrationsDir() {
  if (const char* root = std::getenv("HBG_SOURCE_DIR")) return fs::path(root) / "migrations";
  return fs::path("../../../migrations");
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The up files of the migration set in version order (the number before the
// first underscore).
inline std::vector<fs::path> UpMigrations() {
  std::vector<std::pair<long, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(MigrationsDir())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".up.sql")) continue;
    found.emplace_back(std::stol(name.substr(0, name.find('_'))), entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& [version, path] : found) paths.push_back(std::move(path));
  return paths;
}

// Runs every up file of the migration set on `db`, in order.
inline void ApplyMigrations(sqldb::DB& db) {
  const auto ctx = context::Context::Background();
  for (const auto& path : UpMigrations()) {
    auto applied = db.ExecBatch(ctx, ReadFile(path));
    ASSERT_TRUE(applied) << path << ": " << applied.error().Text();
  }
}

// A configuration whose storage path is `file`.
inline config::AppConfig ConfigFor(const fs::path& file) {
  config::AppConfig conf;
  conf.StorageConfig->File = file.string();
  return conf;
}

// A temporary database file with a raw handle on it (for arranging rows and
// checking what was written) and the store under test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto raw = sqldb::DB::Open(file_.string());
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_ = std::move(*raw);
    auto store = New(ConfigFor(file_));
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }

  void Migrate() { ApplyMigrations(*raw_); }

  // Runs `sql` (one or more statements) on the raw handle.
  void Exec(std::string_view sql) {
    auto done = raw_->ExecBatch(ctx_, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }

  // The single value of a one-column, one-row query, as text.
  std::string QueryText(std::string_view sql) {
    std::string value;
    auto scanned = raw_->QueryRow(ctx_, sql).Scan(value);
    EXPECT_TRUE(scanned) << sql << ": " << (scanned ? "" : scanned.error().Text());
    return value;
  }

  std::int64_t Count(std::string_view table) {
    std::int64_t n = -1;
    auto scanned = raw_->QueryRow(ctx_, "SELECT count(*) FROM " + std::string(table)).Scan(n);
    EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().Text());
    return n;
  }

  const context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  const fs::path file_ = dir_.Path() / "store.db";
  std::shared_ptr<sqldb::DB> raw_;
  std::shared_ptr<sqlStorage> store_;
};

}  // namespace internal::db::testing
