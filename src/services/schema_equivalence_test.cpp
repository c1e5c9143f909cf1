// A file made by the client-application store today has exactly the schema
// and the `migrations` rows of a file made by the former start-up path, which
// translated the PostgreSQL-dialect steps for SQLite statement by statement.
// That former path is kept here, as it was, to build the reference file.

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "errors/testing.hpp"
#include "services/schema.hpp"
#include "services/sqlite_dialect.hpp"
#include "services/storage.hpp"
#include "sqldb/sqldb.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;

using errors::testing::IsOk;

const context::Context kCtx = context::Context::Background();

// The former opening: the migration table and the steps, every statement
// translated before it ran, each step and its row in one transaction.
void MigrateTheFormerWay(sqldb::DB& db) {
  using detail::TranslateForSQLite;
  ASSERT_THAT(
      db.Exec(kCtx, TranslateForSQLite(
                        "create table if not exists migrations (num integer not null, at timestamptz not null);")),
      IsOk());
  const auto& steps = detail::PostgresSchemaSteps();
  for (std::size_t applied = 0; applied < steps.size(); ++applied) {
    auto tx = db.Begin(kCtx);
    ASSERT_THAT(tx, IsOk());
    std::optional<std::int64_t> max_num;
    ASSERT_THAT(tx->QueryRow(kCtx, TranslateForSQLite("select max(num) from migrations;")).Scan(max_num), IsOk());
    ASSERT_EQ(max_num.value_or(0), static_cast<std::int64_t>(applied));
    for (const std::string& statement : steps[applied].up) {
      ASSERT_THAT(tx->Exec(kCtx, TranslateForSQLite(statement)), IsOk()) << statement;
    }
    ASSERT_THAT(tx->Exec(kCtx, TranslateForSQLite("insert into migrations (num, at) values ($1, now());"),
                         static_cast<std::int64_t>(applied + 1)),
                IsOk());
    ASSERT_THAT(tx->Commit(), IsOk());
  }
}

using MasterRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
using LedgerRow = std::tuple<std::int64_t, std::string, std::string>;

std::vector<MasterRow> Master(sqldb::DB& db) {
  std::vector<MasterRow> rows;
  auto q = db.Query(kCtx, "select type, name, tbl_name, sql from sqlite_master order by type, name");
  EXPECT_THAT(q, IsOk());
  while (q && q->Next()) {
    MasterRow row;
    EXPECT_THAT(q->Scan(std::get<0>(row), std::get<1>(row), std::get<2>(row), std::get<3>(row)), IsOk());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<LedgerRow> Ledger(sqldb::DB& db) {
  std::vector<LedgerRow> rows;
  auto q = db.Query(kCtx, "select num, cast(at as text), typeof(at) from migrations order by num");
  EXPECT_THAT(q, IsOk());
  while (q && q->Next()) {
    LedgerRow row;
    EXPECT_THAT(q->Scan(std::get<0>(row), std::get<1>(row), std::get<2>(row)), IsOk());
    rows.push_back(std::move(row));
  }
  return rows;
}

class SchemaEquivalenceTest : public ::testing::Test {
 protected:
  SchemaEquivalenceTest() : dir_(fs::temp_directory_path() / ("hbg-schema-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~SchemaEquivalenceTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<sqldb::DB> Handle(const std::string& name) {
    auto db = sqldb::DB::Open((dir_ / name).string());
    EXPECT_THAT(db, IsOk());
    return db ? *db : nullptr;
  }

  fs::path dir_;
};

TEST_F(SchemaEquivalenceTest, NewFileEqualsOneMadeTheFormerWay) {
  auto before = Handle("before.db");
  ASSERT_NE(before, nullptr);
  MigrateTheFormerWay(*before);
  if (HasFatalFailure()) return;

  ASSERT_THAT(OpenSQLiteStorage((dir_ / "after.db").string()), IsOk());
  auto after = Handle("after.db");
  ASSERT_NE(after, nullptr);

  const auto master = Master(*after);
  EXPECT_EQ(master, Master(*before));
  EXPECT_EQ(master.size(), 21u);  // migrations, 10 tables and their 10 primary-key indexes
  const auto ledger = Ledger(*after);
  EXPECT_EQ(ledger, Ledger(*before));
  ASSERT_EQ(ledger.size(), 11u);
  EXPECT_EQ(std::get<0>(ledger.back()), 11);
  EXPECT_THAT(std::get<1>(ledger.back()), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
}

// A file the former path made is taken as complete: opening it runs nothing.
TEST_F(SchemaEquivalenceTest, FileMadeTheFormerWayIsComplete) {
  auto before = Handle("old.db");
  ASSERT_NE(before, nullptr);
  MigrateTheFormerWay(*before);
  if (HasFatalFailure()) return;
  const auto master = Master(*before);
  const auto ledger = Ledger(*before);

  ASSERT_THAT(OpenSQLiteStorage((dir_ / "old.db").string()), IsOk());
  EXPECT_EQ(Master(*before), master);
  EXPECT_EQ(Ledger(*before), ledger);
}

}  // namespace
}  // namespace services
