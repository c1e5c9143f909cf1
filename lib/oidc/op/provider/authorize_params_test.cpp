// The authorisation endpoint's parameters beyond the basic flow: the
// response modes (query, fragment, form_post) for codes and errors, request
// objects refused, the claims parameter checked and honoured in the ID
// token, and hints that never fail a request; with the full provider on, and
// the answers without it.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/testing.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/full_fixture.hpp"

namespace oidc::op {
namespace {

using testing::Answer;
using testing::kAppBasic;
using testing::kFullIssuer;

// A separate copy of the sentence in authorize.cpp, so a change of wording there fails these
// tests.
const std::string kContact = " If you have any questions, you may contact the administrator of the application.";

// Undoes http::HTMLEscape.
std::string HTMLUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    // Covers the five entities that the state in FormPostEscapesEverythingFromTheRequest needs.
    for (const auto& [entity, c] :
         {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}}) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(c);
        // The loop's own ++i adds the last step: for "&lt;" i moves by 3 here and by 1 there.
        // Output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        i += std::string_view(entity).size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i]);
  }
  return out;
}

// The text between `before` and the next `after` at or past `from`.
std::string Between(std::string_view text, std::string_view before, std::string_view after, std::size_t& from) {
  // `from` is read and then moved, so repeated calls walk through the text. In `x="1"`, looking
  // between `x="` and `"` from 0, begin is 3 and end is 4: the result is "1" and `from` becomes 4.
  const std::size_t start = text.find(before, from);
  if (start == std::string_view::npos) {
    // npos tells the caller that `before` was not found, which an empty result alone would not, as
    // the text between may be empty.
    from = std::string_view::npos;
    return "";
  }
  const std::size_t begin = start + before.size();
  const std::size_t end = text.find(after, begin);
  // Points at the closing text, not past it. If that is missing, `from` becomes npos and the rest
  // of the text is returned.
  from = end;
  return std::string(text.substr(begin, end - begin));
}

// How an answer reached the client, and what it carried.
struct ClientAnswer {
  std::string mode;    // "query", "fragment", "form_post" or "" (none of them)
  std::string target;  // the redirect URI it went to
  http::Values params;
};

// Reads an answer to the client's redirect URI in any response mode,
// checking what each mode must look like.
ClientAnswer Received(const Answer& a) {
  // Returned with an empty mode when the answer is neither a redirect with parameters nor an HTML
  // page, so a comparison of modes fails in the calling test.
  ClientAnswer out;
  if (a.code == 302) {
    const std::string location = a.header.Get("Location");
    const std::size_t at = location.find_first_of("?#");
    if (at == std::string::npos) return out;
    out.mode = location[at] == '?' ? "query" : "fragment";
    out.target = location.substr(0, at);
    out.params = http::ParseQuery(location.substr(at + 1));
    // A second '#' would mean that query parameters were followed by a fragment, or that a value
    // was left unescaped.
    EXPECT_EQ(location.find('#', at + 1), std::string::npos) << location;
    return out;
  }
  if (a.code != 200 || a.header.Get("Content-Type") != "text/html; charset=utf-8") return out;
  out.mode = "form_post";
  EXPECT_FALSE(a.header.Has("Location"));
  // The page carries the code in its fields, so no cache may keep it.
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.header.Get("Pragma"), "no-cache");
  // The one script runs by its nonce, which the page carries as given.
  const std::string csp = a.header.Get("Content-Security-Policy");
  std::size_t from = 0;
  const std::string nonce = Between(csp, "script-src 'nonce-", "'", from);
  EXPECT_EQ(nonce.size(), 22u) << csp;
  EXPECT_TRUE(csp.starts_with("default-src 'none'; ")) << csp;
  // Starts over, because the search moves from the policy header to the body.
  from = 0;
  EXPECT_EQ(Between(a.body, "<script nonce=\"", "\"", from), nonce) << a.body;
  EXPECT_NE(a.body.find(">document.forms[0].submit();</script>"), std::string::npos) << a.body;
  // Back to the start once more; from the form's opening tag onwards `from` then runs through the
  // hidden fields in page order.
  from = 0;
  out.target = HTMLUnescape(Between(a.body, "<form method=\"post\" action=\"", "\"", from));
  while (true) {
    const std::string name = Between(a.body, "<input type=\"hidden\" name=\"", "\"", from);
    // Tested between name and value: the failed search for another field sets npos, and adding
    // before this test would record an empty parameter.
    if (from == std::string::npos) break;
    const std::string value = Between(a.body, " value=\"", "\"", from);
    out.params.Add(HTMLUnescape(name), HTMLUnescape(value));
  }
  return out;
}

