// Values written through the handle read back equal on both engines: the
// stores keep the same Go-free text encodings (UUID text, timestamp text or
// timestamptz, JSON lists) whichever engine holds them.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "sqldb/engine_fixture.hpp"
#include "sqldb/string_list.hpp"

namespace {

using errors::testing::IsOk;
using sqldb::testing::Bg;
using sqldb::testing::MustExec;
using timestamp::Time;

class ValuesTest : public sqldb::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The column types each store uses for these values.
    MustExec(*db_, std::string(Either(
                       "CREATE TABLE r (id TEXT PRIMARY KEY, at TIMESTAMP, data BLOB, list BLOB, maybe TIMESTAMP)",
                       "CREATE TABLE r (id uuid PRIMARY KEY, at timestamptz, data bytea, list text, "
                       "maybe timestamptz)")));
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, ValuesTest, sqldb::testing::kEngines, sqldb::testing::EngineName);

struct Row {
  uuid::UUID id;
  Time at;
  sqldb::Bytes data;
  std::vector<std::string> list;
  std::optional<Time> maybe;
};

TEST_P(ValuesTest, UuidTimestampBytesAndListsRoundTrip) {
  const std::vector<Row> rows = {
      {uuid::Parse("f47ac10b-58cc-4372-a567-0e02b2c3d479").value(),
       Time::FromUnix(1740821412, 250000000),
       sqldb::Bytes{0x00, 0xff, 0x7f, 0x80},
       {"a", "b\"c", "<x>&", "", "日本"},
       std::nullopt},
      // Microseconds: the finest step PostgreSQL keeps.
      {uuid::Parse("00000000-0000-0000-0000-000000000001").value(),
       Time::FromUnix(0, 123456000),
       sqldb::Bytes{},
       {},
       Time::FromUnix(4102444800)},
      {uuid::Parse("ffffffff-ffff-ffff-ffff-ffffffffffff").value(),
       Time::FromUnix(-86400 * 365),
       sqldb::Bytes(300, 7),
       {"only"},
       Time::FromUnix(1, 1000)},
  };
  for (const Row& r : rows) {
    const sqldb::Bytes list = sqldb::EncodeStringList(r.list);
    ASSERT_THAT(db_->Exec(Bg(), "INSERT INTO r (id, at, data, list, maybe) VALUES (?, ?, ?, ?, ?)", r.id, r.at, r.data,
                          list, r.maybe),
                IsOk());
  }
  for (const Row& want : rows) {
    SCOPED_TRACE(want.id.String());
    Row got;
    sqldb::Bytes list;
    ASSERT_THAT(db_->QueryRow(Bg(), "SELECT id, at, data, list, maybe FROM r WHERE id = ?", want.id)
                    .Scan(got.id, got.at, got.data, list, got.maybe),
                IsOk());
    auto decoded = sqldb::DecodeStringList(list);
    ASSERT_THAT(decoded, IsOk());
    got.list = *decoded;
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.at, want.at) << got.at.Format() << " vs " << want.at.Format();
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.list, want.list);
    EXPECT_EQ(got.maybe, want.maybe);
  }
}

TEST_P(ValuesTest, AnOffsetKeepsTheInstant) {
  // SQLite keeps the text as written; PostgreSQL keeps the instant and
  // answers in UTC (the handle's TimeZone).
  const Time local = Time::FromUnix(1740821412, 0, std::chrono::hours(2));
  const auto id = uuid::Parse("f47ac10b-58cc-4372-a567-0e02b2c3d479").value();
  ASSERT_THAT(db_->Exec(Bg(), "INSERT INTO r (id, at) VALUES (?, ?)", id, local), IsOk());
  Time got;
  ASSERT_THAT(db_->QueryRow(Bg(), "SELECT at FROM r").Scan(got), IsOk());
  EXPECT_TRUE(got.SameInstant(local));
  EXPECT_EQ(got.Offset(), Postgres() ? std::chrono::seconds(0) : local.Offset());
  // PostgreSQL compares the instants in SQL (SQLite compares the texts,
  // which is why the SQLite stores write UTC only).
  if (!Postgres()) return;
  std::int64_t later = 0;
  ASSERT_THAT(db_->QueryRow(Bg(), "SELECT count(*) FROM r WHERE at < ?", Time::FromUnix(1740821412 + 1)).Scan(later),
              IsOk());
  EXPECT_EQ(later, 1);
}

TEST_P(ValuesTest, NullsAndAnAbsentListReadBackAsAbsent) {
  const auto id = uuid::Parse("f47ac10b-58cc-4372-a567-0e02b2c3d479").value();
  const sqldb::Bytes never = sqldb::EncodeNullableStringList(std::nullopt);
  ASSERT_THAT(db_->Exec(Bg(), "INSERT INTO r (id, list) VALUES (?, ?)", id, never), IsOk());
  std::optional<Time> at;
  std::optional<sqldb::Bytes> data;
  sqldb::Bytes list;
  ASSERT_THAT(db_->QueryRow(Bg(), "SELECT at, data, list FROM r").Scan(at, data, list), IsOk());
  EXPECT_EQ(at, std::nullopt);
  EXPECT_EQ(data, std::nullopt);
  EXPECT_EQ(std::string(list.begin(), list.end()), "null");
  auto decoded = sqldb::DecodeStringList(list);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_TRUE(decoded->empty());
}

}  // namespace
