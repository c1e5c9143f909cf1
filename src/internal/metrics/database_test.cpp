// The database metrics over the local SQL store as the server opens it, on
// both engines: the observer given to internal::db::New reaches the handle of
// either engine, and its commits show on the metrics page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "context/context.hpp"
#include "errors/testing.hpp"
#include "internal/db/base.hpp"
#include "internal/db/engine_test_support.hpp"
#include "internal/db/test_support.hpp"
#include "internal/metrics/metrics.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace internal::metrics {
namespace {

using db::testing::Engine;
using errors::testing::IsOk;
using ::testing::HasSubstr;

class StoreMetricsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    config::AppConfig conf;
    if (GetParam() == Engine::kSQLite) {
      conf = db::testing::ConfigFor(dir_.Path() / "store.db");
    } else {
      HBG_REQUIRE_POSTGRES(server);
      auto pg = server->CreateDatabase();
      ASSERT_TRUE(pg) << pg.error().Text();
      conf = db::testing::PostgresConfigFor(*pg);
    }
    auto metrics = ServerMetrics::New({});
    ASSERT_THAT(metrics, IsOk());
    metrics_ = std::move(*metrics);
    auto store = db::New(conf, metrics_->Database());
    ASSERT_TRUE(store) << store.error().Text();
    db_ = (*store)->DB();
    ASSERT_TRUE(db_->ExecBatch(ctx_, "CREATE TABLE t (id integer PRIMARY KEY)"));
  }

  const context::Context ctx_ = context::Context::Background();
  db::testing::TempDir dir_;
  std::shared_ptr<ServerMetrics> metrics_;
  std::shared_ptr<sqldb::DB> db_;
};

TEST_P(StoreMetricsTest, CommitsOfTheServersHandleAreCounted) {
  const std::string before = metrics_->Registry()->Expose();
  EXPECT_THAT(before, HasSubstr("hearthbraidgate_db_commit_duration_seconds_count 0\n"));
  EXPECT_THAT(before, HasSubstr("hearthbraidgate_db_committed_writes_total 0\n"));

  // A grouped write and a transaction of the caller's own: one commit each.
  auto written = db_->Write(ctx_, [&](sqldb::Tx& tx) -> errors::Status {
    ERR_TRY(tx.Exec(ctx_, "INSERT INTO t (id) VALUES (1)"));
    return errors::Ok();
  });
  ASSERT_TRUE(written.has_value()) << written.error().error.Text();
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t (id) VALUES (2)"));
  ASSERT_THAT(tx->Commit(), IsOk());

  const std::string after = metrics_->Registry()->Expose();
  EXPECT_THAT(after, HasSubstr("hearthbraidgate_db_commit_duration_seconds_count 2\n"));
  EXPECT_THAT(after, HasSubstr("hearthbraidgate_db_committed_writes_total 2\n"));
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreMetricsTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         db::testing::EngineName);

}  // namespace
}  // namespace internal::metrics
