// Telling a database that cannot be reached from one that answered with an
// error: ErrUnavailable is in the chain of the first kind only, and the
// error keeps its text and its SQLite code either way.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sqldb/sqldb.hpp"
#include "sqldb/test_support.hpp"

namespace {

using sqldb::testing::Bg;
using sqldb::testing::MustExec;
using sqldb::testing::MustOpen;
using sqldb::testing::TempDir;
namespace fs = std::filesystem;

// A database file in a directory of its own, with one row, and a handle on
// it that has a connection open.
class UnavailableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_path_);
    db_ = MustOpen(path_, sqldb::Options{.busy_timeout = std::chrono::milliseconds(50)});
    MustExec(*db_, "CREATE TABLE t (k INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)");
  }

  TempDir dir_;
  std::string dir_path_ = dir_.File("data");
  std::string path_ = dir_.File("data/test.db");
  std::shared_ptr<sqldb::DB> db_;
};

struct UnavailableCase {
  const char* name;
  // Breaks (or not) the database of the fixture, then runs one operation.
  errors::Status (*run)(sqldb::DB& db, const std::string& dir, const std::string& path);
  int primary_code;  // the SQLite primary result code of the failure
  bool unavailable;  // whether ErrUnavailable is in its chain
};

errors::Status Read(sqldb::DB& db) {
  std::int64_t k = 0;
  return db.QueryRow(Bg(), "SELECT k FROM t").Scan(k);
}

errors::Status Write(sqldb::DB& db) {
  auto r = db.Exec(Bg(), "INSERT INTO t VALUES (2)");
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

class UnavailableCases : public UnavailableTest, public ::testing::WithParamInterface<UnavailableCase> {};

TEST_P(UnavailableCases, AreClassifiedByWhatFailed) {
  const UnavailableCase& c = GetParam();
  auto failed = c.run(*db_, dir_path_, path_);
  ASSERT_FALSE(failed.has_value()) << "the operation should fail";
  const errors::Error& err = failed.error();
  ASSERT_TRUE(sqldb::ExtendedCode(err).has_value()) << err.Text();
  EXPECT_EQ(sqldb::PrimaryCode(*sqldb::ExtendedCode(err)), c.primary_code) << err.Text();
  EXPECT_EQ(errors::Is(err, sqldb::ErrUnavailable), c.unavailable) << err.Text();
  EXPECT_EQ(err.Text().find("sql: database unavailable"), std::string::npos) << "the text is SQLite's own";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, UnavailableCases,
                         ::testing::Values(
                             // The directory moved away: a new connection cannot open the file.
                             UnavailableCase{"DirectoryMovedAwayNewConnection",
                                             [](sqldb::DB& db, const std::string& dir, const std::string&) {
                                               fs::rename(dir, dir + "-moved");
                                               db.SetMaxIdleConns(0);  // the open connection goes; the next one is new
                                               (void)Read(db);
                                               return Read(db);
                                             },
                                             sqldb::kCantOpen, true},
                             // The file moved away under an open connection: it still reads the
                             // old file, but a write (whose journal would be in the wrong place)
                             // is refused.
                             UnavailableCase{"FileMovedAwayWrite",
                                             [](sqldb::DB& db, const std::string&, const std::string& path) {
                                               fs::rename(path, path + ".moved");
                                               return Write(db);
                                             },
                                             8 /* SQLITE_READONLY */, true},
                             // Another handle holds the write lock past the busy timeout.
                             UnavailableCase{"LockedPastTheBusyTimeout",
                                             [](sqldb::DB& db, const std::string&, const std::string& path) {
                                               auto other = MustOpen(path);
                                               auto tx = other->Begin(Bg());
                                               if (!tx) return errors::Status(errors::Fail(tx.error()));
                                               if (auto locked = tx->Exec(Bg(), "INSERT INTO t VALUES (3)"); !locked) {
                                                 return errors::Status(errors::Fail(locked.error()));
                                               }
                                               auto blocked = Write(db);
                                               (void)tx->Rollback();
                                               return blocked;
                                             },
                                             sqldb::kBusy, true},
                             // The database answered: a missing table, a constraint.
                             UnavailableCase{"MissingTable",
                                             [](sqldb::DB& db, const std::string&, const std::string&) {
                                               std::int64_t n = 0;
                                               return db.QueryRow(Bg(), "SELECT n FROM missing").Scan(n);
                                             },
                                             sqldb::kError, false},
                             UnavailableCase{"Constraint",
                                             [](sqldb::DB& db, const std::string&, const std::string&) {
                                               auto r = db.Exec(Bg(), "INSERT INTO t VALUES (1)");
                                               if (!r) return errors::Status(errors::Fail(r.error()));
                                               return errors::Ok();
                                             },
                                             sqldb::kConstraint, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
