/*
 * Checks how a store is opened and how its accessors behave before and after the first statement.
 * New only prepares a handle, so most problems with the file appear later, in the operation that
 * first needs a connection. The tests therefore look at the file system as well as at the error
 * texts, which carry the prefix of the operation that failed.
 */
#include "internal/db/base.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "internal/db/test_support.hpp"
#include "internal/model/authrequest.hpp"
#include "sqldb/sqldb.hpp"
#include "uuid/uuid.hpp"

namespace internal::db {
namespace {

using testing::ConfigFor;
using testing::TempDir;

TEST(New, PreparesTheHandleWithoutTouchingTheFile) {
  TempDir dir;
  const auto file = dir.Path() / "later.db";
  auto store = New(ConfigFor(file));
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_NE((*store)->DB(), nullptr);
  EXPECT_EQ((*store)->DB()->DataSource(), file.string());
  // No limit on open connections: concurrent callers never queue.
  EXPECT_EQ((*store)->DB()->GetStats().open_connections, 0);
}

// Only "postgres" selects the other engine; "memory" falls through to the SQLite branch and uses
// the configured file.
TEST(New, UsesTheFileWhateverTheStorageType) {
  TempDir dir;
  auto conf = ConfigFor(dir.Path() / "memory-type.db");
  conf.StorageType = "memory";
  auto store = New(conf);
  ASSERT_TRUE(store);
  auto backends = (*store)->BackendStorage()->GetAllBackends(context::Context::Background());
  ASSERT_FALSE(backends);
  // This error shows that the file was opened but holds no schema: New runs no migrations. The
  // query itself created the file, as checked next.
  EXPECT_EQ(backends.error().Text(), "no such table: backend");
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "memory-type.db"));
}

TEST(New, RefusesADataSourceTheDriverCannotTake) {
  // The explicit length of 11 keeps the embedded NUL; built from the literal alone, the string
  // would end after "bad".
  auto store = New(ConfigFor(std::string("bad\0name.db", 11)));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "failed to open DB: sqldb: data source contains a NUL byte");
}

TEST(New, AccessorsShareOneHandle) {
  TempDir dir;
  auto store = New(ConfigFor(dir.Path() / "a.db"));
  ASSERT_TRUE(store);
  const auto first = (*store)->BackendStorage();
  const auto second = (*store)->BackendStorage();
  // Each call builds a new handle object, while the database handle beneath stays the same.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ((*store)->DB(), (*store)->DB());
  EXPECT_NE((*store)->AuthRequestStorage(), nullptr);
  EXPECT_NE((*store)->ClientStorage(), nullptr);
}

// A path in a directory that does not exist is accepted by New; each
// operation then fails on its first statement with SQLite's open error,
// wrapped as that operation wraps errors.
TEST(New, MissingDirectoryFailsOnFirstStatement) {
  TempDir dir;
  auto store = New(ConfigFor(dir.Path() / "missing" / "store.db"));
  ASSERT_TRUE(store) << store.error().Text();
  const auto ctx = context::Context::Background();
  const std::string cause = "unable to open database file: No such file or directory";

  auto backends = (*store)->BackendStorage()->GetAllBackends(ctx);
  ASSERT_FALSE(backends);
  EXPECT_EQ(backends.error().Text(), cause);
  // The low byte of an extended SQLite code is its primary code; for example 526 & 0xFF is 14. An
  // error without a code becomes 0 and fails the comparison.
  EXPECT_EQ(sqldb::ExtendedCode(backends.error()).value_or(0) & 0xFF, sqldb::kCantOpen);

  auto by_name = (*store)->BackendStorage()->GetBackendByName(ctx, "x");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Text(), "invalid format for backend: " + cause);

  auto client = (*store)->ClientStorage()->GetClientByID(ctx, "x");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "invalid format for client: " + cause);

  auto request = (*store)->AuthRequestStorage()->GetAuthRequestByID(ctx, uuid::UUID());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().Text(), "failed to get auth request from DB: " + cause);

  // Writes already fail when the transaction begins, so the default-constructed values here and
  // below never reach an insert.
  auto created = (*store)->AuthRequestStorage()->CreateAuthRequest(ctx, model::AuthRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to start transaction: " + cause);

  auto added = (*store)->BackendStorage()->AddBackend(ctx, {});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "failed to start transaction: " + cause);

  // SQLite creates a missing file but not its directory, and the failed attempts above must not
  // have created it either.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing"));
}

}  // namespace
}  // namespace internal::db
