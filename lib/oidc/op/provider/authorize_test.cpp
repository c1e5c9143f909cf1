// The full provider's authorisation endpoint and callback: PKCE rules,
// "iss" on every answer to the client, the login header hook, code issuance
// and the application's entries FinishAuthRequest / FailAuthRequest.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/full_fixture.hpp"

namespace oidc::op {
namespace {

using testing::Answer;
using testing::kChallenge;
using testing::kFullIssuer;
using testing::LocationParams;

// Sends authorisation requests and callbacks to a full provider and compares the whole answer:
// status, Location, cookies, body and log records. A request accepted by the endpoint is recorded
// in the fixture's storage_; a test reads its id there, marks it as logged in with Authenticate,
// then calls the callback to obtain a code. Refused requests leave nothing in that storage, which
// the error tests check. The application's entries are called directly through Call, and the last
// test builds its own provider, without the fixture, to compare answers that carry no issuer.
class AuthorizeTest : public testing::FullProviderTest {};

TEST_F(AuthorizeTest, LoginRedirectCarriesTheClientsHeaders) {
  auto a = Get(AuthorizeTarget("app", "&scope=openid"));
  EXPECT_EQ(a.code, 302);
  EXPECT_EQ(a.header.Get("Location"), "https://backend.example/auth?state=s1");
  EXPECT_EQ(a.header.Get("Set-Cookie"), "flow=abc; HttpOnly; SameSite=Lax");

  // With PKCE the challenge reaches the storage as sent.
  auto spa =
      Get(AuthorizeTarget("spa", "&scope=openid&code_challenge_method=S256&code_challenge=" + std::string(kChallenge)));
  // A refused request is answered with 302 as well, so the status alone does not prove that the
  // login started. The Location is printed on failure to show the error, and the recorded request
  // below settles it.
  EXPECT_EQ(spa.code, 302) << spa.header.Get("Location");
  auto parsed = storage_->LastParsed();
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->code_challenge, kChallenge);
  EXPECT_EQ(parsed->code_challenge_method, "S256");
}

// Each case is refused after the client and its redirect URI are accepted, so the error travels to
// the client's callback instead of being shown as a page.
TEST_F(AuthorizeTest, ReturnedErrorsCarryIssuer) {
  struct Case {
    const char* name;
    std::string client;
    std::string extra;
    std::string error;
    std::string description;
  };
  // Ends only some of the descriptions below: the cases about a malformed challenge or method
  // expect the bare sentence, the last three expect this suffix too.
  const std::string contact = " If you have any questions, you may contact the administrator of the application.";
  const std::string challenge = "&code_challenge=" + std::string(kChallenge);
  // The padded challenge keeps 42 characters and adds %3D, which decodes to "=". That makes 43,
  // the length of an unpadded SHA-256 in base64url, so a check of the length alone would accept
  // it.
  const Case cases[] = {
      {"plain method", "spa", "&scope=openid&code_challenge_method=plain" + challenge, "invalid_request",
       "The code_challenge_method must be S256; plain is not supported."},
      {"absent method means plain", "spa", "&scope=openid" + challenge, "invalid_request",
       "The code_challenge_method must be S256; plain is not supported."},
      {"method in other case", "spa", "&scope=openid&code_challenge_method=s256" + challenge, "invalid_request",
       "The code_challenge_method must be S256; plain is not supported."},
      {"method without challenge", "app", "&scope=openid&code_challenge_method=S256", "invalid_request",
       "The code_challenge_method was sent without a code_challenge."},
      {"short challenge", "spa", "&scope=openid&code_challenge_method=S256&code_challenge=abc", "invalid_request",
       "The code_challenge must be the base64url SHA-256 of the code_verifier."},
      {"padded challenge", "spa",
       "&scope=openid&code_challenge_method=S256&code_challenge=" + std::string(kChallenge).substr(0, 42) + "%3D",
       "invalid_request", "The code_challenge must be the base64url SHA-256 of the code_verifier."},
      {"public client without PKCE", "spa", "&scope=openid", "invalid_request",
       "This client must use PKCE: send a code_challenge with code_challenge_method S256." + contact},
      {"unknown response mode", "app", "&scope=openid&response_mode=query.jwt", "invalid_request",
       "The response mode is not supported." + contact},
      {"no scope (as without the mode)", "app", "", "invalid_request",
       "The scope of your request is missing. Please ensure some scopes are requested." + contact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Get(AuthorizeTarget(c.client, c.extra));
    ASSERT_EQ(a.code, 302);
    const std::string location = a.header.Get("Location");
    const std::string base = c.client == "spa" ? "https://spa.example/cb?" : "https://app.example/cb?";
    EXPECT_TRUE(location.starts_with(base)) << location;
    // The parameters are added in key order and the Location is compared as a whole, so an extra
    // parameter, another order or different escaping fails the case.
    http::Values want;
    want.Add("error", c.error);
    want.Add("error_description", c.description);
    want.Add("iss", std::string(kFullIssuer));
    want.Add("state", "st");
    EXPECT_EQ(location, base + want.Encode());
    EXPECT_FALSE(a.header.Has("Set-Cookie")) << "no login starts";
  }
  // Nothing resets the storage inside the loop, so this one check after it covers each case above.
  EXPECT_FALSE(storage_->LastParsed().has_value()) << "nothing was recorded";
}

// Checks where the error is put: an id_token request and an explicit response_mode=fragment both
// expect it behind "#" and not "?".
TEST_F(AuthorizeTest, OtherResponseTypesAndFragments) {
  testing::FakeClient implicit;
  implicit.id = "imp";
  implicit.auth_method = "client_secret_basic";
  // The client itself lists id_token, so the refusal below cannot be put down to its registration.
  implicit.response_types = {"code", "id_token"};
  storage_->AddClient(implicit, "x");
  auto a =
      Get("/authorize?client_id=imp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=id_token"
          "&scope=openid&state=s");
  EXPECT_EQ(a.header.Get("Location"),
            "https://app.example/cb#error=unsupported_response_type&error_description=The+response+type+is+not+"
            "supported.+If+you+have+any+questions%2C+you+may+contact+the+administrator+of+the+application."
            "&iss=https%3A%2F%2Fop.example&state=s")
      << "an id_token answer goes in the fragment, with iss";
  // This request has no scope, which is what makes it fail. The mode it asked for must still be
  // honoured for the error.
  auto fragment = Get(AuthorizeTarget("app", "&response_mode=fragment"));
  const std::string location = fragment.header.Get("Location");
  EXPECT_TRUE(location.starts_with("https://app.example/cb#error=invalid_request&")) << location;
  EXPECT_EQ(LocationParams(location).Get("iss"), kFullIssuer);
}

// With an unknown client there is no registered redirect URI to compare the sent one with, so the
// error must be a plain page and the browser must not be sent on.
TEST_F(AuthorizeTest, ShownErrorsStayPages) {
  auto unknown = Get("/authorize?client_id=nobody&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid");
  EXPECT_EQ(unknown.code, 400);
  EXPECT_EQ(unknown.body, "unable to retrieve client by id\n");
  EXPECT_FALSE(unknown.header.Has("Location"));
}

// Each round visits the callback twice with the same id: before the login it yields
// interaction_required, after it a code. The first visit must therefore leave the stored request
// usable.
TEST_F(AuthorizeTest, CallbackIssuesSingleFreshCodes) {
  std::set<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Get(AuthorizeTarget("app", "&scope=openid")).code, 302);
    const std::string id = storage_->LastRequestID();
    auto pending = Get("/authorize/callback?id=" + id);
    http::Values want;
    want.Add("error", "interaction_required");
    want.Add("error_description",
             "Unfortunately, the user may be not logged in and/or additional interaction is required.");
    want.Add("iss", std::string(kFullIssuer));
    want.Add("state", "st");
    EXPECT_EQ(pending.header.Get("Location"), "https://app.example/cb?" + want.Encode());

    storage_->Authenticate(id, "alice", Now());
    auto done = Get("/authorize/callback?id=" + id);
    ASSERT_EQ(done.code, 302);
    const std::string location = done.header.Get("Location");
    const http::Values params = LocationParams(location);
    const std::string code = params.Get("code");
    // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, so 43 characters without
    // padding.
    EXPECT_EQ(code.size(), 43u) << "32 random bytes in base64url";
    EXPECT_EQ(location, "https://app.example/cb?code=" + code + "&iss=https%3A%2F%2Fop.example&state=st");
    codes.insert(code);
  }
  // A set drops duplicates, so a code issued twice would leave fewer than three entries.
  EXPECT_EQ(codes.size(), 3u);
}

