/*
 * Exercises TokenDB against a real database on each engine the test support sets up. The fixture
 * builds issues that share one grant by default, so successive calls act on the same token family,
 * and the tests pass small fixed numbers as the time to hit expiry boundaries exactly. Two tests
 * race threads on a single refresh token or code and check both the answers and the rows left
 * behind.
 */
#include "internal/db/login/tokens.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/engine_test_support.hpp"

namespace {

using internal::db::login::Grant;
using internal::db::login::TokenDB;
namespace login = internal::db::login;

class TokenDBTest : public internal::db::testing::EngineStoreTest {
 protected:
  void SetUp() override {
    EngineStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses raw_.
    if (IsSkipped() || HasFatalFailure()) return;
    tokens_ = std::make_unique<TokenDB>(raw_);
  }

  // Builds an issue for "grant-1". The access token expires at 1000 and the refresh token at 5000,
  // so the grant's expiry becomes 5000 with a refresh token and 1000 without.
  static TokenDB::Issue Issue(const std::string& token, const std::string& refresh = "",
                              const std::string& rotates = "") {
    TokenDB::Issue issue;
    issue.grant = Grant{"grant-1", "app", "sub-1", "openid offline_access", 5};
    issue.token_id = token;
    issue.scopes = "openid";
    issue.expires_at = 1000;
    if (!refresh.empty()) {
      issue.refresh_id = "id-" + refresh;
      // The plain name stands in for the digest, since TokenDB compares the text as given; tests
      // therefore look tokens up by "rt-1" but revoke them by the row ID "id-rt-1".
      issue.refresh_hash = refresh;
      issue.refresh_expires_at = 5000;
    }
    issue.rotates_hash = rotates;
    return issue;
  }

  std::unique_ptr<TokenDB> tokens_;
};

TEST_P(TokenDBTest, IssuedTokensAreUsableUntilTheyExpire) {
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, Issue("at-1", "rt-1"), 10));
  auto access = tokens_->GetAccessToken(ctx_, "at-1", 999);
  ASSERT_TRUE(access) << access.error().Text();
  EXPECT_EQ(access->Of.Subject, "sub-1");
  EXPECT_EQ(access->Of.ClientID, "app");
  EXPECT_EQ(access->Scopes, "openid");
  EXPECT_EQ(access->Of.Scopes, "openid offline_access");
  // One second after the successful read at 999: the expiry second no longer counts as valid.
  EXPECT_TRUE(errors::Is(tokens_->GetAccessToken(ctx_, "at-1", 1000).error(), login::ErrTokenInactive));
  EXPECT_TRUE(errors::Is(tokens_->GetAccessToken(ctx_, "nope", 10).error(), login::ErrTokenNotFound));
  // The access token has long expired by 4999, yet the grant is alive, so the refresh token still
  // works. Using it here does not retire it.
  auto refresh = tokens_->UseRefreshToken(ctx_, "rt-1", 4999);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->Of.ID, "grant-1");
  EXPECT_TRUE(errors::Is(tokens_->UseRefreshToken(ctx_, "rt-1", 5000).error(), login::ErrTokenInactive));
}

TEST_P(TokenDBTest, ARotatedRefreshTokenUsedAgainRevokesTheWholeFamily) {
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, Issue("at-1", "rt-1"), 10));
  // The third argument names the token being replaced, so this call retires rt-1 and stores at-2
  // and rt-2 under the same grant.
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, Issue("at-2", "rt-2", "rt-1"), 20));
  EXPECT_TRUE(tokens_->GetAccessToken(ctx_, "at-2", 30));
  // The old one again: refused, and everything of the grant goes.
  EXPECT_TRUE(errors::Is(tokens_->UseRefreshToken(ctx_, "rt-1", 30).error(), login::ErrRefreshReused));
  EXPECT_TRUE(errors::Is(tokens_->GetAccessToken(ctx_, "at-1", 30).error(), login::ErrTokenInactive));
  EXPECT_TRUE(errors::Is(tokens_->GetAccessToken(ctx_, "at-2", 30).error(), login::ErrTokenInactive));
  // rt-2 was never misused; it falls with its grant and therefore answers inactive, not reused.
  EXPECT_TRUE(errors::Is(tokens_->UseRefreshToken(ctx_, "rt-2", 30).error(), login::ErrTokenInactive));
  // A revoked grant issues nothing more.
  EXPECT_TRUE(errors::Is(tokens_->IssueTokens(ctx_, Issue("at-3"), 40).error(), login::ErrTokenInactive));
}

