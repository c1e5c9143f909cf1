/*
 * Checks the session store at the edges of its two lifetimes, with every time passed in as a plain
 * number so that no test has to wait. The fixture takes the store under test from the base class,
 * and Make builds sessions that differ in ID, digest and subject. Tests store them with Replace,
 * then move `now` or the last use and watch what FindLive, Touch, Delete and Purge do.
 */
#include "internal/db/login/sessions.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/db/engine_test_support.hpp"
#include "sqldb/sqldb.hpp"

namespace {

using internal::db::login::ErrNoSession;
using internal::db::login::Session;
using internal::db::login::SessionDB;
using namespace std::chrono_literals;

// A session last used at 1000 is therefore live up to and including 1100.
constexpr std::chrono::seconds kIdle = 100s;

class SessionDBTest : public internal::db::testing::EngineStoreTest {
 protected:
  void SetUp() override {
    EngineStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sessions_ = store_->SessionStorage();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use sessions_
    // without a null check.
    ASSERT_NE(sessions_, nullptr);
  }

  // A session created at 1000 for a day, last used at 1000.
  static Session Make(const std::string& id, const std::string& hash) {
    // Designated initialisers must follow the order in which Session declares its fields. The
    // absolute expiry comes to 87400.
    return Session{.ID = id,
                   .TokenHash = hash,
                   .Subject = "subject-" + id,
                   .BackendID = *uuid::Parse("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                   .AuthTime = 990,
                   .ACR = "urn:mace:incommon:iap:silver",
                   .AMR = "pwd otp",
                   .CreatedAt = 1000,
                   .LastUsedAt = 1000,
                   .ExpiresAt = 1000 + 86400};
  }

  std::unique_ptr<SessionDB> sessions_;
};

TEST_P(SessionDBTest, AStoredSessionIsFoundByItsCookieDigestWhileLive) {
  ASSERT_TRUE(sessions_->Replace(ctx_, Make("s1", "h1"), ""));
  auto found = sessions_->FindLive(ctx_, "h1", 1050, kIdle);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->ID, "s1");
  EXPECT_EQ(found->Subject, "subject-s1");
  EXPECT_EQ(found->BackendID.String(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(found->AuthTime, 990);
  EXPECT_EQ(found->ACR, "urn:mace:incommon:iap:silver");
  EXPECT_EQ(found->AMR, "pwd otp");
  EXPECT_EQ(found->CreatedAt, 1000);
  EXPECT_EQ(found->ExpiresAt, 1000 + 86400);
  EXPECT_TRUE(errors::Is(sessions_->FindLive(ctx_, "h2", 1050, kIdle).error(), ErrNoSession));
  // An empty digest, as from a browser without a cookie, must not match any session.
  EXPECT_TRUE(errors::Is(sessions_->FindLive(ctx_, "", 1050, kIdle).error(), ErrNoSession));
}

TEST_P(SessionDBTest, BothLifetimesEndASessionAndAUseExtendsOnlyTheIdleOne) {
  ASSERT_TRUE(sessions_->Replace(ctx_, Make("s1", "h1"), ""));
  // The cutoff is 1100 - 100 = 1000, equal to the last use, and the bound is inclusive. One second
  // later it is 1001 and the session is idle for too long.
  EXPECT_TRUE(sessions_->FindLive(ctx_, "h1", 1100, kIdle)) << "idle for exactly the idle lifetime";
  EXPECT_TRUE(errors::Is(sessions_->FindLive(ctx_, "h1", 1101, kIdle).error(), ErrNoSession));

  ASSERT_TRUE(sessions_->Touch(ctx_, "s1", 1090));
  ASSERT_TRUE(sessions_->Touch(ctx_, "s1", 1050)) << "an earlier use does not move it back";
  // Live at 1190 only if the last use is still 1090. Had the later call with 1050 moved it back,
  // the session would have ended after 1150.
  EXPECT_TRUE(sessions_->FindLive(ctx_, "h1", 1190, kIdle));
  EXPECT_TRUE(errors::Is(sessions_->FindLive(ctx_, "h1", 1191, kIdle).error(), ErrNoSession));

  // Used all along, it still ends at its absolute expiry.
  ASSERT_TRUE(sessions_->Touch(ctx_, "s1", 1000 + 86400));
  EXPECT_TRUE(sessions_->FindLive(ctx_, "h1", 1000 + 86400, kIdle));
  // The last use was one second ago, so the idle lifetime cannot be what ends it here: only the
  // absolute expiry at 87400 has passed.
  EXPECT_TRUE(errors::Is(sessions_->FindLive(ctx_, "h1", 1000 + 86401, kIdle).error(), ErrNoSession));
  EXPECT_TRUE(sessions_->Touch(ctx_, "gone", 2000)) << "touching a deleted session is no error";
}

TEST_P(SessionDBTest, ReplaceDeletesTheBrowsersPreviousSessionInTheSameWrite) {
  ASSERT_TRUE(sessions_->Replace(ctx_, Make("s1", "h1"), ""));
  ASSERT_TRUE(sessions_->Replace(ctx_, Make("other", "h-other"), ""));
  ASSERT_TRUE(sessions_->Replace(ctx_, Make("s2", "h2"), "h1"));
  EXPECT_TRUE(errors::Is(sessions_->FindLive(ctx_, "h1", 1050, kIdle).error(), ErrNoSession));
  EXPECT_EQ(sessions_->FindLive(ctx_, "h2", 1050, kIdle)->ID, "s2");
  // "s2" and "other" remain: the replacement removed just the session whose digest it was given.
  EXPECT_EQ(Count("login_session"), 2);

  // A failing insert (the same ID again) keeps the old session too.
  auto refused = sessions_->Replace(ctx_, Make("s2", "h3"), "h-other");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(sqldb::IsUniqueViolation(refused.error())) << refused.error().Text();
  // The delete of "h-other" runs before the insert that fails, so finding it here shows that the
  // whole write was rolled back.
  EXPECT_TRUE(sessions_->FindLive(ctx_, "h-other", 1050, kIdle));

  ASSERT_TRUE(sessions_->Delete(ctx_, "h2"));
  // The repeat finds no row and must still succeed.
  ASSERT_TRUE(sessions_->Delete(ctx_, "h2"));
  EXPECT_EQ(Count("login_session"), 1);
}

TEST_P(SessionDBTest, PurgeRemovesOnlySessionsPastALifetimeInBatches) {
  // Each session tests one reason at 5050, where the idle cutoff is 4950. This one was last used
  // at 1000 and is dead by idleness, though its expiry is far off. "old" was used at 5000 but
  // expired at 4000, and "live" passes both checks.
  Session idle = Make("idle", "h-idle");
  Session old = Make("old", "h-old");
  old.LastUsedAt = 5000;
  old.ExpiresAt = 4000;
  Session live = Make("live", "h-live");
  live.LastUsedAt = 5000;
  for (const Session& s : {idle, old, live}) ASSERT_TRUE(sessions_->Replace(ctx_, s, ""));
  // Two sessions are dead but the limit is 1, so the second has to wait for the next call.
  auto first = sessions_->Purge(ctx_, 5050, kIdle, 1);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, 1);
  auto rest = sessions_->Purge(ctx_, 5050, kIdle, 10);
  ASSERT_TRUE(rest);
  // One and not two, although the limit is 10: the live session does not count towards the batch.
  EXPECT_EQ(*rest, 1);
  EXPECT_EQ(Count("login_session"), 1);
  EXPECT_TRUE(sessions_->FindLive(ctx_, "h-live", 5050, kIdle));
}

HBG_INSTANTIATE_ON_BOTH_ENGINES(SessionDBTest);

}  // namespace
