// The full provider's userinfo, introspection, revocation, end-session,
// key-set and readiness answers, driven with tokens from real logins.

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "jose/jose.hpp"
#include "oidc/op/provider/full_fixture.hpp"

namespace oidc::op {
namespace {

using testing::Answer;
using testing::kAppBasic;

// Holds the members of one token answer. One that was not issued stays empty, as refresh does for
// a login without offline_access.
struct Tokens {
  std::string access;
  std::string refresh;
  std::string id;
};

// Unparsable JSON, a missing member and a member that is not a string all give "", so a test that
// needs the value has to notice the empty string itself.
std::string Member(const std::string& json, std::string_view key) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// Runs requests against a provider over the fixture's storage and clock. The helpers send the
// "app" client's Basic credentials unless a test passes its own header list.
class EndpointsTest : public testing::FullProviderTest {
 protected:
  // Adds a second confidential client, so that tests can show what happens to one client's tokens
  // in another's hands. It sends its secret in the form, and those requests pass an empty header
  // list.
  void SetUp() override {
    testing::FakeClient other;
    other.id = "other";
    other.auth_method = "client_secret_post";
    storage_->AddClient(other, "pw");
  }

  // A login of "alice" at "app" with `scope`, exchanged for tokens.
  Tokens Login(std::string_view scope = "openid+offline_access+email") {
    const std::string code = Code("app", "&scope=" + std::string(scope));
    auto a =
        Post("/oauth/token", "grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&code=" + code,
             {{"Authorization", std::string(kAppBasic)}});
    // ASSERT_EQ would not compile here, since it returns without a value and this function returns
    // Tokens. A failed login therefore carries on with empty strings.
    EXPECT_EQ(a.code, 200) << a.body;
    return Tokens{Member(a.body, "access_token"), Member(a.body, "refresh_token"), Member(a.body, "id_token")};
  }
  Answer Userinfo(const std::string& token) { return Get("/userinfo", {{"Authorization", "Bearer " + token}}); }
  // Passing {} drops the Basic header. Requests with credentials in the body need that, because
  // sending them in two ways is refused.
  Answer Introspect(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {
                                                 {"Authorization", std::string(kAppBasic)}}) {
    return Post("/oauth/introspect", body, std::move(headers));
  }
  Answer Revoke(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {
                                             {"Authorization", std::string(kAppBasic)}}) {
    return Post("/revoke", body, std::move(headers));
  }
};

// Compares the whole body, so the order of the members and the closing line feed are part of what
// is checked.
void ExpectJSON(const Answer& a, int code, std::string_view json) {
  EXPECT_EQ(a.code, code);
  EXPECT_EQ(a.body, std::string(json) + "\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
}

// --- Userinfo -----------------------------------------------------------------

TEST_F(EndpointsTest, UserinfoRefusals) {
  const Tokens t = Login();
  // Shows first that the token works, so the refusals below come from how it is sent and not from
  // a failed login.
  ASSERT_EQ(Userinfo(t.access).code, 200);
  // Well formed, but sealed with a different 32-byte key, so it has to fail at decryption before
  // any lookup.
  auto foreign = EncryptAccessToken("at-1", "alice", std::string(32, 'x'));
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int code;
    // Empty when the answer must carry no WWW-Authenticate header, as with the 400 cases: Get
    // returns "" for an absent header.
    std::string challenge;
    std::string json;
  };
  const std::string invalid = "Bearer error=\"invalid_token\"";
  const Case cases[] = {
      {"no token",
       "GET",
       "/userinfo",
       {},
       "",
       401,
       "Bearer",
       R"({"error":"invalid_token","error_description":"access token missing"})"},
      {"empty bearer",
       "GET",
       "/userinfo",
       {{"Authorization", "Bearer "}},
       "",
       401,
       "Bearer",
       R"({"error":"invalid_token","error_description":"access token missing"})"},
      {"garbage",
       "GET",
       "/userinfo",
       {{"Authorization", "Bearer not-a-token"}},
       "",
       401,
       invalid,
       R"({"error":"invalid_token","error_description":"access token invalid"})"},
      {"another key",
       "GET",
       "/userinfo",
       {{"Authorization", "Bearer " + *foreign}},
       "",
       401,
       invalid,
       R"({"error":"invalid_token","error_description":"access token invalid"})"},
      {"an ID token",
       "GET",
       "/userinfo",
       {{"Authorization", "Bearer " + t.id}},
       "",
       401,
       invalid,
       R"({"error":"invalid_token","error_description":"access token invalid"})"},
      {"header and form",
       "GET",
       "/userinfo?access_token=" + t.access,
       {{"Authorization", "Bearer " + t.access}},
       "",
       400,
       "",
       R"({"error":"invalid_request","error_description":"access token sent more than once"})"},
      {"form twice",
       "POST",
       "/userinfo?access_token=" + t.access,
       {},
       "access_token=" + t.access,
       400,
       "",
       R"({"error":"invalid_request","error_description":"access token sent more than once"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // Without this type the body would not be read as a form, and "form twice" would count only
    // the token in the query.
    if (c.method == "POST") headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto a = testing::Serve(H(), c.method, c.target, headers, c.body);
    ExpectJSON(a, c.code, c.json);
    EXPECT_EQ(a.header.Get("WWW-Authenticate"), c.challenge);
    // Holds for refusals too, because the handler calls NoStore before it looks at the request.
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  }
  // Other ways of sending a good token.
  EXPECT_EQ(Get("/userinfo", {{"Authorization", "bearer " + t.access}}).code, 200);
  EXPECT_EQ(Post("/userinfo", "access_token=" + t.access).code, 200);

  // Revoked and expired tokens.
  ASSERT_EQ(Revoke("token=" + t.access).code, 200);
  auto revoked = Userinfo(t.access);
  ExpectJSON(revoked, 401, R"({"error":"invalid_token","error_description":"access token expired or revoked"})");
  EXPECT_EQ(revoked.header.Get("WWW-Authenticate"), invalid);
  // A new login is needed because the first token is already revoked and would be refused whatever
  // the clock says.
  const Tokens fresh = Login();
  ASSERT_EQ(Userinfo(fresh.access).code, 200);
  // Lands exactly on the expiry second, the first moment at which the token no longer counts.
  Advance(3600);
  ExpectJSON(Userinfo(fresh.access), 401,
             R"({"error":"invalid_token","error_description":"access token expired or revoked"})");
}

// --- Introspection ---------------------------------------------------------------

TEST_F(EndpointsTest, IntrospectionOfOwnTokensOnly) {
  // Leaves out offline_access so that the scope member is exactly "openid email". The plus sign is
  // a form-encoded space.
  const Tokens t = Login("openid+email");
  ExpectJSON(Introspect("token=" + t.access), 200,
             R"({"active":true,"scope":"openid email","client_id":"app","token_type":"Bearer","exp":)" +
                 std::to_string(kStart + 3600) + R"(,"iat":)" + std::to_string(kStart) +
                 R"(,"sub":"alice","aud":["app"],"iss":"https://op.example"})");
  // The same client with its secret in the form gets the same answer as with Basic.
  ExpectJSON(Introspect("token=" + t.access + "&client_id=app&client_secret=s3cret", {}), 200,
             R"({"active":true,"scope":"openid email","client_id":"app","token_type":"Bearer","exp":)" +
                 std::to_string(kStart + 3600) + R"(,"iat":)" + std::to_string(kStart) +
                 R"(,"sub":"alice","aud":["app"],"iss":"https://op.example"})");

  const std::string inactive = R"({"active":false})";
  // The client authenticates correctly but does not own the token. It gets the same answer as for
  // garbage, so it does not learn that the token exists.
  ExpectJSON(Introspect("token=" + t.access + "&client_id=other&client_secret=pw", {}), 200, inactive);
  ExpectJSON(Introspect("token=garbage"), 200, inactive);
  // An ID token is signed, not encrypted with the provider's key, so it does not decrypt as an
  // access token.
  ExpectJSON(Introspect("token=" + t.id), 200, inactive);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string json;
    // Expected only where the client tried Basic and failed; a 401 to a client that sent no Basic
    // header carries no challenge.
    std::string challenge;
  };
  const Case cases[] = {
      {"public client",
       "token=" + t.access + "&client_id=spa",
       {},
       401,
       R"({"error":"invalid_client","error_description":"client authentication required"})",
       ""},
      {"no credentials",
       "token=" + t.access,
       {},
       401,
       R"({"error":"invalid_client","error_description":"client authentication required"})",
       ""},
      {"wrong secret",
       "token=" + t.access,
       {{"Authorization", "Basic YXBwOndyb25n"}},
       401,
       R"({"error":"invalid_client","error_description":"invalid client_id / client_secret"})",
       "Basic realm=\"oauth\""},
      {"no token",
       "",
       {{"Authorization", std::string(kAppBasic)}},
       400,
       R"({"error":"invalid_request","error_description":"token missing"})",
       ""},
      {"token twice",
       "token=a&token=b",
       {{"Authorization", std::string(kAppBasic)}},
       400,
       R"({"error":"invalid_request","error_description":"token must not be sent more than once"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Introspect(c.body, c.headers);
    ExpectJSON(a, c.code, c.json);
    EXPECT_EQ(a.header.Get("WWW-Authenticate"), c.challenge);
  }
  // The method is checked before anything else, so a good token and good credentials do not help a
  // GET.
  ExpectJSON(Get("/oauth/introspect?token=" + t.access, {{"Authorization", std::string(kAppBasic)}}), 400,
             R"({"error":"invalid_request","error_description":"introspection requests must use POST"})");

  // Now equals the token's exp, kStart + 3600. The handler treats that second as expired, even if
  // the storage still calls the token active.
  Advance(3600);
  ExpectJSON(Introspect("token=" + t.access), 200, inactive);
}

// --- Revocation ---------------------------------------------------------------

TEST_F(EndpointsTest, RevocationByTokenAndGrant) {
  // An access token.
  const Tokens a = Login();
  EXPECT_EQ(Revoke("token=" + a.access + "&token_type_hint=access_token").code, 200);
  EXPECT_EQ(Userinfo(a.access).code, 401);
  // Refreshing is the only way to see that the grant survived, since the revocation answer looks
  // the same either way.
  EXPECT_EQ(Post("/oauth/token", "grant_type=refresh_token&refresh_token=" + a.refresh,
                 {{"Authorization", std::string(kAppBasic)}})
                .code,
            200)
      << "revoking an access token leaves its refresh token";

  // A refresh token, with a misleading hint: the whole grant goes.
  const Tokens b = Login();
  // The access attempt goes first because of the hint and cannot decrypt the token, so the refresh
  // attempt gets its turn.
  auto revoked = Revoke("token=" + b.refresh + "&token_type_hint=access_token");
  EXPECT_EQ(revoked.code, 200);
  // Success is a bare status: nothing in the body says what was revoked.
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(Userinfo(b.access).code, 401);
  EXPECT_EQ(Post("/oauth/token", "grant_type=refresh_token&refresh_token=" + b.refresh,
                 {{"Authorization", std::string(kAppBasic)}})
                .code,
            400);

  // Unknown and foreign tokens: 200, nothing revoked.
  const Tokens c = Login();
  // Fails both attempts without an error of its own, which leaves `answered` false and gives the
  // plain 200.
  EXPECT_EQ(Revoke("token=unknown").code, 200);
  EXPECT_EQ(Revoke("token=" + c.access + "&client_id=other&client_secret=pw", {}).code, 200);
  EXPECT_EQ(Revoke("token=" + c.refresh + "&client_id=other&client_secret=pw", {}).code, 200);
  // A 200 from the endpoint proves nothing about these tokens, so the check is that the access
  // token still works.
  EXPECT_EQ(Userinfo(c.access).code, 200);
  // A public client revokes with its client_id alone.
  EXPECT_EQ(Revoke("token=" + c.access + "&client_id=spa", {}).code, 200);
  EXPECT_EQ(Userinfo(c.access).code, 200) << "not spa's token";
}

// Unlike the silent 200 for a token that cannot be revoked, a fault in the request itself or in
// its credentials is reported.
TEST_F(EndpointsTest, RevocationRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string json;
  };
  const Case cases[] = {
      {"no credentials",
       "token=t",
       {},
       401,
       R"({"error":"invalid_client","error_description":"client authentication required"})"},
      {"wrong secret",
       "token=t&client_id=app&client_secret=x",
       {},
       401,
       R"({"error":"invalid_client","error_description":"invalid client_id / client_secret"})"},
      {"no token",
       "",
       {{"Authorization", std::string(kAppBasic)}},
       400,
       R"({"error":"invalid_request","error_description":"token missing"})"},
      {"bad form",
       "token=%zz",
       {{"Authorization", std::string(kAppBasic)}},
       400,
       R"({"error":"invalid_request","error_description":"error parsing form"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(Revoke(c.body, c.headers), c.code, c.json);
  }
  // Kept out of the table because the cases there do not look at the challenge header.
  auto basic = Revoke("token=t", {{"Authorization", "Basic YXBwOndyb25n"}});
  EXPECT_EQ(basic.code, 401);
  EXPECT_EQ(basic.header.Get("WWW-Authenticate"), "Basic realm=\"oauth\"");
  // This error is neither "invalid refresh token" nor "not implemented", so the refresh attempt
  // answers it as server_error and the access attempt never runs. The cause stays out of the body.
  storage_->failing.emplace("GetRefreshTokenInfo", errors::New("database is locked"));
  ExpectJSON(Revoke("token=t"), 500, R"({"error":"server_error"})");
}

// --- End session --------------------------------------------------------------

TEST_F(EndpointsTest, EndSessionRedirectsOnlyToRegisteredURIs) {
  const Tokens t = Login();
  Advance(7200);  // an expired hint still names the user
  // Sends no client_id: both the user and the client have to come from the hint.
  auto a = Get("/end_session?id_token_hint=" + t.id +
               "&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fbye&state=s%261");
  EXPECT_EQ(a.code, 302);
  // The state arrives as "s&1" after decoding and must be escaped again, or the "&1" would read as
  // a second parameter.
  EXPECT_EQ(a.header.Get("Location"), "https://app.example/bye?state=s%261");
  // The first value is the user and the second the client, both taken from the hint.
  EXPECT_EQ(storage_->TerminatedSessions(), (std::vector<std::pair<std::string, std::string>>{{"alice", "app"}}));
  EXPECT_EQ(Post("/oauth/token", "grant_type=refresh_token&refresh_token=" + t.refresh,
                 {{"Authorization", std::string(kAppBasic)}})
                .code,
            400)
      << "the session's refresh tokens are gone";
  // No hint, so no user is known, but client_id is enough to look up the registered URIs. This
  // ends a second session entry, with an empty user.
  auto by_client = Get("/end_session?client_id=app&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fbye");
  EXPECT_EQ(by_client.header.Get("Location"), "https://app.example/bye");

  struct Case {
    const char* name;
    std::string query;
    std::string page;
  };
  // A freshly generated key that is not in the provider's key set.
  auto other_key = jose::PrivateKey::GenerateCurve("P-256");
  ASSERT_TRUE(other_key.has_value());
  // The issuer is right, so only the signature can give this token away.
  auto forged = jose::SignCompact(*other_key, jose::Algorithm::kES256, "", R"({"iss":"https://op.example"})");
  const Case cases[] = {
      {"unregistered", "id_token_hint=" + t.id + "&post_logout_redirect_uri=https%3A%2F%2Fevil.example%2F",
       "post_logout_redirect_uri is not registered for this client"},
      {"a redirect URI is not a post-logout one",
       "client_id=app&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fcb",
       "post_logout_redirect_uri is not registered for this client"},
      {"no client", "post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fbye",
       "post_logout_redirect_uri requires client_id or id_token_hint"},
      {"forged hint", "id_token_hint=" + *forged, "id_token_hint invalid"},
      {"garbage hint", "id_token_hint=a.b.c", "id_token_hint invalid"},
      {"hint of another client", "id_token_hint=" + t.id + "&client_id=spa",
       "client_id does not match the id_token_hint"},
      {"unknown client", "client_id=nobody", "unknown client"},
      {"bad form", "state=%zz", "error parsing form"},
  };
  // Each case stops at a different check, and the page text tells which one refused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = Get("/end_session?" + c.query);
    EXPECT_EQ(refused.code, 400);
    EXPECT_EQ(refused.body, c.page + "\n");
    // Refusals are plain text, unlike the HTML page shown after a successful logout.
    EXPECT_EQ(refused.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(refused.header.Has("Location"));
  }
  // The two entries are the successful logouts at the top of this test. A third would mean that a
  // session was ended before the checks were done.
  EXPECT_EQ(storage_->TerminatedSessions().size(), 2u) << "no refusal ended a session";
}

TEST_F(EndpointsTest, EndSessionPages) {
  // With no parameters at all the request still succeeds: there is no client to look up and no
  // redirect to check.
  auto page = Get("/end_session");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("You have been signed out."), std::string::npos);
  auto by_client = Post("/end_session", "client_id=app");
  EXPECT_EQ(by_client.code, 200);
  // Both requests reached the storage, the first with neither user nor client, the second with the
  // client alone.
  EXPECT_EQ(storage_->TerminatedSessions(), (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"", "app"}}));

  // A provider's state is fixed once it is built, so the old one is dropped for the changed
  // config_ to take effect.
  provider_.reset();
  config_.signed_out_page = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("custom");
  });
  EXPECT_EQ(Get("/end_session").body, "custom");

