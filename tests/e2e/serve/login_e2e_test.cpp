// The way back from the backend with login.complete on: the browser leg,
// every refusal of /callback, backend errors and ID tokens that must not be
// accepted.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/serve/login_harness.hpp"

namespace serve_e2e {
namespace {

// The tests drive one login over HTTP through the running server and then check both the answer
// and the rows it left in login_request and login_user. Authorize() starts a login, AtBackend()
// follows its redirect to the fake backend and yields the /callback URL, and Callback() sends that
// URL with the cookies gathered in browser_. The order is fixed, because each step needs what the
// one before returned and the callback needs the cookie set at /authorize. SignIn() is used where
// the steps between do not matter. What the backend does wrong is set on backend_ before the login
// it is meant for, and env_ is changed before the server starts.
constexpr char kStatusEnded[] = "3";
// The status column is compared as text, since One() yields a string. An accepted callback leaves
// 2, a login that was refused for good leaves 3.
constexpr char kStatusSignedIn[] = "2";
// A login keeps this status from /authorize until a callback settles it, so finding it after a
// refusal shows that the login can still be finished.
constexpr char kStatusPending[] = "0";

// Follows one login through every hop, each answer feeding the next request, and checks at each
// hop what was sent on and what was stored.
TEST_F(LoginTest, BrowserGoesFromTheClientThroughTheBackendAndBackWithOurCode) {
  fakes::OIDCUser alice;
  alice.sub = "alice";
  alice.email = "alice@example.org";
  alice.email_verified = true;
  alice.name = "Alice";
  alice.preferred_username = "alice";
  backend_->SetUser(alice);
  backend_->SetIDTokenClaims({"email", "email_verified"});  // the name comes from userinfo only
  ASSERT_NO_FATAL_FAILURE(Start());

  auto authorize = Authorize("&prompt=consent&max_age=300&login_hint=alice%40example.org");
  ASSERT_TRUE(authorize);
  ASSERT_EQ(authorize->code, 302) << authorize->raw;
  // The flow cookie: HttpOnly, SameSite=Lax, ten minutes, no Secure on http.
  const std::string cookie = authorize->header.Get("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("hbg_login_")) << cookie;
  // One search pins the attributes together with their order. Path=/callback keeps the browser
  // from sending the cookie with requests to other paths, and Max-Age=600 is the ten minutes in
  // seconds.
  EXPECT_NE(cookie.find("; Path=/callback; HttpOnly; SameSite=Lax; Max-Age=600"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;

  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);
  const auto upstream = backend_->LastAuthorization();
  ASSERT_TRUE(upstream);
  EXPECT_EQ(upstream->scope, "openid email profile");
  EXPECT_EQ(upstream->code_challenge_method, "S256");
  // 32 bytes are 256 bits, and base64url carries 6 bits per character: 256 / 6 rounds up to 43
  // characters without padding. The same length is expected of the nonce, the code and the
  // subject.
  EXPECT_EQ(upstream->state->size(), 43u);  // 32 random bytes
  EXPECT_EQ(upstream->nonce->size(), 43u);
  EXPECT_NE(upstream->nonce, "client-nonce");  // ours, not the client's
  EXPECT_EQ(upstream->prompt, "consent");
  EXPECT_EQ(upstream->max_age, "300");
  EXPECT_EQ(upstream->login_hint, "alice@example.org");
  EXPECT_EQ(upstream->redirect_uri, issuer_ + "/callback");
  // Only digests and the values the backend already saw are kept.
  EXPECT_EQ(One("SELECT upstream_state FROM login_request"), *upstream->state);
  // The row holds the challenge derived from the verifier and not the verifier itself.
  EXPECT_EQ(One("SELECT code_challenge FROM login_request"), S256(kVerifier));

  // browser_ still carries the flow cookie here, and without it this callback would be refused.
  auto done = Callback(*back, browser_.Header());
  ASSERT_TRUE(done);
  ASSERT_EQ(done->code, 302) << done->raw << ServeOut();
  const std::string location = done->header.Get("Location");
  ASSERT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
  const http::Values answer = QueryOf(location);
  EXPECT_EQ(answer.Get("state"), "client-state");
  EXPECT_EQ(answer.Get("iss"), issuer_);
  EXPECT_EQ(answer.Get("code").size(), 43u);
  // The flow cookie is cleared; what stays is the session at our origin.
  EXPECT_EQ(browser_.size(), 1u);
  ASSERT_EQ(browser_.Header().size(), 1u);
  EXPECT_TRUE(browser_.Header()[0].starts_with("Cookie: hbg_session=")) << browser_.Header()[0];

  EXPECT_EQ(One("SELECT status FROM login_request"), kStatusSignedIn);
  EXPECT_EQ(One("SELECT count(*) FROM login_request WHERE code_hash = '" + answer.Get("code") + "'"), "0")
      << "the code is stored only as a digest";
  const std::string claims = One("SELECT claims FROM login_user");
  EXPECT_NE(claims.find(R"("email":"alice@example.org")"), std::string::npos) << claims;
  EXPECT_NE(claims.find(R"("email_verified":true)"), std::string::npos) << claims;
  EXPECT_NE(claims.find(R"("name":"Alice")"), std::string::npos) << "from userinfo: " << claims;
  EXPECT_NE(claims.find(R"("backend":"corp")"), std::string::npos) << claims;
  // Our subject is opaque: not the backend's.
  const std::string subject = One("SELECT subject FROM login_user");
  // The length shows a generated value, and the search below rules out that the backend's "alice"
  // was built into it.
  EXPECT_EQ(subject.size(), 43u);
  EXPECT_EQ(subject.find("alice"), std::string::npos);

  // The state is used up: the same answer again is refused.
  auto again = Callback(*back, browser_.Header());
  ASSERT_TRUE(again);
  // The flow cookie is gone from browser_ by now, so the repeated request carries the session
  // cookie alone.
  EXPECT_EQ(again->code, 400);
}

// A refusal for want of the right cookie must not touch the login, so the same callback URL is
// sent twice from elsewhere and then once from the browser that began it.
TEST_F(LoginTest, ACallbackWithoutTheCookieLeavesTheLoginForItsOwnBrowser) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);

  // Another browser (an attacker's link): no cookie, then a forged one.
  for (const std::vector<std::string>& cookies :
       {std::vector<std::string>{}, std::vector<std::string>{browser_.Header()[0] + "x"}}) {
    // The request is made with exactly the cookies of this round: first none, then the real Cookie
    // header with "x" appended, which keeps the cookie's name and spoils its value.
    auto refused = Get(Target(*back), cookies);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 400) << refused->raw;
    EXPECT_NE(refused->body.find("another browser"), std::string::npos) << refused->body;
    // If a request without the cookie ended the login, anyone holding the URL could cancel it for
    // the user. It has to stay pending for the last step of this test.
    EXPECT_EQ(One("SELECT status FROM login_request"), kStatusPending);
  }
  EXPECT_TRUE(WaitForOutput("Login callback refused: no flow cookie"));
  // The browser's doing, not a fault: a warning without a stack trace.
  const LogEntry refused_entry = LogEntryWith("Login callback refused: no flow cookie");
  EXPECT_NE(refused_entry.line.find("WARN"), std::string::npos) << refused_entry.line;
  EXPECT_FALSE(refused_entry.with_stack) << ServeOut();
  // The browser that started it still finishes it.
  auto done = Callback(*back, browser_.Header());
  ASSERT_TRUE(done);
  // Proves that the two refusals used up neither the state nor the backend's code.
  EXPECT_EQ(done->code, 302) << done->raw;
}

// One way in which the browser's request can differ from what the backend gave. tamper is a plain
// function pointer, so the lambdas in the table below may not capture anything.
struct CallbackCase {
  const char* name;
  // Turns the /callback URL the backend gave into the one the browser sends.
  std::string (*tamper)(const std::string& url);
  // Compared with the status column in every case; the cases that leave the login alone expect
  // kStatusPending.
  const char* status_after;  // of the login, or "" when it is left alone
};

// Adds GetParam() to the login fixture, so that each TEST_P of this suite runs once for every
// entry of the table.
class CallbackRefusals : public LoginTest, public ::testing::WithParamInterface<CallbackCase> {};

// These faults are answered with a page in the browser and not with a redirect to the client. What
// happens to the login depends on the state: if it names no single login, nothing is ended; if it
// does, a malformed answer ends that login.
TEST_P(CallbackRefusals, AnswerAPlainPageAndEndTheLogin) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);
  const std::string sent = GetParam().tamper(*back);
  auto r = Callback(sent, browser_.Header());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 400) << r->raw;
  EXPECT_TRUE(r->header.Get("Content-Type").starts_with("text/plain")) << r->raw;
  EXPECT_NE(r->body.find("sign in again"), std::string::npos) << r->body;
  // Taken from the URL before tampering, because the one sent may have the code under another name
  // or twice.
  const std::string code = QueryOf(*back).Get("code");
  EXPECT_EQ(r->body.find(code), std::string::npos) << "no code in the page";
  EXPECT_EQ(One("SELECT status FROM login_request"), GetParam().status_after);
  EXPECT_EQ(One("SELECT count(*) FROM login_user"), "0");
  // The log comes from another process and may arrive after the HTTP answer, so the test waits for
  // the line before it takes the entry apart.
  EXPECT_TRUE(WaitForOutput("Login callback refused"));
  const LogEntry refused_entry = LogEntryWith("Login callback refused");
  EXPECT_NE(refused_entry.line.find("WARN"), std::string::npos) << refused_entry.line;
  EXPECT_EQ(refused_entry.line.find("ERROR"), std::string::npos) << refused_entry.line;
  EXPECT_FALSE(refused_entry.with_stack) << ServeOut();
  // (The access line redacts the value of a parameter named code.)
  if (sent.find("code=") != std::string::npos) {
    // Of the cases below only NeitherCodeNorError skips this check: it sends the value as "cod=",
    // a name the access line does not redact.
    EXPECT_EQ(ServeOut().find(code), std::string::npos) << "no code in the log";
  }
}

