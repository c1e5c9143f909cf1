// The completed login's adapter over a real SQLite store that goes away
// while serving: every operation the token, userinfo, introspection and
// revocation endpoints call then fails marked "could not check" and
// "unavailable" (oidc/op/oauth_error.hpp), a query that fails is marked
// "could not check" only, and the store's answers (unknown, wrong, revoked)
// stay unmarked.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/db/base.hpp"
#include "internal/storage/login_storage.hpp"
#include "internal/storage/sqlite_fixture.hpp"
#include "oidc/op/oauth_error.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {
namespace {

namespace fs = std::filesystem;
using oidc::op::ErrStorageFailure;
using oidc::op::ErrStorageUnavailable;

constexpr char kCode[] = "code-1";

// Each test starts with tokens issued from kCode and with a second code, "code-2", still unspent.
// The members are public because the operations in kOperations are lambdas outside the class.
class LoginStorageFailureTest : public testing::LoginStoreTest {
 public:
  void SetUp() override {
    LoginStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(SignIn(kCode));
    // Tokens of a login, for the lookups below.
    auto found = storage_->AuthRequestByCode(ctx_, kCode);
    ASSERT_TRUE(found) << found.error().Text();
    request_.subject = (*found)->GetSubject();
    request_.client_id = (*found)->GetClientID();
    request_.audience = {request_.client_id};
    request_.scopes = {"openid", "offline_access"};
    request_.grant_id = (*found)->GetID();
    request_.access_token_id = uuid::NewRandom()->String();
    // The empty refresh token makes this the code grant: it spends kCode, which is found through
    // grant_id, the ID of the request.
    auto tokens = storage_->CreateAccessAndRefreshTokens(ctx_, request_, "");
    ASSERT_TRUE(tokens) << tokens.error().Text();
    refresh_token_ = tokens->refresh_token;
    // kCode is spent by now, and looking it up again would count as a replay and revoke the grant
    // the other operations need. The AuthRequestByCode case therefore gets a code of its own.
    ASSERT_NO_FATAL_FAILURE(SignIn("code-2"));
  }
  const context::Context& ctx() const { return ctx_; }

  void TearDown() override {
    // moved_ is empty unless RemoveDatabase ran. The directory goes back to its own path before
    // the base class tears down, and a failed rename is ignored so that the teardown still runs.
    if (!moved_.empty() && fs::exists(moved_)) {
      std::error_code ignored;
      fs::rename(moved_, dir_, ignored);
    }
    LoginStoreTest::TearDown();
  }

  // The database's directory moved away, as when its volume is gone: the
  // store's handle keeps no idle connection, so every operation opens one.
  void RemoveDatabase() {
    auto sql = std::dynamic_pointer_cast<db::sqlStorage>(local_);
    ASSERT_NE(sql, nullptr);
    // Closes the idle connections too. One left open would keep working after the rename, since an
    // open file does not depend on its path, and the operations would succeed.
    sql->DB()->SetMaxIdleConns(0);
    // A sibling path keeps the rename within one parent directory, so nothing has to be copied.
    moved_ = dir_.string() + "-moved";
    fs::rename(dir_, moved_);
  }

  // A query that fails while the database answers: a table gone.
  void BreakTables() {
    // Between them the operations need these four tables, and each operation needs at least one.
    // An operation added to kOperations that touches none of them would succeed and fail the query
    // test, so its table belongs here as well.
    Exec(
        "DROP TABLE login_access_token; DROP TABLE login_refresh_token; DROP TABLE client; "
        "DROP TABLE login_request");
  }