// Eight threads rotate rt-1 at once. The first to retire it gets tokens, and the next one finds it
// rotated and revokes the grant, including what the winner was just given.
TEST_P(TokenDBTest, OfTwoConcurrentRotationsOneWinsAndTheFamilyIsRevoked) {
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, Issue("at-1", "rt-1"), 10));
  std::atomic<int> won{0};
  std::atomic<int> reused{0};
  std::atomic<int> inactive{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto issued =
          tokens_->IssueTokens(ctx_, Issue("at-x" + std::to_string(i), "rt-x" + std::to_string(i), "rt-1"), 20);
      if (issued) ++won;
      if (!issued && errors::Is(issued.error(), login::ErrRefreshReused)) ++reused;
      // Once a loser has revoked the grant, later ones find it inactive.
      if (!issued && errors::Is(issued.error(), login::ErrTokenInactive)) ++inactive;
    });
  }
  // The threads use the counters by reference, so they must have ended before the counts are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // Only a lower bound, because how many losers see the reuse before the grant reads as revoked
  // depends on how the calls fall together.
  EXPECT_GE(reused.load(), 1);
  // Eight callers less one winner: each loser must get one of these two errors and no other.
  EXPECT_EQ(reused.load() + inactive.load(), 7);
  EXPECT_EQ(QueryText(R"(SELECT CAST("revoked" AS TEXT) FROM "login_grant")"), "1");
}

// The login request "grant-1" signed in with the code "code-1", valid up to
// `code_expires_at`.
constexpr char kSignedIn[] =
    R"(INSERT INTO "login_request" ("id", "upstream_state", "upstream_nonce", "code_verifier", "cookie_hash",)"
    R"( "code_challenge", "code_challenge_method", "prompt", "max_age", "login_hint", "status", "subject",)"
    R"( "auth_time", "code_hash", "code_expires_at", "code_used", "expires_at"))"
    R"( VALUES ('grant-1', 'st', 'n', 'v', 'c', '', '', '', NULL, '', 2, 'sub-1', 5, 'code-1', 100, 0, 700))";

TEST_P(TokenDBTest, TheCodeIsSpentWithItsTokensAndOnlyOnce) {
  Exec(kSignedIn);
  auto bought = Issue("at-1");
  bought.spends_code_of = "grant-1";
  // Past its lifetime the code buys nothing, and stays as it was.
  EXPECT_TRUE(errors::Is(tokens_->IssueTokens(ctx_, bought, 101).error(), login::ErrCodeExpired));
  // The code is checked before the grant is written, so the refusal leaves neither a token nor a
  // grant.
  EXPECT_EQ(Count(R"("login_access_token")"), 0);
  EXPECT_EQ(Count(R"("login_grant")"), 0);
  EXPECT_EQ(QueryText(R"(SELECT CAST("code_used" AS TEXT) FROM "login_request")"), "0");

  // 100 is the code's last valid second. The same issue can be sent again because the refused
  // attempt stored nothing under its token ID.
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, bought, 100));
  EXPECT_EQ(QueryText(R"(SELECT CAST("code_used" AS TEXT) FROM "login_request")"), "1");
  EXPECT_TRUE(tokens_->GetAccessToken(ctx_, "at-1", 100));
  // Spent: a second exchange issues nothing and revokes what the first did.
  auto again = Issue("at-2");
  again.spends_code_of = "grant-1";
  EXPECT_TRUE(errors::Is(tokens_->IssueTokens(ctx_, again, 100).error(), login::ErrCodeReused));
  // Not found rather than inactive: at-2 was never inserted, whereas at-1 below exists and was
  // revoked.
  EXPECT_TRUE(errors::Is(tokens_->GetAccessToken(ctx_, "at-2", 100).error(), login::ErrTokenNotFound));
  EXPECT_TRUE(errors::Is(tokens_->GetAccessToken(ctx_, "at-1", 100).error(), login::ErrTokenInactive));
}

