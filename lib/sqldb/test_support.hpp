/*
 * Gives tests a scratch directory that is removed with its object, and short calls that open a
 * database, run SQL and count rows, with errors turned into test failures. Declare a TempDir
 * before the handles opened inside it, so that they are destroyed first.
 */
#pragma once

// Shared by this library's tests: temporary directories and handles that
// fail the test at once when they cannot be opened.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "sqldb/sqldb.hpp"

namespace sqldb::testing {

inline const context::Context& Bg() {
  static const context::Context bg = context::Context::Background();
  return bg;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqldb_test_XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so path_ is taken from it afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<sqldb::DB> MustOpen(const std::string& path, sqldb::Options options = {}) {
  auto db = sqldb::DB::Open(path, options);
  if (!db) {
    ADD_FAILURE() << db.error().Text();
    std::abort();
  }
  return *db;
}

inline void MustExec(sqldb::DB& db, std::string_view sql) {
  auto r = db.ExecBatch(Bg(), sql);
  // ASSERT_TRUE returns from this helper alone; the calling test goes on with the failure
  // recorded.
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
}

inline std::int64_t Count(sqldb::DB& db, std::string_view table) {
  // -1 is no possible count, unlike 0, which an empty table gives.
  std::int64_t n = -1;
  auto st = db.QueryRow(Bg(), fmt::format("SELECT count(*) FROM {}", table)).Scan(n);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return n;
}

}  // namespace sqldb::testing
