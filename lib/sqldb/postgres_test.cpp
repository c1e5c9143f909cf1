// PostgreSQL-specific behaviour of the handle: what travels to the server
// and back, and the errors it reports. Connection handling is in
// postgres_conn_test.cpp; the behaviour both engines share is tested on both
// in sqldb_test.cpp and values_test.cpp.

#include "sqldb/postgres.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "sqldb/test_support.hpp"
#include "sqldb/testing/postgres_server.hpp"

namespace {

using errors::testing::HasErrText;
using errors::testing::IsOk;
using sqldb::testing::Bg;
using sqldb::testing::Count;
using sqldb::testing::MustExec;
using sqldb::testing::PostgresServer;
using testing::HasSubstr;
using testing::Not;

// SetUp creates t without IF NOT EXISTS, so it relies on CreateDatabase handing out a database
// that has no t yet. Rows from one test therefore cannot change the counts of another.
class PostgresTest : public testing::Test {
 protected:
  void SetUp() override {
    // The macro brings the variable server into scope; the lines below depend on it.
    HBG_REQUIRE_POSTGRES(server);
    server_ = server;
    auto config = server->CreateDatabase();
    ASSERT_THAT(config, IsOk());
    config_ = *config;
    db_ = Open(config_);
    MustExec(*db_, "CREATE TABLE t (id text PRIMARY KEY, name text NOT NULL, n bigint)");
  }

  // Aborts the whole test program on failure, because a function that returns a value cannot use
  // the ASSERT macros. Opening does not connect, so a bad address or password shows up at the
  // first statement, not here.
  static std::shared_ptr<sqldb::DB> Open(const sqldb::PostgresConfig& config, sqldb::Options options = {}) {
    auto db = sqldb::OpenPostgres(config, options);
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      std::abort();
    }
    return *db;
  }

  // Kept so that a test can ask for a TCP variant of config_; the fixture does not delete it.
  PostgresServer* server_ = nullptr;
  sqldb::PostgresConfig config_;
  std::shared_ptr<sqldb::DB> db_;
};

