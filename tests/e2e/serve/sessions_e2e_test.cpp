// Sessions at our origin with login.complete on: the cookie a finished login
// leaves, the row behind it, and a new login replacing it.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "e2e/serve/login_harness.hpp"

namespace serve_e2e {
namespace {

// The Set-Cookie line of `r` for the cookie `name`, or "".
std::string SetCookieNamed(const RawResponse& r, const std::string& name) {
  for (const std::string& line : r.header.Values("Set-Cookie")) {
    // The "=" is part of the match, so a cookie whose name merely begins with the given one is
    // passed over. The first match wins.
    if (line.starts_with(name + "=")) return line;
  }
  return "";
}

// The value of a Set-Cookie line.
std::string CookieValue(const std::string& line) {
  // In "hbg_session=abc; Path=/" the "=" is at 11 and the ";" at 15, which leaves 3 characters,
  // "abc". An empty line gives "": npos + 1 wraps to 0, so substr does not throw.
  const std::size_t eq = line.find('=');
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

// base64 of "<client>:app-secret", for client_secret_basic.
std::string Basic(const std::string& client) {
  const std::string pair = client + ":app-secret";
  // Base64 turns every started group of 3 bytes into 4 characters. "second-app:app-secret" has 21
  // bytes and needs 28.
  std::string out(4 * ((pair.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the text, which falls on the string's own terminator.
  // The returned count leaves it out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Authorization: Basic " + out;
}

// The payload of a JWT.
boost::json::object Payload(const std::string& jwt) {
  // Takes the part between the two dots. The signature after the second dot is not looked at.
  const std::size_t a = jwt.find('.');
  const std::size_t b = jwt.find('.', a + 1);
  std::string part = jwt.substr(a + 1, b - a - 1);
  // JWTs use the URL-safe alphabet without padding, while EVP_DecodeBlock expects the standard one
  // in groups of four. Both differences are undone before decoding.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  std::string out(part.size(), '\0');
  // The count includes a zero byte for every padding character. The payload {"a":1} has 7 bytes
  // and is 10 characters long, 12 when padded; it decodes to 9 bytes, and the loop below drops the
  // last two.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  // Text that does not parse, or is no object, becomes an empty object. Callers notice this by a
  // missing claim.
  return ec || !v.is_object() ? boost::json::object{} : v.as_object();
}

// Adds a second client to the login fixture, so tests can see what a session made through one
// client does for another. The server is not started here: each test calls Start() after changing
// the settings or the fake backend.
class SessionTest : public LoginTest {
 protected:
  static constexpr char kSecondClient[] = "second-app";
  static constexpr char kSecondRedirect[] = "https://second.example/cb";

  void SetUp() override {
    LoginTest::SetUp();
    // Nothing may be added to a fixture that was skipped or is only half set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(AddApp(kSecondClient, kSecondRedirect));
  }

  // How many logins the backend was asked for.
  std::size_t BackendVisits(const fakes::OIDCBackend& backend) const {
    // Counts only requests whose target begins with "/auth"; whatever else the server asks of the
    // backend does not count.
    std::size_t n = 0;
    for (const auto& request : backend.Requests()) n += request.target.starts_with("/auth") ? 1 : 0;
    return n;
  }

  // /authorize of the second client, with the browser's cookies.
  std::optional<RawResponse> AuthorizeSecond(const std::string& extra = "", const std::string& connector = kBackend) {
    // extra is appended as it stands, so it has to begin with "&". The challenge is made from
    // kVerifier, the verifier IDToken later sends to redeem the code.
    auto r = Get(std::string("/authorize?client_id=") + kSecondClient +
                     "&redirect_uri=https%3A%2F%2Fsecond.example%2Fcb&response_type=code&scope=openid"
                     "&state=second-state&connector_id=" +
                     connector + "&code_challenge=" + S256(kVerifier) + "&code_challenge_method=S256" + extra,
                 browser_.Header());
    // Keeps the cookies of the answer, so that a callback sent later with browser_.Header()
    // carries them.
    if (r) browser_.Take(*r);
    return r;
  }

  // The ID token our code buys for `client` (redirect URI `redirect`).
  boost::json::object IDToken(const std::string& client, const std::string& redirect, const std::string& code) {
    // The redirect URI must be the one the code was requested with, and the client authenticates
    // as the one that requested it.
    auto r = Send("POST", "/oauth/token", {Basic(client), "Content-Type: application/x-www-form-urlencoded"},
                  "grant_type=authorization_code&code=" + code + "&redirect_uri=" + http::QueryEscape(redirect) +
                      "&code_verifier=" + kVerifier);
    // ASSERT macros cannot be used in a function that returns a value. A failure is recorded here
    // and the empty object lets the caller's own checks stop the test.
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->code, 200) << r->raw;
    boost::system::error_code ec;
    auto v = boost::json::parse(r->body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("id_token")) return {};
    return Payload(std::string(v.as_object().at("id_token").as_string()));
  }

  // The login the second client's request made.
  std::string SecondLogin(const std::string& column) {
    // Both tables share the request's ID, and the client is known only to auth_request_2, hence
    // the join. column goes into the SQL text as written.
    return One("SELECT l." + column +
               " FROM login_request l JOIN auth_request_2 r ON r.id = l.id WHERE r.client_id = '" + kSecondClient +
               "'");
  }
};

TEST_F(SessionTest, AFinishedLoginLeavesASessionOnlyItsDigestIsStored) {
  // The extra claims are given to the fake backend before any login, so they must turn up in the
  // session row.
  fakes::Faults faults;
  faults.extra_claims["acr"] = "urn:example:mfa";
  faults.extra_claims["amr"] = boost::json::array{"pwd", "otp"};
  backend_->SetFaults(faults);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto done = SignIn();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->code, 302) << done->raw << ServeOut();

  const std::string line = SetCookieNamed(*done, "hbg_session");
  const std::string value = CookieValue(line);
  // Unpadded base64url needs 43 characters for 32 bytes: 40 for the first 30 and 3 for the last
  // two.
  EXPECT_EQ(value.size(), 43u) << line;  // 32 random bytes
  // The whole line is compared, so an added, missing or reordered attribute fails the test.
  // Max-Age is one day, the same lifetime the row shows below.
  EXPECT_EQ(line, "hbg_session=" + value + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400");

  EXPECT_EQ(One("SELECT count(*) FROM login_session"), "1");
  // S256 is the digest helper also used for the code challenge. The table holds this digest, and
  // the next check shows that the cookie's value itself is not there.
  EXPECT_EQ(One("SELECT token_hash FROM login_session"), S256(value));
  EXPECT_EQ(One("SELECT count(*) FROM login_session WHERE token_hash = '" + value + "'"), "0");
  EXPECT_EQ(One("SELECT subject FROM login_session"), One("SELECT subject FROM login_user"));
  EXPECT_EQ(One("SELECT backend_id FROM login_session"), One("SELECT backend_id FROM login_user"));
  EXPECT_EQ(One("SELECT auth_time FROM login_session"), One("SELECT auth_time FROM login_request"));
  EXPECT_EQ(One("SELECT acr FROM login_session"), "urn:example:mfa");
  // The backend sent a JSON array; the row keeps it as one string with a space between the
  // entries.
  EXPECT_EQ(One("SELECT amr FROM login_session"), "pwd otp");
  EXPECT_EQ(One("SELECT expires_at - created_at FROM login_session"), "86400");
  // SQLite gives a comparison as 1 or 0, so "1" means that a new session counts as last used when
  // it was made.
  EXPECT_EQ(One("SELECT last_used_at = created_at FROM login_session"), "1");
  // The row's ID is handed to clients as the sid claim, so it must not be usable as the cookie.
  EXPECT_NE(One("SELECT id FROM login_session"), value) << "the row's ID is not the cookie";
}

TEST_F(SessionTest, ANewLoginReplacesTheBrowsersSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 302) << first->raw;
  const std::string first_value = CookieValue(SetCookieNamed(*first, "hbg_session"));
  const std::string first_id = One("SELECT id FROM login_session");

  // The browser goes through the backend again (it asks for a login).
  auto authorize = Authorize("&prompt=login");
  ASSERT_TRUE(authorize);
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);
  // This callback comes from the same browser, unlike the login further down, which starts without
  // cookies.
  auto second = Callback(*back, browser_.Header());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->code, 302) << second->raw << ServeOut();
  const std::string second_value = CookieValue(SetCookieNamed(*second, "hbg_session"));
  EXPECT_EQ(second_value.size(), 43u);
  EXPECT_NE(second_value, first_value);
  // Still one row after two logins, and its digest and ID are both new: the session was replaced,
  // not extended.
  EXPECT_EQ(One("SELECT count(*) FROM login_session"), "1") << "the old row is deleted";
  EXPECT_EQ(One("SELECT token_hash FROM login_session"), S256(second_value));
  EXPECT_NE(One("SELECT id FROM login_session"), first_id);

  // Another browser's login leaves this one's session alone.
  browser_.Clear();
  auto other = SignIn();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->code, 302) << other->raw;
  EXPECT_EQ(One("SELECT count(*) FROM login_session"), "2");
}

TEST_F(SessionTest, TheLifetimesAreSettings) {
  // The settings are passed through the environment, so they have to be in place before Start().
  env_["HEARTHBRAIDGATE_LOGIN_SESSION_MAX"] = "2h";
  env_["HEARTHBRAIDGATE_LOGIN_SESSION_IDLE"] = "30m";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto done = SignIn();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->code, 302) << done->raw;
  // Two hours are 7200 seconds. The cookie and the row's expiry both follow the maximum; the
  // shorter idle time changes neither.
  EXPECT_TRUE(SetCookieNamed(*done, "hbg_session").ends_with("; Max-Age=7200")) << done->raw;
  EXPECT_EQ(One("SELECT expires_at - created_at FROM login_session"), "7200");
}

