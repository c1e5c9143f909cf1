/*
 * Lets provider tests run requests in memory and look at what the provider asked of its storage,
 * what it logged and what it answered. A test sets hooks on FakeStorage, which can hand out
 * FakeClient and FakeAuthRequest objects whose public fields shape the scenario. Serve, or
 * PostForm on top of it, then passes one request to a handler and returns the result as an Answer.
 * Meanwhile FakeStorage notes many of its calls and CapturingHandler keeps log records as rendered
 * text. Both guard what they collect with a mutex, while the hooks themselves have no lock and
 * must be in place before serving starts.
 */
#pragma once

// Fakes for provider tests: a Storage whose operations answer
// NotImplemented unless a test sets a behaviour, plain Client and
// AuthRequest records, a capturing structlog handler, and a helper that
// drives a handler with an in-memory request.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"
#include "oidc/op/storage.hpp"
#include "structlog/structlog.hpp"

namespace oidc::op::testing {

// The getters return copies of the fields or fixed values, so a test changes the fields it cares
// about before handing the client over. As it stands this is a web client using the authorization
// code flow without client authentication.
struct FakeClient final : Client {
  std::string id = "app";
  std::vector<std::string> redirect_uris = {"https://app.example/cb"};
  std::vector<std::string> response_types = {"code"};
  std::vector<std::string> grant_types = {"authorization_code"};
  std::vector<std::string> post_logout_redirect_uris;
  std::string auth_method = "none";
  bool dev_mode = true;
  ::oidc::op::ApplicationType app_type = ApplicationType::kWeb;
  // Held as a Result so that a test can assign an error and make LoginURL fail. The same value is
  // returned whatever request ID is passed.
  errors::Result<std::string> login_url = std::string("https://backend.example/auth?state=s1");

  ::oidc::op::AccessTokenType AccessTokenType() const override { return AccessTokenType::kJWT; }
  ::oidc::op::ApplicationType ApplicationType() const override { return app_type; }
  std::string AuthMethod() const override { return auth_method; }
  std::chrono::nanoseconds ClockSkew() const override { return {}; }
  bool DevMode() const override { return dev_mode; }
  std::string GetID() const override { return id; }
  std::vector<std::string> GrantTypes() const override { return grant_types; }
  std::chrono::nanoseconds IDTokenLifetime() const override { return std::chrono::hours(1); }
  bool IDTokenUserinfoClaimsAssertion() const override { return true; }
  // Accepts any scope, so a test cannot use this fake to see a scope refused by the client.
  bool IsScopeAllowed(std::string_view) const override { return true; }
  errors::Result<std::string> LoginURL(std::string_view) const override { return login_url; }
  // Empty unless a test fills it; the argument of LoginResponseHeaders does not affect the result.
  std::vector<std::pair<std::string, std::string>> login_headers;
  std::vector<std::pair<std::string, std::string>> LoginResponseHeaders(std::string_view) const override {
    return login_headers;
  }
  std::vector<std::string> PostLogoutRedirectURIs() const override { return post_logout_redirect_uris; }
  std::vector<std::string> RedirectURIs() const override { return redirect_uris; }
  std::vector<std::string> ResponseTypes() const override { return response_types; }
  // Returns an identity filter: the scopes come back unchanged, as they do from the ID token
  // filter below.
  ScopeFilter RestrictAdditionalAccessTokenScopes() const override {
    return [](std::vector<std::string> s) { return s; };
  }
  ScopeFilter RestrictAdditionalIdTokenScopes() const override {
    return [](std::vector<std::string> s) { return s; };
  }
};

// Like FakeClient, a record with public fields behind the getters. The defaults describe a code
// request whose login is not finished yet.
struct FakeAuthRequest final : AuthRequest {
  std::string id = "6f1c2b4e-0000-4000-8000-000000000001";
  std::string client_id;  // empty: the request's own ID, as at /authorize
  std::string redirect_uri = "https://app.example/cb";
  std::string state = "xyz";
  std::string response_type = "code";
  std::string response_mode = "query";
  std::string subject = "00000000-0000-0000-0000-000000000000";
  std::vector<std::string> scopes = {"openid"};
  std::string nonce;
  // Present but default-constructed, which is not the same as absent; a test that needs a request
  // without a challenge must reset it to nullopt.
  std::optional<CodeChallenge> code_challenge = CodeChallenge{};
  timestamp::Time auth_time;
  std::string acr;
  std::vector<std::string> amr;
  std::string claims;  // the claims parameter
  std::string session_id;
  // A test sets this to true to stand for a completed login.
  bool done = false;