// Reads the claims of the ID token in a token answer. The signature is not checked here, so these
// tests speak for the content alone.
boost::json::object IDTokenPayload(const std::string& token_answer) {
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(token_answer, ec);
  if (ec || !answer.is_object() || !answer.as_object().contains("id_token")) {
    ADD_FAILURE() << "no ID token: " << token_answer;
    return {};
  }
  const std::string token(answer.as_object().at("id_token").as_string());
  const std::size_t a = token.find('.');
  const std::size_t b = token.find('.', a + 1);
  // The payload lies between the two dots: in "h.p.s" a is 1 and b is 3, so substr(2, 1) gives
  // "p".
  auto payload = Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return {};
  const boost::json::value v = boost::json::parse(*payload, ec);
  return ec || !v.is_object() ? boost::json::object{} : v.as_object();
}

// Adds to the full provider's fixture the two steps that the tests repeat: completing a login and
// exchanging the code.
class AuthorizeParamsTest : public testing::FullProviderTest {
 protected:
  // The answer of a started login, finished at the callback.
  Answer Finish(std::string_view extra) {
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns an Answer.
    const Answer start = Get(AuthorizeTarget("app", extra));
    EXPECT_EQ(start.code, 302);
    EXPECT_TRUE(start.header.Get("Location").starts_with("https://backend.example/")) << start.header.Get("Location");
    // Read straight after the request that created it; another /authorize call in between would
    // change which request is the last.
    const std::string id = storage_->LastRequestID();
    // Stands in for the login page: it marks the stored request as finished, without which the
    // callback would answer interaction_required.
    storage_->Authenticate(id, "alice", Now());
    return Get("/authorize/callback?id=" + id);
  }
  std::string TokenAnswer(const std::string& code) {
    // Repeats the redirect URI of the authorisation request, which the code grant requires to be
    // the same (RFC 6749 §4.1.3).
    const Answer a = Post("/oauth/token",
                          "grant_type=authorization_code&code=" + http::QueryEscape(code) +
                              "&redirect_uri=" + http::QueryEscape("https://app.example/cb"),
                          {{"Authorization", std::string(kAppBasic)}});
    EXPECT_EQ(a.code, 200) << a.body;
    return a.body;
  }
};

// Sent and answered modes are kept apart because they differ when none is sent.
struct ModeCase {
  const char* name;
  std::string parameter;  // the response_mode sent; empty: none
  std::string answered;   // the mode the answer comes in
};
// Shared by the tests for codes, for errors and for requests signed in at creation, so a new mode
// needs one row here.
const ModeCase kModes[] = {
    {"default", "", "query"},
    {"query", "query", "query"},
    {"fragment", "fragment", "fragment"},
    {"form_post", "form_post", "form_post"},
};

TEST_F(AuthorizeParamsTest, CodesComeInTheRequestedMode) {
  for (const auto& c : kModes) {
    SCOPED_TRACE(c.name);
    // The default case leaves the parameter out altogether instead of sending it empty.
    const std::string mode = c.parameter.empty() ? "" : "&response_mode=" + c.parameter;
    const ClientAnswer got = Received(Finish("&scope=openid" + mode));
    EXPECT_EQ(got.mode, c.answered);
    EXPECT_EQ(got.target, "https://app.example/cb");
    // The length of 32 random bytes in unpadded base64url, as IssueCode makes them.
    EXPECT_EQ(got.params.Get("code").size(), 43u);
    EXPECT_EQ(got.params.Get("state"), "st");
    EXPECT_EQ(got.params.Get("iss"), kFullIssuer);
    EXPECT_FALSE(got.params.Has("error"));
  }
}