// Changes the first occurrence only and returns the URL as it was when there is none. For example,
// replacing "state=" with "stat=" turns "code=c&state=s" into "code=c&stat=s".
std::string Replace(std::string url, const std::string& from, const std::string& to) {
  const std::size_t at = url.find(from);
  // Calling replace() with npos as the position would throw std::out_of_range.
  if (at != std::string::npos) url.replace(at, from.size(), to);
  return url;
}

// The first three cases spoil the state, by dropping it, by putting an "x" before its value or by
// giving it twice, so no login can be picked and it stays pending. The others leave the state
// intact and spoil the rest, which ends the login.
const CallbackCase kCallbackCases[] = {
    {"NoState", [](const std::string& u) { return Replace(u, "state=", "stat="); }, kStatusPending},
    {"UnknownState", [](const std::string& u) { return Replace(u, "state=", "state=x"); }, kStatusPending},
    {"RepeatedState", [](const std::string& u) { return u + "&state=other"; }, kStatusPending},
    {"CodeAndError", [](const std::string& u) { return u + "&error=access_denied"; }, kStatusEnded},
    {"NeitherCodeNorError", [](const std::string& u) { return Replace(u, "code=", "cod="); }, kStatusEnded},
    {"RepeatedCode", [](const std::string& u) { return u + "&code=again"; }, kStatusEnded},
    {"TenThousandParameters",
     [](const std::string& u) {
       // Appends p0=0 up to p9999=9999 and only then a second code, so the repetition is noticed
       // only if the query is read to its very end.
       std::string url = u;
       for (int i = 0; i < 10000; ++i) url += "&p" + std::to_string(i) + "=" + std::to_string(i);
       return url + "&code=again";
     },
     kStatusEnded},
};