  // The custom page is still configured, yet it must not be shown: it would tell the user that the
  // session ended when it did not.
  storage_->failing.emplace("TerminateSession", errors::New("database is locked"));
  auto failed = Get("/end_session");
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.body, "error terminating session\n");
}

// --- Keys and readiness ---------------------------------------------------------

TEST_F(EndpointsTest, KeySet) {
  auto a = Get("/keys");
  // The expected text is built from the storage's own keys, which ties the answer to what the
  // storage holds.
  ExpectJSON(a, 200, jose::JWKSetJSON(storage_->keys));
  EXPECT_EQ(a.header.Get("Cache-Control"), "public, max-age=300");
  auto parsed = jose::ParseJWKSet(a.body);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0], testing::SigningTestKey().jwk);
  // In a JWK the "d" member holds the private value, so its absence shows that only public parts
  // are published.
  EXPECT_EQ(a.body.find("\"d\""), std::string::npos) << "no private member";

  // The injected text "down" must not reach the caller, which is why the expected body is an empty
  // object.
  storage_->failing.emplace("KeySet", errors::New("down"));
  auto failed = Get("/keys");
  ExpectJSON(failed, 500, "{}");
  // A cacheable failure would leave relying parties without keys after the storage has recovered.
  EXPECT_FALSE(failed.header.Has("Cache-Control"));
}