TEST_F(SessionTest, AnotherClientSignsInFromTheSessionWithoutTheBackend) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 302) << first->raw;
  // The baseline: the first sign-in made one visit, and the count must stay at 1 after the second
  // client's request.
  ASSERT_EQ(BackendVisits(*backend_), 1u);
  const std::string used_before = One("SELECT last_used_at FROM login_session");
  // The time is stored in whole seconds, and waiting 1.1 s always crosses into a later one.
  // Without the wait both readings could be equal although the use was recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later second for last_used_at

  auto second = AuthorizeSecond();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->code, 302) << second->raw << ServeOut();
  const std::string location = second->header.Get("Location");
  // The "?" is checked as well, so the answer must come in the query and not in the fragment.
  ASSERT_TRUE(location.starts_with(std::string(kSecondRedirect) + "?")) << location;
  const http::Values answer = QueryOf(location);
  EXPECT_EQ(answer.Get("code").size(), 43u);
  EXPECT_EQ(answer.Get("state"), "second-state");
  EXPECT_EQ(answer.Get("iss"), issuer_);
  EXPECT_EQ(BackendVisits(*backend_), 1u) << "no visit to the backend";
  EXPECT_TRUE(SetCookieNamed(*second, "hbg_login_").empty()) << "no flow cookie: " << second->raw;

  // The login is the session's: its subject and its sign-in time.
  EXPECT_EQ(SecondLogin("status"), "2");
  // Compared with the session row instead of fixed values: the second login must take over who
  // signed in and when, not create its own.
  EXPECT_EQ(SecondLogin("subject"), One("SELECT subject FROM login_session"));
  EXPECT_EQ(SecondLogin("auth_time"), One("SELECT auth_time FROM login_session"));
  EXPECT_NE(One("SELECT last_used_at FROM login_session"), used_before) << "the use is recorded";
}

