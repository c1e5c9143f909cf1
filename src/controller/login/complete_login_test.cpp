// The login callback's outcomes over the real login store on a temporary
// SQLite file and a fake backend on the loopback (fakes::OIDCBackend, which
// signs real ID tokens), with the clock and the random source in the test's
// hands.

#include "controller/login/complete_login.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/oidc_backend.hpp"
#include "http/testing.hpp"
#include "internal/db/test_support.hpp"
#include "logger/test_fakes.hpp"
#include "oidc/rp/test_fakes.hpp"

namespace controller::login {
namespace {

using internal::model::LoginStatus;
using ::testing::HasSubstr;
namespace db_login = internal::db::login;

// Given to the backend record, the fake backend and the login settings below, so the three agree
// on where the browser returns. It is never fetched: tests hand the query of this URL straight to
// the callback.
constexpr char kRedirectURI[] = "https://sso.example/callback";
// Also part of the expected stored claims, warnings and reasons, where it is spelled out as
// `corp`; a new name has to be changed there too.
constexpr char kBackendName[] = "corp";

// Whole seconds, the fraction cut off, so the result can be almost one second behind the real
// time. That suits a lower bound taken early and an upper bound taken later, as the auth_time
// check does.
std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The query of a URL (after '?').
std::string QueryOf(const std::string& url) {
  const std::size_t q = url.find('?');
  return q == std::string::npos ? "" : url.substr(q + 1);
}

// Fixture for one login service with one backend. A test usually calls StartLogin, then AtBackend
// for the query the browser returns with, then Complete with a Browser; the race and storage tests
// call the steps themselves to get in between them. GoogleTest builds a new fixture for each test,
// so the database, the fake's request list and the clock start afresh.
class CompleteLoginTest : public logger::testing::CapturingLoggerTest {
 protected:
  void SetUp() override {
    CapturingLoggerTest::SetUp();
    oidc::rp::testing::UnsetProxies();
    auto db = sqldb::DB::Open(file_.string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // An ASSERT inside a helper only returns from that helper; the wrapper makes a failed
    // migration stop SetUp as well, before a store is built on a database without tables.
    ASSERT_NO_FATAL_FAILURE(internal::db::testing::ApplyMigrations(*db_));
    logins_ = std::make_unique<db_login::LoginRequestDB>(db_);

    // The same ID keys backends_, is written into each login by StartLogin and goes into the
    // stored subject. CheckCallback finds the client through it, so the three have to match.
    backend_id_ = *uuid::NewRandom();
    internal::client::Backend record;
    record.ID = backend_id_;
    record.Name = kBackendName;
    record.Config.Issuer = upstream_.Issuer();
    record.Config.ClientID = upstream_.Options().client_id;
    record.Config.ClientSecret = upstream_.Options().client_secret;
    record.Config.RedirectURI = kRedirectURI;
    auto client = internal::client::OIDCClient::New(ctx_, record);
    ASSERT_TRUE(client) << client.error().Text();
    // The map owns the client from here on. CodeReceived::backend is a plain pointer to it, so the
    // entry has to stay while a test still holds a CodeReceived.
    backends_.emplace(backend_id_, std::move(*client));
  }

  // Built anew on each call: the stores are referenced, but random_ is copied. A test that
  // replaces random_ has to do so before it calls Deps or Complete.
  [[nodiscard]] LoginDeps Deps() const {
    return LoginDeps{.logins = *logins_,
                     .secrets = secrets_,
                     .backends = backends_,
                     .l = logger::L,
                     .clock = clock_.AsClock(),
                     .random = random_};
  }

  // A login started now for a client application, stored as /authorize
  // stores it.
  db_login::Pending StartLogin() {
    oidc::op::ParsedAuthRequest parsed;
    parsed.client_id = "app";
    parsed.scope = {"openid", "email"};
    parsed.response_type = "code";
    parsed.redirect_uri = "https://app.example/cb";
    parsed.state = "client-state";
    parsed.nonce = "client-nonce";
    db_login::Pending started;
    // Writes the client's request and the chosen backend into the stored form. The values are
    // those a client application would send; its state and nonce are separate from the ones our
    // login uses towards the backend.
    EXPECT_TRUE(started.Request.FromOIDCAuthRequest(parsed, backend_id_));
    // The login's times come from the injected clock, which is what lets a test expire it by
    // moving clock_ instead of waiting.
    auto login = secrets_.NewLogin(parsed, clock_.Seconds());
    EXPECT_TRUE(login) << login.error().Text();
    started.Login = std::move(*login);
    // The request and its login share one ID. The tests count on it: they move a login on by
    // Login.ID and read it back by Request.ID.
    started.Login.ID = started.Request.ID;
    auto created = logins_->Create(ctx_, started.Request, started.Login);
    EXPECT_TRUE(created) << created.error().Text();
    return started;
  }

  // The query the backend sends the browser back with, for `login`.
  std::string AtBackend(const internal::model::LoginRequest& login) {
    // Plays the user's visit to the fake backend: LoginURL carries the login's state and nonce,
    // and the redirect back carries a code, or an error after RefuseLogins. Each call is a new
    // sign-in there, so two calls for one login give two different codes with one state. Nothing
    // reaches our callback yet.
    auto back = upstream_.LoginRedirect(backends_.at(backend_id_)->LoginURL(login));
    EXPECT_TRUE(back);
    return back ? QueryOf(*back) : "";
  }

  // A browser's request carrying `login`'s flow cookie (or none).
  static http::Request Browser(const internal::storage::LoginSecrets& secrets,
                               const internal::model::LoginRequest* login) {
    http::Request r;
    if (login != nullptr) {
      // SetCookie gives a whole Set-Cookie value; a browser sends back only the name and value,
      // the part before the first `;`. The unrelated `other=1` in front makes the callback pick
      // its cookie out of several. A null login leaves the request without a Cookie field.
      const std::string set = secrets.SetCookie(login->UpstreamState);
      r.header.Add("Cookie", "other=1; " + set.substr(0, set.find(';')));
    }
    return r;
  }

  // Runs the three steps on the calling thread. CallbackInput only views the query and the
  // request, so callers may pass temporaries: they live until the call has returned.
  Outcome Complete(const std::string& query, const http::Request& browser) {
    return CompleteLogin(Deps(), ctx_, {.raw_query = query, .browser = browser});
  }

  LoginStatus StatusOf(const uuid::UUID& id) {
    auto read = logins_->GetByID(ctx_, id);
    EXPECT_TRUE(read) << read.error().Text();
    // The value for a failed read only lets the test go on; the EXPECT above has already failed
    // it.
    return read ? read->Login.Status : LoginStatus::kPending;
  }

  std::int64_t Users() {
    // Starts at -1, so that a query that fails cannot be taken for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(ctx_, "SELECT count(*) FROM login_user").Scan(n));
    return n;
  }

  std::size_t TokenRequests() const {
    std::size_t n = 0;
    // Counts code exchanges only: discovery, key set and userinfo requests have other targets.
    // Zero therefore means that no code was spent, not that the backend heard nothing.
    for (const auto& request : upstream_.Requests()) n += request.target == "/token" ? 1 : 0;
    return n;
  }

  const context::Context ctx_ = context::Context::Background();
  // The order of these members matters. file_ is built from dir_, so dir_ comes first; and as
  // destruction runs backwards, the clients go before the fake backend they talk to, and the store
  // and database before the directory that holds their file.
  internal::db::testing::TempDir dir_;
  const std::filesystem::path file_ = dir_.Path() / "login.db";
  std::shared_ptr<sqldb::DB> db_;
  std::unique_ptr<db_login::LoginRequestDB> logins_;
  // The lambda is called on the spot to fill in the options, because the fake needs them at
  // construction. The fake exists before SetUp runs, which reads its issuer and client
  // credentials.
  fakes::OIDCBackend upstream_{[] {
    fakes::OIDCBackendOptions options;
    options.redirect_uri = kRedirectURI;
    return options;
  }()};
  uuid::UUID backend_id_;
  internal::storage::BackendClients backends_;
  const internal::storage::LoginSecrets secrets_{[] {
    internal::storage::LoginSettings settings;
    settings.crypto_key = std::string(32, 'k');
    settings.issuer = "https://sso.example";
    settings.redirect_uri = kRedirectURI;
    return settings;
  }()};
  // Starts at the real time: the fake backend's ID tokens carry it, and the
  // relying party checks them against the system clock.
  oidc::rp::testing::FakeClock clock_{SystemSeconds()};
  RandomSource random_;  // null: the real one
};

TEST_F(CompleteLoginTest, SignsTheUserInWithOurCodeStoredAsADigest) {
  fakes::OIDCUser ann;
  ann.sub = "ann";
  ann.email = "ann@example.org";
  ann.name = "Ann";
  // Set before AtBackend, since the fake's sign-in is what ties a user to the code.
  upstream_.SetUser(ann);
  upstream_.SetIDTokenClaims({"email"});  // the name comes from userinfo only
  const auto started = StartLogin();
  const http::Request browser = Browser(secrets_, &started.Login);

  const Outcome outcome = Complete(AtBackend(started.Login), browser);

  const auto* signed_in = std::get_if<SignedIn>(&outcome.result);
  // On failure the index tells which outcome came instead, in the order of Outcome::Result: 0 is
  // SignedIn, 1 Refused, 4 ExchangeFailed, 6 ServerFault. The captured log usually holds the
  // reason.
  ASSERT_NE(signed_in, nullptr) << outcome.result.index() << out_->Text();
  EXPECT_EQ(signed_in->code.size(), 43u);
  EXPECT_EQ(FailureOf(outcome.result), std::nullopt);
  EXPECT_EQ(outcome.backend, kBackendName);
  EXPECT_TRUE(outcome.exchange_took.has_value());
  ASSERT_TRUE(outcome.pending);
  EXPECT_EQ(outcome.pending->Request.ID, started.Request.ID);

  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kSignedIn);
  // Our code is redeemable by its digest, until our clock's now + 60 s.
  auto redeemed =
      logins_->FindCode(ctx_, internal::storage::LoginSecrets::Digest(signed_in->code), clock_.Seconds() + 60);
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  EXPECT_FALSE(redeemed->replay);
  // The stored subject is derived from the backend's ID and its `sub` together, so the backend's
  // bare `ann` is not what the login holds.
  const std::string subject = internal::storage::LoginSecrets::Subject(backend_id_, "ann");
  EXPECT_EQ(redeemed->pending.Login.Subject, subject);
  // The backend's ID token carries its own auth_time, taken by the fake
  // backend's (the system's) clock when the user signed in there: that is the
  // time kept, not ours.
  EXPECT_GE(redeemed->pending.Login.AuthTime, clock_.Seconds());
  // clock_ was set from the system clock when the fixture was built and is not moved in this test,
  // so the time of the sign-in lies between it and the present. A range is needed because a second
  // may tick over in between.
  EXPECT_LE(redeemed->pending.Login.AuthTime, SystemSeconds());
  auto user = logins_->GetUser(ctx_, subject);
  ASSERT_TRUE(user) << user.error().Text();
  // Compared as a whole, so the order counts too: the email from the ID token, the name from
  // userinfo, and the backend's name added last. `sub` is not copied into the claims.
  EXPECT_EQ(user->Claims, R"({"email":"ann@example.org","name":"Ann","backend":"corp"})");
}

TEST_F(CompleteLoginTest, OurCodeLivesSixtySecondsOfTheInjectedClock) {
  const auto started = StartLogin();
  const Outcome outcome = Complete(AtBackend(started.Login), Browser(secrets_, &started.Login));
  const auto* signed_in = std::get_if<SignedIn>(&outcome.result);
  ASSERT_NE(signed_in, nullptr) << out_->Text();
  const std::string digest = internal::storage::LoginSecrets::Digest(signed_in->code);
  // The limit is inclusive: the code is still found at now + 60 and reported expired at now + 61.
  // Asking for the later time first also shows that a refused lookup leaves the code in place.
  EXPECT_TRUE(errors::Is(logins_->FindCode(ctx_, digest, clock_.Seconds() + 61).error(), db_login::ErrCodeExpired));
  EXPECT_TRUE(logins_->FindCode(ctx_, digest, clock_.Seconds() + 60));
}

TEST_F(CompleteLoginTest, UserinfoForAnotherSubjectIsIgnoredWithAWarning) {
  // With only the email in the ID token, a name could come from userinfo alone. Userinfo then
  // names another `sub`, so `Mallory` in the stored claims would mean that the subjects were not
  // compared. The sign-in itself still has to succeed, for the fake's default user `user-1`.
  upstream_.SetIDTokenClaims({"email"});
  upstream_.SetUserinfoExtraClaims({{"sub", "someone-else"}, {"name", "Mallory"}});
  const auto started = StartLogin();
  const Outcome outcome = Complete(AtBackend(started.Login), Browser(secrets_, &started.Login));
  ASSERT_TRUE(std::holds_alternative<SignedIn>(outcome.result)) << out_->Text();
  auto user = logins_->GetUser(ctx_, internal::storage::LoginSecrets::Subject(backend_id_, "user-1"));
  ASSERT_TRUE(user);
  EXPECT_THAT(user->Claims, Not(HasSubstr("Mallory")));
  EXPECT_THAT(out_->Text(), HasSubstr("Userinfo of backend corp is for another subject: ignored"));
}

// The user from what the backend said: the ID token's claims win, userinfo
// fills in only for the same subject, a failed userinfo is only a warning.
struct UserFromCase {
  const char* name;
  // Three states: nullopt when userinfo was not asked, an error when the fetch failed, otherwise
  // the claims. Each claim's value is raw JSON text, so a string keeps its quotes and `null` is
  // the JSON null.
  std::optional<errors::Result<oidc::rp::ClaimSet>> userinfo;
  // The exact JSON text to be stored, key order included.
  const char* claims;
  const char* warning;  // "" when none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const UserFromCase& c, std::ostream* os) { *os << c.name; }

const UserFromCase kUserFrom[] = {
    {"NoUserinfo", std::nullopt, R"({"email":"ann@example.org","backend":"corp"})", ""},
    {"SameSubject",
     oidc::rp::ClaimSet{{"sub", R"("ann")"},
                        {"email", R"("other@example.org")"},
                        {"name", R"("Ann")"},
                        {"locale", "null"},
                        {"website", R"("https://ann.example")"}},
     R"({"email":"ann@example.org","name":"Ann","backend":"corp"})", ""},
    {"AnotherSubject", oidc::rp::ClaimSet{{"sub", R"("bob")"}, {"name", R"("Bob")"}},
     R"({"email":"ann@example.org","backend":"corp"})", "Userinfo of backend corp is for another subject: ignored"},
    {"SubjectNotAString", oidc::rp::ClaimSet{{"sub", "42"}, {"name", R"("Bob")"}},
     R"({"email":"ann@example.org","backend":"corp"})", "is for another subject: ignored"},
    {"Failed", errors::Result<oidc::rp::ClaimSet>(std::unexpected(errors::New("http status not ok: 500"))),
     R"({"email":"ann@example.org","backend":"corp"})",
     "Userinfo of backend corp unavailable, using the ID token's claims: http status not ok: 500"},
};

class UserFromAnswers : public CompleteLoginTest, public ::testing::WithParamInterface<UserFromCase> {};

TEST_P(UserFromAnswers, MergeOnlyTheSameSubjectsUserinfo) {
  // UserFrom sends no request, so the code may be anything. The backend pointer is borrowed from
  // backends_, and the client supplies the name used in the claims and the warnings.
  const CodeReceived received{.pending = StartLogin(), .code = "c", .backend = backends_.at(backend_id_).get()};
  oidc::rp::IDTokenClaims verified;
  verified.subject = "ann";
  verified.claims = {{"sub", R"("ann")"}, {"email", R"("ann@example.org")"}};
  verified.auth_time = std::chrono::sys_seconds(std::chrono::seconds(1700000000));

  const BackendUser user = UserFrom(received, verified, GetParam().userinfo, logger::L);
  EXPECT_EQ(user.user.Subject, internal::storage::LoginSecrets::Subject(backend_id_, "ann"));
  EXPECT_EQ(user.user.BackendID, backend_id_);
  EXPECT_EQ(user.user.Claims, GetParam().claims);
  EXPECT_EQ(user.auth_time, 1700000000);
  // The empty case needs its own branch: HasSubstr("") matches any log, so it would pass even if a
  // warning had been written.
  if (*GetParam().warning == '\0') {
    EXPECT_THAT(out_->Text(), Not(HasSubstr("Userinfo"))) << out_->Text();
  } else {
    EXPECT_THAT(out_->Text(), HasSubstr(GetParam().warning));
  }
}

// The case names become part of the test names, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UserFromAnswers, ::testing::ValuesIn(kUserFrom),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Refusals: a 400 page; the table says which end the login. ---

struct RefusalCase {
  const char* name;
  // The query the browser brings, from the one the backend sent.
  std::string (*query)(const std::string& sent);
  bool cookie;                     // whether the browser has the login's cookie
  // Added to the clock after the login was stored and just before the callback; zero leaves the
  // login fresh.
  std::chrono::seconds late{0};    // the clock moved on this much since the login started
  std::optional<LoginStatus> was;  // the login's status before the callback, when not pending
  // Expected both in the refusal and from FailureOf. It also decides whether the outcome must
  // carry the login: kIncomplete and kUnknownState come before one is found.
  LoginFailure why;
  const char* page;
  const char* reason;  // "{}" stands for the auth request's ID
  // The stored status once the callback has returned. kEnded without a `was` means that this
  // callback ended the login; with a `was` the login had been finished before.
  LoginStatus after;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::string Same(const std::string& sent) { return sent; }

// Changes the first match only: `code=a&state=b` with `state=` to `stat=` gives `code=a&stat=b`.
// Text without a match comes back as it was, which is why reasons without `{}` can go through here
// too.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  if (const std::size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The rows follow the order of CheckCallback's checks, and several depend on it. A repeated state
// is kIncomplete, because no single state is left to find a login by, and the login stays pending;
// a repeated code is noticed only once the login is known, so it is kMalformed and ends it.
// `x=%zz` shows that even a parameter the callback has no use for spoils the answer when it cannot
// be decoded.
const RefusalCase kRefusals[] = {
    {"NoState",
     [](const std::string& q) { return Replace(q, "state=", "stat="); },
     true,
     {},
     {},
     LoginFailure::kIncomplete,
     "This sign-in answer is incomplete.",
     "no state",
     LoginStatus::kPending},
    {"RepeatedState",
     [](const std::string& q) { return q + "&state=other"; },
     true,
     {},
     {},
     LoginFailure::kIncomplete,
     "This sign-in answer is incomplete.",
     "repeated parameters",
     LoginStatus::kPending},
    {"UnknownState",
     [](const std::string& q) { return Replace(q, "state=", "state=x"); },
     true,
     {},
     {},
     LoginFailure::kUnknownState,
     "This sign-in is unknown or has already finished.",
     "unknown state",
     LoginStatus::kPending},
    {"NoCookie",
     Same,
     false,
     {},
     {},
     LoginFailure::kNoCookie,
     "This sign-in was started in another browser, or cookies are disabled.",
     "no flow cookie for auth request {}",
     LoginStatus::kPending},
    // Not a fresh answer: even an expired, malformed one leaves a finished
    // login alone.
    {"AlreadyEnded", [](const std::string& q) { return q + "&code=again"; }, true, std::chrono::seconds(601),
     LoginStatus::kEnded, LoginFailure::kAlreadyHandled, "This sign-in has already finished.",
     "auth request {} already handled", LoginStatus::kEnded},
    {"AlreadySignedIn",
     Same,
     true,
     {},
     LoginStatus::kSignedIn,
     LoginFailure::kAlreadyHandled,
     "This sign-in has already finished.",
     "auth request {} already handled",
     LoginStatus::kSignedIn},
    {"Expired",
     Same,
     true,
     std::chrono::seconds(601),
     {},
     LoginFailure::kExpired,
     "This sign-in took too long and has expired.",
     "auth request {} expired",
     LoginStatus::kEnded},
    // The cookie is checked before the expiry: another browser cannot end it.
    {"ExpiredWithoutCookie",
     Same,
     false,
     std::chrono::seconds(601),
     {},
     LoginFailure::kNoCookie,
     "This sign-in was started in another browser, or cookies are disabled.",
     "no flow cookie for auth request {}",
     LoginStatus::kPending},
    {"CodeAndError",
     [](const std::string& q) { return q + "&error=access_denied"; },
     true,
     {},
     {},
     LoginFailure::kMalformed,
     "The sign-in service sent an answer that cannot be used.",
     "malformed answer for auth request {}",
     LoginStatus::kEnded},
    {"NeitherCodeNorError",
     [](const std::string& q) { return Replace(q, "code=", "cod="); },
     true,
     {},
     {},
     LoginFailure::kMalformed,
     "The sign-in service sent an answer that cannot be used.",
     "malformed answer for auth request {}",
     LoginStatus::kEnded},
    {"RepeatedCode",
     [](const std::string& q) { return q + "&code=again"; },
     true,
     {},
     {},
     LoginFailure::kMalformed,
     "The sign-in service sent an answer that cannot be used.",
     "malformed answer for auth request {}",
     LoginStatus::kEnded},
    {"UndecodableParameter",
     [](const std::string& q) { return q + "&x=%zz"; },
     true,
     {},
     {},
     LoginFailure::kMalformed,
     "The sign-in service sent an answer that cannot be used.",
     "malformed answer for auth request {}",
     LoginStatus::kEnded},
};

class CallbackRefusals : public CompleteLoginTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CallbackRefusals, AnswerAPageAndEndOnlyTheLoginsTheyShould) {
  const RefusalCase& c = GetParam();
  const auto started = StartLogin();
  const std::string sent = AtBackend(started.Login);
  if (c.was) {
    // Moves only the status, from pending, as an earlier callback would have done. No user or code
    // is stored with it, so the user count below stays 0 even for a login marked kSignedIn.
    ASSERT_TRUE(logins_->Transition(ctx_, started.Login.ID, LoginStatus::kPending, *c.was));
  }
  // Only after the login was stored, because its expiry was fixed then: 601 seconds is one more
  // than it lives.
  clock_.Advance(c.late);

  const Outcome outcome = Complete(c.query(sent), Browser(secrets_, c.cookie ? &started.Login : nullptr));

  const auto* refused = std::get_if<Refused>(&outcome.result);
  ASSERT_NE(refused, nullptr) << outcome.result.index();
  EXPECT_EQ(refused->why, c.why);
  EXPECT_EQ(FailureOf(outcome.result), c.why);
  EXPECT_EQ(LogLevelOf(outcome.result), config::Level::kWarn) << "the browser's doing: no error, no stack trace";
  EXPECT_EQ(refused->page, c.page);
  EXPECT_EQ(refused->reason, Replace(c.reason, "{}", started.Request.ID.String()));
  // True only when this callback did the ending. Expired ends as kEnded with no earlier status, so
  // true; AlreadyEnded is kEnded as well but was so before, so false.
  EXPECT_EQ(refused->ends_login, c.after == LoginStatus::kEnded && !c.was);
  EXPECT_EQ(StatusOf(started.Request.ID), c.after);
  // Up to the state lookup there is no login to report, hence no pending and no backend name. From
  // the cookie check on both are filled in, even when the refusal leaves the login alone.
  const bool known = c.why != LoginFailure::kIncomplete && c.why != LoginFailure::kUnknownState;
  EXPECT_EQ(outcome.pending.has_value(), known);
  EXPECT_EQ(outcome.backend, known ? kBackendName : "");
  EXPECT_FALSE(outcome.exchange_took);
  EXPECT_EQ(TokenRequests(), 0u) << "a refusal never reaches the backend";
  EXPECT_EQ(Users(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallbackRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Expiry is "after ExpiresAt", to the second of the injected clock.
TEST_F(CompleteLoginTest, ALoginExpiresOnlyAfterItsTenMinutes) {
  // Exactly 600 seconds after the start the login still completes. The fake and the relying
  // party's token checks use the system clock, so moving clock_ ahead leaves the ID token valid.
  const auto on_time = StartLogin();
  clock_.Advance(std::chrono::seconds(600));
  EXPECT_TRUE(
      std::holds_alternative<SignedIn>(Complete(AtBackend(on_time.Login), Browser(secrets_, &on_time.Login)).result))
      << out_->Text();

  // Started on the clock already moved, so its ten minutes count from there: it expires by its own
  // 601 seconds, not by the 1201 since the fixture began.
  const auto late = StartLogin();
  const std::string sent = AtBackend(late.Login);
  clock_.Advance(std::chrono::seconds(601));
  const Outcome outcome = Complete(sent, Browser(secrets_, &late.Login));
  ASSERT_TRUE(std::holds_alternative<Refused>(outcome.result));
  EXPECT_EQ(std::get<Refused>(outcome.result).why, LoginFailure::kExpired);
}

// --- Backend errors: the client hears the error, mapped. ---

struct BackendErrorCase {
  // What the fake sends as `error`. The outcome has to keep it unchanged for the operator; only
  // ClientErrorFor translates it.
  const char* backend_error;
  const char* client_error;
};

// Quoted, so that the empty error code is visible in the output.
void PrintTo(const BackendErrorCase& c, std::ostream* os) { *os << '"' << c.backend_error << '"'; }

class BackendErrors : public CompleteLoginTest, public ::testing::WithParamInterface<BackendErrorCase> {};

TEST_P(BackendErrors, EndTheLoginWithTheMappedError) {
  upstream_.RefuseLogins({.error = GetParam().backend_error, .description = "nope"});
  const auto started = StartLogin();
  const Outcome outcome = Complete(AtBackend(started.Login), Browser(secrets_, &started.Login));
  const auto* backend = std::get_if<BackendError>(&outcome.result);
  ASSERT_NE(backend, nullptr) << outcome.result.index();
  EXPECT_EQ(backend->error, GetParam().backend_error);
  EXPECT_EQ(ClientErrorFor(backend->error), GetParam().client_error);
  EXPECT_EQ(FailureOf(outcome.result), LoginFailure::kBackendError);
  EXPECT_EQ(outcome.backend, kBackendName);
  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kEnded);
  // An error answer brings no code, so there is nothing to exchange.
  EXPECT_EQ(TokenRequests(), 0u);
}

// Codes the client application may see come back as they are; others, such as `invalid_scope`,
// become access_denied. `Access_Denied` must come out in the lower-case spelling and not as the
// backend wrote it. The empty code shows that an `error` parameter without a value is still a
// backend error, not a malformed answer.
INSTANTIATE_TEST_SUITE_P(Mapping, BackendErrors,
                         ::testing::Values(BackendErrorCase{"access_denied", "access_denied"},
                                           BackendErrorCase{"login_required", "login_required"},
                                           BackendErrorCase{"interaction_required", "interaction_required"},
                                           BackendErrorCase{"consent_required", "consent_required"},
                                           BackendErrorCase{"account_selection_required", "account_selection_required"},
                                           BackendErrorCase{"temporarily_unavailable", "temporarily_unavailable"},
                                           BackendErrorCase{"server_error", "server_error"},
                                           BackendErrorCase{"invalid_scope", "access_denied"},
                                           BackendErrorCase{"Access_Denied", "access_denied"},
                                           BackendErrorCase{"", "access_denied"}),
                         [](const auto& info) {
                           // A parameter name may not be empty, so the empty code gets a word of
                           // its own. The codes themselves hold only letters and underscores and
                           // can serve as names.
                           std::string name = info.param.backend_error;
                           return name.empty() ? std::string("Empty") : name;
                         });

// --- Exchange failures: the login ends, nothing is stored. ---

struct ExchangeCase {
  const char* name;
  // Changes a default set of faults before the login starts; what it leaves alone keeps the
  // backend's normal behaviour.
  void (*fault)(fakes::Faults&);
  ExchangeFailed::Step step;
  // The relying party's error that must still be recognisable through errors::Is after the login
  // code has passed it on. Held by address, because the sentinel is only needed when the test
  // runs.
  const errors::Sentinel* identity;
};

// The first row fails at the token endpoint, so there is no ID token to look at. In the others the
// exchange succeeds and one claim of the signed token is wrong, so the failure has to move to
// kIDToken; the expiry lies a full hour back, well past a small difference between clocks.
const ExchangeCase kExchangeFailures[] = {
    {"OAuthErrorAtTheTokenEndpoint",
     [](fakes::Faults& f) { f.token_answer = fakes::Answer::Json(R"({"error":"invalid_grant"})", 400, "Bad Request"); },
     ExchangeFailed::Step::kExchange, &oidc::rp::ErrTokenEndpoint},
    {"WrongNonce", [](fakes::Faults& f) { f.nonce = "replayed"; }, ExchangeFailed::Step::kIDToken,
     &oidc::rp::ErrIDTokenNonce},
    {"WrongIssuer", [](fakes::Faults& f) { f.iss = "https://evil.example"; }, ExchangeFailed::Step::kIDToken,
     &oidc::rp::ErrIDTokenIssuer},
    {"Expired", [](fakes::Faults& f) { f.exp_offset = std::chrono::seconds(-3600); }, ExchangeFailed::Step::kIDToken,
     &oidc::rp::ErrIDTokenExpired},
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeFailures : public CompleteLoginTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeFailures, EndTheLoginAndStoreNoUser) {
  fakes::Faults faults;
  GetParam().fault(faults);
  upstream_.SetFaults(faults);
  const auto started = StartLogin();
  const Outcome outcome = Complete(AtBackend(started.Login), Browser(secrets_, &started.Login));
  const auto* failed = std::get_if<ExchangeFailed>(&outcome.result);
  ASSERT_NE(failed, nullptr) << outcome.result.index();
  EXPECT_EQ(failed->step, GetParam().step);
  EXPECT_TRUE(errors::Is(failed->error, *GetParam().identity)) << failed->error.Text();
  // The step alone chooses the failure that is counted; the identity above tells the cause within
  // it.
  EXPECT_EQ(FailureOf(outcome.result),
            GetParam().step == ExchangeFailed::Step::kExchange ? LoginFailure::kExchange : LoginFailure::kIDToken);
  // The time is reported for failures as well, including an exchange that the backend refused.
  EXPECT_TRUE(outcome.exchange_took);
  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kEnded);
  EXPECT_EQ(Users(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ExchangeFailures, ::testing::ValuesIn(kExchangeFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The backend step within its bounds: the deadline and the bulkhead. ---

class BoundedLoginTest : public CompleteLoginTest {
 protected:
  // A login of this browser with the backend's code, checked.
  CodeReceived Received() {
    // Kept in the fixture because ExpectEndedUnavailable looks up this login's status. A second
    // call replaces it, so check the first login before starting another.
    started_ = StartLogin();
    // The query and the request are temporaries that end with this statement. The result outlives
    // them because CodeReceived holds its own copies of the login and the code.
    auto checked = CheckCallback(
        Deps(), ctx_, {.raw_query = AtBackend(started_.Login), .browser = Browser(secrets_, &started_.Login)});
    EXPECT_TRUE(std::holds_alternative<CodeReceived>(checked));
    return std::get<CodeReceived>(std::move(checked));
  }

  // AskBackendWithin run to its end, as the server runs the callback.
  Asked Ask(const CodeReceived& received, std::chrono::steady_clock::time_point deadline) {
    // Declared before the runner, and so destroyed after it: the task writes its answer here and
    // must not outlive it.
    Asked asked;
    http::testing::TaskRunner runner(AskBackendWithin(ctx_, received, logger::L, *bulkhead_, deadline, asked));
    runner.Start();
    // The task may be resumed on another thread when the backend answers, so this one polls: 2000
    // waits of 10 ms, 20 s in all, far beyond the deadlines the tests set.
    for (int i = 0; i < 2000 && !runner.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(runner.Finished()) << "the backend step did not end within 20 s";
    return asked;
  }

  // Conclude's outcome must be Unavailable for `why`, ending the login.
  void ExpectEndedUnavailable(CodeReceived received, Asked asked, Unavailable::Why why) {
    // Goes through Conclude because the two ways to Unavailable differ: a backend that was not
    // asked arrives as Unavailable already and is settled, while a late answer arrives as a
    // BackendAnswer that Record has to turn into one.
    const Outcome outcome = Conclude(Deps(), ctx_, std::move(received), std::move(asked));
    const auto* unavailable = std::get_if<Unavailable>(&outcome.result);
    ASSERT_NE(unavailable, nullptr) << outcome.result.index();
    EXPECT_EQ(unavailable->why, why);
    EXPECT_THAT(unavailable->reason, ::testing::HasSubstr("backend corp "));
    EXPECT_EQ(FailureOf(outcome.result),
              why == Unavailable::Why::kBusy ? LoginFailure::kBackendBusy : LoginFailure::kDeadline);
    EXPECT_EQ(outcome.backend, kBackendName);
    EXPECT_EQ(StatusOf(started_.Request.ID), LoginStatus::kEnded) << "a later callback cannot finish it";
    EXPECT_EQ(Users(), 0);
  }

  void SetUp() override {
    // Has to come first: the bulkhead is built from backends_, which is empty until then, and a
    // backend it does not know has no bound. With the order reversed the test of the full bulkhead
    // would be let through.
    CompleteLoginTest::SetUp();
    bulkhead_ = std::make_unique<Bulkhead>(backends_, 1);  // over the backend SetUp made
  }

  std::unique_ptr<Bulkhead> bulkhead_;
  db_login::Pending started_;
};

TEST_F(BoundedLoginTest, ADeadlinePassedOnArrivalEndsTheLoginWithoutAskingTheBackend) {
  CodeReceived received = Received();
  // The callback arrived longer ago than the backend's time: it waited in
  // the workers' queue meanwhile.
  const auto arrival = std::chrono::steady_clock::now() - kBackendDeadline - std::chrono::seconds(1);
  // The deadline works out as now - 11 s + 10 s, one second ago, so AskBackendWithin has to give
  // up before it takes a slot or sends a request.
  Asked asked = Ask(received, arrival + kBackendDeadline);
  ASSERT_TRUE(std::holds_alternative<Unavailable>(asked));
  // The `10s` is kBackendDeadline written out; a change of the endpoint time-out changes this
  // text.
  EXPECT_EQ(std::get<Unavailable>(asked).reason, "backend corp did not answer within 10s of the callback's arrival");
  EXPECT_EQ(TokenRequests(), 0u);
  EXPECT_EQ(bulkhead_->InFlight(backend_id_), 0);
  ExpectEndedUnavailable(std::move(received), std::move(asked), Unavailable::Why::kDeadline);
}

TEST_F(BoundedLoginTest, AnAnswerLaterThanTheDeadlineEndsTheLogin) {
  fakes::Faults slow;
  slow.delay = std::chrono::seconds(5);
  upstream_.SetFaults(slow);
  CodeReceived received = Received();
  // Taken after Received, so that only the wait for the backend is measured. The 4 s limit lies
  // between the 300 ms deadline and the 5 s delay: staying under it proves that the deadline ended
  // the wait, with room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  Asked asked = Ask(received, start + std::chrono::milliseconds(300));
  // Generous: the deadline, not the backend's 5 s, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_TRUE(std::holds_alternative<BackendAnswer>(asked));
  const BackendAnswer& answer = std::get<BackendAnswer>(asked);
  // The answer still carries an ExchangeFailed, with the context's error inside. This flag is what
  // makes Record report Unavailable, so that the client application hears temporarily_unavailable
  // and not server_error.
  EXPECT_TRUE(answer.late);
  ASSERT_FALSE(answer.user);
  EXPECT_TRUE(errors::Is(answer.user.error().error, context::ErrDeadlineExceeded)) << answer.user.error().error.Text();
  // Here the backend was asked, unlike with a deadline already passed: the code went out and only
  // the answer came too late.
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(bulkhead_->InFlight(backend_id_), 0) << "the slot is given back";
  ExpectEndedUnavailable(std::move(received), std::move(asked), Unavailable::Why::kDeadline);
}

TEST_F(BoundedLoginTest, AFullBulkheadEndsTheLoginWithoutAskingTheBackend) {
  CodeReceived received = Received();
  // Takes the only slot, standing in for another callback's exchange. It is given back by
  // `held.reset()`, not at the end of the test.
  auto held = bulkhead_->TryEnter(backend_id_);
  ASSERT_TRUE(held);
  EXPECT_FALSE(bulkhead_->TryEnter(backend_id_));
  Asked asked = Ask(received, std::chrono::steady_clock::now() + kBackendDeadline);
  ASSERT_TRUE(std::holds_alternative<Unavailable>(asked));
  EXPECT_EQ(std::get<Unavailable>(asked).reason, "backend corp is at its bound of code exchanges in flight (1)");
  EXPECT_EQ(TokenRequests(), 0u);
  // Still the one held here: a refused attempt neither adds to the count nor frees a slot that is
  // not its own.
  EXPECT_EQ(bulkhead_->InFlight(backend_id_), 1);
  ExpectEndedUnavailable(std::move(received), std::move(asked), Unavailable::Why::kBusy);

  // Once the slot is free, the next login asks the backend and signs in.
  held.reset();
  // A new login is needed, because being refused ended the first one for good; its code cannot be
  // tried again.
  CodeReceived next = Received();
  Asked answered = Ask(next, std::chrono::steady_clock::now() + kBackendDeadline);
  ASSERT_TRUE(std::holds_alternative<BackendAnswer>(answered));
  const Outcome outcome = Conclude(Deps(), ctx_, std::move(next), std::move(answered));
  EXPECT_TRUE(std::holds_alternative<SignedIn>(outcome.result)) << outcome.result.index();
  EXPECT_EQ(bulkhead_->InFlight(backend_id_), 0);
}

TEST(Bulkhead, AdmitsAtMostItsLimitAtOnceFromManyThreads) {
  const uuid::UUID id = *uuid::NewRandom();
  internal::storage::BackendClients backends;
  // Only the key matters to the bulkhead here; no request is made, so the client may be null.
  backends.emplace(id, nullptr);
  Bulkhead bulkhead(backends, 3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = bulkhead.TryEnter(id);
        // TryEnter does not wait for a slot. A refused round is skipped, so the threads cannot
        // block one another and the loop ends after 8 times 2000 attempts.
        if (!slot) {
          ++refused;
          continue;
        }
        const int now = ++inside;
        int seen = most.load();
        // Raises `most` to `now` without a lock. A failed exchange loads the current value into
        // `seen`, and the loop ends once that is at least `now`: with now = 3 and another thread
        // having just stored 2, it tries again; had that thread stored 3, it would stop.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Before the slot is released at the end of the round. `inside` thus never exceeds the
        // slots held; the other way round, a thread entering in between could make it read 4 under
        // a correct limit of 3.
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Guards against a test that passes because nobody got in. More than one at a time cannot be
  // demanded, as that depends on how the threads are scheduled.
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(bulkhead.InFlight(id), 0);
  // A backend it does not know has no bound.
  EXPECT_TRUE(bulkhead.TryEnter(*uuid::NewRandom()));
}

// --- Our own faults once the login is known. ---

TEST_F(CompleteLoginTest, ALoginOfABackendNotInitialisedEndsWithoutAsking) {
  const auto started = StartLogin();
  // Made with the fixture's own clients, since `none` has no client to build the login URL with.
  const std::string sent = AtBackend(started.Login);
  const internal::storage::BackendClients none;
  LoginDeps deps = Deps();
  // A new struct, because the references in `deps` cannot be pointed elsewhere. Clock and random
  // source fall back to their defaults; the login was started at the real time, so the system
  // clock does not find it expired.
  const LoginDeps without{.logins = deps.logins, .secrets = deps.secrets, .backends = none, .l = deps.l};
  const http::Request browser = Browser(secrets_, &started.Login);
  const Outcome outcome = CompleteLogin(without, ctx_, {.raw_query = sent, .browser = browser});
  const auto* fault = std::get_if<ServerFault>(&outcome.result);
  ASSERT_NE(fault, nullptr) << outcome.result.index();
  EXPECT_EQ(fault->why, LoginFailure::kNoBackend);
  EXPECT_EQ(fault->reason, "no initialized backend for ID " + backend_id_.String());
  // The name comes from the client, which was not found; the operator gets the backend's ID in the
  // reason instead.
  EXPECT_EQ(outcome.backend, "");
  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kEnded);
  EXPECT_EQ(TokenRequests(), 0u);
}

TEST_F(CompleteLoginTest, AFailingRandomSourceEndsTheLogin) {
  // Only the drawing of our code uses this source; starting the login does not. The backend is
  // therefore asked and answers as usual, and the failure comes in Record, before the user is
  // stored.
  random_ = [](std::size_t) -> errors::Result<std::string> { return errors::Fail(errors::New("no entropy")); };
  const auto started = StartLogin();
  const Outcome outcome = Complete(AtBackend(started.Login), Browser(secrets_, &started.Login));
  const auto* fault = std::get_if<ServerFault>(&outcome.result);
  ASSERT_NE(fault, nullptr) << outcome.result.index();
  EXPECT_EQ(fault->why, LoginFailure::kRandom);
  EXPECT_EQ(fault->reason, "random source failed: no entropy");
  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kEnded);
  EXPECT_EQ(Users(), 0);
}

TEST_F(CompleteLoginTest, ASignInThatCannotBeStoredEndsTheLogin) {
  const auto started = StartLogin();
  const std::string sent = AtBackend(started.Login);
  const http::Request browser = Browser(secrets_, &started.Login);
  const LoginDeps deps = Deps();
  // The steps are called one by one because the table has to vanish after the exchange and before
  // the write, which CompleteLogin leaves no room for.
  auto checked = CheckCallback(deps, ctx_, {.raw_query = sent, .browser = browser});
  ASSERT_TRUE(std::holds_alternative<CodeReceived>(checked));
  BackendAnswer answer = AskBackend(ctx_, std::get<CodeReceived>(checked), logger::L);
  ASSERT_TRUE(answer.user);
  // The user's table goes away between the exchange and the write.
  ASSERT_TRUE(db_->ExecBatch(ctx_, "DROP TABLE login_user"));

  const Outcome outcome = Record(deps, ctx_, std::get<CodeReceived>(std::move(checked)), std::move(answer));
  const auto* fault = std::get_if<ServerFault>(&outcome.result);
  ASSERT_NE(fault, nullptr) << outcome.result.index();
  EXPECT_EQ(fault->why, LoginFailure::kRecord);
  // Only the beginning is fixed; what follows is the database's own message.
  EXPECT_THAT(fault->reason, ::testing::StartsWith("failed to record the sign-in: failed to store user: "));
  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kEnded) << "the sign-in's write is undone, the login ended";
}

TEST_F(CompleteLoginTest, AStoreThatCannotBeReadIsAServerError) {
  const auto started = StartLogin();
  const std::string sent = AtBackend(started.Login);
  // After the login was stored and the browser sent back, so the first thing to fail is the
  // callback's own read.
  ASSERT_TRUE(db_->ExecBatch(ctx_, "DROP TABLE login_request"));
  const Outcome outcome = Complete(sent, Browser(secrets_, &started.Login));
  const auto* failed = std::get_if<StoreFailed>(&outcome.result);
  ASSERT_NE(failed, nullptr) << outcome.result.index();
  EXPECT_THAT(failed->error.Text(), ::testing::StartsWith("failed to get login request: "));
  EXPECT_EQ(FailureOf(outcome.result), LoginFailure::kServerError);
  // The login was never read, so there is none to end and no client application known to answer.
  EXPECT_FALSE(outcome.pending);
}

// --- Two callbacks for one login: each conditional write has one winner. ---

TEST_F(CompleteLoginTest, ABackendErrorThatLosesTheRaceIsAnsweredAsFinished) {
  upstream_.RefuseLogins({.error = "access_denied", .description = ""});
  const auto started = StartLogin();
  const std::string sent = AtBackend(started.Login);
  const http::Request browser = Browser(secrets_, &started.Login);
  const LoginDeps deps = Deps();

  // Both read the pending login; the second one ends it first.
  auto first = CheckCallback(deps, ctx_, {.raw_query = sent, .browser = browser});
  // CheckCallback has decided but written nothing, so this outcome can wait while the second
  // callback runs from start to end and finishes the login.
  ASSERT_TRUE(std::holds_alternative<Outcome>(first));
  ASSERT_TRUE(std::holds_alternative<BackendError>(std::get<Outcome>(first).result));
  ASSERT_TRUE(std::holds_alternative<BackendError>(Complete(sent, browser).result));

  // The write asks for a login that is still pending and no longer finds one, so the backend's
  // error is replaced by RaceLost and the client application is not answered twice.
  const Outcome lost = Settle(deps, ctx_, std::get<Outcome>(std::move(first)));
  const auto* race = std::get_if<RaceLost>(&lost.result);
  ASSERT_NE(race, nullptr) << lost.result.index();
  EXPECT_EQ(race->at, RaceLost::At::kBackendError);
  EXPECT_EQ(FailureOf(lost.result), LoginFailure::kAlreadyHandled);
  EXPECT_EQ(AlreadyHandled(started.Request.ID).reason,
            "auth request " + started.Request.ID.String() + " already handled");
  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kEnded);
}

TEST_F(CompleteLoginTest, ASignInThatLosesTheRaceLeavesTheWinnersUser) {
  // The backend answered twice for one login (two codes, one state), and
  // both callbacks get as far as the store.
  const auto started = StartLogin();
  const std::string sent_a = AtBackend(started.Login);
  const std::string sent_b = AtBackend(started.Login);
  // The codes have to differ: each is exchanged below, and the same one would be sent to the
  // backend twice.
  ASSERT_NE(sent_a, sent_b);
  const http::Request browser = Browser(secrets_, &started.Login);
  const LoginDeps deps = Deps();

  // Both checks run before either Record, so both callbacks see a pending login; otherwise the
  // second would be refused here as already handled and never reach the write.
  auto a = CheckCallback(deps, ctx_, {.raw_query = sent_a, .browser = browser});
  auto b = CheckCallback(deps, ctx_, {.raw_query = sent_b, .browser = browser});
  ASSERT_TRUE(std::holds_alternative<CodeReceived>(a));
  ASSERT_TRUE(std::holds_alternative<CodeReceived>(b));
  BackendAnswer answer_a = AskBackend(ctx_, std::get<CodeReceived>(a), logger::L);
  BackendAnswer answer_b = AskBackend(ctx_, std::get<CodeReceived>(b), logger::L);
  ASSERT_TRUE(answer_a.user && answer_b.user);

  // The second callback is recorded first and wins: the order of the writes decides, not the order
  // of arrival.
  const Outcome won = Record(deps, ctx_, std::get<CodeReceived>(std::move(b)), std::move(answer_b));
  const auto* signed_in = std::get_if<SignedIn>(&won.result);
  ASSERT_NE(signed_in, nullptr) << won.result.index();
  const Outcome lost = Record(deps, ctx_, std::get<CodeReceived>(std::move(a)), std::move(answer_a));
  const auto* race = std::get_if<RaceLost>(&lost.result);
  ASSERT_NE(race, nullptr) << lost.result.index();
  EXPECT_EQ(race->at, RaceLost::At::kSignIn);
  // The loser's exchange did run, so its time is reported although nothing came of it.
  EXPECT_TRUE(lost.exchange_took);

  // The winner's code is the one stored; the loser changed nothing.
  EXPECT_EQ(StatusOf(started.Request.ID), LoginStatus::kSignedIn);
  // Looks up the code handed to the winner, which shows that the losing write did not put its own
  // in its place.
  EXPECT_TRUE(logins_->FindCode(ctx_, internal::storage::LoginSecrets::Digest(signed_in->code), clock_.Seconds()));
}

}  // namespace
}  // namespace controller::login
