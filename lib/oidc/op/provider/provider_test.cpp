#include "oidc/op/provider/provider.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/url.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/test_fakes.hpp"

namespace oidc::op {
namespace {

using testing::Answer;
using testing::CapturingHandler;
using testing::FakeAuthRequest;
using testing::FakeClient;
using testing::FakeStorage;
using testing::PostForm;
using testing::Serve;

constexpr std::string_view kIssuer = "http://localhost:5000";
constexpr std::string_view kRequestID = "6f1c2b4e-0000-4000-8000-000000000001";
constexpr std::string_view kMissingConfig =
    "The requested redirect_uri is missing in the client configuration. If you have any questions, you may contact "
    "the administrator of the application.";

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = std::string(kSymmetricKeySize, 'k');
    storage_ = std::make_shared<FakeStorage>();
    // "app" is a registered client; the request ID finds it again with the
    // request attached; everything else is unknown.
    storage_->get_client = [this](std::string_view id) -> errors::Result<std::unique_ptr<Client>> {
      if (id == "app" || id == kRequestID) return std::make_unique<FakeClient>(client_);
      return errors::Fail(errors::New("not found"));
    };
    storage_->create_auth_request = [this](const context::Context&,
                                           const ParsedAuthRequest&) -> errors::Result<std::shared_ptr<AuthRequest>> {
      return std::make_shared<FakeAuthRequest>(stored_);
    };
  }

  http::Handler& Provider(Options options = {}) {
    if (!handler_) {
      Config config;
      config.crypto_key = key_;
      options.allow_insecure = true;
      options.logger = structlog::Logger(log_);
      auto built = NewProvider(config, storage_, std::string(kIssuer), std::move(options));
      EXPECT_TRUE(built.has_value()) << built.error().Text();
      handler_ = *built;
    }
    return *handler_;
  }

  Answer Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Serve(Provider(), "GET", std::move(target), std::move(headers));
  }

  std::vector<testing::CapturedRecord> Records() { return log_->Records(); }

  std::string key_;
  FakeClient client_;
  FakeAuthRequest stored_;
  std::shared_ptr<FakeStorage> storage_;
  std::shared_ptr<CapturingHandler> log_ = std::make_shared<CapturingHandler>();
  http::HandlerPtr handler_;
};

void ExpectPlain(const Answer& a, int code, std::string_view text) {
  EXPECT_EQ(a.code, code);
  EXPECT_EQ(a.body, std::string(text) + "\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
}

void ExpectJSON(const Answer& a, int code, std::string_view json) {
  EXPECT_EQ(a.code, code);
  EXPECT_EQ(a.body, std::string(json) + "\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
}

// --- Assembly -------------------------------------------------------------

TEST(NewProviderTest, RefusesBadSettings) {
  auto storage = std::make_shared<FakeStorage>();
  Options insecure_ok;
  insecure_ok.allow_insecure = true;
  Config config;
  config.crypto_key = std::string(32, 'k');
  auto ftp = NewProvider(config, storage, "ftp://op.example", insecure_ok);
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Text(), "scheme for issuer must be `https`");
  auto query = NewProvider(config, storage, "http://op.example?a=b", insecure_ok);
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().Text(), "no fragments or query allowed for issuer");
  auto insecure = NewProvider(config, storage, "http://op.example", Options{});
  ASSERT_FALSE(insecure.has_value());
  EXPECT_EQ(insecure.error().Text(), "scheme for issuer must be `https`");

  config.crypto_key = "short";
  auto short_key = NewProvider(config, storage, "https://op.example", Options{});
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().Text(), "symmetric key must be 32 bytes, got 5");
}