TEST_F(EndpointsTest, Readiness) {
  ExpectJSON(Get("/ready"), 200, R"({"status":"ok"})");
  // Fails at once, well before the deadline, so this covers the health result and the case below
  // covers the time.
  storage_->health = [](const context::Context&) { return errors::Status(errors::Fail(errors::New("down"))); };
  EXPECT_EQ(Get("/ready").body, "not ready\n");
  // A storage that answers only once the deadline has passed is not ready,
  // whatever it answers.
  storage_->health = [](const context::Context& ctx) {
    // The context must still be live on entry; otherwise the late answer would prove nothing about
    // the deadline.
    EXPECT_FALSE(ctx.Done());
    // Blocks until the one-second deadline passes, so this test takes about that long.
    ctx.Wait();
    return errors::Ok();
  };
  auto late = Get("/ready");
  // The storage returned Ok, so the 500 can only come from the check of the deadline after the
  // call.
  EXPECT_EQ(late.code, 500);
  EXPECT_EQ(late.body, "not ready\n");
}

// --- Hostile input ----------------------------------------------------------------

TEST_F(EndpointsTest, RandomParametersNeverCrashOrIssue) {
  const Tokens t = Login();
  // Counted after the login, so that its own access token is part of the baseline.
  const std::size_t issued = storage_->AccessTokenCount();
  // A fixed seed gives the same sequence of requests on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  const char* paths[] = {"/authorize",   "/authorize/callback",
                         "/oauth/token", "/oauth/introspect",
                         "/userinfo",    "/revoke",
                         "/end_session", "/keys",
                         "/ready"};
  const std::string names[] = {"grant_type", "code",  "redirect_uri",  "refresh_token", "client_id", "client_secret",
                               "token",      "scope", "id_token_hint", "code_verifier", "state",     "id"};
  // Each round builds one body and posts it to all nine paths, 2700 requests in total.
  for (int i = 0; i < 300; ++i) {
    std::string body;
    // Between 0 and 5 parameters. Names are drawn with repetition, so some bodies send the same
    // parameter twice.
    const int count = static_cast<int>(rng() % 6);
    for (int k = 0; k < count; ++k) {
      std::string value;
      const int len = static_cast<int>(rng() % 48);
      // Values hold 0 to 47 bytes of any value, NUL and invalid UTF-8 included.
      for (int b = 0; b < len; ++b) value.push_back(static_cast<char>(rng() % 256));
      // About one value in four is a real ID token, which lets some requests get past the hint
      // check and further into the handlers.
      if (rng() % 4 == 0) value = t.id;
      // Escaping lets the raw bytes reach the handlers; unescaped, many bodies would already fail
      // in form parsing.
      body += (body.empty() ? "" : "&") + names[rng() % std::size(names)] + "=" + http::QueryEscape(value);
    }
    for (const char* path : paths) {
      // About half the requests authenticate as "app", and the rest carry a header that is not
      // valid base64.
      auto a = Post(path, body, {{"Authorization", rng() % 2 ? std::string(kAppBasic) : "Basic %%%"}});
      // Any real HTTP status will do here, because random input may rightly succeed at some paths.
      EXPECT_GE(a.code, 200);
      EXPECT_LT(a.code, 600);
    }
  }
  EXPECT_EQ(storage_->AccessTokenCount(), issued) << "nothing guessed its way to a token";
}

}  // namespace
}  // namespace oidc::op