TEST_F(SessionTest, IDTokensCarryTheSessionsIDAndTheSignInTime) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 302) << first->raw;
  const auto one = IDToken(kClientID, kRedirect, QueryOf(first->header.Get("Location")).Get("code"));
  const std::string sid = One("SELECT id FROM login_session");
  ASSERT_TRUE(one.contains("sid")) << boost::json::serialize(one);
  // Clients see the row's ID. The second client gets the same value below, which is what lets both
  // refer to one session.
  EXPECT_EQ(one.at("sid").as_string(), sid);
  EXPECT_NE(one.at("sid").as_string(), CookieValue(SetCookieNamed(*first, "hbg_session"))) << "not the cookie";
  ASSERT_TRUE(one.contains("auth_time"));
  EXPECT_EQ(std::to_string(one.at("auth_time").as_int64()), One("SELECT auth_time FROM login_session"));

  // Moves the clock on by at least one whole second, so a token stamped with the time of the
  // silent login would differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a silent login a second later
  auto second = AuthorizeSecond("&prompt=none");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->code, 302) << second->raw;
  const auto two = IDToken(kSecondClient, kSecondRedirect, QueryOf(second->header.Get("Location")).Get("code"));
  ASSERT_TRUE(two.contains("sid")) << boost::json::serialize(two);
  EXPECT_EQ(two.at("sid").as_string(), sid);
  ASSERT_TRUE(two.contains("auth_time"));
  EXPECT_EQ(two.at("auth_time").as_int64(), one.at("auth_time").as_int64()) << "the sign-in time is the session's";
  EXPECT_EQ(two.at("sub").as_string(), one.at("sub").as_string());
  // Subject, session and sign-in time are shared between the two tokens; the audience is what must
  // differ.
  EXPECT_EQ(two.at("aud").as_string(), kSecondClient);
}