TEST_F(ProviderTest, InterceptorsRunInOrderWithIssuerForEveryPath) {
  std::vector<std::string> seen;
  auto recorder = [&seen](std::string name) {
    return [&seen, name](http::HandlerPtr next) -> http::HandlerPtr {
      return http::MakeHandler([&seen, name, next](http::ResponseWriter& w, http::Request& r) {
        seen.push_back(name + " " + IssuerFromContext(r.Context()));
        next->ServeHTTP(w, r);
      });
    };
  };
  Options options;
  options.interceptors = {recorder("first"), recorder("second")};
  Provider(std::move(options));

  ExpectPlain(Get("/nothing-here"), 404, "404 page not found");
  EXPECT_EQ(seen, (std::vector<std::string>{"first http://localhost:5000", "second http://localhost:5000"}));

  seen.clear();
  auto preflight = Serve(Provider(), "OPTIONS", "/authorize",
                         {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.code, 204);
  EXPECT_TRUE(seen.empty()) << "a preflight stops at the CORS handling";

  auto non_standard = Serve(Provider(), "BREW", "/healthz");
  EXPECT_EQ(non_standard.code, 405);
  EXPECT_EQ(seen.size(), 2u) << "the interceptors run before the method check";
}

TEST_F(ProviderTest, MethodsAndUnknownPaths) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    ExpectJSON(Serve(Provider(), method, "/healthz"), 200, R"({"status":"ok"})");
  }
  EXPECT_EQ(Serve(Provider(), "BREW", "/healthz").code, 405);
  EXPECT_EQ(Serve(Provider(), "get", "/healthz").code, 405) << "methods are case-sensitive";
  EXPECT_EQ(Serve(Provider(), "BREW", "/unknown").code, 405);
  for (const char* path : {"/callback", "/healthz/", "/authorize/", "/.well-known", "/", "/static/x"}) {
    SCOPED_TRACE(path);
    ExpectPlain(Get(path), 404, "404 page not found");
  }
}