  oidc::op::TokenRequest request_;
  std::string refresh_token_;
  fs::path moved_;
};

// One operation of the endpoints, its error (nullopt: it succeeded).
struct OperationCase {
  const char* name;
  // A plain function pointer, so the lambdas capture nothing and get all their state from the
  // fixture passed in.
  std::optional<errors::Error> (*run)(LoginStorageFailureTest& t);
};

// Takes a Result of any type as well as a Status, since it needs only the test for success and
// error().
template <class R>
std::optional<errors::Error> ErrorOf(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

const OperationCase kOperations[] = {
    {"AuthorizeClientIDSecret",
     [](LoginStorageFailureTest& t) {
       return ErrorOf(t.storage_->AuthorizeClientIDSecret(t.ctx(), testing::kClientID, testing::kClientSecret));
     }},
    {"GetClientByClientID",
     [](LoginStorageFailureTest& t) { return ErrorOf(t.storage_->GetClientByClientID(t.ctx(), testing::kClientID)); }},
    {"AuthRequestByCode",
     [](LoginStorageFailureTest& t) { return ErrorOf(t.storage_->AuthRequestByCode(t.ctx(), "code-2")); }},
    {"TokenRequestByRefreshToken",
     [](LoginStorageFailureTest& t) {
       return ErrorOf(t.storage_->TokenRequestByRefreshToken(t.ctx(), t.refresh_token_));
     }},
    {"CreateAccessAndRefreshTokens",
     [](LoginStorageFailureTest& t) {
       // The access token ID must be new, because the one in request_ is already stored. Passing
       // the refresh token makes this a rotation, so no code is needed.
       oidc::op::TokenRequest again = t.request_;
       again.access_token_id = uuid::NewRandom()->String();
       return ErrorOf(t.storage_->CreateAccessAndRefreshTokens(t.ctx(), again, t.refresh_token_));
     }},
    {"SetUserinfoFromToken",
     [](LoginStorageFailureTest& t) {
       oidc::op::UserInfo info;
       return ErrorOf(
           t.storage_->SetUserinfoFromToken(t.ctx(), info, t.request_.access_token_id, t.request_.subject, ""));
     }},
    {"SetIntrospectionFromToken",
     [](LoginStorageFailureTest& t) {
       oidc::op::IntrospectionResponse response;
       return ErrorOf(t.storage_->SetIntrospectionFromToken(t.ctx(), response, t.request_.access_token_id,
                                                            t.request_.subject, t.request_.client_id));
     }},
    {"GetRefreshTokenInfo",
     [](LoginStorageFailureTest& t) {
       return ErrorOf(t.storage_->GetRefreshTokenInfo(t.ctx(), t.request_.client_id, t.refresh_token_));
     }},
    {"RevokeToken",
     [](LoginStorageFailureTest& t) -> std::optional<errors::Error> {
       // RevokeToken returns an optional OAuthError instead of a Result, with nullopt for success.
       // A failing store shows as server_error with the marked error as its parent, so the parent
       // is what the tests have to examine.
       auto refused =
           t.storage_->RevokeToken(t.ctx(), t.request_.access_token_id, t.request_.subject, t.request_.client_id);
       if (!refused) return std::nullopt;
       EXPECT_EQ(refused->error, oidc::op::kServerError);
       // A missing parent becomes an error without marks, so the test fails on its checks with a
       // readable text.
       return refused->parent.value_or(errors::New("server_error without a cause"));
     }},
};

class Operations : public LoginStorageFailureTest, public ::testing::WithParamInterface<OperationCase> {};

// The control for the two tests below: it shows that each operation's arguments are good, so a
// failure there comes from the database.
TEST_P(Operations, SucceedWhileTheDatabaseIsThere) {
  auto err = GetParam().run(*this);
  EXPECT_FALSE(err.has_value()) << err->Text();
}

TEST_P(Operations, AreUnavailableWhenTheDatabaseIsGone) {
  ASSERT_NO_FATAL_FAILURE(RemoveDatabase());
  auto err = GetParam().run(*this);
  ASSERT_TRUE(err.has_value());
  // Both marks are expected, as an unavailable store is also one that could not check. A query
  // that fails on a reachable database carries only ErrStorageFailure, which is what the next test
  // tells apart.
  EXPECT_TRUE(errors::Is(*err, ErrStorageUnavailable)) << err->Text();
  EXPECT_TRUE(errors::Is(*err, ErrStorageFailure)) << err->Text();
  EXPECT_TRUE(errors::Is(*err, sqldb::ErrUnavailable)) << "the database's error stays the cause";
  EXPECT_NE(err->Text().find("unable to open database file"), std::string::npos) << err->Text();
}

TEST_P(Operations, FailWithoutBeingUnavailableWhenAQueryFails) {
  ASSERT_NO_FATAL_FAILURE(BreakTables());
  auto err = GetParam().run(*this);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(errors::Is(*err, ErrStorageFailure)) << err->Text();
  EXPECT_FALSE(errors::Is(*err, ErrStorageUnavailable)) << err->Text();
  EXPECT_NE(err->Text().find("no such table"), std::string::npos) << err->Text();
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(LoginStorage, Operations, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// The store's answers are refusals, not failures: the provider keeps
// answering invalid_client, invalid_grant, invalid_token for them.
TEST_F(LoginStorageFailureTest, TheStoresAnswersAreNotFailures) {
  struct Refusal {
    const char* name;
    std::optional<errors::Error> err;
  };
  oidc::op::UserInfo info;
  // The operations run while this array is built, against an intact database; the loop below only
  // inspects the errors they left.
  const Refusal refusals[] = {
      {"wrong secret", ErrorOf(storage_->AuthorizeClientIDSecret(ctx_, testing::kClientID, "wrong"))},
      {"unknown client", ErrorOf(storage_->AuthorizeClientIDSecret(ctx_, "no-such-client", "x"))},
      {"unknown client lookup", ErrorOf(storage_->GetClientByClientID(ctx_, "no-such-client"))},
      {"unknown code", ErrorOf(storage_->AuthRequestByCode(ctx_, "no-such-code"))},
      {"unknown refresh token", ErrorOf(storage_->TokenRequestByRefreshToken(ctx_, "no-such-token"))},
      {"unknown access token", ErrorOf(storage_->SetUserinfoFromToken(ctx_, info, "no-such-id", "sub-1", ""))},
      {"unknown refresh token info", ErrorOf(storage_->GetRefreshTokenInfo(ctx_, testing::kClientID, "nope"))},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Stops the test before the dereferences below, should an operation unexpectedly succeed.
    ASSERT_TRUE(r.err.has_value());
    EXPECT_FALSE(errors::Is(*r.err, ErrStorageFailure)) << r.err->Text();
    EXPECT_FALSE(errors::Is(*r.err, ErrStorageUnavailable)) << r.err->Text();
  }
}

}  // namespace
}  // namespace internal::storage