// The returned string becomes the last part of the test's name, as in
// Cases/CallbackRefusals.AnswerAPlainPageAndEndTheLogin/NoState, and therefore has to be unique
// within the table.
INSTANTIATE_TEST_SUITE_P(Cases, CallbackRefusals, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ages the stored login instead of waiting for it. The cookie in browser_ stays valid, so the
// refusal has to come from the row's expiry.
TEST_F(LoginTest, AnExpiredLoginIsRefusedAndEnded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);
  {
    // The inner scope ends this connection to the database file before the server is asked again.
    Database db(db_file_);
    // 601 is one second more than the ten minutes a login lasts: a row that would expire 600
    // seconds from now ends up one second in the past.
    ASSERT_EQ(db.Exec("UPDATE login_request SET expires_at = expires_at - 601"), std::nullopt);
  }
  auto r = Callback(*back, browser_.Header());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 400);
  EXPECT_NE(r->body.find("expired"), std::string::npos) << r->body;
  EXPECT_EQ(One("SELECT status FROM login_request"), kStatusEnded);
}

// An error code as the backend sends it, and the code the client is to receive for it.
struct BackendErrorCase {
  const char* backend_error;
  const char* client_error;
};

class BackendErrors : public LoginTest, public ::testing::WithParamInterface<BackendErrorCase> {};

