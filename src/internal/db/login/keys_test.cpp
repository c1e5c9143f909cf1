/*
 * Runs the signing key store against a real database, once on SQLite and once on PostgreSQL, and
 * checks what each write leaves behind by listing the table afterwards. Each test builds rows with
 * a small factory, stores them through the fixture and then compares the listed IDs, whose order
 * is part of the expectation. Expected refusals come back in different shapes: first inserts and
 * rotations report false, a retire fails with a sentinel, and a duplicate ID is a database error.
 * The last two tests start threads together on several database handles to check that one writer
 * wins.
 */
#include "internal/db/login/keys.hpp"

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/engine_test_support.hpp"
#include "sqldb/sqldb.hpp"

namespace {

using internal::db::login::ErrKeyNotCurrent;
using internal::db::login::SigningKeyDB;
using internal::db::login::SigningKeyRow;

// With the two optional arguments left out, the row has no RetiredAt and so counts as current. The
// ID is spliced into the JWK and the private key text, so a mixed-up row shows: "now" gives
// {"kty":"RSA","kid":"now"} and "sealed-now".
SigningKeyRow Key(const std::string& id, std::int64_t created_at, std::optional<std::int64_t> retired_at = std::nullopt,
                  std::optional<std::int64_t> published_until = std::nullopt) {
  return SigningKeyRow{.ID = id,
                       .Algorithm = "RS256",
                       .PublicJWK = R"({"kty":"RSA","kid":")" + id + R"("})",
                       .PrivateKey = "sealed-" + id,
                       .CreatedAt = created_at,
                       .RetiredAt = retired_at,
                       .PublishedUntil = published_until};
}

// Keeps the order of the rows, so comparing the result with a literal list checks the sorting as
// well as the contents.
std::vector<std::string> IDs(const std::vector<SigningKeyRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.ID);
  return ids;
}

class SigningKeyDBTest : public internal::db::testing::EngineStoreTest {
 protected:
  void SetUp() override {
    EngineStoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it must be
    // tested here before raw_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    keys_ = std::make_unique<SigningKeyDB>(raw_);
  }

  std::vector<SigningKeyRow> List() {
    auto rows = keys_->List(ctx_);
    // EXPECT lets the test run on after a failed listing. The caller then gets an empty vector, so
    // a test that indexes the rows asserts the size first.
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<SigningKeyRow>{};
  }

  void Insert(const SigningKeyRow& row) {
    auto inserted = keys_->Insert(ctx_, row);
    // ASSERT leaves only this helper, not the calling test. A failed insert is recorded and the
    // test continues with the row absent.
    ASSERT_TRUE(inserted) << inserted.error().Text();
  }

  std::unique_ptr<SigningKeyDB> keys_;
};

TEST_P(SigningKeyDBTest, ListsTheCurrentKeyFirstThenTheLatestRetired) {
  EXPECT_TRUE(List().empty());
  // The insertion order differs from the expected listing, so rows returned merely in the order
  // written would fail. The retired ones must come back by RetiredAt 30, 20, 10.
  Insert(Key("old", 10, 20, 100));
  Insert(Key("now", 30));
  Insert(Key("older", 5, 10, 50));
  Insert(Key("newer", 20, 30, 120));

  const auto rows = List();
  EXPECT_EQ(IDs(rows), (std::vector<std::string>{"now", "newer", "old", "older"}));
  // Every column comes back as written, NULLs as nullopt.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].Current());
  EXPECT_EQ(rows[0].Algorithm, "RS256");
  EXPECT_EQ(rows[0].PublicJWK, R"({"kty":"RSA","kid":"now"})");
  EXPECT_EQ(rows[0].PrivateKey, "sealed-now");
  EXPECT_EQ(rows[0].CreatedAt, 30);
  EXPECT_EQ(rows[0].PublishedUntil, std::nullopt);
  EXPECT_EQ(rows[1].RetiredAt, 30);
  EXPECT_EQ(rows[1].PublishedUntil, 120);
}

TEST_P(SigningKeyDBTest, InsertRefusesADuplicateID) {
  Insert(Key("k1", 10));
  // The second row is already retired, so on PostgreSQL it cannot break the index that allows one
  // current key. Only the repeated ID is left to cause the refusal.
  auto refused = keys_->Insert(ctx_, Key("k1", 20, 20, 30));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Text(),
      Postgres()
          ? R"(failed to insert signing key: duplicate key value violates unique constraint "login_signing_key_pkey")"
          : "failed to insert signing key: UNIQUE constraint failed: login_signing_key.id");
  // The engines word the violation differently, so callers need this check, which must hold for
  // both and must still see through the added prefix.
  EXPECT_TRUE(sqldb::IsUniqueViolation(refused.error()));
}