// The storage's own error text must reach the log as "parent", while the browser gets only the
// fixed sentence.
TEST_F(AuthorizeTest, CallbackHidesTheStoragesText) {
  auto a = Get("/authorize/callback?id=req-404");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.body, "unable to retrieve auth request\n");
  auto records = log_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().attrs.find(R"("parent":"not found")"), std::string::npos) << records.back().attrs;
}

// Drives Provider's own entries the way the application's callback route
// would, with a request that never passed through the provider's handler.
Answer Call(const std::function<void(http::ResponseWriter&, http::Request&)>& f) {
  http::Request r;
  r.method = "GET";
  r.request_uri = "/callback?state=upstream";
  if (auto url = http::ParseRequestURI(r.request_uri, false)) r.url = *url;
  http::testing::ResponseRecorder w;
  f(w, r);
  return Answer{w.Code(), w.SentHeader(), w.Body()};
}

TEST_F(AuthorizeTest, FinishAndFailForTheApplication) {
  ASSERT_EQ(Get(AuthorizeTarget("app", "&scope=openid&response_mode=fragment")).code, 302);
  const std::string id = storage_->LastRequestID();
  storage_->Authenticate(id, "alice", Now());
  // Call's request carries state=upstream, yet the answer must end with state=st: the parameters
  // come from the stored request named by the id, not from the URL being served.
  auto finished = Call([&](http::ResponseWriter& w, http::Request& r) { P().FinishAuthRequest(w, r, id); });
  EXPECT_EQ(finished.code, 302);
  const std::string location = finished.header.Get("Location");
  EXPECT_TRUE(location.starts_with("https://app.example/cb#code=")) << location;
  EXPECT_TRUE(location.ends_with("&iss=https%3A%2F%2Fop.example&state=st")) << location;

  auto unknown = Call([&](http::ResponseWriter& w, http::Request& r) { P().FinishAuthRequest(w, r, "req-404"); });
  EXPECT_EQ(unknown.code, 400);

  // This request is built by hand and not stored, as FailAuthRequest takes the request itself and
  // not an id.
  testing::FakeAuthRequest request;
  request.redirect_uri = "https://app.example/cb?keep=1";
  request.state = "s&1";
  auto failed = Call([&](http::ResponseWriter& w, http::Request& r) {
    P().FailAuthRequest(w, r, request, NewOAuthError(kServerError, "the backend failed"));
  });
  EXPECT_EQ(failed.code, 302);
  // The redirect URI's own keep=1 is merged into the query in key order, between iss and state,
  // and the "&" in the state is escaped to %26 so that it cannot split the value.
  EXPECT_EQ(failed.header.Get("Location"),
            "https://app.example/cb?error=server_error&error_description=the+backend+failed"
            "&iss=https%3A%2F%2Fop.example&keep=1&state=s%261");
  auto records = log_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "auth request");
  // A server_error is the provider's side failing, so the record is expected at error level.
  EXPECT_EQ(records.back().level, structlog::kLevelError);
}