// Unlike the malformed callbacks above, a well-formed error answer goes on to the client: state
// and cookie match, so the login and its redirect URI are known. The login is ended all the same.
TEST_P(BackendErrors, GoBackToTheClientWithStateAndIssuer) {
  fakes::LoginRefusal refusal;
  refusal.error = GetParam().backend_error;
  refusal.description = "nope";
  backend_->RefuseLogins(refusal);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);
  auto r = Callback(*back, browser_.Header());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 302) << r->raw;
  const std::string location = r->header.Get("Location");
  ASSERT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
  const http::Values answer = QueryOf(location);
  EXPECT_EQ(answer.Get("error"), GetParam().client_error);
  EXPECT_EQ(answer.Get("state"), "client-state");
  EXPECT_EQ(answer.Get("iss"), issuer_);
  EXPECT_FALSE(answer.Has("code"));
  EXPECT_EQ(One("SELECT status FROM login_request"), kStatusEnded);
}

// The first three codes pass through unchanged, while invalid_scope and the unknown something_else
// both become access_denied. The backend's code also names the test, so each may appear only once.
INSTANTIATE_TEST_SUITE_P(Mapping, BackendErrors,
                         ::testing::Values(BackendErrorCase{"access_denied", "access_denied"},
                                           BackendErrorCase{"login_required", "login_required"},
                                           BackendErrorCase{"temporarily_unavailable", "temporarily_unavailable"},
                                           BackendErrorCase{"invalid_scope", "access_denied"},
                                           BackendErrorCase{"something_else", "access_denied"}),
                         [](const auto& info) { return std::string(info.param.backend_error); });

// One fault in the backend's tokens or token answer, with the trace it has to leave.
struct TokenFaultCase {
  const char* name;
  fakes::Faults faults;
  // The client gets the same server_error in every case, so this text is what tells which check
  // refused the token.
  const char* logged;  // part of the operator's log line
};

class BadBackendTokens : public LoginTest, public ::testing::WithParamInterface<TokenFaultCase> {};

// The callback itself is in order here; the failure comes afterwards, when the server redeems the
// code. The client is therefore told by redirect, and no user may be stored from claims that
// failed a check.
TEST_P(BadBackendTokens, AreRefusedAndNothingIsStored) {
  backend_->SetFaults(GetParam().faults);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto r = SignIn();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 302) << r->raw;
  const http::Values answer = QueryOf(r->header.Get("Location"));
  EXPECT_EQ(answer.Get("error"), "server_error");
  EXPECT_EQ(answer.Get("state"), "client-state");
  EXPECT_FALSE(answer.Has("code"));
  EXPECT_EQ(One("SELECT status FROM login_request"), kStatusEnded);
  EXPECT_EQ(One("SELECT count(*) FROM login_user"), "0");
  EXPECT_TRUE(WaitForOutput(GetParam().logged)) << ServeOut();
}

// Starts from a Faults with its defaults and lets the lambda change what it needs, so a table
// entry names only the field it is about.
fakes::Faults With(void (*set)(fakes::Faults&)) {
  fakes::Faults f;
  set(f);
  return f;
}