TEST_F(AuthorizeParamsTest, ErrorsComeInTheRequestedMode) {
  for (const auto& c : kModes) {
    SCOPED_TRACE(c.name);
    const std::string mode = c.parameter.empty() ? "" : "&response_mode=" + c.parameter;
    // Without a scope: refused at /authorize.
    const ClientAnswer at_authorize = Received(Get(AuthorizeTarget("app", mode)));
    EXPECT_EQ(at_authorize.mode, c.answered);
    EXPECT_EQ(at_authorize.target, "https://app.example/cb");
    EXPECT_EQ(at_authorize.params.Get("error"), "invalid_request");
    EXPECT_EQ(at_authorize.params.Get("error_description"),
              "The scope of your request is missing. Please ensure some scopes are requested." + kContact);
    EXPECT_EQ(at_authorize.params.Get("state"), "st");
    EXPECT_EQ(at_authorize.params.Get("iss"), kFullIssuer);

    // Not finished: refused at the callback, in the stored mode.
    ASSERT_EQ(Get(AuthorizeTarget("app", "&scope=openid" + mode)).code, 302);
    // This URL carries nothing but the id, so mode and state can come only from the stored
    // request.
    const ClientAnswer at_callback = Received(Get("/authorize/callback?id=" + storage_->LastRequestID()));
    EXPECT_EQ(at_callback.mode, c.answered);
    EXPECT_EQ(at_callback.params.Get("error"), "interaction_required");
    EXPECT_EQ(at_callback.params.Get("state"), "st");
  }
}

TEST_F(AuthorizeParamsTest, ApplicationEntriesAnswerInTheStoredMode) {
  // As the application's own callback drives them for a request stored
  // with form_post.
  testing::FakeAuthRequest request;
  request.response_mode = "form_post";
  // Contains "&" so that a missing escape would split the value; it must come out as s%261.
  request.state = "s&1";
  // Calls an entry of the provider directly with a recorder. The request has a state of its own,
  // "upstream", which must not get into the answer in place of the stored one.
  const auto call = [](const std::function<void(http::ResponseWriter&, http::Request&)>& f) {
    http::Request r;
    r.method = "GET";
    r.request_uri = "/callback?state=upstream";
    if (auto url = http::ParseRequestURI(r.request_uri, false)) r.url = *url;
    http::testing::ResponseRecorder w;
    f(w, r);
    return Answer{w.Code(), w.SentHeader(), w.Body()};
  };
  const ClientAnswer failed = Received(call([&](http::ResponseWriter& w, http::Request& r) {
    P().FailAuthRequest(w, r, request, NewOAuthError("access_denied", "no"));
  }));
  EXPECT_EQ(failed.mode, "form_post");
  // The names come out in sorted order, so this does not show the order in which they were added.
  EXPECT_EQ(failed.params.Encode(),
            "error=access_denied&error_description=no&iss=https%3A%2F%2Fop.example&state=s%261");
  const ClientAnswer coded = Received(
      call([&](http::ResponseWriter& w, http::Request& r) { P().RedirectWithCode(w, r, request, "the-code"); }));
  EXPECT_EQ(coded.mode, "form_post");
  // RedirectWithCode adds state before iss, yet iss is first in the encoded text.
  EXPECT_EQ(coded.params.Encode(), "code=the-code&iss=https%3A%2F%2Fop.example&state=s%261");

  // The same request object with another mode: the mode is read from the request at each call.
  request.response_mode = "fragment";
  const ClientAnswer fragment = Received(
      call([&](http::ResponseWriter& w, http::Request& r) { P().RedirectWithCode(w, r, request, "the-code"); }));
  EXPECT_EQ(fragment.mode, "fragment");
}