// The same two entries on a provider from NewOpenIDProvider: code and error answers must reach the
// client without "iss".
TEST(AuthorizeModeOff, FinishAndFailWithoutIssuer) {
  auto storage = std::make_shared<testing::FakeStorage>();
  testing::FakeAuthRequest stored;
  // Stands for a completed login; no Authenticate call is made in this test.
  stored.done = true;
  // Answers any id with a new copy of stored, so what the provider does to its copy does not show
  // in stored. The capture is by reference, so stored must outlive the calls.
  storage->auth_request_by_id = [&](std::string_view) -> errors::Result<std::shared_ptr<AuthRequest>> {
    return std::make_shared<testing::FakeAuthRequest>(stored);
  };
  storage->save_auth_code = [](std::string_view, std::string_view) { return errors::Ok(); };
  Config config;
  // 32 bytes is the key length AES-256 takes.
  config.crypto_key = std::string(32, 'k');
  auto provider = NewOpenIDProvider(config, storage, "https://op.example", Options{});
  ASSERT_TRUE(provider.has_value());
  auto finished =
      Call([&](http::ResponseWriter& w, http::Request& r) { (*provider)->FinishAuthRequest(w, r, stored.id); });
  EXPECT_EQ(finished.code, 302);
  const std::string location = finished.header.Get("Location");
  EXPECT_TRUE(location.starts_with("https://app.example/cb?code=")) << location;
  EXPECT_TRUE(location.ends_with("&state=xyz")) << location;
  EXPECT_EQ(location.find("iss="), std::string::npos);

  auto failed = Call([&](http::ResponseWriter& w, http::Request& r) {
    (*provider)->FailAuthRequest(w, r, stored, NewOAuthError("access_denied"));
  });
  // The error was made without a description, so error_description must be left out and not sent
  // empty.
  EXPECT_EQ(failed.header.Get("Location"), "https://app.example/cb?error=access_denied&state=xyz");
}

}  // namespace
}  // namespace oidc::op