// Each entry sets a single field, so a token that is refused with the expected log text was
// refused by the check meant for it. Expired moves the expiry by -3600 seconds, a full hour.
const TokenFaultCase kTokenFaults[] = {
    {"TamperedSignature", With([](fakes::Faults& f) { f.tamper_signature = true; }), "signature invalid"},
    {"AlgNone", With([](fakes::Faults& f) { f.alg = "none"; }), "algorithm \"none\" is not supported"},
    {"HS256", With([](fakes::Faults& f) { f.alg = "HS256"; }), "algorithm \"HS256\" is not supported"},
    {"UnknownKid", With([](fakes::Faults& f) { f.unpublished_key = true; }), "no key with kid"},
    {"WrongIssuer", With([](fakes::Faults& f) { f.iss = "https://evil.example"; }),
     "id token issuer \"https://evil.example\""},
    {"WrongAudience", With([](fakes::Faults& f) { f.aud = boost::json::value("someone-else"); }), "audience"},
    {"WrongNonce", With([](fakes::Faults& f) { f.nonce = "replayed"; }), "nonce does not match"},
    {"Expired", With([](fakes::Faults& f) { f.exp_offset = std::chrono::seconds(-3600); }), "id token expired at"},
    {"NoSubject", With([](fakes::Faults& f) { f.omit_sub = true; }), "id token has no subject"},
    {"WrongAtHash", With([](fakes::Faults& f) { f.wrong_at_hash = true; }), "at_hash does not match"},
    {"NotJSON", With([](fakes::Faults& f) { f.token_answer = fakes::Answer::Text(200, "OK", "not json"); }),
     "failed to unmarshal token response"},
    {"OAuthError", With([](fakes::Faults& f) {
       // The token endpoint answers with status 400 and a JSON error. Its two fields have to show
       // up in the log as ErrorType and Description.
       f.token_answer =
           fakes::Answer::Json(R"({"error":"invalid_grant","error_description":"bad code"})", 400, "Bad Request");
     }),
     "ErrorType=invalid_grant Description=bad code"},
    {"Huge", With([](fakes::Faults& f) { f.huge_answer = true; }), "exceeds"},
};

INSTANTIATE_TEST_SUITE_P(Faults, BadBackendTokens, ::testing::ValuesIn(kTokenFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A token signed with an unpublished key could prompt a new fetch of the key set each time.
// Counting the fetches at the backend shows that such tokens cannot cause one request per login.
TEST_F(LoginTest, TokensWithUnknownKeysNeverMakeEveryLoginFetchTheKeySet) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i = 0; i < 3; ++i) {
    fakes::Faults faults;
    faults.unpublished_key = true;
    backend_->SetFaults(faults);
    // Each round begins as a new browser, without cookies from the round before.
    browser_.Clear();
    auto r = SignIn();
    ASSERT_TRUE(r);
    EXPECT_EQ(QueryOf(r->header.Get("Location")).Get("error"), "server_error");
  }
  // One fetch for the first login; within the refetch interval no more.
  EXPECT_EQ(backend_->JWKSFetchCount(), 1u);
  browser_.Clear();
  auto good = SignIn();
  ASSERT_TRUE(good);
  EXPECT_TRUE(QueryOf(good->header.Get("Location")).Has("code")) << good->raw << ServeOut();
  // The count is still 1 after four logins, so the key set fetched in the first round served this
  // one too.
  EXPECT_EQ(backend_->JWKSFetchCount(), 1u);
}

