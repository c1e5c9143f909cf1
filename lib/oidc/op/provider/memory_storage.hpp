/*
 * Models grants with maps keyed by request ID, code or token, guarded by one non-recursive mutex.
 * CreateAuthRequest records a request, SaveAuthCode ties a code to it, and token creation spends
 * that code. The request's ID doubles as the grant ID on the tokens, so one replay can revoke them
 * together. Codes and tokens are flagged as used, retired or revoked rather than erased, which is
 * how a replay is told from an unknown value. Enter and the helpers ending in LockHeld expect the
 * caller to hold the mutex.
 */
#pragma once

// A working Storage kept in memory, for tests of the full provider
// (Config::issue_tokens). It keeps the contracts storage.hpp states — single
// use codes that revoke their grant when replayed, refresh tokens rotated at
// every use whose reuse revokes the grant, revocation by grant, tokens that
// expire on the test's clock — so that the tests exercise the provider the
// way the application's storage will drive it.
//
// Set clients, users, keys and hooks before the provider serves; every
// operation takes the one lock, so the storage may serve concurrent
// requests.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oidc/op/provider/provider.hpp"
#include "oidc/op/provider/test_fakes.hpp"
#include "oidc/op/storage.hpp"

namespace oidc::op::testing {

// Requests are handed out as copies of the stored record, so an object fetched earlier does not
// follow later changes: after Authenticate, fetch the request again to see it done.
class MemoryStorage final : public Storage {
 public:
  using Clock = std::function<timestamp::Time()>;

  // Lifetimes exclude their last instant, because the checks ask whether now is before issue time
  // plus lifetime: a code issued at second 1000 works at 1059 and has expired at 1060.
  static constexpr std::chrono::seconds kCodeLifetime{60};
  static constexpr std::chrono::seconds kAccessTokenLifetime{3600};
  static constexpr std::chrono::seconds kRefreshTokenLifetime{30 * 24 * 3600};

  explicit MemoryStorage(Clock clock) : clock_(std::move(clock)) {}

  // --- Set up before serving ---------------------------------------------------

  // `secret` empty: the client is public (its auth_method should be "none").
  void AddClient(FakeClient client, std::string secret) {
    std::lock_guard lock(mu_);
    // The ID is copied first because the client is moved from on the next line. Adding an ID a
    // second time replaces both the client and its secret.
    const std::string id = client.id;
    clients_[id] = Registered{std::move(client), std::move(secret)};
  }
  // When set, every request is created signed in already, as by this
  // session of the storage's own (subject, auth time, session ID).
  struct SignedIn {
    std::string subject;
    timestamp::Time auth_time;
    std::string session_id;
  };
  // Read while CreateAuthRequest runs, so setting it does not sign in requests that already exist.
  std::optional<SignedIn> signed_in_at_creation;
  // Every claim of a user; SetUserinfoFrom* hand out those the scopes allow.
  std::map<std::string, Claims> users;
  // What GetPrivateClaimsFromScopes answers for everyone.
  Claims private_claims;
  std::vector<JSONWebKey> keys;
  // The type is written with its full scope because the member function SigningKey below hides the
  // plain name inside this class. The key is separate from `keys`: a test that verifies what it
  // signs has to set both.
  std::optional<::oidc::op::SigningKey> signing_key;
  // Health's answer; empty: healthy.
  std::function<errors::Status(const context::Context&)> health;
  // Makes the named operation fail with this error (for server_error paths).
  std::map<std::string, errors::Error, std::less<>> failing;

  // --- Test side -----------------------------------------------------------------

