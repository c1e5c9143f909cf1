#include "sqldb/postgres.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "sqldb/test_support.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace {

using errors::testing::HasErrText;
using errors::testing::IsOk;
using sqldb::testing::Bg;
using sqldb::testing::PostgresServer;

TEST(PostgresBasics, RoundTrip) {
  HBG_REQUIRE_POSTGRES(server);
  auto config = server->CreateDatabase();
  ASSERT_THAT(config, IsOk());
  auto db = sqldb::OpenPostgres(*config);
  ASSERT_THAT(db, IsOk());
  ASSERT_THAT((*db)->Ping(Bg()), IsOk());
  ASSERT_THAT(
      (*db)->ExecBatch(
          Bg(),
          "CREATE TABLE t (id text PRIMARY KEY, n bigint, b bytea, f double precision, ok boolean, at timestamptz)"),
      IsOk());
  sqldb::Bytes blob{0, 1, 2, 255};
  auto r = (*db)->Exec(Bg(), "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", "a'b", 42, blob, 1.5, true,
                       timestamp::Time::FromUnix(1700000000, 250000000));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->rows_affected, 1);
  std::string id;
  std::int64_t n = 0;
  sqldb::Bytes b;
  double f = 0;
  bool ok = false;
  timestamp::Time at;
  ASSERT_THAT((*db)->QueryRow(Bg(), "SELECT id, n, b, f, ok, at FROM t WHERE n = $1", 42).Scan(id, n, b, f, ok, at),
              IsOk());
  EXPECT_EQ(id, "a'b");
  EXPECT_EQ(n, 42);
  EXPECT_EQ(b, blob);
  EXPECT_EQ(f, 1.5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(at, timestamp::Time::FromUnix(1700000000, 250000000));
  auto dup = (*db)->Exec(Bg(), "INSERT INTO t (id) VALUES (?)", "a'b");
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup, HasErrText("duplicate key value violates unique constraint \"t_pkey\""));
  EXPECT_TRUE(sqldb::IsUniqueViolation(dup.error()));
  EXPECT_EQ(sqldb::SQLState(dup.error()), "23505");
}

}  // namespace
