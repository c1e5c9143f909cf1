/*
 * Exercises LoginRequestDB through its public methods and uses raw SQL where a test needs a state
 * they do not produce by themselves, such as a spent code. The fixture's Store puts a pending
 * login in place, and the tests then drive it by request ID, upstream state or code digest. Row
 * counts show that refused writes leave nothing behind. Two tests set 16 threads on one login to
 * check that exactly one of them wins.
 */
#include "internal/db/login/requests.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/engine_test_support.hpp"
#include "sqldb/sqldb.hpp"

namespace {

using internal::db::login::LoginRequest;
using internal::db::login::LoginRequestDB;
using internal::db::login::LoginStatus;
using internal::db::login::User;
namespace login = internal::db::login;

class LoginRequestDBTest : public internal::db::testing::EngineStoreTest {
 protected:
  void SetUp() override {
    EngineStoreTest::SetUp();
    // A skip or fatal failure raised in the base SetUp only returns from that function, not from
    // this one. Without the check, setup would go on with a raw_ that may not be usable.
    if (IsSkipped() || HasFatalFailure()) return;
    logins_ = std::make_unique<LoginRequestDB>(raw_);
  }

  // A request and its login, stored; `state` is the state sent to the backend.
  internal::model::AuthRequest Store(const std::string& state, std::int64_t expires_at = 1000) {
    internal::model::AuthRequest request;
    oidc::op::ParsedAuthRequest parsed;
    parsed.client_id = "app";
    parsed.scope = {"openid", "email"};
    parsed.redirect_uri = "https://app.example/cb";
    parsed.state = "client-state";
    parsed.response_type = "code";
    // EXPECT and not ASSERT, here and below: a fatal assertion needs a function returning void,
    // and Store returns the request so that tests can use its ID.
    EXPECT_TRUE(request.FromOIDCAuthRequest(parsed, uuid::UUID{}));
    LoginRequest login;
    // Two stored logins must not share a state, since the table refuses a duplicate. The nonce is
    // derived from it: "s1" gives "nonce-s1", which the first test reads back.
    login.UpstreamState = state;
    login.UpstreamNonce = "nonce-" + state;
    login.CodeVerifier = "verifier";
    login.CookieHash = "cookie";
    // Set on the login but read back through the other half of the pair: the first test finds it
    // in found->Request.CodeChallenge.
    login.CodeChallenge = "challenge";
    login.CodeChallengeMethod = "S256";
    login.MaxAge = 30;
    login.ResponseMode = "form_post";
    login.Claims = R"({"id_token":{"acr":null}})";
    login.ExpiresAt = expires_at;
    // Status was left at its default, so what gets stored is a login that still waits for its
    // callback.
    auto created = logins_->Create(ctx_, request, login);
    EXPECT_TRUE(created) << created.error().Text();
    return request;
  }

