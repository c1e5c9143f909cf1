// The completed login's adapter over the real local SQL store: a code is
// looked up without being spent and spent in the one commit that stores the
// tokens it buys, so that what fails between the two (the ID token's
// signature) leaves it usable, and of two exchanges of it exactly one
// issues and the other revokes the grant.

#include "internal/storage/login_storage.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/storage/sqlite_fixture.hpp"
#include "oidc/op/oauth_error.hpp"
#include "sqldb/observer.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {
namespace {

// Counts the commits of the handle it observes.
class CommitCounter final : public sqldb::Observer {
 public:
  void Commit(std::chrono::nanoseconds /*took*/, std::size_t /*writes*/) override { ++commits; }
  std::atomic<int> commits{0};
};

class LoginStorageTest : public testing::LoginStoreTest {
 protected:
  void SetUp() override {
    // The local store's handle reports to the observer serve would give it.
    observer_ = counter_;
    LoginStoreTest::SetUp();
  }

  // What the token endpoint asks for, for the request of a looked-up code.
  static oidc::op::TokenRequest For(const oidc::op::AuthRequest& request) {
    oidc::op::TokenRequest out;
    out.subject = request.GetSubject();
    out.client_id = request.GetClientID();
    out.audience = {out.client_id};
    out.scopes = request.GetScopes();
    out.grant_id = request.GetID();
    out.auth_time = request.GetAuthTime();
    out.access_token_id = uuid::NewRandom()->String();
    return out;
  }

  // Stores the tokens of the code grant: with a refresh token or without.
  errors::Status Create(const oidc::op::TokenRequest& request, bool refresh) {
    if (refresh) {
      auto created = storage_->CreateAccessAndRefreshTokens(ctx_, request, "");
      if (!created) return errors::Fail(created.error());
      EXPECT_EQ(created->access_token_id, request.access_token_id);
      return errors::Ok();
    }
    auto created = storage_->CreateAccessToken(ctx_, request);
    if (!created) return errors::Fail(created.error());
    EXPECT_EQ(created->id, request.access_token_id);
    return errors::Ok();
  }

  bool Active(const oidc::op::TokenRequest& request) {
    oidc::op::UserInfo info;
    return storage_->SetUserinfoFromToken(ctx_, info, request.access_token_id, request.subject, "").has_value();
  }

  std::shared_ptr<CommitCounter> counter_ = std::make_shared<CommitCounter>();
};

// The callback's one write: the login's move, our code and the user commit
// together; a losing callback and a refused end commit nothing.
TEST_F(LoginStorageTest, ASignInIsOneCommitAndALosingOneNone) {
  auto created = storage_->CreateAuthRequest(WithBackend("upstream"), Parsed(), "");
  ASSERT_TRUE(created) << created.error().Text();
  const auto id = uuid::Parse((*created)->GetID());
  ASSERT_TRUE(id);
  const std::int64_t now = timestamp::Time::Now().UnixSeconds();
  const db::login::User user{"sub-1", backend_.ID, R"({"email":"a@example.org"})"};
  counter_->commits = 0;
  ASSERT_TRUE(storage_->Logins().SignIn(ctx_, *id, user, now - 5, LoginSecrets::Digest("code-1"), now + 60, now));
  EXPECT_EQ(counter_->commits.load(), 1);

  const db::login::User other{"sub-1", backend_.ID, R"({"email":"b@example.org"})"};
  auto lost = storage_->Logins().SignIn(ctx_, *id, other, now - 5, LoginSecrets::Digest("code-2"), now + 60, now);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(errors::Is(lost.error(), db::login::ErrWrongState)) << lost.error().Text();
  auto ended =
      storage_->Logins().Transition(ctx_, *id, db::login::LoginStatus::kPending, db::login::LoginStatus::kEnded);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), db::login::ErrWrongState)) << ended.error().Text();
  EXPECT_EQ(counter_->commits.load(), 1);
  EXPECT_EQ(storage_->Logins().GetUser(ctx_, "sub-1")->Claims, user.Claims);
  // The winner's code is the one that buys tokens.
  EXPECT_TRUE(storage_->AuthRequestByCode(ctx_, "code-1"));
  EXPECT_FALSE(storage_->AuthRequestByCode(ctx_, "code-2"));
}

TEST_F(LoginStorageTest, AnExchangeIsOneCommitThatSpendsTheCode) {
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "with a refresh token" : "access token only");
    const std::string code = refresh ? "code-offline" : "code-online";
    ASSERT_NO_FATAL_FAILURE(SignIn(code));
    counter_->commits = 0;
    // Looking the code up writes nothing: whatever fails before the tokens
    // are stored (signing the ID token) leaves the code as it was.
    auto first = storage_->AuthRequestByCode(ctx_, code);
    ASSERT_TRUE(first) << first.error().Text();
    auto second = storage_->AuthRequestByCode(ctx_, code);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(counter_->commits.load(), 0);
    EXPECT_EQ((*first)->GetClientID(), testing::kClientID);
    EXPECT_EQ((*first)->GetSubject(), "sub-1");

    // The first exchange to store its tokens wins, in one commit.
    const oidc::op::TokenRequest won = For(**first);
    ASSERT_TRUE(Create(won, refresh));
    EXPECT_EQ(counter_->commits.load(), 1);
    EXPECT_TRUE(Active(won));
    EXPECT_TRUE(storage_->DeleteAuthRequest(ctx_, won.grant_id)) << "nothing left to spend";

    // The other, looked up before the win, stores nothing and revokes the
    // grant: invalid_grant for the provider.
    const oidc::op::TokenRequest lost = For(**second);
    auto refused = Create(lost, refresh);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), oidc::op::ErrGrantSpent)) << refused.error().Text();
    EXPECT_EQ(refused.error().Text(), "failed to issue tokens: authorization code used again");
    EXPECT_FALSE(Active(won));
    EXPECT_FALSE(Active(lost));

    // A later use is refused at the lookup.
    auto replay = storage_->AuthRequestByCode(ctx_, code);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().Text(), "code already used");
  }
  EXPECT_EQ(Count("login_access_token"), 2) << "only the winners' tokens were stored";
}

TEST_F(LoginStorageTest, UnknownCodesAndTokensWithoutAnIDAreRefused) {
  auto unknown = storage_->AuthRequestByCode(ctx_, "no-such-code");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown code");

  ASSERT_NO_FATAL_FAILURE(SignIn("code-1"));
  auto found = storage_->AuthRequestByCode(ctx_, "code-1");
  ASSERT_TRUE(found);
  oidc::op::TokenRequest request = For(**found);
  request.access_token_id.clear();
  auto refused = storage_->CreateAccessToken(ctx_, request);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(errors::Is(refused.error(), oidc::op::ErrGrantSpent));
  EXPECT_TRUE(storage_->AuthRequestByCode(ctx_, "code-1")) << "the code is still usable";
}

}  // namespace
}  // namespace internal::storage