TEST_F(ProviderTest, CORSOnActualRequests) {
  auto with_origin = Get("/healthz", {{"Origin", "https://app.example"}});
  EXPECT_EQ(with_origin.header.Get("Vary"), "Origin");
  EXPECT_EQ(with_origin.header.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(with_origin.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(with_origin.header.Get("Access-Control-Expose-Headers"), "Location, Content-Length");

  auto put = Serve(Provider(), "PUT", "/healthz", {{"Origin", "https://app.example"}});
  EXPECT_EQ(put.code, 200) << "a method outside the list is still served";
  EXPECT_EQ(put.header.Get("Vary"), "Origin");
  EXPECT_FALSE(put.header.Has("Access-Control-Allow-Origin"));

  auto no_origin = Get("/nothing");
  EXPECT_EQ(no_origin.header.Get("Vary"), "Origin");
  EXPECT_FALSE(no_origin.header.Has("Access-Control-Allow-Origin"));
}

// --- Fixed routes -------------------------------------------------------------

TEST_F(ProviderTest, HealthReadyKeysDiscovery) {
  ExpectJSON(Get("/healthz"), 200, R"({"status":"ok"})");
  ExpectPlain(Get("/ready"), 500, "not ready");
  ExpectJSON(Get("/keys"), 500, "{}");
  auto discovery = Get("/.well-known/openid-configuration");
  EXPECT_EQ(discovery.code, 200);
  EXPECT_EQ(discovery.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(discovery.body.starts_with(R"({"issuer":"http://localhost:5000","authorization_endpoint":)"
                                         R"("http://localhost:5000/authorize",)"));
  EXPECT_TRUE(discovery.body.ends_with("\"request_uri_parameter_supported\":false}\n"));

  storage_->health = [] { return errors::Ok(); };
  storage_->key_set = [] {
    return std::vector<JSONWebKey>{{"k1", "RSA", "RS256", "sig", {{"e", "AQAB"}, {"n", "xyz"}}}};
  };
  ExpectJSON(Get("/ready"), 200, R"({"status":"ok"})");
  ExpectJSON(Get("/keys"), 200,
             R"({"keys":[{"use":"sig","kty":"RSA","kid":"k1","alg":"RS256","e":"AQAB","n":"xyz"}]})");
}

// --- Authorisation flow -------------------------------------------------------

constexpr std::string_view kGood =
    "/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&scope=openid&state=xyz"
    "&connector_id=b1";

std::string Returned(std::string_view base, std::string_view error, std::string_view description,
                     std::string_view state = "xyz") {
  http::Values v;
  v.Add("error", std::string(error));
  if (!description.empty()) v.Add("error_description", std::string(description));
  if (!state.empty()) v.Add("state", std::string(state));
  return std::string(base) + "?" + v.Encode();
}

TEST_F(ProviderTest, AuthorizeHappyPath) {
  auto a = Get(std::string(kGood));
  EXPECT_EQ(a.code, 302);
  EXPECT_EQ(a.header.Get("Location"), "https://backend.example/auth?state=s1");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "<a href=\"https://backend.example/auth?state=s1\">Found</a>.\n\n");
  EXPECT_EQ(storage_->calls, (std::vector<std::string>{"GetClientByClientID app", "CreateAuthRequest ",
                                                       "GetClientByClientID " + std::string(kRequestID)}));
  ASSERT_EQ(storage_->created.size(), 1u);
  const ParsedAuthRequest& p = storage_->created[0];
  EXPECT_EQ(p.client_id, "app");
  EXPECT_EQ(p.scope, std::vector<std::string>{"openid"});
  EXPECT_EQ(p.state, "xyz");
  EXPECT_FALSE(p.max_age.has_value());
  EXPECT_TRUE(Records().empty());

  auto post = PostForm(Provider(), "/authorize?client_id=ignored&state=q",
                       "client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code"
                       "&scope=openid+profile&connector_id=b1&prompt=login&max_age=60");
  EXPECT_EQ(post.code, 302);
  EXPECT_TRUE(post.body.empty()) << "only GET answers carry the HTML body";
  ASSERT_EQ(storage_->created.size(), 2u);
  EXPECT_EQ(storage_->created[1].client_id, "app") << "body values come before query values";
  EXPECT_EQ(storage_->created[1].state, "q");
  EXPECT_EQ(storage_->created[1].scope, (std::vector<std::string>{"openid", "profile"}));
  EXPECT_EQ(storage_->created[1].max_age, 0u) << "prompt=login sets the maximum age to zero";
}

struct ShownCase {
  const char* name;
  std::string target;
  std::string body;
  int storage_calls;
};

TEST_F(ProviderTest, AuthorizeShownErrors) {
  client_.redirect_uris = {"https://app.example/cb", "myapp://cb", "http://localhost/cb"};
  const std::string custom =
      "This client's redirect_uri is using a custom schema and is not allowed. If you have any questions, you may "
      "contact the administrator of the application.";
  const ShownCase cases[] = {
      {"no client_id", "/authorize?redirect_uri=https%3A%2F%2Fapp.example%2Fcb", "auth request is missing client_id",
       0},
      {"empty client_id", "/authorize?client_id=&redirect_uri=x", "auth request is missing client_id", 0},
      {"no redirect_uri", "/authorize?client_id=app", "auth request is missing redirect_uri", 0},
      {"unknown client", "/authorize?client_id=nobody&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid",
       "unable to retrieve client by id", 1},
      {"unregistered https", "/authorize?client_id=app&redirect_uri=https%3A%2F%2Fevil.example%2Fcb",
       std::string(kMissingConfig), 1},
      {"unregistered http", "/authorize?client_id=app&redirect_uri=http%3A%2F%2Fevil.example%2Fcb",
       std::string(kMissingConfig), 1},
      {"prefix of registered", "/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fc",
       std::string(kMissingConfig), 1},
      {"custom scheme", "/authorize?client_id=app&redirect_uri=myapp%3A%2F%2Fcb", custom, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage_->calls.clear();
    ExpectPlain(Get(c.target), 400, c.body);
    EXPECT_EQ(storage_->calls.size(), static_cast<std::size_t>(c.storage_calls));
  }
  EXPECT_TRUE(storage_->created.empty());
}

TEST_F(ProviderTest, AuthorizeDecodingErrors) {
  ExpectPlain(
      Get("/authorize?client_id=app&max_age=soon"), 400,
      R"(ErrorType=invalid_request Description=cannot parse auth request Parent=max_age: invalid value "soon")");
  ExpectPlain(Get("/authorize?client_id=%zz"), 400,
              R"(ErrorType=invalid_request Description=cannot parse auth request Parent=invalid URL escape "%zz")");
  ExpectPlain(PostForm(Provider(), "/authorize", "a=1;b=2"), 400,
              "ErrorType=invalid_request Description=cannot parse auth request Parent=invalid semicolon separator "
              "in query");
  ExpectPlain(PostForm(Provider(), "/authorize", std::string((10 << 20) + 1, 'a')), 400,
              "ErrorType=invalid_request Description=cannot parse auth request Parent=http: request body too large");
  EXPECT_TRUE(storage_->calls.empty());
}

struct ReturnedCase {
  const char* name;
  std::string query;  // appended to the good request
  std::string location;
};

TEST_F(ProviderTest, AuthorizeReturnedErrors) {
  const std::string base = "https://app.example/cb";
  const std::string contact = " If you have any questions, you may contact the administrator of the application.";
  const std::string prefix = "/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=xyz";
  const ReturnedCase cases[] = {
      {"prompt none and more", "&scope=openid&response_type=code&prompt=none+login",
       Returned(base, "invalid_request", "The prompt parameter `none` must only be used as a single value")},
      {"no scope", "&response_type=code",
       Returned(base, "invalid_request",
                "The scope of your request is missing. Please ensure some scopes are requested." + contact)},
      {"empty scope", "&scope=&response_type=code",
       Returned(base, "invalid_request",
                "The scope of your request is missing. Please ensure some scopes are requested." + contact)},
      {"no response type", "&scope=openid",
       Returned(base, "invalid_request", "The response type is missing in your request." + contact)},
      {"response type not allowed", "&scope=openid&response_type=token",
       Returned(base, "unauthorized_client",
                "The requested response type is missing in the client configuration." + contact)},
      {"id_token_hint", "&scope=openid&response_type=code&id_token_hint=eyJhbGciOiJSUzI1NiJ9.e30.c2ln",
       Returned(base, "login_required", "The id_token_hint is invalid." + contact)},
      {"request object", "&scope=openid&response_type=code&request=eyJ", Returned(base, "request_not_supported", "")},
      {"fragment mode", "&scope=openid&response_mode=fragment",
       base + "#error=invalid_request&error_description=The+response+type+is+missing+in+your+request." +
           "+If+you+have+any+questions%2C+you+may+contact+the+administrator+of+the+application.&state=xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Get(prefix + c.query);
    EXPECT_EQ(a.code, 302);
    EXPECT_EQ(a.header.Get("Location"), c.location);
    EXPECT_TRUE(a.body.starts_with("<a href=\"")) << a.body;
  }
  EXPECT_TRUE(storage_->created.empty());
}

TEST_F(ProviderTest, AuthorizeRedirectURIForms) {
  client_.redirect_uris = {"https://app.example/cb?b=2&a=1", "http://localhost:8080/cb"};
  client_.response_types = {"code", "id_token"};
  auto sorted = Get("/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fb%3D2%26a%3D1");
  EXPECT_EQ(sorted.header.Get("Location"),
            "https://app.example/cb?a=1&b=2&error=invalid_request&error_description=The+scope+of+your+request+is+"
            "missing.+Please+ensure+some+scopes+are+requested.+If+you+have+any+questions%2C+you+may+contact+the+"
            "administrator+of+the+application.")
      << "no state: no state parameter";

  auto implicit =
      Get("/authorize?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcb&response_type="
          "id_token&state=s&prompt=none+x");
  EXPECT_EQ(implicit.header.Get("Location"),
            "http://localhost:8080/cb#error=invalid_request&error_description=The+prompt+parameter+%60none%60+must+"
            "only+be+used+as+a+single+value&state=s")
      << "id_token answers use the fragment; http is fine in development mode";
  auto implicit_query =
      Get("/authorize?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcb&response_type="
          "id_token+token&response_mode=query&state=s&prompt=none+x");
  EXPECT_TRUE(implicit_query.header.Get("Location").starts_with("http://localhost:8080/cb?error=invalid_request&"));

  client_.dev_mode = false;
  handler_.reset();
  ExpectPlain(Get("/authorize?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcb"), 400,
              "This client's redirect_uri is http and is not allowed. If you have any questions, you may contact the "
              "administrator of the application.");
}

TEST_F(ProviderTest, AuthorizeStorageFailures) {
  storage_->create_auth_request = [](const context::Context&,
                                     const ParsedAuthRequest&) -> errors::Result<std::shared_ptr<AuthRequest>> {
    return errors::Fail(errors::New("failed to get backend: backend not found"));
  };
  auto save = Get(std::string(kGood));
  EXPECT_EQ(save.code, 302);
  EXPECT_EQ(save.header.Get("Location"),
            Returned("https://app.example/cb", "server_error", "unable to save auth request"));

  // The third lookup's failure goes back to the stored request's redirect
  // URI and state.
  handler_.reset();
  SetUp();
  stored_.redirect_uri = "https://app.example/stored?keep=1";
  stored_.state = "st";
  storage_->get_client = [this](std::string_view id) -> errors::Result<std::unique_ptr<Client>> {
    if (id == "app") return std::make_unique<FakeClient>(client_);
    return errors::Fail(errors::New("no initialized backend for ID x"));
  };
  auto third = Get(std::string(kGood));
  EXPECT_EQ(third.header.Get("Location"),
            "https://app.example/stored?error=server_error&error_description=unable+to+"
            "retrieve+client+by+id&keep=1&state=st");
}

TEST_F(ProviderTest, AuthorizeAbortsWithoutAnswerBuiltFromTheRequest) {
  storage_->create_auth_request = [](const context::Context&,
                                     const ParsedAuthRequest&) -> errors::Result<std::shared_ptr<AuthRequest>> {
    return errors::Fail(AbortRequest(errors::New("random source failed")));
  };
  auto a = Get(std::string(kGood));
  ExpectPlain(a, 500, "Internal Server Error");
  EXPECT_EQ(a.header.Get("Connection"), "close");
  EXPECT_FALSE(a.header.Has("Location"));

  handler_.reset();
  SetUp();
  client_.login_url = errors::Fail(AbortRequest(errors::New("random source failed")));
  EXPECT_EQ(Get(std::string(kGood)).code, 500);
}

TEST_F(ProviderTest, AuthorizeUnbuildableRedirect) {
  client_.redirect_uris = {"https://app.example/cb%zz"};
  auto a = Get("/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%25zz&state=xyz");
  ExpectPlain(a, 400, R"(parse "https://app.example/cb%zz": invalid URL escape "%zz")");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, structlog::kLevelError);
  EXPECT_EQ(records[0].message, "auth response URL");
}

TEST_F(ProviderTest, AuthorizeLogEntries) {
  (void)Get("/authorize?client_id=nobody&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=openid+email&state=s");
  (void)Get("/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s&response_type=code");
  (void)Get("/authorize?max_age=x");
  storage_->get_client = [this](std::string_view id) -> errors::Result<std::unique_ptr<Client>> {
    if (id == "app") return std::make_unique<FakeClient>(client_);
    return errors::Fail(errors::New("gone"));
  };
  (void)Get(std::string(kGood));

  auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, structlog::kLevelError);
  EXPECT_EQ(records[0].message, "auth request: not redirecting");
  EXPECT_EQ(records[0].attrs,
            R"({"oidc_error":{"parent":"not found","description":"unable to retrieve client by id",)"
            R"("type":"server_error","redirect_disabled":true},"auth_request":{"scopes":["openid","email"],)"
            R"("response_type":"","client_id":"nobody","redirect_uri":"https://app.example/cb"}})");
  EXPECT_EQ(records[1].level, structlog::kLevelWarn);
  EXPECT_EQ(records[1].message, "auth request");
  EXPECT_EQ(records[1].attrs,
            R"({"oidc_error":{"description":"The scope of your request is missing. Please ensure some scopes are )"
            R"(requested. If you have any questions, you may contact the administrator of the application.",)"
            R"("type":"invalid_request","state":"s"},"auth_request":{"scopes":[],"response_type":"code",)"
            R"("client_id":"app","redirect_uri":"https://app.example/cb"}})");
  EXPECT_EQ(records[2].level, structlog::kLevelWarn);
  EXPECT_EQ(records[2].message, "auth request");
  EXPECT_EQ(records[2].attrs, R"({"oidc_error":{"parent":"max_age: invalid value "x"",)"
                              R"("description":"cannot parse auth request","type":"invalid_request"}})");
  EXPECT_EQ(records[3].message, "auth request");
  EXPECT_EQ(records[3].attrs, R"({"oidc_error":{"parent":"gone","description":"unable to retrieve client by id",)"
                              R"("type":"server_error","state":"xyz"}})")
      << "built from the stored request: no auth_request attribute";
}

TEST_F(ProviderTest, AuthorizeCallback) {
  ExpectPlain(Get("/authorize/callback"), 400, "auth request callback is missing id");
  ExpectPlain(Get("/authorize/callback?id=abc"), 400, "AuthRequestByID is not implemented");

  storage_->auth_request_by_id = [this](std::string_view) -> errors::Result<std::shared_ptr<AuthRequest>> {
    return std::make_shared<FakeAuthRequest>(stored_);
  };
  auto pending = Get("/authorize/callback?id=abc");
  EXPECT_EQ(pending.header.Get("Location"),
            Returned("https://app.example/cb", "interaction_required",
                     "Unfortunately, the user may be not logged in and/or additional interaction is required."));
  stored_.done = true;
  auto unsaved = Get("/authorize/callback?id=abc");
  EXPECT_EQ(unsaved.header.Get("Location"),
            Returned("https://app.example/cb", "server_error", "unable to save auth code"));
  storage_->save_auth_code = [](std::string_view, std::string_view) { return errors::Ok(); };
  auto done = Get("/authorize/callback?id=abc");
  EXPECT_EQ(done.code, 302);
  EXPECT_TRUE(done.header.Get("Location").starts_with("https://app.example/cb?code=")) << done.header.Get("Location");
  EXPECT_TRUE(done.header.Get("Location").ends_with("&state=xyz"));
}

// --- Token endpoint -----------------------------------------------------------

struct TokenCase {
  const char* name;
  std::string body;
  int code;
  std::string json;
};

TEST_F(ProviderTest, TokenEndpoint) {
  const TokenCase cases[] = {
      {"no grant", "", 400, R"({"error":"invalid_request","error_description":"grant_type missing"})"},
      {"no code", "grant_type=authorization_code&client_id=app", 400,
       R"({"error":"invalid_request","error_description":"code missing"})"},
      {"unknown client", "grant_type=authorization_code&code=c&client_id=nobody", 401, R"({"error":"invalid_client"})"},
      {"no client", "grant_type=authorization_code&code=c", 401, R"({"error":"invalid_client"})"},
      {"found client", "grant_type=authorization_code&code=c&client_id=app", 400,
       R"({"error":"invalid_grant","error_description":"invalid code"})"},
      {"refresh", "grant_type=refresh_token&refresh_token=r", 400,
       R"({"error":"unsupported_grant_type","error_description":"refresh_token not supported"})"},
      {"client credentials", "grant_type=client_credentials", 400,
       R"({"error":"unsupported_grant_type","error_description":"client_credentials not supported"})"},
      {"device code", "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code", 400,
       R"({"error":"unsupported_grant_type","error_description":"urn:ietf:params:oauth:grant-type:device_code not supported"})"},
      {"token exchange", "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange", 400,
       R"({"error":"unsupported_grant_type","error_description":"urn:ietf:params:oauth:grant-type:token-exchange not supported"})"},
      {"html in grant", "grant_type=%3Cb%3E", 400,
       R"({"error":"unsupported_grant_type","error_description":"\u003cb\u003e not supported"})"},
      {"jwt bearer without assertion", "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer", 400,
       R"({"error":"invalid_request","error_description":"assertion missing"})"},
      {"jwt bearer garbage", "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b.c", 400,
       R"({"error":"invalid_grant","error_description":"assertion invalid"})"},
      {"bad form", "grant_type=%zz", 400, R"({"error":"invalid_request","error_description":"error parsing form"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(PostForm(Provider(), "/oauth/token", c.body), c.code, c.json);
  }
  // Basic credentials go through AuthorizeClientIDSecret for a client that
  // must authenticate.
  client_.auth_method = "client_secret_basic";
  storage_->calls.clear();
  ExpectJSON(PostForm(Provider(), "/oauth/token", "grant_type=authorization_code&code=c",
                      {{"Authorization", "Basic YXBwOnNlY3JldA=="}}),
             401, R"({"error":"invalid_client","error_description":"invalid client_id / client_secret"})");
  EXPECT_EQ(storage_->calls, (std::vector<std::string>{"GetClientByClientID app", "AuthorizeClientIDSecret app"}));
}

TEST_F(ProviderTest, TokenErrorsAreLogged) {
  (void)PostForm(Provider(), "/oauth/token", "");
  (void)PostForm(Provider(), "/oauth/token", "grant_type=authorization_code&code=c&client_id=nobody");
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "request error");
  EXPECT_EQ(records[0].level, structlog::kLevelWarn);
  EXPECT_EQ(records[0].attrs, R"({"oidc_error":{"description":"grant_type missing","type":"invalid_request"}})");
  EXPECT_EQ(records[1].attrs, R"({"oidc_error":{"parent":"not found","type":"invalid_client"}})");
}

// --- Token-bearing endpoints --------------------------------------------------

TEST_F(ProviderTest, Userinfo) {
  auto token = EncryptAccessToken("t1", "alice", key_);
  ASSERT_TRUE(token.has_value());
  ExpectPlain(Get("/userinfo"), 401, "access token invalid");
  ExpectPlain(Get("/userinfo", {{"Authorization", "Bearer "}}), 401, "access token invalid");
  ExpectPlain(Get("/userinfo", {{"Authorization", "Bearer not-a-token"}}), 401, "access token invalid");
  ExpectJSON(Get("/userinfo", {{"Authorization", "Bearer " + *token}}), 403, "{}");
  ExpectJSON(PostForm(Provider(), "/userinfo", "access_token=" + *token), 403, "{}");
  ExpectJSON(Get("/userinfo?access_token=" + *token), 403, "{}");
  ExpectPlain(PostForm(Provider(), "/userinfo", "access_token=%zz"), 401, "access token missing");
  storage_->calls.clear();
  ExpectPlain(Get("/userinfo", {{"Authorization", "Bearer eyJhbGciOiJSUzI1NiJ9.e30.c2ln"}}), 401,
              "access token invalid");
  EXPECT_EQ(storage_->calls, std::vector<std::string>{"KeySet"}) << "a token that does not decrypt is tried as a JWT";

  std::string tampered = *token;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  ExpectPlain(Get("/userinfo", {{"Authorization", "Bearer " + tampered}}), 401, "access token invalid");
  auto foreign = EncryptAccessToken("t1", "alice", std::string(32, 'x'));
  ExpectPlain(Get("/userinfo", {{"Authorization", "Bearer " + *foreign}}), 401, "access token invalid");

  storage_->set_userinfo_from_token = [](auto, auto, auto, auto) { return errors::Ok(); };
  storage_->calls.clear();
  ExpectJSON(Get("/userinfo", {{"Authorization", "Bearer " + *token}}), 200,
             R"({"sub":"alice","email":"a@example.org"})");
  EXPECT_EQ(storage_->calls, std::vector<std::string>{"SetUserinfoFromToken t1 alice"});
}

TEST_F(ProviderTest, Introspection) {
  auto none = PostForm(Provider(), "/oauth/introspect", "token=x&client_id=app");
  ExpectPlain(none, 401, "ErrorType=invalid_client Description=client authentication required");
  auto basic = PostForm(Provider(), "/oauth/introspect", "token=x", {{"Authorization", "Basic YXBwOnNlY3JldA=="}});
  ExpectPlain(basic, 401, "ErrorType=invalid_client Description=invalid client_id / client_secret");
  auto assertion = PostForm(Provider(), "/oauth/introspect",
                            "token=x&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-"
                            "bearer&client_assertion=a.b.c");
  ExpectPlain(assertion, 401, "ErrorType=invalid_client Description=invalid client assertion");
}

struct JSONCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int code;
  std::string json;  // "" for an empty body
};

TEST_F(ProviderTest, Revocation) {
  const JSONCase cases[] = {
      {"client_id alone, access token", "token=t&client_id=app&token_type_hint=access_token", {}, 200, ""},
      {"client_id alone, no token", "client_id=app&token_type_hint=access_token", {}, 200, ""},
      {"no hint", "token=t&client_id=app", {}, 500, R"({"error":"server_error"})"},
      {"refresh hint", "token=t&client_id=app&token_type_hint=refresh_token", {}, 500, R"({"error":"server_error"})"},
      {"no client_id",
       "token=t&token_type_hint=access_token",
       {},
       401,
       R"({"error":"invalid_client","error_description":"invalid authorization"})"},
      {"unknown client",
       "token=t&client_id=nobody&token_type_hint=access_token",
       {},
       401,
       R"({"error":"invalid_client"})"},
      {"basic",
       "token=t&token_type_hint=access_token",
       {{"Authorization", "Basic YXBwOnNlY3JldA=="}},
       401,
       R"({"error":"invalid_client","error_description":"invalid client_id / client_secret"})"},
      {"form secret",
       "token=t&client_id=app&client_secret=s&token_type_hint=access_token",
       {},
       401,
       R"({"error":"invalid_client","error_description":"invalid client_id / client_secret"})"},
      {"bad form", "token=%zz", {}, 400, R"({"error":"invalid_request","error_description":"error parsing form"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = PostForm(Provider(), "/revoke", c.body, c.headers);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.json.empty() ? "" : c.json + "\n");
  }
  // An opaque token is revoked by its ID and subject.
  auto token = EncryptAccessToken("t9", "bob", key_);
  storage_->calls.clear();
  EXPECT_EQ(PostForm(Provider(), "/revoke", "token=" + *token + "&client_id=app&token_type_hint=access_token").code,
            200);
  EXPECT_EQ(storage_->calls.back(), "RevokeToken t9 bob app");
  // A token the storage does not know as a refresh token is tried as an
  // access token.
  storage_->refresh_token_info = [](auto, auto) -> errors::Result<RefreshTokenInfo> {
    return errors::Fail(errors::Wrap("lookup", ErrInvalidRefreshToken));
  };
  EXPECT_EQ(PostForm(Provider(), "/revoke", "token=t&client_id=app").code, 200);
}

TEST_F(ProviderTest, EndSession) {
  client_.post_logout_redirect_uris = {};
  const JSONCase cases[] = {
      {"hint",
       "id_token_hint=a.b.c",
       {},
       400,
       R"({"error":"invalid_request","error_description":"id_token_hint invalid"})"},
      {"unknown client", "client_id=nobody", {}, 400, R"({"error":"server_error"})"},
      {"post logout uri",
       "client_id=app&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fbye",
       {},
       400,
       R"({"error":"invalid_request","error_description":"post_logout_redirect_uri invalid"})"},
      {"plain", "", {}, 400, R"({"error":"server_error","error_description":"error terminating session"})"},
      {"client",
       "client_id=app",
       {},
       400,
       R"({"error":"server_error","error_description":"error terminating session"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(PostForm(Provider(), "/end_session", c.body, c.headers), c.code, c.json);
  }
  auto bad = PostForm(Provider(), "/end_session", "x=%zz");
  ExpectPlain(bad, 500, R"(ErrorType=invalid_request Description=error parsing form Parent=invalid URL escape "%zz")");
}

TEST_F(ProviderTest, DeviceAuthorization) {
  const JSONCase cases[] = {
      {"basic", "", {{"Authorization", "Basic YXBwOnNlY3JldA=="}}, 400, R"({"error":"unauthorized_client"})"},
      {"no client", "", {}, 401, R"({"error":"invalid_client"})"},
      {"found",
       "client_id=app",
       {},
       400,
       R"({"error":"unauthorized_client","error_description":"client missing grant type authorization_code"})"},
      {"not found", "client_id=nobody", {}, 400, R"({"error":"server_error","error_description":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(PostForm(Provider(), "/device_authorization", c.body, c.headers), c.code, c.json);
  }
}

// --- Hostile input ------------------------------------------------------------

TEST_F(ProviderTest, HugeAndRandomParametersNeverCrash) {
  const std::string huge(1 << 20, 'x');
  auto a = Get(std::string(kGood) + "&nonce=" + huge + "&state=" + huge);
  EXPECT_EQ(a.code, 302);

  std::mt19937 rng(7);
  const char* paths[] = {"/authorize", "/authorize/callback", "/oauth/token",         "/oauth/introspect", "/userinfo",
                         "/revoke",    "/end_session",        "/device_authorization"};
  for (int i = 0; i < 400; ++i) {
    std::string query;
    const int len = static_cast<int>(rng() % 64);
    for (int k = 0; k < len; ++k) query.push_back(static_cast<char>(rng() % 256));
    const std::string escaped = "client_id=app&" + query;
    for (const char* path : paths) {
      auto get = Serve(Provider(), "GET", std::string(path) + "?" + http::QueryEscape(query) + "&" + escaped);
      EXPECT_GE(get.code, 200);
      EXPECT_LT(get.code, 600);
      auto post = PostForm(Provider(), path, escaped);
      EXPECT_GE(post.code, 200);
      EXPECT_LT(post.code, 600);
    }
  }
}

}  // namespace
}  // namespace oidc::op