  bool Done() const override { return done; }
  std::string GetACR() const override { return acr; }
  std::vector<std::string> GetAMR() const override { return amr; }
  // Goes through GetClientID, so the audience follows the same fallback. With client_id set to
  // "app" it is {"app"}; with client_id empty it is the request's own ID.
  std::vector<std::string> GetAudience() const override { return {GetClientID()}; }
  timestamp::Time GetAuthTime() const override { return auth_time; }
  std::string GetClientID() const override { return client_id.empty() ? id : client_id; }
  std::optional<CodeChallenge> GetCodeChallenge() const override { return code_challenge; }
  std::string GetID() const override { return id; }
  std::string GetNonce() const override { return nonce; }
  std::string GetRedirectURI() const override { return redirect_uri; }
  std::string GetResponseMode() const override { return response_mode; }
  std::string GetResponseType() const override { return response_type; }
  std::vector<std::string> GetScopes() const override { return scopes; }
  std::string GetState() const override { return state; }
  std::string GetSubject() const override { return subject; }
  std::string GetClaims() const override { return claims; }
  std::string GetSessionID() const override { return session_id; }
};

// Every operation answers NotImplemented(<name>) unless its hook is set.
// The hooks are set before the provider serves and only read afterwards.
class FakeStorage final : public Storage {
 public:
  using ClientHook = std::function<errors::Result<std::unique_ptr<Client>>(std::string_view)>;
  using CreateHook =
      std::function<errors::Result<std::shared_ptr<AuthRequest>>(const context::Context&, const ParsedAuthRequest&)>;

  // The hook returns a unique_ptr, so ownership passes to the caller and the hook has to make a
  // new client for each call.
  ClientHook get_client;
  CreateHook create_auth_request;
  // Shared ownership lets the hook return the same request each time while the test keeps a
  // pointer to it and can inspect or change it.
  std::function<errors::Result<std::shared_ptr<AuthRequest>>(std::string_view)> auth_request_by_id;
  std::function<errors::Result<std::vector<JSONWebKey>>()> key_set;
  std::function<errors::Status()> health;
  // The arguments are the token ID, the subject, the origin and a last one that
  // SetUserinfoFromToken passes as an empty string.
  std::function<errors::Status(std::string_view, std::string_view, std::string_view, std::string_view)>
      set_userinfo_from_token;
  std::function<errors::Result<RefreshTokenInfo>(std::string_view, std::string_view)> refresh_token_info;
  std::function<errors::Status(std::string_view, std::string_view)> save_auth_code;

  // What the provider asked for, in order ("GetClientByClientID app", ...).
  std::vector<std::string> calls;
  // A copy of each request given to CreateAuthRequest, kept even when the hook then fails or is
  // not set.
  std::vector<ParsedAuthRequest> created;
  // Guards calls and created, not the hooks. It is public, so a test can hold it while reading
  // either list if requests may still be running.
  std::mutex mu;