TEST_F(PostgresTest, QuotesAndPlaceholdersInValuesAndNamesStayData) {
  // A doubled quote inside a quoted identifier stands for one, so the table is named we"ird ?$1.
  // Names holding ? and $1 would shift the numbering if they were taken for placeholders.
  MustExec(*db_, R"(CREATE TABLE "we""ird ?$1" ("co'l ?" text, "$2" text))");
  const std::vector<std::string> values = {
      "it's", R"(back\slash)", "?", "$1", "'; DROP TABLE t; --", R"("quoted")", "$$dollar$$", "/* c */", "日本語 ✓",
  };
  for (const std::string& v : values) {
    // Four question marks, but just the two in VALUES take a parameter. The second value has an x
    // in front, so swapped parameters would be noticed.
    ASSERT_THAT(db_->Exec(Bg(), R"(INSERT INTO "we""ird ?$1" ("co'l ?", "$2") VALUES (?, ?))", v, "x" + v), IsOk());
    std::string a, b;
    // Finding the row by the value makes the server compare what was stored with what is sent now;
    // the scan then checks the way back.
    ASSERT_THAT(db_->QueryRow(Bg(), R"(SELECT "co'l ?", "$2" FROM "we""ird ?$1" WHERE "co'l ?" = $1)", v).Scan(a, b),
                IsOk())
        << v;
    EXPECT_EQ(a, v);
    EXPECT_EQ(b, "x" + v);
  }
  // Counting t also proves that it still exists after the value holding DROP TABLE went through.
  EXPECT_EQ(Count(*db_, "t"), 0);
  EXPECT_EQ(Count(*db_, R"("we""ird ?$1")"), static_cast<std::int64_t>(values.size()));
}

TEST_F(PostgresTest, NulInTextIsRefusedBeforeSendingAndBlobsCarryAnyByte) {
  // The length is explicit because construction from a plain character pointer would stop at the
  // NUL and give just "a".
  const std::string nul("a\0b", 3);
  auto r = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "k", nul);
  // Parameters are counted from 1 in the message: the NUL is in the second argument.
  EXPECT_THAT(r, HasErrText("sql: text parameter 2 contains a NUL byte"));
  EXPECT_EQ(Count(*db_, "t"), 0);
  // Nine bytes are the eight of SELECT 1 and the NUL after them.
  EXPECT_THAT(db_->Exec(Bg(), std::string("SELECT 1\0", 9)), HasErrText("sqldb: SQL text contains a NUL byte"));

  MustExec(*db_, "CREATE TABLE b (k int PRIMARY KEY, data bytea)");
  sqldb::Bytes all;
  // One of each byte value, 0 to 255, so the comparison below covers NUL and bytes that are not
  // valid UTF-8.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  ASSERT_THAT(db_->Exec(Bg(), "INSERT INTO b VALUES (1, ?)", all), IsOk());
  sqldb::Bytes back;
  ASSERT_THAT(db_->QueryRow(Bg(), "SELECT data FROM b WHERE k = 1").Scan(back), IsOk());
  EXPECT_EQ(back, all);
}

TEST_F(PostgresTest, InvalidUtf8IsTheServersError) {
  // 0xff cannot occur in UTF-8. Unlike a NUL, it is not caught before sending, so both the text
  // and the SQLSTATE come from the server.
  auto r = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", "k", std::string_view("\xff\xfe"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid byte sequence for encoding \"UTF8\": 0xff");
  EXPECT_EQ(sqldb::SQLState(r.error()), "22021");
  EXPECT_EQ(Count(*db_, "t"), 0);
}

TEST_F(PostgresTest, NamesWithQuotesReachTheRightDatabaseAndRole) {
  // Each value travels in its own keyword: quotes, spaces and backslashes in
  // a database name, a user name or a password change nothing else.
  const std::string dbname = R"(db 'x' "y" \z)";
  const std::string user = R"(us'er "u")";
  const std::string password = R"(p'a"s s\w=rd)";
  auto admin = Open(config_);
  // The same names as above in SQL quoting: double quotes are doubled in identifiers, single
  // quotes in the password literal. CREATE DATABASE is refused inside a transaction block, so
  // these statements go out one at a time.
  MustExec(*admin, R"(CREATE DATABASE "db 'x' ""y"" \z")");
  MustExec(*admin, R"(CREATE ROLE "us'er ""u""" LOGIN PASSWORD 'p''a"s s\w=rd')");
  MustExec(*admin, R"(GRANT ALL ON DATABASE "db 'x' ""y"" \z" TO "us'er ""u""")");
  // Runs once with the fixture's own connection settings and once over TCP.
  for (const bool tcp : {false, true}) {
    sqldb::PostgresConfig config = tcp ? server_->TcpConfig(config_) : config_;
    config.dbname = dbname;
    config.user = user;
    config.password = password;
    auto db = Open(config);
    std::string got_db, got_user;
    // The server's own answer shows where the connection ended up, so a name cut short at a quote
    // or space could not pass unnoticed.
    ASSERT_THAT(db->QueryRow(Bg(), "SELECT current_database(), current_user").Scan(got_db, got_user), IsOk()) << tcp;
    EXPECT_EQ(got_db, dbname);
    EXPECT_EQ(got_user, user);
    EXPECT_THAT(db->DataSource(), Not(HasSubstr(password)));
  }
}

TEST_F(PostgresTest, ResultsDecodeByTheirType) {
  // Scanning into Value shows the type the decoder picks, with no conversion to a requested type
  // hiding it.
  sqldb::Value i2, i4, i8, f4, f8, yes, no, bytes, text, null, numeric, id;
  ASSERT_THAT(db_->QueryRow(Bg(),
                            "SELECT 1::int2, 2::int4, 9007199254740993::int8, 1.5::float4, 2.25::float8, true, false, "
                            "'\\x00ff'::bytea, 'x'::text, NULL, 12.34::numeric, "
                            "'F47AC10B-58CC-4372-A567-0E02B2C3D479'::uuid")
                  .Scan(i2, i4, i8, f4, f8, yes, no, bytes, text, null, numeric, id),
              IsOk());
  EXPECT_EQ(i2, sqldb::Value(std::int64_t{1}));
  EXPECT_EQ(i4, sqldb::Value(std::int64_t{2}));
  // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992.
  EXPECT_EQ(i8, sqldb::Value(std::int64_t{9007199254740993}));
  EXPECT_EQ(f4, sqldb::Value(1.5));
  EXPECT_EQ(f8, sqldb::Value(2.25));
  // Booleans arrive as the integers 1 and 0, so Value needs no boolean kind for them.
  EXPECT_EQ(yes, sqldb::Value(std::int64_t{1}));
  EXPECT_EQ(no, sqldb::Value(std::int64_t{0}));
  EXPECT_EQ(bytes, sqldb::Value(sqldb::Bytes{0x00, 0xff}));
  EXPECT_EQ(text, sqldb::Value(std::string("x")));
  EXPECT_EQ(null, sqldb::Value(sqldb::Null{}));
  // Numeric stays text, which keeps its decimal digits exact.
  EXPECT_EQ(numeric, sqldb::Value(std::string("12.34")));
  // The literal was in upper case; the result is the lower-case form.
  EXPECT_EQ(id, sqldb::Value(std::string("f47ac10b-58cc-4372-a567-0e02b2c3d479")));

  bool flag = false;
  // The cast tells the server the parameter's type; a bare placeholder in a select list would be
  // taken as text.
  ASSERT_THAT(db_->QueryRow(Bg(), "SELECT ?::boolean", true).Scan(flag), IsOk());
  EXPECT_TRUE(flag);
  // Starts at 0 so that a scan that leaves it untouched fails the check.
  double inf = 0;
  ASSERT_THAT(db_->QueryRow(Bg(), "SELECT ?::float8", std::numeric_limits<double>::infinity()).Scan(inf), IsOk());
  EXPECT_EQ(inf, std::numeric_limits<double>::infinity());
}

TEST_F(PostgresTest, ErrorsCarryTheServersMessageAndSQLState) {
  MustExec(*db_, "CREATE TABLE c (id int PRIMARY KEY, t text REFERENCES t (id))");
  // This row is what the first case collides with. Being the only one in t, it also leaves 'nope'
  // without a row to refer to.
  ASSERT_THAT(db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('a', 'A')"), IsOk());
  struct Case {
    std::string sql;
    std::string text;
    std::string state;
    // The flags default to false, so cases that break neither kind of constraint leave them out.
    bool unique = false;
    bool foreign = false;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t (id, name) VALUES ('a', 'again')", "duplicate key value violates unique constraint \"t_pkey\"",
       "23505", true, false},
      {"INSERT INTO c VALUES (1, 'nope')",
       "insert or update on table \"c\" violates foreign key constraint \"c_t_fkey\"", "23503", false, true},
      {"INSERT INTO t (id) VALUES ('b')",
       "null value in column \"name\" of relation \"t\" violates not-null constraint", "23502"},
      {"SELEC 1", "syntax error at or near \"SELEC\"", "42601"},
      {"SELECT nosuch FROM t", "column \"nosuch\" does not exist", "42703"},
  };
  for (const Case& c : cases) {
    auto r = db_->Exec(Bg(), c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    // The state and the violation checks are asked of the wrapped error, which proves they search
    // the chain and still work after a caller adds context. The text is compared on the bare
    // error.
    const errors::Error wrapped = errors::Wrap("save", r.error());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(sqldb::SQLState(wrapped), c.state) << c.sql;
    EXPECT_EQ(sqldb::IsUniqueViolation(wrapped), c.unique) << c.sql;
    EXPECT_EQ(sqldb::IsForeignKeyViolation(wrapped), c.foreign) << c.sql;
    // ExtendedCode looks for a code in SQLite's domain, so a server error has none.
    EXPECT_FALSE(sqldb::ExtendedCode(wrapped).has_value());
  }
}

TEST_F(PostgresTest, AFailedStatementMakesTheCommitFailNotSucceed) {
  auto tx = db_->Begin(Bg());
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT(tx->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('a', 'A')"), IsOk());
  // After this failure PostgreSQL refuses further work in the transaction, so the valid insert
  // before it is lost too.
  EXPECT_FALSE(tx->Exec(Bg(), "INSERT INTO nosuch VALUES (1)").has_value());
  // The server would turn this COMMIT into a ROLLBACK.
  auto committed = tx->Commit();
  ASSERT_FALSE(committed.has_value());
  // 25P02 is the state for a transaction that has already failed. Without an error here the caller
  // would believe the first insert was stored.
  EXPECT_EQ(sqldb::SQLState(committed.error()), "25P02");
  EXPECT_EQ(Count(*db_, "t"), 0);
  // A failed commit must still give the connection back, or the pool would lose one each time.
  EXPECT_EQ(db_->GetStats().in_use, 0);
}

TEST_F(PostgresTest, ExecResultsAndBatches) {
  auto r = db_->Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?), (?, ?)", "a", "A", "b", "B");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->rows_affected, 2);
  // Stays 0 even though two rows went in: callers cannot get a generated key from it on
  // PostgreSQL.
  EXPECT_EQ(r->last_insert_id, 0);
  // Two rows updated, one inserted and one selected make the total of 4.
  auto batch = db_->ExecBatch(Bg(), "UPDATE t SET n = 1; INSERT INTO t (id, name) VALUES ('c', 'C'); SELECT 1;");
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(batch->rows_affected, 4);  // SELECT's row counts too, as PostgreSQL reports it
  // Outside a transaction the server runs a batch as one: a failure undoes it.
  auto bad =
      db_->ExecBatch(Bg(), "INSERT INTO t (id, name) VALUES ('d', 'D'); INSERT INTO t (id, name) VALUES ('a', 'x');");
  EXPECT_THAT(bad, HasErrText("duplicate key value violates unique constraint \"t_pkey\""));
  // The rows are a, b and c; d went in before the duplicate and was undone with it.
  EXPECT_EQ(Count(*db_, "t"), 3);
  // Comments only: nothing to run.
  auto empty = db_->Exec(Bg(), "-- nothing");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->rows_affected, 0);
  auto rows = db_->Query(Bg(), "-- nothing");
  ASSERT_THAT(rows, IsOk());
  // An empty statement gives a result that ends at once, and Err stays clear so the caller can
  // tell that from a failure.
  EXPECT_FALSE(rows->Next());
  EXPECT_THAT(rows->Err(), IsOk());
}

TEST_F(PostgresTest, StatementCacheIsBoundedAndSurvivesASchemaChange) {
  // One connection, so the server's prepared statements are all on it.
  auto db = Open(config_, sqldb::Options{.max_idle_conns = 1, .max_open_conns = 1, .statement_cache_size = 3});
  // Eight different texts go through a cache of three, in three rounds, so statements must be
  // dropped and prepared again. The round is a parameter and k is part of the text; the last run
  // gives 2 + 7 = 9.
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 8; ++k) {
      std::int64_t got = 0;
      ASSERT_THAT(db->QueryRow(Bg(), fmt::format("SELECT ?::bigint + {}", k), round).Scan(got), IsOk());
      EXPECT_EQ(got, round + k);
    }
  }
  std::int64_t prepared = 0;
  // The view lists the statements of the current session alone, which is why the handle is held to
  // one connection.
  ASSERT_THAT(db->QueryRow(Bg(), "SELECT count(*) FROM pg_prepared_statements").Scan(prepared), IsOk());
  EXPECT_LE(prepared, 3);

  ASSERT_THAT(db->Exec(Bg(), "INSERT INTO t (id, name) VALUES ('a', 'A')"), IsOk());
  sqldb::Value a, b, c, d;
  // Puts the three-column form of this text in the cache before the table changes.
  ASSERT_THAT(db->QueryRow(Bg(), "SELECT * FROM t LIMIT 1").Scan(a, b, c), IsOk());
  // Goes through the other handle, so the connection with the cached statement does not run the
  // change itself.
  MustExec(*db_, "ALTER TABLE t ADD COLUMN extra text");
  // The cached plan's result type changed: the first run may fail, never
  // the second.
  auto first = db->QueryRow(Bg(), "SELECT * FROM t LIMIT 1").Scan(a, b, c, d);
  if (!first) {
    EXPECT_EQ(sqldb::SQLState(first.error()), "0A000") << first.error().Text();
  }
  // The identical text has to work now and give four columns, which it could not if the outdated
  // statement had stayed in the cache.
  EXPECT_THAT(db->QueryRow(Bg(), "SELECT * FROM t LIMIT 1").Scan(a, b, c, d), IsOk());
}

