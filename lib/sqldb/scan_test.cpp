// Conversions of column values into typed destinations, on a real database
// so that storage classes and declared types come from SQLite itself.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqldb/sqldb.hpp"

namespace {

using context::Context;
using timestamp::Time;

// The static lives until the program ends, so the returned reference can be kept.
const Context& Bg() {
  static const Context bg = Context::Background();
  return bg;
}

// One table whose columns carry the declared types under test; every case
// stores one literal into one column and scans it back.
sqldb::DB& Db() {
  static const std::shared_ptr<sqldb::DB> db = [] {
    // Each connection to :memory: opens its own empty database. With exactly one connection, kept
    // when idle, later statements find the table again.
    auto opened = sqldb::DB::Open(":memory:", sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1});
    if (!opened) std::abort();
    auto r = (*opened)->Exec(Bg(),
                             "CREATE TABLE v (ts TIMESTAMP, dt DATETIME, d DATE, tsmix TimeStamp, "
                             "tstz timestamptz, txt TEXT, raw BLOB, creation_time TEXT)");
    if (!r) std::abort();
    return *opened;
  }();
  return *db;
}

// Column and literal are pasted into the SQL as they are, so a literal brings its own SQL quoting,
// such as 'x' or X'00', and thereby picks the storage class. A case can pass an initial value to
// show that the scan replaces it.
template <class T>
errors::Result<T> ScanOne(std::string_view column, std::string_view literal, T initial = T{}) {
  // The tests share one table. Emptying it first leaves a single row, so the query below needs no
  // WHERE.
  if (!Db().Exec(Bg(), "DELETE FROM v")) return errors::Fail(errors::New("delete failed"));
  auto ins = Db().Exec(Bg(), fmt::format("INSERT INTO v ({}) VALUES ({})", column, literal));
  if (!ins) return errors::Fail(ins.error());
  T out = std::move(initial);
  // Scan closes the row's result before it returns, which frees the only connection for the next
  // case.
  ERR_TRY(Db().QueryRow(Bg(), fmt::format("SELECT {} FROM v", column)).Scan(out));
  return out;
}

template <class T>
struct Case {
  std::string_view column;
  std::string_view literal;
  // Ignored when error is set: those cases check the message and not what is left in the
  // destination.
  T want{};
  std::string_view error{};  // non-empty: Scan fails with exactly this text
};