TEST_F(AuthorizeParamsTest, FormPostEscapesEverythingFromTheRequest) {
  // Holds each character that HTML needs escaped, including both kinds of quote, which could end
  // the value attribute.
  const std::string state = R"(<"&'>)";
  // Written out in full because AuthorizeTarget sends the fixed state "st".
  ASSERT_EQ(Get("/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code"
                "&scope=openid&response_mode=form_post&connector_id=b1&state=" +
                http::QueryEscape(state))
                .code,
            302);
  storage_->Authenticate(storage_->LastRequestID(), "alice", Now());
  const Answer a = Get("/authorize/callback?id=" + storage_->LastRequestID());
  ASSERT_EQ(a.code, 200) << a.body;
  // Three views of the same value: the raw text is nowhere on the page, the escaped text is in a
  // value attribute, and unescaping restores what was sent.
  EXPECT_EQ(a.body.find(state), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"(value="&lt;&#34;&amp;&#39;&gt;")"), std::string::npos) << a.body;
  EXPECT_EQ(Received(a).params.Get("state"), state);
  // Each answer draws its own nonce.
  const Answer again = Get(AuthorizeTarget("app", "&response_mode=form_post"));
  // The second page reports an error, since no scope was sent, and goes through the same form. The
  // two policies must differ because each includes its page's nonce.
  EXPECT_NE(again.header.Get("Content-Security-Policy"), a.header.Get("Content-Security-Policy"));
}

TEST_F(AuthorizeParamsTest, UnknownModesAreRefusedInTheQuery) {
  // Modes match exactly: another case or a trailing space makes "form_post" unknown.
  for (const std::string mode : {"query.jwt", "jwt", "FORM_POST", "form_post ", "web_message"}) {
    SCOPED_TRACE(mode);
    // Refused before anything else is looked at (no scope here either).
    const Answer a = Get(AuthorizeTarget("app", "&response_mode=" + http::QueryEscape(mode)));
    const ClientAnswer got = Received(a);
    // The requested mode cannot be used to report that it is unknown, so the answer falls back to
    // the query.
    EXPECT_EQ(got.mode, "query");
    EXPECT_EQ(got.params.Get("error"), "invalid_request");
    EXPECT_EQ(got.params.Get("error_description"), "The response mode is not supported." + kContact);
    EXPECT_EQ(got.params.Get("state"), "st");
  }
  // No parsed request reached the storage, so the refusals came before CreateAuthRequest.
  EXPECT_FALSE(storage_->LastParsed().has_value());
}

TEST_F(AuthorizeParamsTest, RequestObjectsAreRefusedWithState) {
  struct Case {
    const char* name;
    std::string extra;
    std::string error;
    std::string mode;
  };
  // The rows with no scope fix the order: if the scope check ran first, they would answer
  // invalid_request.
  const Case cases[] = {
      {"request", "&scope=openid&request=eyJhbGciOiJub25lIn0.e30.", "request_not_supported", "query"},
      {"request_uri", "&scope=openid&request_uri=https%3A%2F%2Fapp.example%2Freq", "request_uri_not_supported",
       "query"},
      {"both: request first", "&request=x&request_uri=y", "request_not_supported", "query"},
      {"before the scope check", "&request_uri=https%3A%2F%2Fapp.example%2Freq", "request_uri_not_supported", "query"},
      {"in the requested mode", "&response_mode=form_post&request=x", "request_not_supported", "form_post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientAnswer got = Received(Get(AuthorizeTarget("app", c.extra)));
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.params.Get("error"), c.error);
    EXPECT_EQ(got.params.Get("error_description"), "Request objects are not supported.");
    EXPECT_EQ(got.params.Get("state"), "st");
    EXPECT_EQ(got.params.Get("iss"), kFullIssuer);
  }
  EXPECT_FALSE(storage_->LastParsed().has_value());

  // Before the client and its redirect URI are known good, nothing is
  // redirected.
  const Answer unregistered =
      Get("/authorize?client_id=app&redirect_uri=https%3A%2F%2Fevil.example%2Fcb&response_type=code&scope=openid"
          "&request_uri=x&connector_id=b1");
  // CheckRedirectURI refuses the address before request_uri is looked at, so the user sees a 400
  // and the browser is sent nowhere.
  EXPECT_EQ(unregistered.code, 400);
  EXPECT_FALSE(unregistered.header.Has("Location"));
}

TEST_F(AuthorizeParamsTest, ClaimsParameterIsChecked) {
  // Uses both forms a claim may take: an object with options, and null for a plain voluntary
  // request.
  const std::string good = R"({"id_token":{"email":{"essential":true}},"userinfo":{"name":null}})";
  const Answer accepted = Get(AuthorizeTarget("app", "&scope=openid&claims=" + http::QueryEscape(good)));
  EXPECT_EQ(accepted.code, 302);
  EXPECT_TRUE(accepted.header.Get("Location").starts_with("https://backend.example/"));
  ASSERT_TRUE(storage_->LastParsed().has_value());
  // The storage gets the very text, not a form written anew from the parsed value.
  EXPECT_EQ(storage_->LastParsed()->claims, good) << "kept as sent";

  struct Case {
    std::string claims;
    std::string why;
  };
  // `why` is the text of the parser's error, which CheckRequestForm puts between its own prefix
  // and a full stop. The rows go from broken JSON to a wrong type deep inside.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"null", "must be a JSON object"},
      {R"({"id_token":[]})", "id_token must be a JSON object"},
      {R"({"userinfo":{"email":{"essential":1}}})", R"(essential of "email" must be a boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    const ClientAnswer got =
        Received(Get(AuthorizeTarget("app", "&scope=openid&claims=" + http::QueryEscape(c.claims))));
    EXPECT_EQ(got.mode, "query");
    EXPECT_EQ(got.params.Get("error"), "invalid_request");
    EXPECT_EQ(got.params.Get("error_description"), "The claims parameter is malformed: " + c.why + ".");
    EXPECT_EQ(got.params.Get("state"), "st");
  }
}

TEST_F(AuthorizeParamsTest, RequestedClaimsGoIntoTheIDToken) {
  struct Case {
    const char* name;
    std::string scope;
    std::string claims;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // In the first row name is requested for userinfo alone, so it must stay out of the ID token,
  // and asking for email does not bring email_verified along. "backend" is expected in every row,
  // whatever the scope.
  const Case cases[] = {
      {"essential email without the scope",
       "openid",
       R"({"id_token":{"email":{"essential":true},"given_name":null},"userinfo":{"name":null}})",
       {"email", "backend"},
       {"email_verified", "name", "given_name", "preferred_username"}},
      {"voluntary name on top of the email scope",
       "openid email",
       R"({"id_token":{"name":null}})",
       {"email", "email_verified", "name", "backend"},
       {"preferred_username"}},
      {"claims no scope releases, or that the user lacks",
       "openid",
       R"({"id_token":{"phone_number":null,"x":null}})",
       {"backend"},
       {"phone_number", "x", "email"}},
      {"no claims parameter", "openid profile", "", {"name", "preferred_username", "backend"}, {"email"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string extra = "&scope=" + http::QueryEscape(c.scope);
    if (!c.claims.empty()) extra += "&claims=" + http::QueryEscape(c.claims);
    const std::string code = Received(Finish(extra)).params.Get("code");
    // Stops here on a failed login, since a token request with an empty code would only add
    // misleading failures.
    ASSERT_FALSE(code.empty());
    const boost::json::object payload = IDTokenPayload(TokenAnswer(code));
    // Presence is all that is compared; the claims' values are not looked at here.
    for (const std::string& name : c.present) EXPECT_TRUE(payload.contains(name)) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(payload.contains(name)) << name;
  }
}

// A storage that finds the user signed in already (a session of its own)
// gets the code issued at /authorize, in the requested mode, without the
// login page; its session ID becomes the ID token's sid.
TEST_F(AuthorizeParamsTest, ARequestSignedInAtCreationGetsItsCodeAtOnce) {
  // Set once and in force for each request below. The loop calls neither Authenticate nor the
  // callback, so a code can come only from /authorize.
  storage_->signed_in_at_creation =
      testing::MemoryStorage::SignedIn{.subject = "alice", .auth_time = Now(), .session_id = "session-1"};
  for (const auto& c : kModes) {
    SCOPED_TRACE(c.name);
    const std::string mode = c.parameter.empty() ? "" : "&response_mode=" + c.parameter;
    const ClientAnswer got = Received(Get(AuthorizeTarget("app", "&scope=openid" + mode)));
    EXPECT_EQ(got.mode, c.answered);
    const std::string code = got.params.Get("code");
    ASSERT_FALSE(code.empty());
    const boost::json::object payload = IDTokenPayload(TokenAnswer(code));
    ASSERT_TRUE(payload.contains("sid"));
    // The session ID has travelled from the storage through the code exchange into the token.
    EXPECT_EQ(payload.at("sid").as_string(), "session-1");
    EXPECT_EQ(payload.at("auth_time").as_int64(), Now().UnixSeconds());
  }
}

TEST_F(AuthorizeParamsTest, IDTokensWithoutASessionHaveNoSid) {
  const std::string code = Received(Finish("&scope=openid")).params.Get("code");
  ASSERT_FALSE(code.empty());
  // The claim must be left out altogether; an empty sid would fail this too.
  EXPECT_FALSE(IDTokenPayload(TokenAnswer(code)).contains("sid"));
}

TEST_F(AuthorizeParamsTest, HintsAndUnknownParametersNeverFail) {
  // Includes an unknown display value, a parameter sent twice, known parameters sent empty, and
  // request_uri_method, whose name begins like the refused request_uri.
  for (const std::string extra :
       {"&login_hint=alice%40example.org", "&ui_locales=de-CH+fr", "&claims_locales=de", "&display=popup",
        "&display=no-such-display", "&acr_values=urn%3Amace%3Aloa%3A2+0", "&foo=bar&foo=baz",
        "&request_uri_method=post", "&ui_locales=&display=&login_hint="}) {
    SCOPED_TRACE(extra);
    const Answer a = Get(AuthorizeTarget("app", "&scope=openid" + extra));
    EXPECT_EQ(a.code, 302);
    // Being sent to the login page shows that the request was accepted; an error would have gone
    // to app.example instead.
    EXPECT_TRUE(a.header.Get("Location").starts_with("https://backend.example/")) << a.header.Get("Location");
  }
  ASSERT_TRUE(storage_->LastParsed().has_value());
}

// Without the full provider the answers stay the redirect-only provider's:
// form_post and unknown modes answer in the query, request_uri and claims
// are unknown parameters.
TEST(AuthorizeParamsModeOff, AnswersAsWithoutTheParameters) {
  auto storage = std::make_shared<testing::FakeStorage>();
  testing::FakeClient client;
  constexpr std::string_view kRequestID = "6f1c2b4e-0000-4000-8000-000000000001";
  // Accepts two IDs because ServeAuthorize looks up a client twice: by the client_id sent, then by
  // the client ID of the stored request.
  storage->get_client = [&](std::string_view id) -> errors::Result<std::unique_ptr<Client>> {
    if (id == "app" || id == kRequestID) return std::make_unique<testing::FakeClient>(client);
    return errors::Fail(errors::New("not found"));
  };
  // Returns the same default request whatever was asked, so each accepted case below ends at the
  // same login URL.
  storage->create_auth_request = [](const context::Context&,
                                    const ParsedAuthRequest&) -> errors::Result<std::shared_ptr<AuthRequest>> {
    return std::make_shared<testing::FakeAuthRequest>();
  };
  // issue_tokens is not set: the test relies on its default being off.
  Config config;
  config.crypto_key = std::string(32, 'k');
  auto provider = NewProvider(config, storage, "https://op.example", Options{});
  ASSERT_TRUE(provider.has_value());
  const std::string base =
      "/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&state=xyz"
      "&connector_id=b1";
  // Unlike the full provider's errors, this one has no iss parameter.
  const std::string no_scope =
      "https://app.example/cb?error=invalid_request&error_description=The+scope+of+your+request+is+missing.+Please+"
      "ensure+some+scopes+are+requested.+If+you+have+any+questions%2C+you+may+contact+the+administrator+of+the+"
      "application.&state=xyz";
  struct Case {
    std::string extra;
    int code;
    std::string location;
  };
  // Fragment is honoured even here, while form_post and query.jwt fall back to the query. The
  // claims value %7B is a lone "{", which the full provider would refuse. The request parameter is
  // still refused, without an error_description because that error has an empty one.
  const Case cases[] = {
      {"&response_mode=form_post", 302, no_scope},
      {"&response_mode=query.jwt", 302, no_scope},
      {"&scope=openid&response_mode=form_post", 302, "https://backend.example/auth?state=s1"},
      {"&scope=openid&request_uri=https%3A%2F%2Fapp.example%2Freq", 302, "https://backend.example/auth?state=s1"},
      {"&scope=openid&claims=%7B", 302, "https://backend.example/auth?state=s1"},
      {"&scope=openid&request=x", 302, "https://app.example/cb?error=request_not_supported&state=xyz"},
      {"&response_mode=fragment", 302,
       "https://app.example/cb#error=invalid_request&error_description=The+scope+of+your+request+is+missing.+Please+"
       "ensure+some+scopes+are+requested.+If+you+have+any+questions%2C+you+may+contact+the+administrator+of+the+"
       "application.&state=xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const Answer a = testing::Serve(**provider, "GET", base + c.extra);
    EXPECT_EQ(a.code, c.code) << a.body;
    EXPECT_EQ(a.header.Get("Location"), c.location);
    // The form_post page carries this header, so its absence confirms that no such page was
    // written.
    EXPECT_FALSE(a.header.Has("Content-Security-Policy"));
  }
}

}  // namespace
}  // namespace oidc::op