  // The user of the recorded request `id` has authenticated.
  void Authenticate(const std::string& id, std::string subject, timestamp::Time auth_time) {
    std::lock_guard lock(mu_);
    // An ID that was never recorded throws std::out_of_range here, so a mistake in the test shows
    // at once.
    Request& req = requests_.at(id);
    req.record.done = true;
    req.record.subject = std::move(subject);
    req.record.auth_time = auth_time;
  }
  [[nodiscard]] std::string LastRequestID() {
    std::lock_guard lock(mu_);
    return last_request_;
  }
  // Empty until the first CreateAuthRequest that gets past `failing`.
  [[nodiscard]] std::optional<ParsedAuthRequest> LastParsed() {
    std::lock_guard lock(mu_);
    return last_parsed_;
  }
  // Token requests as CreateAccessToken / CreateAccessAndRefreshTokens got
  // them, in order.
  [[nodiscard]] std::vector<TokenRequest> TokenRequests() {
    // A request is recorded before its code or refresh token is checked, so refused ones are
    // listed too; a call stopped by `failing` is not.
    std::lock_guard lock(mu_);
    return token_requests_;
  }
  // Operations called, by name, in order (no arguments: they hold secrets).
  [[nodiscard]] std::vector<std::string> Calls() {
    // A call made to fail through `failing` is listed as well, since the name is recorded first.
    // Health and the operations that answer NotImplemented leave no entry.
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Pairs of user ID and client ID in call order, recorded whether or not a refresh token matched.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> TerminatedSessions() {
    std::lock_guard lock(mu_);
    return terminated_;
  }
  // Whether the access token `id` still works.
  [[nodiscard]] bool AccessTokenActive(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = access_.find(id);
    return it != access_.end() && !it->second.revoked && clock_().Before(it->second.expiration);
  }
  // Counts the tokens ever stored, including revoked and expired ones, as nothing is erased. That
  // lets a test check that a refused request created none.
  [[nodiscard]] std::size_t AccessTokenCount() {
    std::lock_guard lock(mu_);
    return access_.size();
  }

  // --- Storage -----------------------------------------------------------------

  errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByCode(const context::Context&,
                                                                 std::string_view code) override {
    // Looking a code up does not spend it: that happens in token creation or DeleteAuthRequest.
    // Until then the same code can be read again.
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("AuthRequestByCode"));
    auto it = codes_.find(std::string(code));
    if (it == codes_.end()) return errors::Fail(errors::New("code not found"));
    Code& c = it->second;
    // Tested before expiry, so a replay revokes the grant even when it comes after the code's 60
    // seconds.
    if (c.used) {
      RevokeGrantLockHeld(c.request_id);
      return errors::Fail(errors::New("code already used"));
    }
    if (!clock_().Before(Plus(c.issued, kCodeLifetime))) return errors::Fail(errors::New("code expired"));
    const Request& req = requests_.at(c.request_id);
    auto out = std::make_shared<FakeAuthRequest>(req.record);
    // The stored record leaves client_id empty, so the real client is filled in on the copy, and
    // the stored record keeps answering as it did at /authorize.
    out->client_id = req.client_id;
    return std::shared_ptr<AuthRequest>(std::move(out));
  }

  errors::Result<std::shared_ptr<AuthRequest>> AuthRequestByID(const context::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("AuthRequestByID"));
    auto it = requests_.find(std::string(id));
    if (it == requests_.end()) return errors::Fail(errors::New("not found"));
    return std::shared_ptr<AuthRequest>(std::make_shared<FakeAuthRequest>(it->second.record));
  }