TEST_P(SigningKeyDBTest, InsertFirstOnlyWithoutACurrentKey) {
  // Retired keys do not count as current.
  Insert(Key("retired", 1, 2, 3));
  // The result has two layers: an error means that the statement failed, while a false value means
  // that it ran and found a current key.
  auto first = keys_->InsertFirst(ctx_, Key("k1", 10));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);

  auto second = keys_->InsertFirst(ctx_, Key("k2", 11));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(IDs(List()), (std::vector<std::string>{"k1", "retired"}));
}

TEST_P(SigningKeyDBTest, RetireOnlyACurrentKey) {
  Insert(Key("k1", 10));
  Insert(Key("gone", 1, 5, 50));

  // The two numbers become RetiredAt and PublishedUntil, in that order, as the listing below
  // confirms.
  ASSERT_TRUE(keys_->Retire(ctx_, "k1", 100, 200));
  const auto rows = List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "k1");
  EXPECT_EQ(rows[0].RetiredAt, 100);
  EXPECT_EQ(rows[0].PublishedUntil, 200);

  // Three different reasons for one answer: k1 was retired just above, gone was stored as retired,
  // and unknown has no row.
  for (const char* id : {"k1", "gone", "unknown"}) {
    auto refused = keys_->Retire(ctx_, id, 300, 400);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().Identity(), &ErrKeyNotCurrent) << id << ": " << refused.error().Text();
  }
  // The refusals changed nothing.
  EXPECT_EQ(List()[0].RetiredAt, 100);
}

TEST_P(SigningKeyDBTest, RotateRetiresAndInsertsTogether) {
  Insert(Key("k1", 10));
  // The new key's CreatedAt equals the time at which k1 retires, 100, and k1 stays published until
  // 190.
  auto rotated = keys_->Rotate(ctx_, "k1", Key("k2", 100), 100, 190);
  ASSERT_TRUE(rotated) << rotated.error().Text();
  EXPECT_TRUE(*rotated);
  auto rows = List();
  EXPECT_EQ(IDs(rows), (std::vector<std::string>{"k2", "k1"}));
  EXPECT_TRUE(rows[0].Current());
  EXPECT_EQ(rows[1].RetiredAt, 100);
  EXPECT_EQ(rows[1].PublishedUntil, 190);

  // A rotation of a key that is no longer current writes nothing: neither
  // the retire nor the insert.
  auto stale = keys_->Rotate(ctx_, "k1", Key("k3", 200), 200, 290);
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(IDs(List()), (std::vector<std::string>{"k2", "k1"}));

  // A second current key, written behind the store's back, stops a
  // rotation too: it would leave two current keys. The retire in the same
  // transaction is rolled back. PostgreSQL's schema refuses the stray key
  // itself (one current key, enforced by an index).
  if (Postgres()) {
    // The refused insert ends the PostgreSQL run here, because the state needed by the rest of the
    // test cannot be built there.
    auto stray = keys_->Insert(ctx_, Key("stray", 150));
    ASSERT_FALSE(stray);
    EXPECT_TRUE(sqldb::IsUniqueViolation(stray.error()));
    return;
  }
  Insert(Key("stray", 150));
  auto refused = keys_->Rotate(ctx_, "k2", Key("k4", 300), 300, 390);
  ASSERT_TRUE(refused) << refused.error().Text();
  // A refusal for this reason is also a plain false, not an error, just like the stale rotation
  // above.
  EXPECT_FALSE(*refused);
  rows = List();
  EXPECT_EQ(IDs(rows), (std::vector<std::string>{"stray", "k2", "k1"}));
  // Row 1 is k2. Had its retire survived the rollback, it would no longer be current.
  EXPECT_TRUE(rows[1].Current());
}

TEST_P(SigningKeyDBTest, DeleteExpiredKeepsTheCurrentAndThePublished) {
  Insert(Key("current", 0));  // older than every retired one: age does not matter
  // The three retired keys straddle the cutoff of 100: 99 and 100 are deleted and 101 stays, so a
  // key whose PublishedUntil equals the given time already counts as expired.
  Insert(Key("before", 1, 2, 99));
  Insert(Key("at", 1, 2, 100));
  Insert(Key("after", 1, 2, 101));

  auto deleted = keys_->DeleteExpired(ctx_, 100);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(IDs(List()), (std::vector<std::string>{"current", "after"}));

  // Finding nothing to delete is a success with a count of 0.
  deleted = keys_->DeleteExpired(ctx_, 100);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0);
}