TEST_P(TokenDBTest, OfManyRacingExchangesOfOneCodeOneIssuesAndTheGrantIsRevoked) {
  Exec(kSignedIn);
  constexpr int kRacers = 16;
  std::atomic<int> won{0};
  std::atomic<int> reused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      // Each racer has its own token IDs, so the code is what they compete for and not a unique
      // key.
      auto issue = Issue("at-" + std::to_string(i), "rt-" + std::to_string(i));
      issue.spends_code_of = "grant-1";
      auto issued = tokens_->IssueTokens(ctx_, issue, 50);
      if (issued) ++won;
      if (!issued && errors::Is(issued.error(), login::ErrCodeReused)) ++reused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // Exact here, unlike in the rotation race: the code is examined before the grant's revoked flag,
  // so a later loser still gets ErrCodeReused and not ErrTokenInactive.
  EXPECT_EQ(reused.load(), kRacers - 1);
  EXPECT_EQ(Count(R"("login_access_token")"), 1) << "only the winner's tokens were stored";
  EXPECT_EQ(Count(R"("login_refresh_token")"), 1);
  EXPECT_EQ(QueryText(R"(SELECT CAST("revoked" AS TEXT) FROM "login_grant")"), "1");
  // The winner's access token is stored but revoked by the losers, so none is left usable.
  EXPECT_EQ(QueryText(R"(SELECT CAST(count(*) AS TEXT) FROM "login_access_token" WHERE "revoked" = 0)"), "0");
}

TEST_P(TokenDBTest, RevocationIsPerClientAndSessionsEndPerClient) {
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, Issue("at-1", "rt-1"), 10));
  // A second grant of the same subject at another client, to show that the client narrows each
  // revocation.
  auto other = Issue("at-9", "rt-9");
  other.grant.ID = "grant-9";
  other.grant.ClientID = "other-app";
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, other, 10));

  // A token of another client answers like an unknown one, and the next line checks that it was
  // left untouched.
  EXPECT_TRUE(errors::Is(tokens_->RevokeAccessToken(ctx_, "at-1", "other-app").error(), login::ErrTokenNotFound));
  EXPECT_TRUE(tokens_->GetAccessToken(ctx_, "at-1", 20));
  ASSERT_TRUE(tokens_->RevokeAccessToken(ctx_, "at-1", "app"));
  EXPECT_FALSE(tokens_->GetAccessToken(ctx_, "at-1", 20));
  EXPECT_TRUE(tokens_->UseRefreshToken(ctx_, "rt-1", 20)) << "an access token alone leaves the grant";

  ASSERT_TRUE(tokens_->RevokeSessions(ctx_, "sub-1", "app"));
  EXPECT_FALSE(tokens_->UseRefreshToken(ctx_, "rt-1", 20));
  EXPECT_TRUE(tokens_->UseRefreshToken(ctx_, "rt-9", 20)) << "another client's session stays";
  ASSERT_TRUE(tokens_->RevokeRefreshToken(ctx_, "id-rt-9", "other-app"));
  // Only the refresh token was named, but its whole grant is revoked and at-9 goes with it.
  EXPECT_FALSE(tokens_->GetAccessToken(ctx_, "at-9", 20));
}

TEST_P(TokenDBTest, PurgeDeletesWhatHasExpired) {
  ASSERT_TRUE(tokens_->IssueTokens(ctx_, Issue("at-1", "rt-1"), 10));
  // At 2000 only the access token's 1000 has passed. The grant took the refresh token's 5000 as
  // its expiry, so it stays as long as that token does.
  EXPECT_EQ(*tokens_->Purge(ctx_, 2000, 100), 1);  // the access token
  EXPECT_EQ(*tokens_->Purge(ctx_, 6000, 100), 2);  // the refresh token and the grant
  EXPECT_EQ(Count("login_grant"), 0);
}

// The fixture is parameterised, so its tests run only through this instantiation.
HBG_INSTANTIATE_ON_BOTH_ENGINES(TokenDBTest);

}  // namespace