TEST_F(SessionTest, TheSessionAnswersInTheRequestsResponseModeAndPromptNoneShowsNoPage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 302) << first->raw;

  auto form = AuthorizeSecond("&response_mode=form_post&prompt=none");
  ASSERT_TRUE(form);
  // In form_post mode the answer is an HTML form carrying the code to the client, so success is a
  // 200 here and not a redirect.
  ASSERT_EQ(form->code, 200) << form->raw << ServeOut();
  EXPECT_NE(form->body.find(R"(action="https://second.example/cb")"), std::string::npos) << form->body;
  EXPECT_NE(form->body.find(R"(<input type="hidden" name="code" value=")"), std::string::npos) << form->body;
  EXPECT_EQ(BackendVisits(*backend_), 1u);
}

// extra must hold exactly one parameter with its leading "&", because the test compares it as a
// whole with what reached the backend.
struct ForcedCase {
  const char* name;
  const char* extra;  // added to the second client's /authorize
  bool wait_past_max_age;
};

class ForcedLogins : public SessionTest, public ::testing::WithParamInterface<ForcedCase> {};

// The client asks for what a session cannot give: the backend is visited,
// with the client's prompt and max_age forwarded.
TEST_P(ForcedLogins, VisitTheBackend) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 302) << first->raw;
  // Times count in whole seconds, so 2.1 s after the sign-in the session's age is at least 2 and
  // exceeds max_age=1. After 1.1 s it could still read as 1.
  if (GetParam().wait_past_max_age) std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  auto second = AuthorizeSecond(GetParam().extra);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->code, 302) << second->raw;
  // The redirect must lead to the backend. A session that answered by itself would redirect to the
  // second client instead.
  EXPECT_TRUE(second->header.Get("Location").starts_with(backend_->Issuer())) << second->header.Get("Location");
  auto back = AtBackend(*second);
  ASSERT_TRUE(back);
  // The server's redirect alone does not reach the backend; AtBackend follows it and makes the
  // second visit.
  EXPECT_EQ(BackendVisits(*backend_), 2u);
  const auto upstream = backend_->LastAuthorization();
  ASSERT_TRUE(upstream);
  const std::string extra = GetParam().extra;
  // Rebuilds the parameter from what the backend received. If it was not forwarded, the result is
  // a bare "&prompt=" or "&max_age=", which matches none of the cases.
  if (extra.find("prompt=") != std::string::npos) {
    EXPECT_EQ("&prompt=" + upstream->prompt.value_or(""), extra);
  } else {
    EXPECT_EQ("&max_age=" + upstream->max_age.value_or(""), extra);
  }
  auto done = Callback(*back, browser_.Header());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 302) << done->raw;
  // The forced login still has to end at the client that asked for it.
  EXPECT_TRUE(done->header.Get("Location").starts_with(kSecondRedirect));
}

// The generator turns each case's name into part of the test name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ForcedLogins,
                         ::testing::Values(ForcedCase{"PromptLogin", "&prompt=login", false},
                                           ForcedCase{"PromptConsent", "&prompt=consent", false},
                                           ForcedCase{"PromptSelectAccount", "&prompt=select_account", false},
                                           ForcedCase{"MaxAgeOlderThanTheSession", "&max_age=1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AMaxAgeTheSessionMeetsNeedsNoBackend) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  // The sign-in is only moments old, far below an hour, so the session satisfies the request.
  auto second = AuthorizeSecond("&max_age=3600");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->code, 302) << second->raw;
  EXPECT_TRUE(second->header.Get("Location").starts_with(kSecondRedirect)) << second->header.Get("Location");
  EXPECT_EQ(BackendVisits(*backend_), 1u);
}