  // An unknown client, a wrong secret and a public client get the same error. The test for an
  // empty stored secret matters: without it, a public client would be accepted with an empty
  // client_secret.
  errors::Status AuthorizeClientIDSecret(const context::Context&, std::string_view client_id,
                                         std::string_view client_secret) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("AuthorizeClientIDSecret"));
    auto it = clients_.find(std::string(client_id));
    if (it == clients_.end() || it->second.secret.empty() || it->second.secret != client_secret) {
      return errors::Fail(errors::New("invalid client credentials"));
    }
    return errors::Ok();
  }

  // Serves two flows, told apart by current_refresh_token. When it is empty, the code behind
  // request.grant_id is spent and a new grant begins; otherwise the given token is retired and
  // replaced. The checks come before the new tokens are stored, so a refusal creates nothing.
  errors::Result<AccessAndRefreshTokens> CreateAccessAndRefreshTokens(const context::Context&,
                                                                      const TokenRequest& request,
                                                                      std::string_view current_refresh_token) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("CreateAccessAndRefreshTokens"));
    token_requests_.push_back(request);
    if (current_refresh_token.empty()) ERR_TRY(SpendCodeLockHeld(request.grant_id));
    RefreshTokenRequest grant;
    grant.subject = request.subject;
    grant.client_id = request.client_id;
    grant.audience = request.audience;
    grant.scopes = request.scopes;
    grant.auth_time = request.auth_time;
    grant.grant_id = request.grant_id;
    if (!current_refresh_token.empty()) {
      auto it = refresh_.find(std::string(current_refresh_token));
      if (it == refresh_.end()) return errors::Fail(errors::New("refresh token not found"));
      // The lock is released between TokenRequestByRefreshToken and this call, so two requests may
      // both have passed the first check. The one that arrives second finds the token retired and
      // ends the whole grant, including the tokens the first one just got.
      if (it->second.retired || it->second.revoked) {
        // Rotated or revoked since TokenRequestByRefreshToken: a reuse.
        RevokeGrantLockHeld(it->second.grant.grant_id);
        return errors::Fail(errors::Wrap("refresh token is not current", ErrGrantSpent));
      }
      it->second.retired = true;
      grant = it->second.grant;  // the rotated token keeps the grant's scopes
    }
    // The access token is made from this request, so it carries the request's scopes, which may
    // differ from those kept in the refresh token's grant.
    const std::string token_id = NewAccessTokenLockHeld(request);
    // The serial has moved on once for the access token already: starting from 4, a generated
    // access token is at-5, the refresh token rt-6 and its ID rtid-6.
    const std::string refresh = "rt-" + std::to_string(++serial_);
    refresh_[refresh] = Refresh{grant, "rtid-" + std::to_string(serial_), Plus(clock_(), kRefreshTokenLifetime)};
    return AccessAndRefreshTokens{token_id, refresh, access_.at(token_id).expiration};
  }

  errors::Result<AccessToken> CreateAccessToken(const context::Context&, const TokenRequest& request) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("CreateAccessToken"));
    token_requests_.push_back(request);
    // Spending comes first, so a code that is used, expired or unknown leaves no access token
    // behind.
    ERR_TRY(SpendCodeLockHeld(request.grant_id));
    const std::string token_id = NewAccessTokenLockHeld(request);
    return AccessToken{token_id, access_.at(token_id).expiration};
  }

  errors::Result<std::shared_ptr<AuthRequest>> CreateAuthRequest(const context::Context&,
                                                                 const ParsedAuthRequest& parsed,
                                                                 std::string_view) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("CreateAuthRequest"));
    Request req;
    req.client_id = parsed.client_id;
    req.record.id = "req-" + std::to_string(++serial_);
    req.record.redirect_uri = parsed.redirect_uri;
    req.record.state = parsed.state;
    req.record.response_type = parsed.response_type;
    // An empty mode is stored as "query", so later readers of the record find a mode set.
    req.record.response_mode = parsed.response_mode.empty() ? "query" : parsed.response_mode;
    req.record.claims = parsed.claims;
    req.record.scopes = parsed.scope;
    req.record.nonce = parsed.nonce;
    req.record.code_challenge = CodeChallenge{parsed.code_challenge, parsed.code_challenge_method};
    // Whatever subject a FakeAuthRequest starts with is removed, so a request has no user until it
    // is signed in, here or through Authenticate.
    req.record.subject.clear();
    if (signed_in_at_creation) {
      req.record.done = true;
      req.record.subject = signed_in_at_creation->subject;
      req.record.auth_time = signed_in_at_creation->auth_time;
      req.record.session_id = signed_in_at_creation->session_id;
    }
    last_request_ = req.record.id;
    last_parsed_ = parsed;
    // The copy for the caller is made before req is moved into the map; made afterwards, it would
    // read a moved-from record.
    auto out = std::make_shared<FakeAuthRequest>(req.record);
    requests_[req.record.id] = std::move(req);
    return std::shared_ptr<AuthRequest>(std::move(out));
  }

  // Ends the request by marking its code used; the request and the code both stay stored, so a
  // later replay is still recognised. If token creation has already spent the code, this counts as
  // a second use and revokes the tokens issued, so a grant takes one of the two calls, not both.
  errors::Status DeleteAuthRequest(const context::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("DeleteAuthRequest"));
    for (auto& [code, c] : codes_) {
      if (c.request_id != id) continue;
      if (c.used) {
        RevokeGrantLockHeld(c.request_id);
        return errors::Fail(errors::New("code already used"));
      }
      c.used = true;
      return errors::Ok();
    }
    return errors::Fail(errors::New("not found"));
  }

  errors::Result<std::unique_ptr<Client>> GetClientByClientID(const context::Context&,
                                                              std::string_view client_id) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("GetClientByClientID"));
    std::string id(client_id);
    // A request fetched by ID answers its own ID as its client ID, so a request ID is accepted
    // here and turned into the real client. With request req-1 made by client "web", both "req-1"
    // and "web" find the client "web".
    if (auto req = requests_.find(id); req != requests_.end()) id = req->second.client_id;
    auto it = clients_.find(id);
    if (it == clients_.end()) return errors::Fail(errors::New("not found"));
    return std::unique_ptr<Client>(std::make_unique<FakeClient>(it->second.client));
  }

  errors::Result<JSONWebKey> GetKeyByIDAndClientID(const context::Context&, std::string_view,
                                                   std::string_view) override {
    return errors::Fail(NotImplemented("GetKeyByIDAndClientID"));
  }

  // The user, client and scopes are ignored; the configured claims are returned unfiltered.
  errors::Result<Claims> GetPrivateClaimsFromScopes(const context::Context&, std::string_view, std::string_view,
                                                    const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("GetPrivateClaimsFromScopes"));
    return private_claims;
  }

  errors::Result<RefreshTokenInfo> GetRefreshTokenInfo(const context::Context&, std::string_view client_id,
                                                       std::string_view token) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("GetRefreshTokenInfo"));
    auto it = refresh_.find(std::string(token));
    // A token of another client gets the same error as an unknown one. The retired and revoked
    // flags are not consulted, so a rotated token still yields an ID with which RevokeToken can
    // find its grant.
    if (it == refresh_.end() || it->second.grant.client_id != client_id) {
      return errors::Fail(errors::Wrap("refresh token lookup", ErrInvalidRefreshToken));
    }
    return RefreshTokenInfo{it->second.grant.subject, it->second.token_id};
  }

  // The hook runs without the mutex, so it may call the storage's other methods. `failing` has no
  // effect here.
  errors::Status Health(const context::Context& ctx) override {
    if (health) return health(ctx);
    return errors::Ok();
  }

  errors::Result<std::vector<JSONWebKey>> KeySet(const context::Context&) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("KeySet"));
    return keys;
  }

  std::optional<OAuthError> RevokeToken(const context::Context&, std::string_view token_id, std::string_view user_id,
                                        std::string_view client_id) override {
    std::lock_guard lock(mu_);
    // Does Enter's work by hand, because this operation returns an optional OAuthError instead of
    // a Status.
    calls_.emplace_back("RevokeToken");
    if (auto it = failing.find("RevokeToken"); it != failing.end()) return NewOAuthError(kServerError, "", it->second);
    for (auto& [token, r] : refresh_) {
      if (r.token_id == token_id && r.grant.subject == user_id && r.grant.client_id == client_id) {
        // Revoking a refresh token takes its whole grant along, access tokens included, whereas an
        // access token below is revoked alone. An ID that matches nothing for this user and client
        // is not an error.
        RevokeGrantLockHeld(r.grant.grant_id);
        return std::nullopt;
      }
    }
    if (auto it = access_.find(std::string(token_id));
        it != access_.end() && it->second.request.subject == user_id && it->second.request.client_id == client_id) {
      it->second.revoked = true;
    }
    return std::nullopt;
  }

  errors::Status SaveAuthCode(const context::Context&, std::string_view id, std::string_view code) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("SaveAuthCode"));
    // The ID has to be that of a recorded request: it is not checked here, and AuthRequestByCode
    // looks it up with at(), which throws for an unknown one. The code's lifetime starts now, not
    // when the request was created.
    codes_[std::string(code)] = Code{std::string(id), clock_(), false};
    return errors::Ok();
  }

  errors::Status SetIntrospectionFromToken(const context::Context&, IntrospectionResponse& response,
                                           std::string_view token_id, std::string_view subject,
                                           std::string_view) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("SetIntrospectionFromToken"));
    const Access* a = LiveAccessLockHeld(token_id, subject);
    // Unknown, expired, revoked and wrong-subject tokens end alike, with the response left
    // untouched.
    if (a == nullptr) return errors::Fail(errors::New("token not active"));
    response.active = true;
    response.scope = a->request.scopes;
    response.client_id = a->request.client_id;
    response.subject = a->request.subject;
    response.expiration = a->expiration;
    response.issued_at = a->issued;
    response.audience = a->request.audience;
    return errors::Ok();
  }

  errors::Status SetUserinfoFromScopes(const context::Context&, UserInfo& userinfo, std::string_view user_id,
                                       std::string_view, const std::vector<std::string>& scopes) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("SetUserinfoFromScopes"));
    userinfo.subject = std::string(user_id);
    // Replaces claims already in userinfo instead of adding to them.
    userinfo.claims = ClaimsForLockHeld(user_id, scopes);
    return errors::Ok();
  }

  errors::Status SetUserinfoFromToken(const context::Context&, UserInfo& userinfo, std::string_view token_id,
                                      std::string_view subject, std::string_view) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("SetUserinfoFromToken"));
    const Access* a = LiveAccessLockHeld(token_id, subject);
    if (a == nullptr) return errors::Fail(errors::New("token not active"));
    userinfo.subject = a->request.subject;
    // The scopes are those stored with the token, so the caller cannot widen what the token gives
    // access to.
    userinfo.claims = ClaimsForLockHeld(subject, a->request.scopes);
    return errors::Ok();
  }

  errors::Result<std::vector<SignatureAlgorithm>> SignatureAlgorithms(const context::Context&) override {
    return errors::Fail(NotImplemented("SignatureAlgorithms"));
  }

  errors::Result<::oidc::op::SigningKey> SigningKey(const context::Context&) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("SigningKey"));
    if (!signing_key) return errors::Fail(errors::New("no signing key"));
    return *signing_key;
  }

  errors::Status TerminateSession(const context::Context&, std::string_view user_id,
                                  std::string_view client_id) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("TerminateSession"));
    terminated_.emplace_back(user_id, client_id);
    // Access tokens are left alone and work until they expire or are revoked. The refresh tokens
    // are marked revoked, not retired, so presenting one later is not taken for a reuse.
    for (auto& [token, r] : refresh_) {
      if (r.grant.subject == user_id && r.grant.client_id == client_id) r.revoked = true;
    }
    return errors::Ok();
  }

  errors::Result<RefreshTokenRequest> TokenRequestByRefreshToken(const context::Context&,
                                                                 std::string_view refresh_token) override {
    std::lock_guard lock(mu_);
    ERR_TRY(Enter("TokenRequestByRefreshToken"));
    auto it = refresh_.find(std::string(refresh_token));
    if (it == refresh_.end()) return errors::Fail(errors::New("refresh token not found"));
    // Tested before `revoked`, because a retired token may carry both flags once its grant is
    // revoked and should still be reported as reused. The token is not retired here;
    // CreateAccessAndRefreshTokens does that and checks the flags again.
    if (it->second.retired) {
      RevokeGrantLockHeld(it->second.grant.grant_id);
      return errors::Fail(errors::New("refresh token reused"));
    }
    if (it->second.revoked) return errors::Fail(errors::New("refresh token revoked"));
    if (!clock_().Before(it->second.expiration)) return errors::Fail(errors::New("refresh token expired"));
    return it->second.grant;
  }

  errors::Result<std::vector<std::string>> ValidateJWTProfileScopes(const context::Context&, std::string_view,
                                                                    const std::vector<std::string>&) override {
    return errors::Fail(NotImplemented("ValidateJWTProfileScopes"));
  }

 private:
  struct Registered {
    FakeClient client;
    std::string secret;
  };
  struct Request {
    FakeAuthRequest record;  // client_id empty: answers its own ID as at /authorize
    std::string client_id;   // the real client
  };
  struct Code {
    std::string request_id;
    timestamp::Time issued;
    bool used = false;
  };
  struct Access {
    TokenRequest request;
    timestamp::Time issued;
    timestamp::Time expiration;
    bool revoked = false;
  };
  // `retired` means the token was exchanged for a newer one, `revoked` that its grant or session
  // was ended. Presenting a retired token revokes its grant, so the two cannot be merged into one
  // flag.
  struct Refresh {
    RefreshTokenRequest grant;
    std::string token_id;
    timestamp::Time expiration;
    bool retired = false;
    bool revoked = false;
  };

  // Keeps the fraction of a second: 1000.5 s plus 60 s gives 1060.5 s.
  static timestamp::Time Plus(const timestamp::Time& t, std::chrono::seconds d) {
    return timestamp::Time::FromUnix(t.UnixSeconds() + d.count(), t.Nanos());
  }

  // Opens most operations: records the call, then returns the error a test planted under that
  // name. The name must match the key in `failing` exactly, and it must run before state changes
  // so that a planted failure has no side effects.
  errors::Status Enter(std::string_view op) {
    calls_.emplace_back(op);
    if (auto it = failing.find(op); it != failing.end()) return errors::Fail(it->second);
    return errors::Ok();
  }

  // Marks the code of the request `request_id` used, as the code grant's
  // token creation does; a code used or expired meanwhile issues nothing.
  errors::Status SpendCodeLockHeld(const std::string& request_id) {
    // Codes are keyed by their text, so the one for this request is found by a scan. Running the
    // checks and setting `used` under a single hold of the lock means that, of two concurrent
    // exchanges, one succeeds and the other revokes the grant.
    for (auto& [code, c] : codes_) {
      if (c.request_id != request_id) continue;
      if (c.used) {
        RevokeGrantLockHeld(c.request_id);
        return errors::Fail(errors::Wrap("code already used", ErrGrantSpent));
      }
      if (!clock_().Before(Plus(c.issued, kCodeLifetime))) {
        return errors::Fail(errors::Wrap("code expired", ErrGrantSpent));
      }
      c.used = true;
      return errors::Ok();
    }
    return errors::Fail(errors::New("no code for the grant"));
  }

  // Stored under the ID the provider drew (one of its own when none).
  std::string NewAccessTokenLockHeld(const TokenRequest& request) {
    // Advances even when the request brings its own ID, so numbers in generated names can have
    // gaps.
    ++serial_;
    const std::string id = request.access_token_id.empty() ? "at-" + std::to_string(serial_) : request.access_token_id;
    // The clock is read once, so expiration is exactly kAccessTokenLifetime after the issue time
    // even if the clock moves between calls.
    const timestamp::Time now = clock_();
    access_[id] = Access{request, now, Plus(now, kAccessTokenLifetime)};
    return id;
  }

  // The pointer refers into access_, so it is to be used only while the caller still holds the
  // lock. Null covers an unknown, revoked, expired or wrong-subject token.
  const Access* LiveAccessLockHeld(std::string_view token_id, std::string_view subject) const {
    auto it = access_.find(std::string(token_id));
    if (it == access_.end() || it->second.revoked || it->second.request.subject != subject) return nullptr;
    if (!clock_().Before(it->second.expiration)) return nullptr;
    return &it->second;
  }

  // Sets flags without adding or removing entries, so callers may pass a grant_id that lives
  // inside one of these maps and go on using their iterators.
  void RevokeGrantLockHeld(const std::string& grant_id) {
    for (auto& [id, a] : access_) {
      if (a.request.grant_id == grant_id) a.revoked = true;
    }
    for (auto& [token, r] : refresh_) {
      if (r.grant.grant_id == grant_id) r.revoked = true;
    }
  }

  // Scopes without an entry in the table, and claims the user lacks, are skipped. For scopes
  // "openid" and "email", a user with email and locale yields email alone. An unknown user yields
  // no claims, not an error.
  Claims ClaimsForLockHeld(std::string_view subject, const std::vector<std::string>& scopes) const {
    static const std::map<std::string, std::vector<std::string>> kByScope = {
        {"email", {"email", "email_verified"}},
        {"profile", {"name", "preferred_username", "given_name", "family_name", "picture", "locale"}},
    };
    Claims out;
    auto user = users.find(std::string(subject));
    if (user == users.end()) return out;
    for (const std::string& scope : scopes) {
      auto names = kByScope.find(scope);
      if (names == kByScope.end()) continue;
      for (const std::string& name : names->second) {
        if (auto c = user->second.find(name); c != user->second.end()) out.insert(*c);
      }
    }
    return out;
  }

  // Called while mu_ is held, so the function must not call back into this storage: the mutex is
  // not recursive.
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Registered> clients_;
  std::map<std::string, Request> requests_;
  std::map<std::string, Code> codes_;
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
  std::vector<TokenRequest> token_requests_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> terminated_;
  std::string last_request_;
  std::optional<ParsedAuthRequest> last_parsed_;
  // Shared by request, access token and refresh token names, so a number is not used for two of
  // them.
  int serial_ = 0;
};

}  // namespace oidc::op::testing
