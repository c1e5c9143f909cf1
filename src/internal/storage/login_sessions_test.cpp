/*
 * Runs LoginSessions over the fixture's SQLite store, with each time passed in as a small number
 * of seconds so that lifetimes are checked exactly and without waiting. A test starts a session,
 * sends its cookie back in a built request, then looks the session up, uses, ends or purges it at
 * chosen times. Row counts of login_session show that sessions leave the table, not just the
 * answers.
 */
#include "internal/storage/login_sessions.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/storage/sqlite_fixture.hpp"

namespace internal::storage {
namespace {

class LoginSessionsTest : public testing::SQLiteStoreTest {
 protected:
  void SetUp() override {
    SQLiteStoreTest::SetUp();
    if (HasFatalFailure()) return;
    LoginSettings settings;
    settings.crypto_key = std::string(32, 'k');
    settings.issuer = "https://sso.example";
    // With these lifetimes a session started at 100 is last live at 200 when unused, and at 1100
    // however often it is used.
    settings.session_idle = std::chrono::seconds(100);
    settings.session_max = std::chrono::seconds(1000);
    secrets_.emplace(settings);
    sessions_.emplace(std::shared_ptr<const db::login::SessionDB>(local_->SessionStorage()), *secrets_);
  }

  [[nodiscard]] SessionStart Alice() const {
    return SessionStart{.subject = "alice", .backend_id = backend_.ID, .auth_time = 90, .acr = "", .amr = ""};
  }

  // A browser that sends the cookie of `started`.
  static http::Request Holding(const StartedSession& started) {
    http::Request r;
    // Only the name=value part goes back, as a browser sends it; the cookie in front makes the
    // lookup pick ours by name.
    r.header.Add("Cookie", "other=1; " + started.set_cookie.substr(0, started.set_cookie.find(';')));
    return r;
  }

  std::optional<LoginSecrets> secrets_;
  std::optional<LoginSessions> sessions_;
};

TEST_F(LoginSessionsTest, TheCookieFindsItsSessionUntilItEnds) {
  auto started = sessions_->Start(ctx_, http::Request{}, Alice(), 100);
  ASSERT_TRUE(started) << started.error().Text();
  const std::string& line = started->set_cookie;
  EXPECT_TRUE(line.starts_with("hbg_session=")) << line;
  EXPECT_TRUE(line.ends_with("; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=1000")) << line;

  const http::Request browser = Holding(*started);
  auto live = sessions_->Live(ctx_, browser, 150);
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->ID, started->id);
  EXPECT_EQ((*live)->Subject, "alice");
  EXPECT_EQ((*live)->AuthTime, 90);
  EXPECT_FALSE(*sessions_->Live(ctx_, http::Request{}, 150)) << "no cookie, no session";

  // Idle past its lifetime unless used; never past the absolute one.
  EXPECT_FALSE(*sessions_->Live(ctx_, browser, 201));
  ASSERT_TRUE(sessions_->Touch(ctx_, **live, 200));
  EXPECT_TRUE(*sessions_->Live(ctx_, browser, 300));
  // This use moves the idle end to 1190, so the refusal at 1101 can only come from the absolute
  // end, 100 + 1000 = 1100.
  ASSERT_TRUE(sessions_->Touch(ctx_, **live, 1090));
  EXPECT_TRUE(*sessions_->Live(ctx_, browser, 1100));
  EXPECT_FALSE(*sessions_->Live(ctx_, browser, 1101));

  ASSERT_TRUE(sessions_->End(ctx_, browser));
  EXPECT_FALSE(*sessions_->Live(ctx_, browser, 150));
  EXPECT_EQ(Count("login_session"), 0);
  EXPECT_EQ(sessions_->ClearCookie(ctx_), "hbg_session=; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=0");
}

TEST_F(LoginSessionsTest, ANewSessionReplacesTheOneTheBrowserHolds) {
  auto first = sessions_->Start(ctx_, http::Request{}, Alice(), 100);
  // The same user in another browser: replacement goes by the cookie held, not by the subject, so
  // this session must survive.
  auto elsewhere = sessions_->Start(ctx_, http::Request{}, Alice(), 100);
  ASSERT_TRUE(first && elsewhere);
  auto second = sessions_->Start(ctx_, Holding(*first), Alice(), 120);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_NE(second->set_cookie, first->set_cookie);
  EXPECT_FALSE(*sessions_->Live(ctx_, Holding(*first), 130));
  EXPECT_TRUE(*sessions_->Live(ctx_, Holding(*second), 130));
  EXPECT_TRUE(*sessions_->Live(ctx_, Holding(*elsewhere), 130));
  EXPECT_EQ(Count("login_session"), 2);

  // The purge takes what is past a lifetime.
  auto purged = sessions_->Purge(ctx_, 210, 100);
  ASSERT_TRUE(purged);
  // At 210 `elsewhere`, unused since 100, is past its idle end of 200; `second`, started at 120,
  // lasts until 220.
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(Count("login_session"), 1);
}

}  // namespace
}  // namespace internal::storage