// An ASSERT that fails leaves this function, so the later cases of that table do not run. Values
// are compared inside EXPECT_TRUE, which prints neither side; the trace supplies the column and
// the literal.
template <class T>
void RunCases(const std::vector<Case<T>>& cases, const T& initial = T{}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.column << " <- " << c.literal);
    auto got = ScanOne<T>(c.column, c.literal, initial);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(*got == c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// The index is 0 because ScanOne selects a single column.
std::string ScanErr(std::string_view column, std::string_view cause) {
  return fmt::format("sql: Scan error on column index 0, name \"{}\": {}", column, cause);
}

// The raw column is a BLOB column, which SQLite leaves unconverted: 42 stays an integer and 'x'
// stays text. That lets one column supply each storage class, whereas txt would turn numbers into
// text.
TEST(Scan, Strings) {
  const std::string null_err = ScanErr("raw", "converting NULL to string is unsupported");
  RunCases<std::string>({
      {"txt", "'hello'", "hello"},
      {"txt", "''", ""},
      {"raw", "X'414243'", "ABC"},
      {"raw", "X''", ""},
      {"raw", "42", "42"},
      {"raw", "-7", "-7"},
      {"raw", "1.5", "1.5"},
      {"raw", "NULL", "", null_err},
      // The raw stored text, also in a timestamp column.
      {"ts", "'2025-03-01T09:30:12Z'", "2025-03-01T09:30:12Z"},
  });
  // The optional starts out filled, so a NULL that merely left it alone would fail.
  RunCases<std::optional<std::string>>(
      {
          {"raw", "NULL", std::nullopt},
          {"raw", "'x'", "x"},
      },
      std::optional<std::string>("stale"));
}

// An integer becomes its decimal digits: 12 gives the two characters '1' and '2', not one byte of
// value 12. NULL is accepted here, unlike for strings, and must clear the initial 9, 9.
TEST(Scan, Bytes) {
  RunCases<sqldb::Bytes>(
      {
          {"raw", "X'00FF'", {0x00, 0xFF}},
          {"txt", "'ab'", {'a', 'b'}},
          {"raw", "NULL", {}},
          {"raw", "12", {'1', '2'}},
      },
      sqldb::Bytes{9, 9});
}

TEST(Scan, Numbers) {
  // A real is accepted when it has no fraction: 3.0 gives 3, while 1.5 is refused instead of being
  // cut to 1. Text must be a number from end to end, so "12x" fails, and too many digits give a
  // range error, not a syntax error.
  RunCases<std::int64_t>({
      {"raw", "9223372036854775807", INT64_MAX},
      {"raw", "-5", -5},
      {"raw", "3.0", 3},
      {"raw", "'12'", 12},
      {"raw", "'+12'", 12},
      {"raw", "'12x'", 0, ScanErr("raw", "converting text \"12x\" to int64: invalid syntax")},
      {"raw", "''", 0, ScanErr("raw", "converting text \"\" to int64: invalid syntax")},
      {"raw", "'99999999999999999999'", 0,
       ScanErr("raw", "converting text \"99999999999999999999\" to int64: value out of range")},
      {"raw", "1.5", 0, ScanErr("raw", "converting real 1.5 to int64 is unsupported")},
      {"raw", "NULL", 0, ScanErr("raw", "converting NULL to int64 is unsupported")},
  });
  // 2147483648 is one above the largest 32-bit int but fits the stored 64-bit integer, so it is
  // the narrowing that has to notice.
  RunCases<int>({
      {"raw", "2147483647", 2147483647},
      {"raw", "2147483648", 0, ScanErr("raw", "converting integer 2147483648 to int: value out of range")},
      {"raw", "NULL", 0, ScanErr("raw", "converting NULL to int is unsupported")},
  });
  // Integers widen to double, and text may carry an exponent: -2.5e3 is -2500.
  RunCases<double>({
      {"raw", "1.25", 1.25},
      {"raw", "4", 4.0},
      {"raw", "'-2.5e3'", -2500.0},
      {"raw", "'x'", 0, ScanErr("raw", "converting text \"x\" to float64: invalid syntax")},
      {"raw", "NULL", 0, ScanErr("raw", "converting NULL to float64 is unsupported")},
  });
  RunCases<std::optional<std::int64_t>>({
      {"raw", "NULL", std::nullopt},
      {"raw", "8", 8},
  });
}

TEST(Scan, Bools) {
  // As integers, 0 and 1 are the accepted values; 2 is refused instead of counting as true. Text
  // takes forms such as 'true' and 'F' but not 'yes'.
  RunCases<bool>({
      {"raw", "1", true},
      {"raw", "0", false},
      {"raw", "'true'", true},
      {"raw", "'F'", false},
      {"raw", "2", false, ScanErr("raw", "converting integer 2 to bool is unsupported")},
      {"raw", "'yes'", false, ScanErr("raw", "converting text \"yes\" to bool: invalid syntax")},
      {"raw", "0.5", false, ScanErr("raw", "converting real to bool is unsupported")},
      {"raw", "NULL", false, ScanErr("raw", "converting NULL to bool is unsupported")},
  });
}

TEST(Scan, UUIDs) {
  const auto want = uuid::Parse("f47ac10b-58cc-4372-a567-0e02b2c3d479").value();
  // A default UUID is the nil one. NULL, empty text and an empty blob scan to it without an error,
  // unlike NULL into a string or a number.
  const uuid::UUID nil;
  // A blob of 16 bytes is taken as the UUID itself. Blobs of another size are read as text: the 36
  // characters of the CAST case parse, while the two bytes of X'0102' fail on length.
  RunCases<uuid::UUID>(
      {
          {"txt", "'f47ac10b-58cc-4372-a567-0e02b2c3d479'", want},
          {"txt", "'F47AC10B58CC4372A5670E02B2C3D479'", want},
          {"txt", "'{f47ac10b-58cc-4372-a567-0e02b2c3d479}'", want},
          {"txt", "'urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479'", want},
          {"raw", "X'f47ac10b58cc4372a5670e02b2c3d479'", want},                   // 16 raw bytes
          {"raw", "CAST('f47ac10b-58cc-4372-a567-0e02b2c3d479' AS BLOB)", want},  // other blob: text
          {"raw", "NULL", nil},
          {"txt", "''", nil},
          {"raw", "X''", nil},
          {"txt", "'abc'", nil, ScanErr("txt", "Scan: invalid UUID length: 3")},
          {"txt", "'f47ac10b-58cc-4372-a567-0e02b2c3d47g'", nil, ScanErr("txt", "Scan: invalid UUID format")},
          {"txt", "'urx:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479'", nil,
           ScanErr("txt", "Scan: invalid urn prefix: \"urx:uuid:\"")},
          {"raw", "X'0102'", nil, ScanErr("raw", "Scan: invalid UUID length: 2")},
          {"raw", "12", nil, ScanErr("raw", "Scan: unable to scan type int64 into UUID")},
          {"raw", "1.5", nil, ScanErr("raw", "Scan: unable to scan type float64 into UUID")},
      },
      want /* NULL and empty must reset a previous value */);
  // In an optional, NULL gives an empty optional, so it stays distinct from a stored nil UUID.
  RunCases<std::optional<uuid::UUID>>({
      {"raw", "NULL", std::nullopt},
      {"txt", "'f47ac10b-58cc-4372-a567-0e02b2c3d479'", want},
  });
}

TEST(Scan, UUIDErrorKeepsTheParseErrorReachable) {
  auto got = ScanOne<uuid::UUID>("txt", "'f47ac10b-58cc-4372-a567-0e02b2c3d47g'");
  ASSERT_FALSE(got.has_value());
  // Matching the error itself, not its text, shows that the column message wraps the parser's
  // error and callers can still test for it.
  EXPECT_TRUE(errors::Is(got.error(), uuid::ErrInvalidFormat));
}

TEST(Scan, TimestampsOnlyForTimestampColumns) {
  // The other times derive from this one: 1740787200 is midnight of that day, 34212 seconds
  // (9:30:12) earlier, and 1740821400 drops the 12 seconds. 11:30:12.5 at +02:00 is the same
  // moment plus half a second.
  const Time t = Time::FromUnix(1740821412);  // 2025-03-01 09:30:12 UTC
  const Time zero;
  const std::string text_err = ScanErr("txt", "converting text to timestamp is unsupported");
  // The declared type decides first: the same text that works in ts fails in txt and tstz. In a
  // timestamp column, text that cannot be parsed gives the zero time and no error. Exactly 10^12
  // still counts as seconds; one more is read as milliseconds, so 1740821412250 is 1740821412
  // seconds and 250 ms.
  RunCases<Time>({
      {"ts", "'2025-03-01 09:30:12+00:00'", t},
      {"ts", "'2025-03-01T09:30:12Z'", t},
      {"ts", "'2025-03-01 11:30:12.5+02:00'", Time::FromUnix(1740821412, 500000000, std::chrono::hours(2))},
      {"dt", "'2025-03-01 09:30:12'", t},
      {"d", "'2025-03-01'", Time::FromUnix(1740787200)},
      {"tsmix", "'2025-03-01T09:30'", Time::FromUnix(1740821400)},
      {"ts", "'not a time'", zero},
      {"ts", "''", zero},
      // INTEGER: seconds, or milliseconds beyond 10^12 in magnitude.
      {"ts", "1740821412", t},
      {"ts", "1740821412250", Time::FromUnix(1740821412, 250000000)},
      {"ts", "-1740821412250", Time::FromUnixMillis(-1740821412250)},
      {"ts", "1000000000000", Time::FromUnix(1000000000000)},
      {"ts", "1000000000001", Time::FromUnixMillis(1000000000001)},
      {"ts", "0", Time::FromUnix(0)},
      // Anything else fails.
      {"txt", "'2025-03-01 09:30:12+00:00'", zero, text_err},
      {"tstz", "'2025-03-01 09:30:12+00:00'", zero, ScanErr("tstz", "converting text to timestamp is unsupported")},
      {"raw", "1740821412", zero, ScanErr("raw", "converting integer to timestamp is unsupported")},
      {"ts", "1.5", zero, ScanErr("ts", "converting real to timestamp is unsupported")},
      {"ts", "X'00'", zero, ScanErr("ts", "converting blob to timestamp is unsupported")},
      {"ts", "NULL", zero, ScanErr("ts", "converting NULL to timestamp is unsupported")},
  });
  // A stored 0 is a real time, the start of 1970, and must not be mistaken for NULL.
  RunCases<std::optional<Time>>({
      {"ts", "NULL", std::nullopt},
      {"ts", "0", Time::FromUnix(0)},
  });
}

TEST(Scan, ColumnIndexAndNameInTheError) {
  ASSERT_TRUE(Db().Exec(Bg(), "DELETE FROM v").has_value());
  // creation_time is declared TEXT, so its contents are not read as a time despite the column's
  // name and a well-formed value.
  ASSERT_TRUE(Db().Exec(Bg(), "INSERT INTO v (txt, creation_time) VALUES ('x', '2025-03-01T09:30:12Z')").has_value());
  std::string a, b;
  Time when;
  // The first two columns scan without trouble, so the error must give the third one's index, 2
  // counting from 0.
  auto st = Db().QueryRow(Bg(), "SELECT txt, txt, creation_time FROM v").Scan(a, b, when);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "sql: Scan error on column index 2, name \"creation_time\": converting text to timestamp is unsupported");
}