// Nothing here reaches a server: opening checks the settings without connecting, so the host need
// not exist.
TEST(PostgresOpen, ValidatesTheConfigurationAndHidesThePassword) {
  sqldb::PostgresConfig config;
  config.host = "db.example.net";
  config.port = 6432;
  config.dbname = "idp";
  config.user = "hbg";
  config.password = "s3cret'pw";
  auto db = sqldb::OpenPostgres(config);
  ASSERT_THAT(db, IsOk());
  // The user, host, port and database are shown; the password is left out, so this string does not
  // reveal it.
  EXPECT_EQ((*db)->DataSource(), "postgres://hbg@db.example.net:6432/idp");
  EXPECT_EQ((*db)->SQLDialect(), sqldb::Dialect::kPostgres);
  EXPECT_EQ((*db)->GetStats().open_connections, 0) << "connects lazily";

  config.sslmode = "sometimes";
  EXPECT_THAT(sqldb::OpenPostgres(config),
              HasErrText("invalid ssl mode \"sometimes\": want one of disable, allow, prefer, require, verify-ca, "
                         "verify-full"));
  config.sslmode = "verify-full";
  EXPECT_THAT(sqldb::OpenPostgres(config), IsOk());
  // With its length given, the string keeps the NUL; passed on as a C string it would be cut to
  // "a". The ssl mode is valid again by now, so the password is the one thing left to refuse.
  config.password = std::string("a\0b", 3);
  EXPECT_THAT(sqldb::OpenPostgres(config), HasErrText("sqldb: postgres password contains a NUL byte"));
}

}  // namespace