  // Takes the lock itself. The mutex is not recursive, so calling this with mu already held would
  // deadlock.
  void Note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  // Has no hook, so it fails in every test that reaches it; the note leaves out the code.
  errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByCode(const context::Context&, std::string_view) override {
    Note("AuthRequestByCode");
    return errors::Fail(NotImplemented("AuthRequestByCode"));
  }
  // The note comes before the hook, so a call that ends in an error is still listed.
  errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByID(const context::Context&, std::string_view id) override {
    Note("AuthRequestByID " + std::string(id));
    if (auth_request_by_id) return auth_request_by_id(id);
    return errors::Fail(NotImplemented("AuthRequestByID"));
  }
  // Notes the client ID but not the secret, and has no hook, so a check of client credentials
  // always ends in NotImplemented.
  errors::Status AuthorizeClientIDSecret(const context::Context&, std::string_view id, std::string_view) override {
    Note("AuthorizeClientIDSecret " + std::string(id));
    return errors::Fail(NotImplemented("AuthorizeClientIDSecret"));
  }
  // Adds no entry to calls, so a test cannot tell from that list whether the provider got this
  // far. The same holds for the other operations here without a Note.
  errors::Result<AccessAndRefreshTokens> CreateAccessAndRefreshTokens(const context::Context&, const TokenRequest&,
                                                                      std::string_view) override {
    return errors::Fail(NotImplemented("CreateAccessAndRefreshTokens"));
  }
  errors::Result<AccessToken> CreateAccessToken(const context::Context&, const TokenRequest&) override {
    return errors::Fail(NotImplemented("CreateAccessToken"));
  }
  errors::Result<std::shared_ptr<AuthRequest>> CreateAuthRequest(const context::Context& ctx,
                                                                 const ParsedAuthRequest& request,
                                                                 std::string_view user_id) override {
    // The user ID is visible only in this note; the hook does not receive it. Note has released
    // the lock before the block below takes it again.
    Note("CreateAuthRequest " + std::string(user_id));
    {
      // The inner scope ends the lock before the hook runs, so the hook may itself use this
      // storage without a deadlock.
      std::lock_guard lock(mu);
      created.push_back(request);
    }
    if (create_auth_request) return create_auth_request(ctx, request);
    return errors::Fail(NotImplemented("CreateAuthRequest"));
  }
  errors::Status DeleteAuthRequest(const context::Context&, std::string_view) override {
    return errors::Fail(NotImplemented("DeleteAuthRequest"));
  }
  errors::Result<std::unique_ptr<Client>> GetClientByClientID(const context::Context&,
                                                              std::string_view client_id) override {
    Note("GetClientByClientID " + std::string(client_id));
    if (get_client) return get_client(client_id);
    return errors::Fail(NotImplemented("GetClientByClientID"));
  }
  errors::Result<JSONWebKey> GetKeyByIDAndClientID(const context::Context&, std::string_view,
                                                   std::string_view) override {
    Note("GetKeyByIDAndClientID");
    return errors::Fail(NotImplemented("GetKeyByIDAndClientID"));
  }
  errors::Result<Claims> GetPrivateClaimsFromScopes(const context::Context&, std::string_view, std::string_view,
                                                    const std::vector<std::string>&) override {
    return errors::Fail(NotImplemented("GetPrivateClaimsFromScopes"));
  }
  errors::Result<RefreshTokenInfo> GetRefreshTokenInfo(const context::Context&, std::string_view client_id,
                                                       std::string_view token) override {
    // Neither argument is noted, but the hook receives both, with the client ID first and the
    // token second.
    Note("GetRefreshTokenInfo");
    if (refresh_token_info) return refresh_token_info(client_id, token);
    return errors::Fail(NotImplemented("GetRefreshTokenInfo"));
  }
  // Leaves no trace in calls, so health probes do not disturb a comparison of the whole list.
  errors::Status Health(const context::Context&) override {
    if (health) return health();
    return errors::Fail(NotImplemented("Health"));
  }
  errors::Result<std::vector<JSONWebKey>> KeySet(const context::Context&) override {
    Note("KeySet");
    if (key_set) return key_set();
    return errors::Fail(NotImplemented("KeySet"));
  }
  // Succeeds without any hook: nullopt means no error. Tests check revocation through the note
  // instead.
  std::optional<OAuthError> RevokeToken(const context::Context&, std::string_view token, std::string_view user_id,
                                        std::string_view client_id) override {
    // The parts are joined by single spaces, so an empty one leaves a gap: token "t1", no user and
    // client "app" give "RevokeToken t1", two spaces, then "app".
    Note("RevokeToken " + std::string(token) + " " + std::string(user_id) + " " + std::string(client_id));
    return std::nullopt;
  }
  // Only the request ID is noted; a test that needs the code itself has to take it from the hook's
  // second argument.
  errors::Status SaveAuthCode(const context::Context&, std::string_view id, std::string_view code) override {
    Note("SaveAuthCode " + std::string(id));
    if (save_auth_code) return save_auth_code(id, code);
    return errors::Fail(NotImplemented("SaveAuthCode"));
  }
  errors::Status SetIntrospectionFromToken(const context::Context&, IntrospectionResponse&, std::string_view,
                                           std::string_view, std::string_view) override {
    return errors::Fail(NotImplemented("SetIntrospectionFromToken"));
  }
  errors::Status SetUserinfoFromScopes(const context::Context&, UserInfo&, std::string_view, std::string_view,
                                       const std::vector<std::string>&) override {
    return errors::Fail(NotImplemented("SetUserinfoFromScopes"));
  }
  errors::Status SetUserinfoFromToken(const context::Context&, UserInfo& info, std::string_view token_id,
                                      std::string_view subject, std::string_view origin) override {
    Note("SetUserinfoFromToken " + std::string(token_id) + " " + std::string(subject));
    if (set_userinfo_from_token) {
      // The subject and the email are filled in before the hook decides, so they are set in info
      // even when the hook returns an error. The hook cannot see or change info.
      info.subject = std::string(subject);
      // The value carries its own quotes because it is JSON text, not a bare string.
      info.claims["email"] = "\"a@example.org\"";
      return set_userinfo_from_token(token_id, subject, origin, "");
    }
    return errors::Fail(NotImplemented("SetUserinfoFromToken"));
  }
  errors::Result<std::vector<SignatureAlgorithm>> SignatureAlgorithms(const context::Context&) override {
    return errors::Fail(NotImplemented("SignatureAlgorithms"));
  }
  errors::Result<::oidc::op::SigningKey> SigningKey(const context::Context&) override {
    return errors::Fail(NotImplemented("SigningKey"));
  }
  errors::Status TerminateSession(const context::Context&, std::string_view, std::string_view) override {
    Note("TerminateSession");
    return errors::Fail(NotImplemented("TerminateSession"));
  }
  errors::Result<RefreshTokenRequest> TokenRequestByRefreshToken(const context::Context&, std::string_view) override {
    return errors::Fail(NotImplemented("TokenRequestByRefreshToken"));
  }
  errors::Result<std::vector<std::string>> ValidateJWTProfileScopes(const context::Context&, std::string_view,
                                                                    const std::vector<std::string>&) override {
    return errors::Fail(NotImplemented("ValidateJWTProfileScopes"));
  }
};

// Renders attributes as compact text for comparisons: {"k":"v","g":{...}}.
inline std::string RenderAttrs(const std::vector<structlog::Attr>& attrs);

// Calls RenderAttrs for a group, which calls back here for each member, so groups nest to any
// depth. That recursion is why RenderAttrs is declared ahead of this function.
inline std::string RenderValue(const structlog::Value& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    // std::to_string writes six decimals, so 0.5 becomes 0.500000 and expected text must be
    // written that way.
    std::string operator()(double d) const { return std::to_string(d); }
    // Nothing is escaped: a quote inside the string appears as it is. The result is meant for
    // comparing and searching, not for a JSON parser.
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    // Times and durations become fixed words, so the expected text does not depend on when or how
    // fast a test ran.
    std::string operator()(const structlog::Time&) const { return "time"; }
    std::string operator()(const structlog::Duration&) const { return "duration"; }
    std::string operator()(const structlog::RawJSON& j) const { return j.json; }
    std::string operator()(const structlog::Group& g) const { return RenderAttrs(g); }
  };
  return std::visit(Visitor{}, v);
}