// Compares the document byte for byte, so adding, dropping or reordering a member, or losing the
// final newline, fails the test and has to be matched here.
TEST_F(LoginTest, DiscoveryAnnouncesTheFullProvider) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto r = Get("/.well-known/openid-configuration");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
  const std::string& b = issuer_;
  // The raw strings are cut around the issuer: the first one ends in an opening quote, b follows,
  // and the next one starts with the closing quote.
  EXPECT_EQ(r->body,
            R"({"issuer":")" + b + R"(","authorization_endpoint":")" + b + R"(/authorize","token_endpoint":")" + b +
                R"(/oauth/token","introspection_endpoint":")" + b + R"(/oauth/introspect","userinfo_endpoint":")" + b +
                R"(/userinfo","revocation_endpoint":")" + b + R"(/revoke","end_session_endpoint":")" + b +
                R"(/end_session","device_authorization_endpoint":")" + b + R"(/device_authorization","jwks_uri":")" +
                b +
                R"(/keys","scopes_supported":["openid","profile","email","offline_access"],)"
                R"("response_types_supported":["code"],"response_modes_supported":["query","fragment","form_post"],)"
                R"("grant_types_supported":["authorization_code","refresh_token"],)"
                R"("subject_types_supported":["public"],"id_token_signing_alg_values_supported":["RS256"],)"
                R"("request_parameter_supported":false,)"
                R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post","none"],)"
                R"("revocation_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post","none"],)"
                R"("revocation_endpoint_auth_signing_alg_values_supported":["RS256"],)"
                R"("introspection_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post"],)"
                R"("introspection_endpoint_auth_signing_alg_values_supported":["RS256"],)"
                R"("claims_supported":["sub","iss","aud","exp","iat","auth_time","nonce","at_hash","azp","email",)"
                R"("email_verified","name","preferred_username","given_name","family_name","picture","locale",)"
                R"("backend"],"claims_parameter_supported":true,"code_challenge_methods_supported":["S256"],)"
                R"("authorization_response_iss_parameter_supported":true,"request_uri_parameter_supported":false})"
                "\n");
}

// The refusal goes to the client as a redirect with the issuer, and it comes before anything is
// stored, as the empty table at the end shows.
TEST_F(LoginTest, ThePlainPKCEMethodIsRefusedAtAuthorize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto r = Get("/authorize?" + AuthorizeQuery("client-state") + "&code_challenge=abc&code_challenge_method=plain");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 302) << r->raw;
  const http::Values answer = QueryOf(r->header.Get("Location"));
  EXPECT_EQ(answer.Get("error"), "invalid_request");
  EXPECT_EQ(answer.Get("iss"), issuer_);
  EXPECT_EQ(One("SELECT count(*) FROM login_request"), "0");
}

// Uses requests that /authorize refuses at once, so each response mode can be seen without going
// through the backend.
TEST_F(LoginTest, AuthorizeAnswersInTheResponseMode) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto fragment = Get("/authorize?" + AuthorizeQuery("client-state") + "&response_mode=fragment&request=x");
  ASSERT_TRUE(fragment);
  ASSERT_EQ(fragment->code, 302) << fragment->raw;
  const std::string location = fragment->header.Get("Location");
  // The "#" shows that the parameters are in the fragment, and the trailing "&" that the error
  // code ends there and others follow.
  EXPECT_NE(location.find("#error=request_not_supported&"), std::string::npos) << location;

  // With form_post the answer is a page whose form carries the parameters, hence status 200 and
  // hidden inputs where the other modes have a Location.
  auto form = Get("/authorize?" + AuthorizeQuery("client-state") + "&response_mode=form_post&request_uri=x");
  ASSERT_TRUE(form);
  ASSERT_EQ(form->code, 200) << form->raw;
  EXPECT_EQ(form->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(form->header.Get("Cache-Control"), "no-store");
  // Only the beginning is compared, because the nonce's value follows directly.
  EXPECT_TRUE(form->header.Get("Content-Security-Policy").starts_with("default-src 'none'; script-src 'nonce-"));
  EXPECT_NE(form->body.find(R"(<input type="hidden" name="error" value="request_uri_not_supported">)"),
            std::string::npos)
      << form->body;
  EXPECT_NE(form->body.find(R"(<input type="hidden" name="state" value="client-state">)"), std::string::npos);

  // An unknown mode cannot be used for its own error, so the answer falls back to the query of the
  // redirect URI.
  auto unknown = Get("/authorize?" + AuthorizeQuery("client-state") + "&response_mode=query.jwt");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->code, 302) << unknown->raw;
  EXPECT_EQ(QueryOf(unknown->header.Get("Location")).Get("error"), "invalid_request");
  EXPECT_EQ(One("SELECT count(*) FROM login_request"), "0");
}