  std::unique_ptr<LoginRequestDB> logins_;
};

TEST_P(LoginRequestDBTest, CreateStoresBothRowsOrNeither) {
  const auto request = Store("s1");
  auto found = logins_->GetByState(ctx_, "s1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Request.ID, request.ID);
  EXPECT_EQ(found->Request.ClientID, "app");
  EXPECT_EQ(found->Request.Scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(found->Request.CodeChallenge, "challenge");
  EXPECT_EQ(found->Login.UpstreamNonce, "nonce-s1");
  EXPECT_EQ(found->Login.MaxAge, 30);
  EXPECT_EQ(found->Login.ResponseMode, "form_post");
  EXPECT_EQ(found->Login.Claims, R"({"id_token":{"acr":null}})");
  EXPECT_EQ(found->Login.Status, LoginStatus::kPending);

  // A second login with the same state fails on its own row: the
  // authorisation request inserted before it in the transaction goes too.
  internal::model::AuthRequest other;
  // An empty parsed request is enough, because the row meant to be refused is the login's, not
  // this one.
  ASSERT_TRUE(other.FromOIDCAuthRequest(oidc::op::ParsedAuthRequest{}, uuid::UUID{}));
  LoginRequest duplicate;
  duplicate.UpstreamState = "s1";
  auto refused = logins_->Create(ctx_, other, duplicate);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("failed to insert in DB: ")) << refused.error().Text();
  // The cause must survive the wrapping: a caller can still tell a duplicate from other insert
  // failures behind the same text prefix.
  EXPECT_TRUE(sqldb::IsUniqueViolation(refused.error())) << refused.error().Text();
  // The one row in each table is from Store("s1"). A count of 2 here would mean that the first
  // insert outlived the failed transaction.
  EXPECT_EQ(Count("auth_request_2"), 1);
  EXPECT_EQ(Count("login_request"), 1);

  EXPECT_TRUE(errors::Is(logins_->GetByState(ctx_, "nope").error(), login::ErrNotFound));
}

TEST_P(LoginRequestDBTest, OnlyOneOfManyCallbacksEndsALogin) {
  const auto request = Store("s1");
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // A Status converts to true only on success, so `won` counts the calls that really moved the
      // login. The counter is atomic because all 16 threads may add to it.
      if (logins_->Transition(ctx_, request.ID, LoginStatus::kPending, LoginStatus::kEnded)) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // A late call from a single thread loses as well: the refusal comes from the stored status, not
  // from the timing of the race.
  EXPECT_TRUE(errors::Is(logins_->Transition(ctx_, request.ID, LoginStatus::kPending, LoginStatus::kEnded).error(),
                         login::ErrWrongState));
}

TEST_P(LoginRequestDBTest, SignInStoresTheUserAndLookingTheCodeUpLeavesItUnspent) {
  const auto request = Store("s1");
  const User user{"sub-1", uuid::UUID{}, R"({"email":"a@example.org"})"};
  // The numbers are the auth time (5), the end of the code's lifetime (100) and the current time
  // (6).
  ASSERT_TRUE(logins_->SignIn(ctx_, request.ID, user, 5, "code-1", 100, 6));
  // Finished: neither a second sign-in nor a second code.
  EXPECT_TRUE(errors::Is(logins_->SignIn(ctx_, request.ID, user, 5, "code-x", 100, 6).error(), login::ErrWrongState));
  // SignIn has already recorded "code-1" for this login, so SaveCode has nothing left to issue.
  EXPECT_TRUE(errors::Is(logins_->SaveCode(ctx_, request.ID, "code-2", 100).error(), login::ErrWrongState));
  auto stored = logins_->GetUser(ctx_, "sub-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Claims, user.Claims);
  // A later login updates the claims; an ended one cannot sign in.
  const auto again = Store("s2");
  // Same subject through a different login: the user row is overwritten instead of the insert
  // failing on the existing subject.
  ASSERT_TRUE(logins_->SignIn(ctx_, again.ID, User{"sub-1", uuid::UUID{}, "{}"}, 7, "code-3", 100, 8));
  EXPECT_EQ(logins_->GetUser(ctx_, "sub-1")->Claims, "{}");
  const auto ended = Store("s3");
  ASSERT_TRUE(logins_->Transition(ctx_, ended.ID, LoginStatus::kPending, LoginStatus::kEnded));
  EXPECT_TRUE(errors::Is(logins_->SignIn(ctx_, ended.ID, user, 5, "code-4", 100, 6).error(), login::ErrWrongState));

  // Looking a code up leaves it as it is: only the tokens it buys spend it.
  for (int lookup = 0; lookup < 2; ++lookup) {
    // At 99 the code, valid until 100, is still within its lifetime. The second pass would report
    // a replay if the first lookup had marked the code as used.
    auto found = logins_->FindCode(ctx_, "code-1", 99);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_FALSE(found->replay);
    EXPECT_EQ(found->pending.Login.Subject, "sub-1");
    EXPECT_EQ(found->pending.Login.AuthTime, 5);
  }
  Exec(R"(UPDATE "login_request" SET "code_used" = 1 WHERE "code_hash" = 'code-1')");
  // A spent code is still a successful lookup. The caller gets the login along with the replay
  // flag, which it needs to revoke what the first use issued.
  auto spent = logins_->FindCode(ctx_, "code-1", 99);
  ASSERT_TRUE(spent);
  EXPECT_TRUE(spent->replay);
  EXPECT_TRUE(errors::Is(logins_->FindCode(ctx_, "unknown", 99).error(), login::ErrNotFound));
  // "code-3" was valid until 100 and was never used, so at 101 it is reported as expired and not
  // as unknown.
  EXPECT_TRUE(errors::Is(logins_->FindCode(ctx_, "code-3", 101).error(), login::ErrCodeExpired));
}

// Sign-ins of one login arriving together share group commits: each is a
// savepoint of the group, and the ones after the winner find the login
// signed in and are undone alone, leaving the winner's code and user.
TEST_P(LoginRequestDBTest, OfManyCallbacksSigningInOneLoginAtOnceOnlyTheWinnerIsStored) {
  const auto request = Store("s1");
  constexpr int kCallbacks = 16;
  std::atomic<int> ready{0};
  // -1 means that no thread has won; thread indexes start at 0.
  std::atomic<int> winner{-1};
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallbacks; ++i) {
    threads.emplace_back([&, i] {
      // Each thread brings its own claims, {"n":3} for thread 3, so the stored user shows whose
      // write was kept.
      const User user{"sub-1", uuid::UUID{}, R"({"n":)" + std::to_string(i) + "}"};
      // A start gate: no thread signs in before all 16 have arrived. Without it, early threads
      // could finish before later ones start, and the calls would hardly overlap.
      ++ready;
      while (ready.load() < kCallbacks) std::this_thread::yield();
      auto signed_in = logins_->SignIn(ctx_, request.ID, user, 5, "code-" + std::to_string(i), 100, 6);
      if (signed_in) {
        winner = i;
      } else if (errors::Is(signed_in.error(), login::ErrWrongState)) {
        // Losing must show as ErrWrongState. Any other error, such as a lock or commit failure,
        // fails the test in the branch below.
        ++lost;
      } else {
        ADD_FAILURE() << signed_in.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Stops here when nobody won, as the lookups below build the code and claims from the winner's
  // index.
  ASSERT_GE(winner.load(), 0);
  // With 15 losers of 16 there is exactly one winner. Two winners would leave 14, even though
  // `winner` holds just the last index written.
  EXPECT_EQ(lost.load(), kCallbacks - 1);
  const std::string n = std::to_string(winner.load());
  // Code and claims must both carry the winner's number; a mix would mean that part of a losing
  // sign-in was kept.
  EXPECT_EQ(logins_->GetUser(ctx_, "sub-1")->Claims, R"({"n":)" + n + "}");
  auto found = logins_->FindCode(ctx_, "code-" + n, 99);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->pending.Login.Status, LoginStatus::kSignedIn);
  EXPECT_EQ(Count("login_user"), 1);
  // Signed in: the login can no longer be ended.
  EXPECT_TRUE(errors::Is(logins_->Transition(ctx_, request.ID, LoginStatus::kPending, LoginStatus::kEnded).error(),
                         login::ErrWrongState));
}

TEST_P(LoginRequestDBTest, SaveCodeGivesASignedInLoginItsCodeOnce) {
  const auto request = Store("s1");
  // Still pending, so there is no user yet for whom a code could be issued.
  EXPECT_TRUE(errors::Is(logins_->SaveCode(ctx_, request.ID, "code-1", 100).error(), login::ErrWrongState));
  // Signed in by other means than /callback: the provider's own callback
  // route then issues the code.
  Exec(R"(UPDATE "login_request" SET "status" = 2)");
  // The raw update changed the status alone, so the login is signed in without a code, the one
  // state SaveCode accepts.
  ASSERT_TRUE(logins_->SaveCode(ctx_, request.ID, "code-1", 100));
  EXPECT_TRUE(errors::Is(logins_->SaveCode(ctx_, request.ID, "code-2", 100).error(), login::ErrWrongState));
  EXPECT_TRUE(logins_->FindCode(ctx_, "code-1", 50));
}

TEST_P(LoginRequestDBTest, PurgeRemovesOnlyExpiredLoginsWithTheirRequests) {
  for (int i = 0; i < 5; ++i) Store("old-" + std::to_string(i), 10);
  Store("fresh", 1000);
  auto purged = logins_->Purge(ctx_, 500, 3);
  ASSERT_TRUE(purged) << purged.error().Text();
  // Five logins expired at 10 and the limit is 3, so the calls at 500 delete 3, then 2, then 0.
  EXPECT_EQ(*purged, 3);
  EXPECT_EQ(*logins_->Purge(ctx_, 500, 3), 2);
  EXPECT_EQ(*logins_->Purge(ctx_, 500, 3), 0);
  EXPECT_EQ(Count("login_request"), 1);
  // Only the fresh login's authorisation request is left, so the five purged logins took theirs
  // with them.
  EXPECT_EQ(Count("auth_request_2"), 1);
  EXPECT_TRUE(logins_->GetByState(ctx_, "fresh"));
}

// Value-parameterised tests do not run until they are instantiated.
HBG_INSTANTIATE_ON_BOTH_ENGINES(LoginRequestDBTest);

}  // namespace
