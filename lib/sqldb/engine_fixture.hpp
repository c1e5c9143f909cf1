#pragma once

// A test fixture that runs the same test on each engine: a fresh SQLite
// file, or a fresh database of the shared PostgreSQL test cluster (skipped
// when there is none, failed under CI). Instantiate with
//
//   INSTANTIATE_TEST_SUITE_P(Engines, MySuite, sqldb::testing::kEngines, sqldb::testing::EngineName);

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/test_support.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace sqldb::testing {

inline const auto kEngines = ::testing::Values(Dialect::kSQLite, Dialect::kPostgres);

inline std::string EngineName(const ::testing::TestParamInfo<Dialect>& info) {
  return info.param == Dialect::kSQLite ? "SQLite" : "Postgres";
}

class EngineTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::kSQLite) {
      db_ = MustOpen(dir_.File("test.db"), options_);
      return;
    }
    HBG_REQUIRE_POSTGRES(server);
    auto config = server->CreateDatabase();
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = *config;
    auto db = OpenPostgres(config_, options_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
  }

  bool Postgres() const { return GetParam() == Dialect::kPostgres; }
  // The text this engine gives.
  std::string_view Either(std::string_view sqlite, std::string_view postgres) const {
    return Postgres() ? postgres : sqlite;
  }
  // Another handle on the same database.
  std::shared_ptr<DB> Reopen(Options options = {}) const {
    if (!Postgres()) return MustOpen(dir_.File("test.db"), options);
    auto db = OpenPostgres(config_, options);
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      std::abort();
    }
    return *db;
  }

  Options options_;
  TempDir dir_;
  PostgresConfig config_;
  std::shared_ptr<DB> db_;
};

}  // namespace sqldb::testing