TEST_P(SigningKeyDBTest, ErrorsCarryTheirContext) {
  // With the table gone, each call fails in its first statement, which shows the prefix it adds to
  // the engine's text.
  Exec(R"(DROP TABLE "login_signing_key")");
  const std::string missing = NoSuchTable("login_signing_key");
  EXPECT_EQ(keys_->List(ctx_).error().Text(), "failed to list signing keys: " + missing);
  EXPECT_EQ(keys_->InsertFirst(ctx_, Key("k", 1)).error().Text(), "failed to insert signing key: " + missing);
  EXPECT_EQ(keys_->Retire(ctx_, "k", 1, 2).error().Text(), "failed to retire signing key: " + missing);
  // Rotate reports the retire prefix, not the insert one, because the retire runs first.
  EXPECT_EQ(keys_->Rotate(ctx_, "k", Key("k2", 1), 1, 2).error().Text(), "failed to retire signing key: " + missing);
  EXPECT_EQ(keys_->DeleteExpired(ctx_, 1).error().Text(), "failed to delete expired signing keys: " + missing);
}

// Rotations of one key through several handles on the file, started
// together: exactly one wins, and one key is current afterwards.
TEST_P(SigningKeyDBTest, RacingRotationsOfOneKeyHaveOneWinner) {
  Insert(Key("k0", 10));
  constexpr int kRacers = 8;
  std::vector<std::shared_ptr<sqldb::DB>> handles;
  // Two handles for eight threads: i % 2 gives each handle four racers, so there is contention
  // both within a handle and between handles.
  for (int i = 0; i < 2; ++i) {
    auto handle = OpenHandle();
    ASSERT_NE(handle, nullptr);
    handles.push_back(handle);
  }
  // Holds the racers until all eight have built their store, so the rotations overlap as much as
  // possible.
  std::latch start(kRacers);
  // Each thread writes only its own element, which needs no lock with int. A vector of bool packs
  // its bits and would race. The value -1 stands for an error.
  std::vector<int> won(kRacers, -1);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    racers.emplace_back([&, i] {
      const SigningKeyDB keys(handles[i % handles.size()]);
      start.arrive_and_wait();
      auto rotated = keys.Rotate(ctx_, "k0", Key("k" + std::to_string(i + 1), 100), 100, 200);
      won[i] = rotated ? static_cast<int>(*rotated) : -1;
    });
  }
  for (auto& racer : racers) racer.join();

  int winners = 0;
  for (int result : won) {
    // Losing must show as 0. An error such as a busy database would leave -1 and fail here.
    EXPECT_NE(result, -1);
    winners += result == 1;
  }
  EXPECT_EQ(winners, 1);
  const auto rows = List();
  // Two rows are k0 and the winner's key, so the seven losers left no insert behind.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Current());
  EXPECT_EQ(rows[1].ID, "k0");
  EXPECT_FALSE(rows[1].Current());
}

// Instances starting at once on an empty table each try to store the first
// key: exactly one key is stored, and every other insert reports that a key
// is current.
TEST_P(SigningKeyDBTest, RacingFirstInsertsStoreOneKey) {
  constexpr int kRacers = 8;
  std::vector<std::shared_ptr<sqldb::DB>> handles;
  // Here each racer has a handle of its own, as separate instances would.
  for (int i = 0; i < kRacers; ++i) {
    auto handle = OpenHandle();
    ASSERT_NE(handle, nullptr);
    handles.push_back(handle);
  }
  std::latch start(kRacers);
  std::vector<int> stored(kRacers, -1);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      const SigningKeyDB keys(handles[i]);
      start.arrive_and_wait();
      // The IDs differ, so the primary key cannot be what stops the losers.
      auto inserted = keys.InsertFirst(ctx_, Key("first" + std::to_string(i), 10));
      stored[i] = inserted ? static_cast<int>(*inserted) : -1;
    });
  }
  for (auto& racer : racers) racer.join();
  int winners = 0;
  for (int result : stored) {
    EXPECT_NE(result, -1);
    winners += result == 1;
  }
  EXPECT_EQ(winners, 1);
  const auto rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Current());
}

// TEST_P bodies run only for the parameters an instantiation supplies, so without this line none
// of the tests above would execute.
HBG_INSTANTIATE_ON_BOTH_ENGINES(SigningKeyDBTest);

}  // namespace
