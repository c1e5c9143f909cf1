#pragma once

// A fixture that runs one test body on each engine the local SQL store
// supports: a temporary SQLite file, and a fresh database of the test
// PostgreSQL cluster (skipped loudly when the cluster is unavailable, failed
// under CI). The store under test is opened from a configuration, as the
// commands open it, and the migration set of its engine is applied with
// the migration runner.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "internal/db/test_support.hpp"
#include "migrate/migrate.hpp"
#include "sqldb/postgres.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace internal::db::testing {

enum class Engine { kSQLite, kPostgres };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
}

// The storage settings that reach the PostgreSQL database `pg`.
inline config::AppConfig PostgresConfigFor(const sqldb::PostgresConfig& pg) {
  config::AppConfig conf;
  conf.StorageType = "postgres";
  conf.StorageConfig->Host = pg.host;
  conf.StorageConfig->Port = pg.port;
  conf.StorageConfig->Database = pg.dbname;
  conf.StorageConfig->User = pg.user;
  conf.StorageConfig->Password = pg.password;
  conf.StorageConfig->SSL.Mode = pg.sslmode;
  return conf;
}

class EngineStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kSQLite) {
      conf_ = ConfigFor(dir_.Path() / "store.db");
    } else {
      HBG_REQUIRE_POSTGRES(server);
      auto pg = server->CreateDatabase();
      ASSERT_TRUE(pg) << pg.error().Text();
      conf_ = PostgresConfigFor(*pg);
    }
    auto store = New(conf_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    raw_ = store_->DB();
    Migrate();
  }

  // The engine's migration set, through the runner `db migrate` uses.
  void Migrate() {
    auto database = store_->MigrationDatabase(ctx_);
    ASSERT_TRUE(database) << database.error().Text();
    const std::string source = "file://" + (MigrationsDir() / (Postgres() ? "postgres" : "")).string();
    auto runner = migrate::Migrate::New(source, std::move(*database));
    ASSERT_TRUE(runner) << runner.error().Text();
    auto up = (*runner)->Up(ctx_);
    ASSERT_TRUE(up) << up.error().Text();
  }

  [[nodiscard]] bool Postgres() const { return GetParam() == Engine::kPostgres; }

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

  // Another handle on the same database, as another process has.
  std::shared_ptr<sqldb::DB> OpenHandle() {
    auto store = New(conf_);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? (*store)->DB() : nullptr;
  }

  // The engine's text for a missing table.
  [[nodiscard]] std::string NoSuchTable(std::string_view table) const {
    if (Postgres()) return "relation \"" + std::string(table) + "\" does not exist";
    return "no such table: " + std::string(table);
  }

  std::int64_t Count(std::string_view table) {
    std::int64_t n = -1;
    auto scanned = raw_->QueryRow(ctx_, "SELECT count(*) FROM " + std::string(table)).Scan(n);
    EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().Text());
    return n;
  }

  const context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  config::AppConfig conf_;
  std::shared_ptr<sqldb::DB> raw_;
  std::shared_ptr<sqlStorage> store_;
};

#define HBG_INSTANTIATE_ON_BOTH_ENGINES(suite)                                                                 \
  INSTANTIATE_TEST_SUITE_P(                                                                                    \
      Engines, suite,                                                                                          \
      ::testing::Values(::internal::db::testing::Engine::kSQLite, ::internal::db::testing::Engine::kPostgres), \
      ::internal::db::testing::EngineName)

}  // namespace internal::db::testing