// The client's answer comes from /callback, long after /authorize: it still
// goes back in the response mode the client asked for.
TEST_F(LoginTest, TheCallbackAnswersInTheResponseModeOfTheRequest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string claims = R"({"id_token":{"email":null}})";
  // The claims value is the JSON above in percent-encoding: %7B is "{", %22 a quote, %3A a colon
  // and %7D "}". It has to be stored decoded.
  auto fragment = Authorize("&response_mode=fragment&claims=%7B%22id_token%22%3A%7B%22email%22%3Anull%7D%7D");
  ASSERT_TRUE(fragment);
  // Read now, while the table holds a single row; the second login below adds another.
  EXPECT_EQ(One("SELECT response_mode FROM login_request"), "fragment");
  EXPECT_EQ(One("SELECT claims FROM login_request"), claims);
  auto back = AtBackend(*fragment);
  ASSERT_TRUE(back);
  auto done = Callback(*back, browser_.Header());
  ASSERT_TRUE(done);
  ASSERT_EQ(done->code, 302) << done->raw << ServeOut();
  const std::string location = done->header.Get("Location");
  ASSERT_TRUE(location.starts_with(std::string(kRedirect) + "#")) << location;
  // The parameters stand after the "#" here and not in the query, so the part behind it is cut out
  // and parsed by itself.
  const http::Values answer = http::ParseQuery(location.substr(location.find('#') + 1));
  EXPECT_EQ(answer.Get("code").size(), 43u) << location;
  EXPECT_EQ(answer.Get("state"), "client-state");
  EXPECT_EQ(answer.Get("iss"), issuer_);

  browser_.Clear();  // another browser: no session that would answer at once
  auto form = Authorize("&response_mode=form_post");
  ASSERT_TRUE(form);
  back = AtBackend(*form);
  ASSERT_TRUE(back);
  done = Callback(*back, browser_.Header());
  ASSERT_TRUE(done);
  ASSERT_EQ(done->code, 200) << done->raw << ServeOut();
  EXPECT_EQ(done->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(done->header.Get("Cache-Control"), "no-store");
  EXPECT_NE(done->body.find(R"(action="https://app.example/cb")"), std::string::npos) << done->body;
  // The search stops at the opening quote of the value, since the code is different for every
  // login.
  EXPECT_NE(done->body.find(R"(<input type="hidden" name="code" value=")"), std::string::npos) << done->body;
  EXPECT_NE(done->body.find(R"(<input type="hidden" name="state" value="client-state">)"), std::string::npos)
      << done->body;
  // A form_post answer must not redirect as well.
  EXPECT_EQ(done->header.Get("Location"), "");
}

// With the setting off, /authorize still sends the browser to the backend, but no flow cookie is
// set, no login is stored and /callback is not served.
TEST_F(LoginTest, WithTheSwitchOffTheWayBackIsStillA404) {
  // Has to be set before Start(), as the server takes its environment when it is spawned.
  env_["HEARTHBRAIDGATE_LOGIN_COMPLETE"] = "false";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  EXPECT_TRUE(authorize->header.Values("Set-Cookie").empty());
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);
  auto r = Get(Target(*back));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  auto discovery = Get("/.well-known/openid-configuration");
  ASSERT_TRUE(discovery);
  // The announcement depends on the setting too: this is the document for the setting off, not the
  // full one checked above.
  EXPECT_EQ(discovery->body, SpecifiedDiscovery(issuer_));
  EXPECT_EQ(One("SELECT count(*) FROM login_request"), "0");
}

// The server must refuse to start, so the test spawns it directly and waits for it to exit instead
// of calling Start(), which is for a server that comes up.
TEST_F(LoginTest, TheSwitchNeedsAConfiguredKey) {
  env_.erase("HEARTHBRAIDGATE_CRYPTO_KEY");
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  // The message is looked for in the standard output; the error output is only printed along when
  // the check fails.
  EXPECT_NE(run.out.find("login.complete needs a configured crypto key: set HEARTHBRAIDGATE_CRYPTO_KEY"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace serve_e2e