// Keeps the order of the attributes and any duplicate keys. An empty list gives {}, and an integer
// a of 1 followed by a true b gives {"a":1,"b":true}.
inline std::string RenderAttrs(const std::vector<structlog::Attr>& attrs) {
  std::string out = "{";
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + attrs[i].key + "\":" + RenderValue(attrs[i].value);
  }
  return out + "}";
}

struct CapturedRecord {
  int level;
  std::string message;
  std::string attrs;  // RenderAttrs
};

class CapturingHandler final : public structlog::Handler {
 public:
  // Accepts every level, so debug records are captured along with errors and tests have to filter
  // for themselves.
  bool Enabled(int) const override { return true; }
  void Handle(const structlog::Record& r) override {
    std::lock_guard lock(mu_);
    // Attributes are rendered at once, so the stored entry is plain text and does not depend on
    // the Record after the call returns.
    records_.push_back({r.level, r.message, RenderAttrs(r.attrs)});
  }
  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr>) const override { return nullptr; }
  std::shared_ptr<structlog::Handler> WithGroup(std::string) const override { return nullptr; }

  // Returns a copy made under the lock, so the caller can loop over it while more records come in;
  // those later ones are not in the copy.
  std::vector<CapturedRecord> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

struct Answer {
  int code = 0;
  http::Header header;
  std::string body;
};

// Serves one request made from a method, a request-target as on the
// request line, header fields and a body.
inline Answer Serve(http::Handler& h, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  // The raw target is kept next to the parsed URL. It is copied, not moved, because the parser
  // below still needs it.
  r.request_uri = target;
  // A CONNECT target is a host and port rather than a path, so the parser has to be told. r.method
  // is tested because method has been moved from. If parsing fails, r.url keeps its default and
  // the request is served all the same.
  if (auto url = http::ParseRequestURI(target, r.method == "CONNECT")) r.url = *url;
  // Add keeps repeated names, so a test can send the same header field twice.
  for (auto& [k, v] : headers) r.header.Add(k, v);
  r.body = std::move(body);
  r.host = "op.example";
  http::testing::ResponseRecorder w;
  // The handler is called directly on this thread with no socket, and the recorder is read only
  // after it returns.
  h.ServeHTTP(w, r);
  return Answer{w.Code(), w.SentHeader(), w.Body()};
}

inline Answer PostForm(http::Handler& h, std::string target, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Appended after the caller's fields and later added rather than set, so a Content-Type passed
  // by the caller stays and comes first. The body must already be form-encoded, as it is sent
  // unchanged.
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return Serve(h, "POST", std::move(target), std::move(headers), std::move(body));
}

}  // namespace oidc::op::testing