TEST(Scan, TimestampWrittenAndReadBackKeepsInstantAndOffset) {
  // The offset is minus 330 minutes, or -05:30, which turns 09:30:12 UTC into the 04:00:12
  // expected in the text below.
  const Time written = Time::FromUnix(1740821412, 123456789, -std::chrono::minutes(330));
  ASSERT_TRUE(Db().Exec(Bg(), "DELETE FROM v").has_value());
  // Writes one value to both columns: ts shows that it reads back as a time, and txt shows the
  // exact form stored, with nanoseconds and offset.
  ASSERT_TRUE(Db().Exec(Bg(), "INSERT INTO v (ts, txt) VALUES (?, ?)", written, written).has_value());
  Time back;
  std::string text;
  ASSERT_TRUE(Db().QueryRow(Bg(), "SELECT ts, txt FROM v").Scan(back, text).has_value());
  EXPECT_EQ(back, written);
  EXPECT_EQ(text, "2025-03-01 04:00:12.123456789-05:30");
}

TEST(Scan, RawValuesAndCustomScanners) {
  // Value takes on the storage class SQLite reports, so no case here involves a conversion.
  RunCases<sqldb::Value>({
      {"raw", "NULL", sqldb::Null{}},
      {"raw", "5", std::int64_t{5}},
      {"raw", "0.5", 0.5},
      {"raw", "'s'", std::string("s")},
      {"raw", "X'01'", sqldb::Bytes{1}},
  });

  struct BlobOnly : sqldb::ColumnScanner {
    std::string got;
    // An error returned here becomes the cause in the usual message with column index and name, as
    // the last check shows.
    errors::Status ScanColumn(const sqldb::ColumnValue& v) override {
      if (v.type != sqldb::ColumnType::kBlob) return errors::Fail(errors::New("want a blob"));
      // Copied because the row's cursor is closed before Scan returns.
      got = std::string(v.bytes);
      return errors::Ok();
    }
  };
  ASSERT_TRUE(Db().Exec(Bg(), "DELETE FROM v").has_value());
  // X'6869' is the bytes of "hi", so both columns hold the same characters and differ in storage
  // class alone.
  ASSERT_TRUE(Db().Exec(Bg(), "INSERT INTO v (raw, txt) VALUES (X'6869', 'hi')").has_value());
  BlobOnly ok, bad;
  ASSERT_TRUE(Db().QueryRow(Bg(), "SELECT raw FROM v").Scan(ok).has_value());
  EXPECT_EQ(ok.got, "hi");
  auto st = Db().QueryRow(Bg(), "SELECT txt FROM v").Scan(bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), ScanErr("txt", "want a blob"));
}

TEST(Scan, TimestampTypeNames) {
  // Case does not matter, but the whole name has to match.
  for (std::string_view yes : {"date", "DATE", "DateTime", "TIMESTAMP", "timestamp"}) {
    EXPECT_TRUE(sqldb::IsTimestampType(yes)) << yes;
  }
  // A longer name that starts with timestamp does not count, and a leading space is not trimmed.
  for (std::string_view no : {"", "text", "timestamptz", "timestamp with time zone", " date", "time"}) {
    EXPECT_FALSE(sqldb::IsTimestampType(no)) << no;
  }
}

}  // namespace