TEST_F(SessionTest, ASessionAtAnotherBackendDoesNotCount) {
  fakes::OIDCBackendOptions options;
  options.client_id = kBackendClientID;
  options.client_secret = "backend-secret";
  options.redirect_uri = issuer_ + "/callback";
  fakes::OIDCBackend other(options);
  // Registered before the server starts, and with the same client ID as the first backend, so the
  // connector is what tells the two apart.
  ASSERT_NO_FATAL_FAILURE(AddBackend("other", other.Issuer(), kBackendClientID));
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 302) << first->raw;

  // Both variants must go to the other backend. Even prompt=none is not refused here, although the
  // browser has a session from the first one.
  for (const char* prompt : {"", "&prompt=none"}) {
    auto second = AuthorizeSecond(prompt, "other");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->code, 302) << second->raw;
    const std::string location = second->header.Get("Location");
    EXPECT_TRUE(location.starts_with(other.Issuer())) << prompt << ": " << location;
    EXPECT_EQ(QueryOf(location).Get("prompt"), std::string(prompt).empty() ? "" : "none");
  }
  // The single visit is the one SignIn made; nothing was sent to the first backend for a request
  // naming the other.
  EXPECT_EQ(BackendVisits(*backend_), 1u);
}

TEST_F(SessionTest, PromptNoneWithoutASessionGoesToTheBackend) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto r = AuthorizeSecond("&prompt=none");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 302) << r->raw;
  // The server does not answer with an error of its own. It passes prompt=none on and leaves the
  // decision to the backend.
  const std::string location = r->header.Get("Location");
  EXPECT_TRUE(location.starts_with(backend_->Issuer())) << location;
  EXPECT_EQ(QueryOf(location).Get("prompt"), "none");
}

TEST_F(SessionTest, EndSessionEndsTheSessionSoPromptNoneGoesToTheBackend) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = SignIn();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 302) << first->raw;
  const std::string code = QueryOf(first->header.Get("Location")).Get("code");
  const auto claims = IDToken(kClientID, kRedirect, code);
  // Redeeming the code first shows that the login was complete before it is ended.
  ASSERT_FALSE(claims.empty());

  // Another browser's logout leaves this one's session alone.
  auto elsewhere = Get("/end_session");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->code, 200) << elsewhere->raw;
  EXPECT_TRUE(SetCookieNamed(*elsewhere, "hbg_session").empty()) << elsewhere->raw;
  EXPECT_EQ(One("SELECT count(*) FROM login_session"), "1");

  // The answer is not handed to browser_.Take, so the browser keeps its old cookie for the request
  // below.
  auto ended = Get("/end_session", browser_.Header());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 200) << ended->raw << ServeOut();
  // An empty value with Max-Age=0 makes a browser drop the cookie. The path has to equal the one
  // it was set with, or the browser would treat it as a different cookie.
  EXPECT_EQ(SetCookieNamed(*ended, "hbg_session"), "hbg_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(One("SELECT count(*) FROM login_session"), "0");
  // The cookie the browser may still send (it ignored the clearing) signs
  // nobody in.
  auto silent = AuthorizeSecond("&prompt=none");
  ASSERT_TRUE(silent);
  ASSERT_EQ(silent->code, 302) << silent->raw;
  const std::string location = silent->header.Get("Location");
  // The old cookie still arrives, but its row is deleted, so the request is handled like one
  // without a session.
  EXPECT_TRUE(location.starts_with(backend_->Issuer())) << location;
  EXPECT_EQ(QueryOf(location).Get("prompt"), "none");
}

TEST_F(SessionTest, WithTheSwitchOffNoSessionIsMade) {
  // Has to be set before Start(), like the other settings. With it off, even the first step of the
  // flow leaves no cookie in the browser.
  env_["HEARTHBRAIDGATE_LOGIN_COMPLETE"] = "false";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  EXPECT_TRUE(authorize->header.Values("Set-Cookie").empty());
  EXPECT_EQ(One("SELECT count(*) FROM login_session"), "0");
}

}  // namespace
}  // namespace serve_e2e
